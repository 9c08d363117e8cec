#' Example flanker data from 20 simulated participants
#'
#' Twenty participants, each with 100 congruent and 100 incongruent trials,
#' simulated by [spot_simulate()] from `data-raw/flanker_example.R` with a
#' fixed seed. Every participant has their own parameters (see
#' [flanker_parameters]), drawn uniformly from these ranges: `boundary` 9 to
#' 14, `nondecision` 0.25 to 0.32 s, `drift_mean` 0.38 to 0.52,
#' `spot_width` 1.4 to 1.9, `shrink_rate` 0.015 to 0.025,
#' `nondecision_range` 0.04 to 0.1 s and `start_range` 0.6 to 1.6, with
#' `drift_sd` 0, `step_limit` 2000 and flanker weights 1 (congruent) and -1
#' (incongruent). Because the starting point and the non-decision time vary
#' from trial to trial, the response times fill every millisecond, as
#' measured RTs do.
#'
#' @format A data frame with 4000 rows and 4 columns:
#' \describe{
#'   \item{`participant`}{factor, `"p01"` to `"p20"`;}
#'   \item{`condition`}{factor, `"congruent"` or `"incongruent"`;}
#'   \item{`rt`}{response time in seconds;}
#'   \item{`correct`}{logical, `TRUE` for a correct response.}
#' }
#' @examples
#' head(flanker_example)
#' spot_quantiles(flanker_example[flanker_example$participant == "p01", ])
"flanker_example"

#' The parameters behind `flanker_example`
#'
#' The values from which each participant of [flanker_example] was
#' simulated, one row per participant, in the argument names of
#' [spot_simulate()].
#'
#' @template nondecision-range
#' @format A data frame with 20 rows and columns `participant`, `boundary`,
#'   `nondecision`, `drift_mean`, `spot_width`, `shrink_rate`,
#'   `nondecision_range`, `start_range`, `drift_sd` and `step_limit`.
#' @examples
#' flanker_parameters[1:3, ]
"flanker_parameters"
