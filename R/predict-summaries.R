# Arguments that read columns or groups of trials mean nothing for a
# prediction; ignoring them would hide a mistake.
refuse_data_arguments <- function(...) {
  given <- intersect(names(list(...)), c("by", "rt", "correct", "condition"))
  if (length(given) > 0L) {
    stop(sprintf(paste("%s read%s the columns of a data frame of trials; a spot_pred is one",
                       "model's exact distribution, without trials or groups"),
                 paste0("`", given, "`", collapse = " and "),
                 if (length(given) == 1L) "s" else ""), call. = FALSE)
  }
  invisible()
}

# The statistics and plots of exact predictions. Each grid time t carries
# the probability of a response at that whole step; for quantiles it is
# spread evenly over t - 0.5 ms to t + 0.5 ms, so that predicted quantiles
# change smoothly with the parameters.

#' @rdname spot_quantiles
#' @export
spot_quantiles.spot_pred <- function(data, probs = c(0.1, 0.3, 0.5, 0.7, 0.9), ...) {
  refuse_data_arguments(...)
  probs <- check_probs(probs)
  conditions <- colnames(data$upper)
  rows <- list()
  for (level in conditions) {
    total <- sum(data$upper[, level]) + sum(data$lower[, level]) +
      data$no_response[[level]]
    for (outcome in c("correct", "error")) {
      mass <- if (outcome == "correct") data$upper[, level] else data$lower[, level]
      rows[[length(rows) + 1L]] <- data.frame(
        condition = level, outcome = outcome, n = NA_integer_,
        p_response = sum(mass) / total, prob = probs,
        rt = grid_quantile(data$rt, mass, probs))
    }
  }
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = conditions)
  out$outcome <- factor(out$outcome, levels = c("correct", "error"))
  statistic_class(out, "spot_quantiles")
}

#' @rdname spot_caf
#' @export
spot_caf.spot_pred <- function(data, bins = 5, ...) {
  refuse_data_arguments(...)
  bins <- check_whole(bins, "bins", min = 1, max = 1000)
  conditions <- colnames(data$upper)
  rows <- lapply(conditions, function(level) {
    up <- data$upper[, level]
    mass <- up + data$lower[, level]
    cum <- cumsum(mass) / sum(mass)
    below <- c(0, cum[-length(cum)])
    # Share of each time's mass that falls into each bin of equal mass.
    edges <- (0:bins) / bins
    share <- pmax(outer(cum, edges[-1], pmin) - outer(below, edges[-(bins + 1)], pmax), 0)
    width <- cum - below  # 0 for times without (representable) mass
    share <- share / ifelse(width > 0, width, 1)
    in_bin <- colSums(share * mass)
    data.frame(condition = level, bin = seq_len(bins), n = NA_integer_,
               rt = colSums(share * mass * data$rt) / in_bin,
               accuracy = colSums(share * up) / in_bin)
  })
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = conditions)
  statistic_class(out, "spot_caf")
}

#' @rdname spot_delta
#' @export
spot_delta.spot_pred <- function(data, probs = seq(0.1, 0.9, 0.2), reference,
                                 comparison, ...) {
  refuse_data_arguments(...)
  probs <- check_probs(probs)
  pair <- delta_conditions(colnames(data$upper),
                           if (missing(reference)) NULL else reference,
                           if (missing(comparison)) NULL else comparison,
                           data$parameters$flanker_weight)
  delta_table(probs, grid_quantile(data$rt, data$upper[, pair[1]], probs),
              grid_quantile(data$rt, data$upper[, pair[2]], probs), pair)
}

grid_quantile <- function(rt, mass, probs) {
  total <- sum(mass)
  if (!(total > 0)) return(rep(NA_real_, length(probs)))
  cdf <- cumsum(mass) / total
  k <- pmin(findInterval(probs, cdf, left.open = TRUE) + 1L, length(cdf))
  before <- c(0, cdf)[k]
  (rt[k] - step_seconds / 2) + (probs - before) / (cdf[k] - before) * step_seconds
}

#' Plot exact predictions
#'
#' The views of [spot_plot()], from the model's exact distribution:
#' defective CDFs of correct and error RTs, the conditional accuracy
#' function, the delta plot and the quantile-probability plot.
#'
#' @param x A `spot_pred` from [spot_predict()].
#' @param type Which view: `"all"` (CDFs, CAF and, with two or more
#'   conditions, the delta plot), `"cdf"`, `"caf"`, `"delta"` or `"qp"`.
#' @inheritParams spot_plot
#' @param ... Passed to [spot_delta()] (`reference`, `comparison`).
#' @return `x`, invisibly.
#' @examples
#' plot(spot_predict())
#' plot(spot_predict(), type = "qp")
#' @export
plot.spot_pred <- function(x, type = c("all", "cdf", "caf", "delta", "qp"), bins = 5,
                           probs = seq(0.1, 0.9, 0.2), ...) {
  type <- check_choice(type, c("all", "cdf", "caf", "delta", "qp"), "type")
  conditions <- colnames(x$upper)
  views <- list(
    cdf = if (type %in% c("all", "cdf")) predicted_cdf(x),
    qp = if (type == "qp") spot_quantiles(x, probs = probs),
    caf = if (type %in% c("all", "caf")) spot_caf(x, bins = bins),
    delta = if (type == "delta" || (type == "all" && length(conditions) > 1L)) {
      spot_delta(x, probs = probs, ...)
    }
  )
  draw_views(NULL, views, conditions)
  invisible(x)
}

# Defective CDFs of a prediction, in the layout of observed_cdf(), over the
# times that carry visible probability.
predicted_cdf <- function(pred) {
  rows <- list()
  for (level in colnames(pred$upper)) {
    for (outcome in c("correct", "error")) {
      mass <- if (outcome == "correct") pred$upper[, level] else pred$lower[, level]
      cum <- cumsum(mass)
      total <- cum[length(cum)]
      # From the first visible rise to where the curve has all but 1e-4 of
      # its height.
      keep <- if (total > 0) {
        which(cum >= 1e-4 * total)[1]:which(cum >= (1 - 1e-4) * total)[1]
      } else {
        integer(0)
      }
      rows[[length(rows) + 1L]] <- data.frame(
        condition = rep(level, length(keep)), outcome = rep(outcome, length(keep)),
        rt = pred$rt[keep], p = cum[keep])
    }
  }
  do.call(rbind, rows)
}

#' Exact predictions as a long data frame
#'
#' One row per condition, boundary and response time that carries
#' probability, in the layout of a simulation ([spot_simulate()]), and one
#' row per condition for the probability of no response.
#'
#' @param x A `spot_pred` from [spot_predict()].
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return A data frame with columns `condition` (factor), `response`
#'   (`"upper"` or `"lower"`, `NA` for no response), `correct` (logical),
#'   `rt` (seconds, `NA` for no response) and `probability`.
#' @examples
#' long <- as.data.frame(spot_predict())
#' head(long)
#' # The probabilities of each condition sum to 1:
#' tapply(long$probability, long$condition, sum)
#' @export
as.data.frame.spot_pred <- function(x, row.names = NULL, optional = FALSE, ...) {
  conditions <- colnames(x$upper)
  rows <- lapply(conditions, function(level) {
    up <- x$upper[, level]
    low <- x$lower[, level]
    data.frame(condition = level,
               response = c(rep(c("upper", "lower"), c(sum(up > 0), sum(low > 0))), NA),
               rt = c(x$rt[up > 0], x$rt[low > 0], NA),
               probability = c(up[up > 0], low[low > 0], x$no_response[[level]]))
  })
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = conditions)
  out$response <- factor(out$response, levels = c("upper", "lower"))
  out$correct <- out$response == "upper"
  out[c("condition", "response", "correct", "rt", "probability")]
}
