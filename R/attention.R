#' The attention spotlight over the steps of a trial
#'
#' The spotlight is a normal curve centred on the target, whose standard
#' deviation starts at `spot_width` item widths and loses `shrink_rate` each
#' step (one millisecond) until it reaches a floor of 0.001. Its mass over the
#' target, over the two inner flankers and over everything further out sets
#' how strongly the target and the flankers drive the walk at that step.
#'
#' The table comes from the same compiled code that the simulator uses.
#'
#' @param spot_width Standard deviation of the spotlight before the first
#'   step, in item widths; a single positive number. Fits put it near 1.5
#'   to 2; it is the literature's \eqn{sd_a}.
#' @param shrink_rate Decrease of that standard deviation per step, in item
#'   widths per millisecond; a single finite number (negative values widen
#'   the spotlight). Fits put it near 0.01 to 0.05; it is the literature's
#'   \eqn{r_d}{rd}.
#' @param steps Number of steps to tabulate; a whole number from 0 to
#'   10,000,000.
#' @param model The model, `"ssp"` (the default): only the shrinking-spotlight
#'   model has a spotlight. The diffusion model (`"ddm"`) puts all of the
#'   drift on the target from the first step, and is refused here.
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @return A data frame of class `spot_attention` with one row per step and
#'   columns `step`, `spot_sd` (the spotlight's standard deviation), and
#'   `target`, `inner` and `outer`, the shares of attention on the target,
#'   on both inner flankers together and on everything further out. The three
#'   shares sum to 1 at every step.
#' @examples
#' att <- spot_attention(spot_width = 1.8, shrink_rate = 0.01, steps = 300)
#' head(att)
#' # The target holds all the attention once the spotlight is narrow:
#' att[att$step %in% c(1, 100, 200), ]
#' @export
# The defaults of spot_width and shrink_rate are the model's, set where
# they are defined (defaults.R, which is read after this file).
spot_attention <- function(spot_width, shrink_rate, steps = 300, model = "ssp") {
  table <- model_of(model)
  if (!has_spotlight(table)) {
    stop(sprintf(paste("the %s (model = \"%s\") has no attention spotlight: its drift is",
                       "the condition's from the first step"),
                 tolower(table$title), table$name), call. = FALSE)
  }
  spot_width <- check_number(spot_width, "spot_width", min = 0, min_open = TRUE)
  shrink_rate <- check_number(shrink_rate, "shrink_rate")
  steps <- check_whole(steps, "steps", min = 0, max = 1e7)

  out <- run_attention_schedule(spot_width, shrink_rate, steps)
  keep <- -1L
  structure(
    data.frame(step = seq_len(steps),
               spot_sd = out$spot_sd[keep],
               target = out$target[keep],
               inner = out$inner[keep],
               outer = out$outer[keep]),
    class = c("spot_attention", "data.frame")
  )
}
