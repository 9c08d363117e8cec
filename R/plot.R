#' Plot simulated trials
#'
#' Draws the model's classic views of flanker data: the defective cumulative
#' distributions of correct and error RTs per condition (each rises to that
#' response's proportion), the conditional accuracy function and the delta
#' plot, side by side, or one of them alone. `type = "rt"` draws histograms
#' of correct and error RTs, one panel per condition.
#'
#' Conditions are told apart by colour and by symbol, correct and error
#' responses by line type, so the figures stay readable in grey scale.
#'
#' @param x A `spot_sim` from [spot_simulate()].
#' @param type Which view: `"all"` (the CDFs, the CAF and, with two or more
#'   conditions, the delta plot), `"cdf"`, `"caf"`, `"delta"` or `"rt"`.
#' @param bins Number of CAF bins; see [spot_caf()].
#' @param probs Quantile probabilities of the delta plot; see [spot_delta()].
#' @param ... Passed to [spot_delta()] (`reference`, `comparison`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' plot(sim)
#' plot(sim, type = "rt")
#' @export
plot.spot_sim <- function(x, type = c("all", "cdf", "caf", "delta", "rt"),
                          bins = 5, probs = seq(0.1, 0.9, 0.2), ...) {
  type <- check_choice(type, c("all", "cdf", "caf", "delta", "rt"), "type")
  if (type == "rt") {
    draw_histograms(x)
    return(invisible(x))
  }
  views <- list(
    cdf = if (type %in% c("all", "cdf")) observed_cdf(x),
    caf = if (type %in% c("all", "caf")) spot_caf(x, bins = bins),
    delta = if (type == "delta" || (type == "all" && nlevels(x$condition) > 1L)) {
      spot_delta(x, probs = probs, ...)
    }
  )
  draw_views(views, levels(x$condition))
  invisible(x)
}

# Defective CDFs of data: for each condition and response, the sorted RTs
# and the proportion of the condition's trials answered that way by then.
observed_cdf <- function(data) {
  trials <- trial_data(data)
  rows <- list()
  for (level in levels(trials$condition)) {
    for (response in c("correct", "error")) {
      x <- sort(trials$rt[trials$condition == level &
                            trials$correct == (response == "correct")])
      rows[[length(rows) + 1L]] <- data.frame(
        condition = rep(level, length(x)), response = rep(response, length(x)),
        rt = x, p = seq_along(x) / trials$trials[[level]])
    }
  }
  do.call(rbind, rows)
}

condition_style <- function(levels) {
  k <- length(levels)
  list(col = stats::setNames(grDevices::hcl.colors(k + 1L, "viridis")[seq_len(k)], levels),
       pch = stats::setNames(rep_len(c(16, 17, 15, 18, 1, 2, 0, 5), k), levels))
}

# Draws the views that are not NULL, side by side.
draw_views <- function(views, levels) {
  views <- Filter(Negate(is.null), views)
  if (length(views) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(views)))
    on.exit(graphics::par(old))
  }
  style <- condition_style(levels)
  for (view in names(views)) {
    switch(view,
           cdf = draw_cdf(views$cdf, style),
           caf = draw_caf(views$caf, style),
           delta = draw_delta(views$delta))
  }
}

# With `observed`, `cdf` is a prediction drawn thick over the observed
# curves drawn thin.
draw_cdf <- function(cdf, style, observed = NULL) {
  levels <- names(style$col)
  both <- rbind(cdf, observed)
  xlim <- if (nrow(both) > 0L) range(both$rt) else c(0, 1)
  graphics::plot(NA, xlim = xlim, ylim = c(0, 1),
                 xlab = "Response time (s)", ylab = "Cumulative probability",
                 main = "RT distributions")
  curves <- function(table, lwd) {
    for (level in levels) {
      for (response in c("correct", "error")) {
        curve <- table[table$condition == level & table$response == response, ]
        if (nrow(curve) == 0L) next
        graphics::lines(curve$rt, curve$p, type = "s", col = style$col[[level]],
                        lty = if (response == "correct") 1 else 2, lwd = lwd)
      }
    }
  }
  if (!is.null(observed)) curves(observed, 1)
  curves(cdf, if (is.null(observed)) 2 else 3)
  extra <- if (is.null(observed)) NULL else c("observed", "predicted")
  graphics::legend("right", bty = "n", cex = 0.8,
                   legend = c(levels, "correct", "error", extra),
                   col = c(style$col, "black", "black", rep("black", length(extra))),
                   lty = c(rep(1, length(levels)), 1, 2, rep(1, length(extra))),
                   lwd = c(rep(2, length(levels) + 2), if (!is.null(extra)) c(1, 3)))
}

# With `observed`, `caf` is a prediction drawn as lines and the observed
# bins as points.
draw_caf <- function(caf, style, observed = NULL) {
  levels <- names(style$col)
  rts <- c(caf$rt, observed$rt)
  xlim <- if (any(!is.na(rts))) range(rts, na.rm = TRUE) else c(0, 1)
  graphics::plot(NA, xlim = xlim, ylim = c(0, 1), xlab = "Mean RT of bin (s)",
                 ylab = "Proportion correct", main = "Conditional accuracy")
  graphics::abline(h = 0.5, lty = 3, col = "grey50")
  for (level in levels) {
    bins <- caf[caf$condition == level, ]
    graphics::lines(bins$rt, bins$accuracy, type = if (is.null(observed)) "b" else "l",
                    lwd = 2, col = style$col[[level]], pch = style$pch[[level]])
    if (!is.null(observed)) {
      seen <- observed[observed$condition == level, ]
      graphics::points(seen$rt, seen$accuracy, col = style$col[[level]],
                       pch = style$pch[[level]])
    }
  }
  graphics::legend("bottomright", bty = "n", cex = 0.8,
                   legend = c(levels, if (!is.null(observed)) c("observed", "predicted")),
                   col = c(style$col, if (!is.null(observed)) c("black", "black")),
                   pch = c(style$pch, if (!is.null(observed)) c(1, NA)),
                   lty = c(rep(1, length(levels)), if (!is.null(observed)) c(NA, 1)),
                   lwd = 2)
}

draw_delta <- function(delta) {
  pair <- attr(delta, "conditions")
  ok <- !is.na(delta$mean) & !is.na(delta$delta)
  xlim <- if (any(ok)) range(delta$mean[ok]) else c(0, 1)
  ylim <- if (any(ok)) range(0, delta$delta[ok]) else c(-1, 1)
  graphics::plot(delta$mean, delta$delta, type = "b", pch = 16, lwd = 2,
                 xlim = xlim, ylim = ylim, xlab = "Mean RT of the quantile (s)",
                 ylab = sprintf("Delta: %s - %s (s)", pair[["comparison"]],
                                pair[["reference"]]),
                 main = "Delta plot")
  graphics::abline(h = 0, lty = 3, col = "grey50")
  graphics::legend(if (isTRUE(delta$delta[1] > delta$delta[nrow(delta)])) "topright" else "topleft",
                   bty = "n", cex = 0.8, pch = 16, lty = 1, lwd = 2,
                   legend = sprintf("correct-RT quantiles %s",
                                    paste(format(delta$prob), collapse = ", ")))
}

draw_histograms <- function(data) {
  trials <- trial_data(data)
  levels <- levels(trials$condition)
  old <- graphics::par(mfrow = c(1L, length(levels)))
  on.exit(graphics::par(old))
  breaks <- if (length(trials$rt) > 0L) {
    pretty(range(trials$rt), n = 40)
  } else {
    c(0, 1)
  }
  for (level in levels) {
    here <- trials$condition == level
    correct <- trials$rt[here & trials$correct]
    error <- trials$rt[here & !trials$correct]
    counts <- c(graphics::hist(correct, breaks = breaks, plot = FALSE)$counts,
                graphics::hist(error, breaks = breaks, plot = FALSE)$counts)
    graphics::hist(correct, breaks = breaks, col = "grey80", border = "grey40",
                   ylim = c(0, max(1, counts)), xlab = "Response time (s)",
                   ylab = "Number of trials", main = level)
    graphics::hist(error, breaks = breaks, col = "grey20", border = "black",
                   density = 30, add = TRUE)
    graphics::legend("topright", bty = "n", cex = 0.8,
                     legend = c("correct", "error"),
                     fill = c("grey80", "grey20"), density = c(NA, 30))
  }
}

#' Plot the attention spotlight
#'
#' Shows how the spotlight's mass moves from the flankers to the target as
#' it narrows: the shares of attention on the target, on the two inner
#' flankers together and on everything further out, over the steps of a
#' trial.
#'
#' @param x A `spot_attention` table from [spot_attention()].
#' @param ... Passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' plot(spot_attention(spot_width = 1.8, shrink_rate = 0.01, steps = 300))
#' @export
plot.spot_attention <- function(x, ...) {
  if (nrow(x) == 0L) {
    # A table of no steps: the empty axes, saying so.
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), xlab = "Step of the walk (ms)",
                   ylab = "Share of attention", main = "Attention spotlight", ...)
    graphics::text(0.5, 0.5, "no steps tabulated")
    return(invisible(x))
  }
  shares <- as.matrix(as.data.frame(x)[c("target", "inner", "outer")])
  graphics::matplot(x$step, shares, type = "l", lty = c(1, 2, 4), lwd = 2,
                    col = c("black", "grey35", "grey60"), ylim = c(0, 1),
                    xlab = "Step of the walk (ms)", ylab = "Share of attention",
                    main = "Attention spotlight", ...)
  graphics::legend("right", bty = "n", legend = c("target", "inner flankers", "outer"),
                   lty = c(1, 2, 4), lwd = 2, col = c("black", "grey35", "grey60"))
  invisible(x)
}
