#' @export
print.spot_fit <- function(x, digits = 4, ...) {
  cat(sprintf("<spot_fit: %s fit to %d trials in %d condition%s>\n",
              if (x$method == "ml") "maximum-likelihood" else "G2", x$nobs,
              nlevels(x$trials$condition),
              if (nlevels(x$trials$condition) == 1L) "" else "s"))
  if (length(coef(x)) > 0L) {
    print(signif(coef(x), digits))
  } else {
    cat("no free parameters: every parameter was fixed\n")
  }
  cat(sprintf("%s %s, %s\n", x$statistic,
              format(if (x$method == "ml") x$log_lik else x$objective, digits = 7),
              convergence_text(x)))
  invisible(x)
}

convergence_text <- function(x) {
  c <- x$convergence
  sprintf("%s (%s code %d: %s, %d evaluations)",
          if (c$converged) "converged" else "NOT converged", c$optimizer, c$code,
          c$message, c$evaluations)
}

#' Summarise a fit
#'
#' Estimates with the values of the parameters held fixed, the fit
#' statistics (log-likelihood or G², AIC, BIC), the outcome of every
#' starting point and the optimiser's report.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param ... Not used.
#' @return An object of class `summary.spot_fit`, a list with `estimates`
#'   (a data frame of all parameters and whether each was free),
#'   `statistics` (log-likelihood, G² for `"g2"` fits, AIC, BIC, number of
#'   trials and free parameters), `starts` and `convergence`.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' summary(spot_fit(p01, starts = 2))
#' @export
summary.spot_fit <- function(object, ...) {
  params <- object$parameters[model_parameter_names]
  estimates <- data.frame(parameter = names(params),
                          value = unlist(params, use.names = FALSE),
                          free = names(params) %in% object$free)
  statistics <- c(logLik = object$log_lik,
                  G2 = if (object$method == "g2") object$objective else NA_real_,
                  AIC = stats::AIC(object), BIC = stats::BIC(object),
                  trials = object$nobs, free = object$df)
  structure(list(estimates = estimates, statistics = statistics,
                 starts = object$starts, convergence = object$convergence,
                 method = object$method, impossible = object$impossible,
                 contaminant = object$contaminant,
                 flanker_weight = object$parameters$flanker_weight),
            class = "summary.spot_fit")
}

#' @export
print.summary.spot_fit <- function(x, digits = 4, ...) {
  cat(sprintf("Shrinking-spotlight fit (%s), flanker weights %s\n\n",
              if (x$method == "ml") "maximum likelihood" else "G2 over RT bins",
              paste(names(x$flanker_weight), x$flanker_weight, sep = " = ",
                    collapse = ", ")))
  est <- x$estimates
  est$value <- vapply(est$value, function(v) format(signif(v, digits)), "")
  est$free <- ifelse(est$free, "estimated", "fixed")
  print(est, row.names = FALSE)
  s <- x$statistics
  cat(sprintf("\nlog-likelihood %s%s, AIC %s, BIC %s (%d trials, %d free parameters)\n",
              format(s[["logLik"]], digits = 7),
              if (!is.na(s[["G2"]])) sprintf(", G2 %s", format(s[["G2"]], digits = 6)) else "",
              format(s[["AIC"]], digits = 7), format(s[["BIC"]], digits = 7),
              as.integer(s[["trials"]]), as.integer(s[["free"]])))
  cat(sprintf("contaminant share %s; %.1f%% of the data impossible under the model\n",
              format(x$contaminant), 100 * x$impossible))
  cat("\nStarting points:\n")
  starts <- x$starts
  statistic <- if (x$method == "ml") "-log-likelihood" else "G2"
  names(starts) <- c("boundary", paste(statistic, "at start"),
                     paste(statistic, "after screening"), "code")
  print(starts, row.names = FALSE, digits = 6)
  cat("\n", convergence_text(list(convergence = x$convergence)), "\n", sep = "")
  invisible(x)
}

#' @export
coef.spot_fit <- function(object, ...) object$coefficients

#' @export
logLik.spot_fit <- function(object, ...) {
  structure(object$log_lik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @export
nobs.spot_fit <- function(object, ...) object$nobs

#' Predictions at a fit's estimates
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param ... Not used.
#' @return The `spot_pred` of [spot_predict()] at the estimates, for the
#'   fitted conditions.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' spot_quantiles(predict(fit))
#' @export
predict.spot_fit <- function(object, ...) object$prediction

#' Plot a fit against its data
#'
#' Observed against predicted: defective CDFs of correct and error RTs
#' (observed as thin steps, predicted as thick lines), conditional accuracy
#' functions and delta plots (observed as points, predicted as lines), or
#' the quantile-probability plot.
#'
#' @param x A `spot_fit` from [spot_fit()].
#' @param type Which view: `"all"` (CDFs, CAF and, with two or more
#'   conditions, the delta plot), `"cdf"`, `"caf"`, `"delta"` or `"qp"`.
#' @inheritParams spot_plot
#' @param ... Passed to [spot_delta()] (`reference`, `comparison`).
#' @return `x`, invisibly.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' plot(fit)
#' plot(fit, type = "qp")
#' @export
plot.spot_fit <- function(x, type = c("all", "cdf", "caf", "delta", "qp"), bins = 5,
                          probs = seq(0.1, 0.9, 0.2), ...) {
  type <- check_choice(type, c("all", "cdf", "caf", "delta", "qp"), "type")
  data <- fit_observed(x)
  levels <- levels(x$trials$condition)
  views <- function(source) {
    is_data <- is.data.frame(source)
    list(cdf = if (type %in% c("all", "cdf")) {
           if (is_data) observed_cdf(trial_data(source)) else predicted_cdf(source)
         },
         qp = if (type == "qp") spot_quantiles(source, probs = probs),
         caf = if (type %in% c("all", "caf")) spot_caf(source, bins = bins),
         delta = if (type == "delta" || (type == "all" && length(levels) > 1L)) {
           if (is_data) {
             spot_delta(source, probs = probs, flanker_weight = x$parameters$flanker_weight, ...)
           } else {
             spot_delta(source, probs = probs, ...)
           }
         })
  }
  draw_views(views(data), views(x$prediction), levels)
  invisible(x)
}

# The trials a fit was made to, as a data frame of the statistics' columns.
fit_observed <- function(fit) {
  data.frame(rt = fit$trials$rt, correct = fit$trials$correct,
             condition = fit$trials$condition)
}
