#' Simulate flanker trials from the shrinking-spotlight model
#'
#' Simulates `n` trials for each condition, that is for each flanker weight.
#' On every trial a random walk starts between two boundaries and takes one
#' step per millisecond. The upper boundary is the target's response (a
#' correct answer), the lower one the other response. The walk's drift at
#' each step is the trial's drift (`drift_mean`, spread by `drift_sd`)
#' times the attention on the target plus `flanker_weight` times the
#' attention on the flankers, d × (target + w × flankers), as the spotlight
#' narrows (see [spot_attention()]). The response time is the non-decision
#' time plus the steps the walk took.
#'
#' The walk lives on a lattice: `boundary` sets its step size,
#' \eqn{h = \sqrt{0.01 \cdot boundary}}, and the number of steps from the
#' middle to either boundary, \eqn{l = round(boundary / (2h))} (that is
#' \eqn{5\sqrt{boundary}} rounded, except that exact ties are decided by the
#' double arithmetic: boundary 0.49 gives \eqn{l = 3}), so
#' boundaries that give the same \eqn{l} give nearly the same model.
#' Boundaries of 0.09 or less leave fewer than four steps between the
#' boundaries; that gets a warning, because every trial then starts at the
#' same point.
#'
#' The defaults are a realistic flanker block, converted from published
#' fits: mean correct RTs near 0.49 s (congruent) and 0.55 s (incongruent),
#' accuracy near .96 and .84.
#'
#' The conditions are simulated one after another, in the order given, each
#' by one call of the compiled routine, so `set.seed()` reproduces the whole
#' result.
#'
#' A long simulation answers an interrupt (Ctrl-C, or `SIGINT`) within a few
#' milliseconds and releases its memory. An interrupted call stores none of
#' its draws, whichever condition it was simulating: the random number
#' generator is where it was before the call, so rerunning it from there
#' gives the same trials as an uninterrupted run would have.
#'
#' @param n Trials per condition: a whole number from 0 to 2147483646.
#' @param boundary Separation of the two boundaries, in the walk's own
#'   units (it also sets the walk's step, see Details); a positive number (at
#'   least 1e-300, below which the walk has no step size). Typical fits lie
#'   between about 6 and 20. Its conventional counterpart is the boundary
#'   separation \eqn{a = 0.1 \sqrt{boundary / 10}}{a = 0.1 * sqrt(boundary / 10)}
#'   at a diffusion coefficient of 0.1, that is \eqn{boundary = 1000 a^2}:
#'   the default 12.1 is \eqn{a = 0.11} (see [spot_convert()]).
#' @param nondecision Shortest non-decision time (encoding and motor time),
#'   in seconds; a number from 0 to 10. Typically 0.25 to 0.4. The
#'   conventional \eqn{T_{er}}{Ter} is the middle of the non-decision
#'   times, `nondecision + nondecision_range / 4`.
#' @param drift_mean Mean drift rate of each item (the literature's
#'   perceptual input \eqn{p}), per second, on the scale of a diffusion
#'   coefficient of 0.1; a finite number. Typically 0.3 to 0.6; the
#'   conventional drift \eqn{v} is the same number at that coefficient.
#' @param spot_width Standard deviation of the attention spotlight at the
#'   start of a trial, in item widths; a positive number. Typically 1.5 to
#'   2; the literature's \eqn{sd_a}.
#' @param shrink_rate Decrease of the spotlight's standard deviation per
#'   millisecond, in item widths; a finite number. Typically 0.01 to 0.05;
#'   the literature's \eqn{r_d}{rd}.
#' @param flanker_weight Named numeric vector with one weight per condition:
#'   1 when the flankers point the way the target does (congruent), -1 when
#'   they point the other way (incongruent), and in between for flankers that
#'   point neither way (neutral, often 0). The names label the
#'   conditions; without names the values do.
#' @param nondecision_range Spread of the non-decision time, in seconds (0 to
#'   10); typically up to 0.2. The spread is one-sided: non-decision times
#'   lie uniformly between `nondecision` and `nondecision + nondecision_range
#'   / 2`, so the conventional full width \eqn{s_t}{st} is
#'   `nondecision_range / 2`.
#' @param start_range Width of the uniform spread of the starting point, in
#'   the units of `boundary`, centred on the middle; from 0 to `boundary`.
#'   The conventional \eqn{s_z}{sz} is `start_range / boundary` as a share of
#'   \eqn{a}.
#' @param drift_sd Standard deviation of the drift across trials, on the
#'   scale of `drift_mean`; 0 gives every trial the drift `drift_mean`.
#'   Typically 0 to 0.2; the conventional \eqn{\eta}{eta}.
#' @param step_limit Most steps (milliseconds) a walk may take before the
#'   trial counts as having no response; a whole number from 1 to
#'   2147483647. The default, 3 s, is longer than nearly every trial of
#'   a realistic block.
#' @param model The model (see [spot_models()]): `"ssp"`, the
#'   shrinking-spotlight model, or `"ddm"`, the standard diffusion model,
#'   whose conditions each have a drift of their own, given as a named
#'   `drift_mean` (by default `c(congruent = 0.35, incongruent = 0.25)`),
#'   and which takes neither the spotlight's parameters nor flanker weights.
#'   Its walk is the spotlight's with all attention on the target from the
#'   first step, so every trial's drift is its condition's drift exactly.
#' @return A data frame of class `spot_sim` with one row per trial and
#'   columns
#'   \describe{
#'     \item{`condition`}{factor, levels in the order of `flanker_weight`;}
#'     \item{`trial`}{integer, 1 to `n` within each condition;}
#'     \item{`response`}{factor with levels `"upper"` and `"lower"`, `NA`
#'       when the walk reached no boundary within `step_limit` steps;}
#'     \item{`correct`}{logical, `TRUE` for the upper (target) response;}
#'     \item{`rt`}{response time in seconds, `NA` without a response.}
#'   }
#'   The parameters are kept in the attribute `"parameters"`.
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @seealso [summary.spot_sim()], [plot.spot_sim()], [spot_quantiles()],
#'   [spot_caf()], [spot_delta()], [spot_convert()] for the conventional
#'   parameters.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' sim
#' summary(sim)
#' @template nondecision-range
#' @export
spot_simulate <- function(n, boundary, nondecision, drift_mean, spot_width, shrink_rate,
                          flanker_weight, nondecision_range, start_range, drift_sd,
                          step_limit, model = "ssp") {
  n <- check_whole(n, "n", min = 0, max = .Machine$integer.max - 1)
  walks <- if (identical(model, "ssp")) {
    spotlight_walks(flanker_weight, boundary, nondecision, drift_mean, spot_width, shrink_rate,
                    nondecision_range, start_range, drift_sd, step_limit)
  } else {
    model_walks(model, model_values(environment()), given_arguments(match.call()))
  }
  weights <- walks$weights
  # Each condition's two arrays of times, then the table's five columns.
  check_memory(5 * as.double(n) * length(weights),
               sprintf("Simulating %s trials in each of %d conditions",
                       format(n, big.mark = ",", scientific = FALSE), length(weights)),
               "simulate fewer trials at a time and combine the results")

  # An interrupt (or an error) in a later condition must not keep the
  # draws of the earlier ones: the generator goes back to where it was.
  before <- rng_snapshot()
  finished <- FALSE
  on.exit(if (!finished) rng_restore(before))
  k <- length(weights)
  lower <- upper <- vector("list", k)
  for (c in seq_len(k)) {
    run <- run_spotdiffusion(walks$params[[c]], weights[[c]], n)
    lower[[c]] <- run$lower
    upper[[c]] <- run$upper
  }
  finished <- TRUE
  # The columns are built directly, in one compiled pass over the times:
  # at realistic sizes factor(), ifelse() and data.frame() would cost a
  # good share of the simulation itself.
  columns <- run_collect_trials(lower, upper, step_seconds)
  condition <- rep(seq_len(k), each = n)
  attributes(condition) <- list(levels = names(weights), class = "factor")
  reached <- columns[[2]]
  attributes(reached) <- list(levels = c("upper", "lower"), class = "factor")

  sim <- list(condition = condition, trial = rep.int(seq_len(n), k),
              response = reached, correct = columns[[3]], rt = columns[[1]])
  attributes(sim) <- list(names = names(sim), row.names = .set_row_names(n * k),
                          parameters = walks$reported, class = c("spot_sim", "data.frame"))
  if (model_of(model)$name != "ssp") attr(sim, "model") <- model_of(model)$name
  sim
}
spot_simulate <- with_model_defaults(spot_simulate)

format_parameters <- function(params) {
  scalars <- params[intersect(model_parameter_names, names(params))]
  # A value per condition (the diffusion model's drifts) is shown by name.
  shown <- vapply(scalars, function(v) {
    if (length(v) == 1L) return(format(v))
    sprintf("(%s)", paste(names(v), format(v, trim = TRUE), sep = " ", collapse = ", "))
  }, "")
  text <- paste(names(scalars), shown, sep = " = ")
  weights <- params$flanker_weight
  c(strwrap(paste(text, collapse = ", "), width = getOption("width") - 2,
            prefix = "  "),
    if (!is.null(weights)) {
      paste0("  flanker_weight: ",
             paste(names(weights), format(weights, trim = TRUE), sep = " = ",
                   collapse = ", "))
    })
}

#' @export
print.spot_sim <- function(x, n = 6, ...) {
  conditions <- nlevels(x$condition)
  cat(sprintf("<spot_sim: %d trial%s in %d condition%s>\n", nrow(x),
              if (nrow(x) == 1L) "" else "s", conditions,
              if (conditions == 1L) "" else "s"))
  params <- attr(x, "parameters")
  if (!is.null(params)) writeLines(format_parameters(params))
  rows <- plain_data_frame(x)
  if (nrow(rows) > 0L) print(utils::head(rows, n), ...)
  if (nrow(rows) > n) cat(sprintf("# ... %d more rows\n", nrow(rows) - n))
  invisible(x)
}

#' Summarise simulated trials by condition
#'
#' For each condition: the number of trials, the proportion of trials with a
#' correct response among those with a response, the proportion of trials
#' without a response within the step limit, and the mean and standard
#' deviation of the response times of correct and of error responses.
#'
#' @param object A `spot_sim` from [spot_simulate()].
#' @param ... Not used.
#' @return A data frame of class `summary.spot_sim` with one row per
#'   condition and columns `condition`, `trials`, `p_correct`,
#'   `p_no_response`, `mean_rt_correct`, `sd_rt_correct`, `mean_rt_error`
#'   and `sd_rt_error` (seconds). A statistic without the trials to compute
#'   it is `NA`, with a warning.
#' @examples
#' set.seed(1)
#' summary(spot_simulate(1000))
#' @export
summary.spot_sim <- function(object, ...) {
  out <- condition_summary(object$condition, object$correct, object$rt)
  attr(out, "parameters") <- attr(object, "parameters")
  class(out) <- c("summary.spot_sim", "data.frame")
  out
}

#' @export
print.summary.spot_sim <- function(x, digits = 3, ...) {
  cat("Simulated trials by condition (RTs in seconds)\n")
  params <- attr(x, "parameters")
  if (!is.null(params)) writeLines(format_parameters(params))
  print(plain_data_frame(x), digits = digits, row.names = FALSE)
  invisible(x)
}

# Per-condition counts, accuracy and RT moments. Trials without a response
# have NA in `correct` and `rt`.
condition_summary <- function(condition, correct, rt) {
  responded <- !is.na(rt) & !is.na(correct)
  rows <- lapply(levels(condition), function(level) {
    here <- condition == level
    ok <- here & responded & correct
    err <- here & responded & !correct
    c(trials = sum(here),
      p_correct = sum(ok) / sum(here & responded),
      p_no_response = sum(here & !responded) / sum(here),
      mean_rt_correct = mean_or_na(rt[ok]),
      sd_rt_correct = sd_or_na(rt[ok]),
      mean_rt_error = mean_or_na(rt[err]),
      sd_rt_error = sd_or_na(rt[err]))
  })
  stats_table <- as.data.frame(do.call(rbind, rows))
  stats_table$trials <- as.integer(stats_table$trials)
  out <- data.frame(condition = factor(levels(condition), levels = levels(condition)),
                    stats_table)
  warn_missing_cells(out, setdiff(names(out), c("condition", "trials")))
  out
}

mean_or_na <- function(x) if (length(x) == 0L) NA_real_ else mean(x)
sd_or_na <- function(x) if (length(x) < 2L) NA_real_ else stats::sd(x)

warn_missing_cells <- function(table, columns) {
  gaps <- unlist(lapply(columns, function(column) {
    missing <- is.na(table[[column]])
    if (any(missing)) {
      sprintf("%s in %s", column,
              paste(dQuote(as.character(table$condition[missing]), FALSE),
                    collapse = ", "))
    }
  }))
  if (length(gaps) > 0L) {
    warning("too few trials for some statistics, which are NA: ",
            paste(gaps, collapse = "; "), call. = FALSE)
  }
}

# The data frame without the package's class and attributes, for printing.
plain_data_frame <- function(x) {
  attr(x, "parameters") <- NULL
  class(x) <- "data.frame"
  x
}
