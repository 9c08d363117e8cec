#' Probability of observed responses under the model
#'
#' The probability that the model gives each observed response at its
#' response time, following R's d-function convention: vectorised over
#' observations, with the arguments recycled to a common length. The
#' model's times are whole steps (milliseconds), so `rt` is rounded to the
#' nearest step and the value is the probability of that step, not a
#' density per second. A response with `rt` and `response` both `NA` stands
#' for a trial without a response and gets the probability of that.
#'
#' @param rt Response times in seconds.
#' @param response The boundary reached: `"upper"` or `"lower"` (character
#'   or factor), or logical or 0/1 with `TRUE` or 1 for the upper, correct,
#'   response, as in the statistics' correctness columns.
#' @param condition Condition labels, names of `flanker_weight`. May be
#'   left out when there is only one condition.
#' @param ... Model parameters and `model`, passed to [spot_predict()]; see
#'   [spot_simulate()] for their meaning, units and conventional
#'   counterparts.
#' @param log Logical; if `TRUE`, log probabilities are returned.
#' @return A numeric vector of probabilities (or their logs), `NA` where
#'   `rt` or `response` alone is missing.
#' @examples
#' dspot(c(0.35, 0.42, 0.5), c("upper", "lower", "upper"),
#'       c("congruent", "incongruent", "incongruent"))
#' @template nondecision-range
#' @export
dspot <- function(rt, response, condition, ..., log = FALSE) {
  log <- check_flag(log, "log")
  pred <- spot_predict(...)
  pred_probability(pred, rt, response,
                   if (missing(condition)) NULL else condition, log = log)
}

# Probability of each (rt, response, condition) under a spot_pred.
pred_probability <- function(pred, rt, response, condition, log = FALSE) {
  conditions <- colnames(pred$upper)
  if (is.null(condition)) {
    if (length(conditions) != 1L) {
      stop("`condition` is needed to tell the ", length(conditions),
           " conditions apart", call. = FALSE)
    }
    condition <- conditions
  }
  # NA typed on its own is logical; it is a missing time all the same.
  if (is.logical(rt) && !is.object(rt) && all(is.na(rt))) rt <- as.double(rt)
  if (!is.numeric(rt) || is.object(rt)) stop_arg("rt", "numeric response times in seconds", rt)
  check_seconds(rt, "`rt`", unit = "element")
  upper <- response_is_upper(response)
  if (!(is.character(condition) || is.factor(condition) || is.numeric(condition)) ||
      is.object(condition) && !is.factor(condition)) {
    stop_arg("condition", "condition labels (character or factor)", condition)
  }
  condition <- as.character(condition)
  unknown <- setdiff(unique(condition[!is.na(condition)]), conditions)
  if (length(unknown) > 0L) {
    stop(sprintf("`condition` has labels that are not conditions of the model: %s (known: %s)",
                 paste(dQuote(unknown, FALSE), collapse = ", "),
                 paste(dQuote(conditions, FALSE), collapse = ", ")), call. = FALSE)
  }

  n <- if (min(length(rt), length(upper), length(condition)) == 0L) {
    0L
  } else {
    max(length(rt), length(upper), length(condition))
  }
  rt <- rep_len(rt, n)
  upper <- rep_len(upper, n)
  column <- match(rep_len(condition, n), conditions)

  p <- response_probability(pred, rt_steps(rt), column, upper)
  none <- is.na(rt) & is.na(upper) & !is.na(column)
  p[none] <- pred$no_response[column[none]]
  if (log) base::log(p) else p
}

# Probability under a spot_pred of ending at the upper (`upper` TRUE) or the
# lower boundary with a response time of `steps` whole steps, in condition
# column `column`: 0 outside the predicted times, NA where an input is NA.
response_probability <- function(pred, steps, column, upper) {
  row <- steps - pred$first_step + 1
  p <- rep(NA_real_, length(row))
  known <- !is.na(row) & !is.na(upper) & !is.na(column)
  p[known] <- 0
  inside <- known & row >= 1 & row <= length(pred$rt)
  at <- cbind(row[inside], column[inside])
  value <- pred$lower[at]
  up <- upper[inside]
  value[up] <- pred$upper[at[up, , drop = FALSE]]
  p[inside] <- value
  p
}

response_is_upper <- function(response) {
  if (is.logical(response)) return(response)
  # 0/1 correctness, as the statistics take it.
  if (is.numeric(response) && !is.object(response) && all(response %in% c(0, 1, NA))) {
    return(response == 1)
  }
  if (is.factor(response)) response <- as.character(response)
  if (!is.character(response) || !all(response %in% c("upper", "lower", NA))) {
    stop_arg("response", "\"upper\" or \"lower\" (or logical or 0/1, TRUE or 1 for upper)",
             if (is.character(response)) setdiff(response, c("upper", "lower", NA))[1] else response)
  }
  response == "upper"
}
