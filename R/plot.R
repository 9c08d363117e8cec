#' Plot flanker data: RT distributions, conditional accuracy, delta and
#' quantile-probability plots
#'
#' Draws the classic views of flanker data from any data frame of trials
#' (observed or simulated), side by side, with one legend for the whole
#' figure below the panels, where it covers nothing:
#' \describe{
#'   \item{`"cdf"`}{the defective cumulative distributions of correct (solid)
#'     and error (dashed) RTs per condition, each rising to that outcome's
#'     proportion;}
#'   \item{`"caf"`}{the conditional accuracy function ([spot_caf()]);}
#'   \item{`"delta"`}{the delta plot of correct RTs ([spot_delta()]), by
#'     default the condition with the lowest flanker weight minus the one
#'     with the highest;}
#'   \item{`"qp"`}{the quantile-probability plot: the RT quantiles of each
#'     condition's correct responses (at their proportion, right of .5) and
#'     errors (at theirs, left of .5), with each quantile joined across
#'     conditions;}
#'   \item{`"rt"`}{histograms of correct and error RTs, one panel per
#'     condition.}
#' }
#' `"all"` draws the CDFs, the CAF and (with two or more conditions) the
#' delta plot. Conditions are told apart by colour and by symbol, so the
#' figures stay readable in grey scale. The RT axis of the CDFs ends at the
#' 99.5% quantile of the RTs, so that a few very slow trials do not squeeze
#' the curves.
#'
#' With `by` (such as `"participant"`), the figure shows the group: the
#' statistics of each group, averaged across groups by [spot_average()]
#' (Vincentised quantiles), with error bars of one standard error. The
#' CDFs, which do not average, give way to the quantile-probability plot.
#'
#' `spot_plot()` of a simulation, prediction, fit, set of fits or table of
#' statistics calls its `plot()` method.
#'
#' @param x A data frame of trials, or any object with a `plot()` method
#'   in this package.
#' @param type Which view: `"all"`, `"cdf"`, `"caf"`, `"delta"`, `"qp"` or
#'   `"rt"`.
#' @param rt,correct,condition Names of the columns holding the response
#'   time in seconds, whether the response was correct (logical or 0/1) and
#'   the condition.
#' @param by Name of a grouping column, for a figure of the group average.
#'   Its quantile-probability plot shows a cell (condition and outcome) only
#'   where at least half the groups have 5 or more responses in it, and the
#'   legend names the cells left out.
#' @param bins Number of CAF bins; see [spot_caf()].
#' @param probs Quantile probabilities of the delta and quantile-probability
#'   plots.
#' @param flanker_weight Named flanker weights of the conditions (`NA` for
#'   one a fit estimates). They set the order, and so the colour, of the
#'   conditions, as in every table and figure of the package (see
#'   [spot_quantiles()]), and which conditions the delta plot compares.
#' @param reference,comparison Which conditions the delta plot compares; see
#'   [spot_delta()].
#' @param ... Passed to methods.
#' @return `x`, invisibly.
#' @examples
#' # Any data frame of trials, here one participant of the example data:
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' spot_plot(p01)
#' spot_plot(p01, type = "qp")
#' # The group, averaged over participants:
#' spot_plot(flanker_example, by = "participant")
#' @export
spot_plot <- function(x, ...) UseMethod("spot_plot")

# The package's objects that have plot() methods.
plotted_classes <- c("spot_sim", "spot_pred", "spot_fit", "spot_fits", "spot_quantiles",
                     "spot_caf", "spot_delta", "spot_attention", "spot_boot", "spot_traces")

#' @rdname spot_plot
#' @export
spot_plot.data.frame <- function(x, type = c("all", "cdf", "caf", "delta", "qp", "rt"),
                                 rt = "rt", correct = "correct", condition = "condition",
                                 by = NULL, bins = 5, probs = seq(0.1, 0.9, 0.2),
                                 flanker_weight = NULL, reference = NULL,
                                 comparison = NULL, ...) {
  # Tables with plot() methods of their own.
  if (inherits(x, setdiff(plotted_classes, "spot_sim"))) {
    return(if (missing(type)) graphics::plot(x, ...) else graphics::plot(x, type = type, ...))
  }
  type <- check_choice(type, c("all", "cdf", "caf", "delta", "qp", "rt"), "type")
  check_has_rows(x, "x")
  # Checked before a panel is drawn.
  bins <- check_whole(bins, "bins", min = 1, max = 1000)
  probs <- check_probs(probs)
  note_pooling(x, by)
  withCallingHandlers(
    draw_data(x, type, rt, correct, condition, by, bins, probs, flanker_weight, reference,
              comparison),
    # Said once, not once a panel.
    message = local({
      said <- character(0)
      function(m) {
        text <- conditionMessage(m)
        if (startsWith(text, "pooling the trials") || text %in% said) {
          invokeRestart("muffleMessage")
        }
        said <<- c(said, text)
      }
    }))
  invisible(x)
}

draw_data <- function(x, type, rt, correct, condition, by, bins, probs, flanker_weight,
                      reference, comparison) {
  flanker_weight <- data_weights(x, flanker_weight)
  delta <- function(data, by = NULL) {
    spot_delta(data, probs = probs, reference = reference, comparison = comparison,
               rt = rt, correct = correct, condition = condition, by = by,
               flanker_weight = flanker_weight)
  }
  if (!is.null(by)) {
    if (type %in% c("cdf", "rt")) {
      stop(sprintf(paste("`type = \"%s\"` shows single data sets; a group figure (`by`)",
                         "shows \"all\", \"caf\", \"delta\" or \"qp\""), type), call. = FALSE)
    }
    conditions <- levels(trial_data(x, rt, correct, condition, flanker_weight)$condition)
    observed <- list(
      qp = if (type %in% c("all", "qp")) {
        average_quantiles(spot_quantiles(x, probs = probs, rt = rt, correct = correct,
                                         condition = condition, by = by,
                                         flanker_weight = flanker_weight))
      },
      caf = if (type %in% c("all", "caf")) {
        spot_average(spot_caf(x, bins = bins, rt = rt, correct = correct,
                              condition = condition, by = by,
                              flanker_weight = flanker_weight))
      },
      delta = if (type == "delta" || (type == "all" && length(conditions) > 1L)) {
        spot_average(delta(x, by))
      })
    draw_views(observed, NULL, conditions)
    return(invisible(x))
  }
  trials <- trial_data(x, rt, correct, condition, flanker_weight)
  conditions <- levels(trials$condition)
  if (type == "rt") {
    draw_histograms(trials)
    return(invisible(x))
  }
  observed <- list(
    cdf = if (type %in% c("all", "cdf")) observed_cdf(trials),
    qp = if (type == "qp") {
      spot_quantiles(x, probs = probs, rt = rt, correct = correct, condition = condition,
                     flanker_weight = flanker_weight)
    },
    caf = if (type %in% c("all", "caf")) {
      spot_caf(x, bins = bins, rt = rt, correct = correct, condition = condition,
               flanker_weight = flanker_weight)
    },
    delta = if (type == "delta" || (type == "all" && length(conditions) > 1L)) delta(x))
  draw_views(observed, NULL, conditions)
  invisible(x)
}

#' @rdname spot_plot
#' @export
spot_plot.default <- function(x, ...) {
  if (!inherits(x, plotted_classes)) {
    stop_arg("x", "a data frame of trials or an object of quorvel with a plot() method", x)
  }
  graphics::plot(x, ...)
}

#' Plot simulated trials
#'
#' The views of [spot_plot()] for a simulation: RT distributions,
#' conditional accuracy, delta and quantile-probability plots, or RT
#' histograms.
#'
#' @param x A `spot_sim` from [spot_simulate()].
#' @inheritParams spot_plot
#' @param ... Passed to [spot_plot()] (`reference`, `comparison`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' plot(sim)
#' plot(sim, type = "rt")
#' @export
plot.spot_sim <- function(x, type = c("all", "cdf", "caf", "delta", "qp", "rt"),
                          bins = 5, probs = seq(0.1, 0.9, 0.2), ...) {
  spot_plot.data.frame(x, type = type, bins = bins, probs = probs, ...)
}

#' Plot a table of statistics
#'
#' `plot()` of a table from [spot_quantiles()] draws the
#' quantile-probability plot, of one from [spot_caf()] the conditional
#' accuracy function and of one from [spot_delta()] the delta plot. A table
#' computed with `by =` is first averaged across groups with
#' [spot_average()]; an average is drawn with error bars of one standard
#' error.
#'
#' @param x A table from [spot_quantiles()], [spot_caf()] or [spot_delta()],
#'   or its average from [spot_average()].
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' plot(spot_quantiles(flanker_example, by = "participant"))
#' plot(spot_caf(spot_predict()))
#' @name plot.spot_statistics
NULL

#' @rdname plot.spot_statistics
#' @export
plot.spot_quantiles <- function(x, ...) draw_statistic(x, "qp")

#' @rdname plot.spot_statistics
#' @export
plot.spot_caf <- function(x, ...) draw_statistic(x, "caf")

#' @rdname plot.spot_statistics
#' @export
plot.spot_delta <- function(x, ...) draw_statistic(x, "delta")

draw_statistic <- function(x, view) {
  table <- if (is.null(attr(x, "by"))) {
    x
  } else if (view == "qp") {
    average_quantiles(x)
  } else {
    spot_average(x)
  }
  conditions <- if ("condition" %in% names(table)) levels(factor(table$condition)) else NULL
  draw_views(stats::setNames(list(table), view), NULL, conditions)
  invisible(x)
}

# Defective CDFs of trials read by trial_data(): for each condition and
# outcome, the sorted RTs and the proportion of the condition's trials
# answered that way by then.
observed_cdf <- function(trials) {
  rows <- list()
  for (level in levels(trials$condition)) {
    for (outcome in c("correct", "error")) {
      x <- sort(trials$rt[trials$condition == level &
                            trials$correct == (outcome == "correct")])
      rows[[length(rows) + 1L]] <- data.frame(
        condition = rep(level, length(x)), outcome = rep(outcome, length(x)),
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

# Draws the views side by side, observed and predicted (either may be
# NULL), with one legend for the figure in a strip below the panels, so
# that it never covers data.
# The views of a figure of `type` ("all", "cdf", "qp", "caf" or "delta")
# of observed trials (a data frame) or of a prediction, among `conditions`:
# CDFs, quantile probabilities, CAFs in `bins` bins and, by default with
# two conditions or more, the delta function that `delta(source)` gives.
source_views <- function(source, type, conditions, delta, bins = 5,
                         probs = seq(0.1, 0.9, 0.2)) {
  is_data <- is.data.frame(source)
  list(cdf = if (type %in% c("all", "cdf")) {
         if (is_data) observed_cdf(trial_data(source)) else predicted_cdf(source)
       },
       qp = if (type == "qp") spot_quantiles(source, probs = probs),
       caf = if (type %in% c("all", "caf")) spot_caf(source, bins = bins),
       delta = if (type == "delta" || (type == "all" && length(conditions) > 1L)) {
         delta(source)
       })
}

draw_views <- function(observed, predicted, levels) {
  views <- unique(c(names(Filter(Negate(is.null), observed)),
                    names(Filter(Negate(is.null), predicted))))
  style <- condition_style(levels)
  both <- !is.null(predicted) && length(Filter(Negate(is.null), observed)) > 0L
  k <- length(views)
  note <- hidden_note(attr(observed$qp, "hidden"))
  if (!is.null(predicted$qp)) predicted$qp <- hide_cells(predicted$qp, attr(observed$qp, "hidden"))
  # A delta plot alone with one black line names no conditions' colours.
  delta <- if (!is.null(observed$delta)) observed$delta else predicted$delta
  black <- identical(views, "delta") &&
    nrow(unique(delta[c("reference_condition", "comparison_condition")])) == 1L
  named <- if (black) list(col = character(0), pch = numeric(0)) else style
  entries <- legend_entries(named, outcomes = "cdf" %in% views, both = both, note = note)
  old <- open_panels(k, entries, titles = view_titles[views])
  on.exit(close_panels(old), add = TRUE)
  for (view in views) {
    draw <- switch(view, cdf = draw_cdf, caf = draw_caf, delta = draw_delta, qp = draw_qp)
    draw(observed[[view]], predicted[[view]], style)
  }
  draw_legend(entries)
}

# Lays out k panels for the device the figure is drawn on, and returns
# the graphical parameters to put back (close_panels()). The grid is the
# one whose panels come nearest a comfortable size (`comfortable`, in
# inches, width and height): side by side on a wide device, stacked in
# rows on a narrow one. The legend (none without entries) takes a cell
# that the grid leaves empty, or else a strip below the panels. Text is
# scaled with the panels: 10 points on a device where they have room, down
# to 8 points where they are small, so that it stays readable at a
# journal's column width.
open_panels <- function(k, entries = NULL, comfortable = c(2.3, 2), titles = NULL) {
  old <- graphics::par(no.readonly = TRUE)[c("mar", "mfrow", "mgp", "cex", "las", "oma", "tcl")]
  device <- graphics::par("din")
  legend <- !is.null(entries) && nrow(entries) > 0L
  best <- NULL
  for (rows in seq_len(k)) {
    columns <- ceiling(k / rows)
    if (!is.null(best) && columns == best$columns) next
    in_cell <- legend && rows * columns > k
    strip <- if (legend && !in_cell) legend_height(entries, device[1], 0.83) / 2.54 else 0
    score <- min(device[1] / columns / comfortable[1],
                 (device[2] - strip) / rows / comfortable[2])
    if (is.null(best) || score > best$score + 1e-9) {
      best <- list(rows = rows, columns = columns, in_cell = in_cell, strip = strip,
                   score = score)
    }
  }
  cells <- matrix(c(seq_len(k), rep(if (best$in_cell) k + 1L else 0L,
                                    best$rows * best$columns - k)),
                  best$rows, best$columns, byrow = TRUE)
  if (legend && !best$in_cell) {
    graphics::layout(rbind(cells, k + 1L),
                     heights = c(rep(1, best$rows), graphics::lcm(2.54 * best$strip)))
  } else {
    graphics::layout(cells)
  }
  # Small panels get narrower margins.
  small <- best$score < 0.95
  graphics::par(mar = if (small) c(3.3, 3.9, 2.1, 0.6) else c(4, 4.4, 2.5, 1),
                mgp = if (small) c(2.3, 0.6, 0) else c(2.8, 0.7, 0),
                tcl = if (small) -0.35 else -0.5, las = 1, oma = c(0, 0, 0, 0),
                cex = 0.83 * min(1, max(0.8, best$score)))
  # The panels' titles (each a long and a short text) share one size: the
  # largest at which all fit, each the long text where that fits at 80%
  # of the usual size.
  if (length(titles) > 0L) {
    margins <- graphics::par("mar") * graphics::par("cin")[2] * graphics::par("cex")
    width <- device[1] / best$columns
    room <- 0.96 * (width - margins[2] - margins[4] + 2 * min(margins[2], margins[4]))
    chosen <- vapply(titles, function(texts) {
      long <- graphics::strwidth(texts[1], units = "inches", cex = 1.2, font = 2L)
      if (long <= room / 0.8) texts[1] else texts[length(texts)]
    }, "")
    widths <- graphics::strwidth(chosen, units = "inches", cex = 1.2, font = 2L)
    quorvel_state$titles <- stats::setNames(chosen, vapply(titles, `[`, "", 1L))
    quorvel_state$title_cex <- min(1.2, 1.2 * room / max(widths))
  }
  old
}

close_panels <- function(old) {
  quorvel_state$titles <- NULL
  quorvel_state$title_cex <- NULL
  graphics::layout(1)
  graphics::par(old)
}

# The titles of the figures' views, each a long and a short text.
view_titles <- list(cdf = c("RT distributions", "RT CDFs"),
                    caf = c("Conditional accuracy", "Accuracy"),
                    delta = "Delta plot", qp = c("Quantile probability", "QP plot"))

legend_entries <- function(style, outcomes = FALSE, both = FALSE, fill = NULL,
                           note = NULL) {
  conditions <- names(style$col)
  entries <- data.frame(label = conditions, col = unname(style$col), pch = unname(style$pch),
                        lty = rep(1, length(conditions)), lwd = rep(2, length(conditions)),
                        fill = rep(NA_character_, length(conditions)), stringsAsFactors = FALSE)
  add <- function(label, col = "black", pch = NA, lty = NA, lwd = 2, fill = NA) {
    entries <<- rbind(entries, data.frame(label = label, col = col, pch = pch, lty = lty,
                                          lwd = lwd, fill = fill, stringsAsFactors = FALSE))
  }
  if (outcomes) {
    add("correct", lty = 1)
    add("error", lty = 2)
  }
  if (both) {
    add("observed", pch = 16, lwd = 1)
    add("predicted", lty = 1, lwd = 3)
  }
  for (label in names(fill)) add(label, col = "grey30", fill = fill[[label]], lwd = 1)
  attr(entries, "note") <- note
  entries
}

# One row of entries when they fit the `width` (inches) of the legend's
# region, more when not. `cex` is the figure's text size; the legend's is
# 0.85 of it. An entry's column holds its symbol (2.2 characters' line),
# the gaps around it and the widest label, as draw_legend() sets them.
legend_rows <- function(entries, width, cex = graphics::par("cex")) {
  size <- 0.85 * cex
  character <- graphics::par("cin")[1] * size
  column <- 1.15 * max(graphics::strwidth(entries$label, units = "inches",
                                          cex = size / graphics::par("cex"))) +
    (2.2 + 0.8 + 1.2) * character
  per_row <- max(1L, floor((width - 0.2) / column))
  as.integer(ceiling(nrow(entries) / per_row))
}

# The height (cm) of a legend strip across the `width` (inches).
legend_height <- function(entries, width, cex = graphics::par("cex")) {
  0.5 + 0.45 * legend_rows(entries, width, cex) +
    0.4 * length(note_lines(attr(entries, "note"), width, cex))
}

# A legend's note broken into lines that fit the `width` (inches) at its
# size, 0.75 of the figure's text.
note_lines <- function(note, width, cex = graphics::par("cex")) {
  if (is.null(note)) return(character(0))
  character <- graphics::par("cin")[1] * 0.75 * cex
  strwrap(note, width = max(20L, floor(0.95 * width / character)))
}

draw_legend <- function(entries) {
  if (nrow(entries) == 0L) return(invisible())
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  rows <- legend_rows(entries, graphics::par("fin")[1], graphics::par("cex"))
  filled <- !is.na(entries$fill)
  note <- attr(entries, "note")
  args <- list(if (is.null(note)) "center" else "top", legend = entries$label,
               col = entries$col, pch = entries$pch,
               lty = entries$lty, lwd = entries$lwd, bty = "n", cex = 0.85,
               ncol = ceiling(nrow(entries) / rows), x.intersp = 0.8, seg.len = 2.2,
               text.width = 1.15 * max(graphics::strwidth(entries$label, cex = 0.85)),
               xpd = NA)
  # legend() draws a box for every entry once it is given `fill` at all.
  if (any(filled)) {
    args$fill <- ifelse(filled, entries$fill, NA)
    args$border <- ifelse(filled, "black", NA)
  }
  do.call(graphics::legend, args)
  if (!is.null(note)) {
    lines <- note_lines(note, graphics::par("fin")[1], graphics::par("cex"))
    # From the bottom up, a line's height apart.
    step <- 0.4 / 2.54 / graphics::par("fin")[2]
    graphics::text(0.5, 0.1 + step * (rev(seq_along(lines)) - 1), lines, cex = 0.75,
                   col = "grey30", xpd = NA)
  }
}

# The x range of RTs that the curves show: up to the 99.5% quantile of all
# RTs, so that a slow tail does not squeeze the rest.
rt_range <- function(rts) {
  rts <- rts[!is.na(rts)]
  if (length(rts) == 0L) return(c(0, 1))
  c(min(rts), stats::quantile(rts, 0.995, names = FALSE))
}

# Observed CDFs are thin steps, predicted ones thick lines; a single data
# set is drawn thick.
draw_cdf <- function(observed, predicted, style) {
  conditions <- names(style$col)
  # A prediction's curves run on to where they hold all but 1e-4 of their
  # height; the axis ends where they hold 99.5% of it.
  shown <- if (!is.null(observed)) {
    observed$rt
  } else {
    top <- stats::ave(predicted$p, predicted$condition, predicted$outcome, FUN = max)
    predicted$rt[predicted$p <= 0.995 * top]
  }
  graphics::plot(NA, xlim = rt_range(shown), ylim = c(0, 1), xlab = "", ylab = "")
  panel_labels(view_titles$cdf, "Response time (s)", "Cumulative probability")
  curves <- function(table, lwd, type) {
    for (level in conditions) {
      for (outcome in c("correct", "error")) {
        curve <- table[table$condition == level & table$outcome == outcome, ]
        if (nrow(curve) == 0L) next
        graphics::lines(curve$rt, curve$p, type = type, col = style$col[[level]],
                        lty = if (outcome == "correct") 1 else 2, lwd = lwd)
      }
    }
  }
  if (!is.null(observed)) curves(observed, if (is.null(predicted)) 2 else 1, "s")
  if (!is.null(predicted)) curves(predicted, 3, "l")
}

# Vertical error bars of one standard error, where the table has them.
error_bars <- function(x, y, se, col) {
  ok <- !is.na(x) & !is.na(y) & !is.na(se) & se > 0
  if (any(ok)) {
    graphics::arrows(x[ok], y[ok] - se[ok], x[ok], y[ok] + se[ok], angle = 90,
                     code = 3, length = 0.025, col = col)
  }
}

# Observed bins are filled points (with error bars for an average),
# predicted ones lines; a single table is drawn as points joined by lines.
draw_caf <- function(observed, predicted, style) {
  conditions <- names(style$col)
  rts <- c(observed$rt, predicted$rt)
  xlim <- if (any(!is.na(rts))) range(rts, na.rm = TRUE) else c(0, 1)
  low <- c(observed$accuracy - (observed$accuracy_se %||% 0), predicted$accuracy)
  # Room above 1, so that points there stay off the frame.
  bottom <- min(0.5, low, na.rm = TRUE)
  ylim <- c(bottom, 1 + 0.04 * (1 - bottom))
  graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = "", ylab = "")
  panel_labels(view_titles$caf, "Mean RT of bin (s)", "Proportion correct")
  graphics::abline(h = 0.5, lty = 3, col = "grey50")
  for (level in conditions) {
    col <- style$col[[level]]
    if (!is.null(predicted)) {
      bins <- predicted[predicted$condition == level, ]
      graphics::lines(bins$rt, bins$accuracy, lwd = if (is.null(observed)) 2 else 3, col = col,
                      type = if (is.null(observed)) "o" else "l", pch = style$pch[[level]])
    }
    if (!is.null(observed)) {
      seen <- observed[observed$condition == level, ]
      error_bars(seen$rt, seen$accuracy, seen$accuracy_se, col)
      graphics::lines(seen$rt, seen$accuracy, type = if (is.null(predicted)) "o" else "p",
                      lwd = 2, col = col, pch = style$pch[[level]], cex = 1.1)
    }
  }
}

# One delta function in black, or several (one pair of design cells per
# set of varied levels) each in the colour of its comparison cell.
draw_delta <- function(observed, predicted, style) {
  table <- if (is.null(observed)) predicted else observed
  pair <- attr(table, "conditions")
  pairs <- unique(table[c("reference_condition", "comparison_condition")])
  values <- c(observed$delta - (observed$delta_se %||% 0),
              observed$delta + (observed$delta_se %||% 0), predicted$delta)
  means <- c(observed$mean, predicted$mean)
  xlim <- if (any(!is.na(means))) range(means, na.rm = TRUE) else c(0, 1)
  ylim <- if (any(!is.na(values))) range(0, values, na.rm = TRUE) else c(-1, 1)
  # Cells "<condition>:<level>" of one pair of conditions are named by the
  # conditions alone.
  ends <- if (nrow(pairs) == 1L) {
    c(pair[["comparison"]], pair[["reference"]])
  } else {
    condition_of <- function(cell) unique(sub(":.*$", "", cell))
    named <- c(condition_of(pairs$comparison_condition), condition_of(pairs$reference_condition))
    if (length(named) == 2L) named else c("comparison", "reference")
  }
  graphics::plot(NA, xlim = xlim, ylim = ylim, xlab = "", ylab = "")
  delta_labels(ends, table$prob)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  for (k in seq_len(nrow(pairs))) {
    of <- function(x) {
      if (is.null(x)) return(NULL)
      x[x$reference_condition == pairs$reference_condition[k] &
          x$comparison_condition == pairs$comparison_condition[k], , drop = FALSE]
    }
    seen <- of(observed)
    expected <- of(predicted)
    col <- if (nrow(pairs) == 1L) "black" else style$col[[pairs$comparison_condition[k]]]
    if (!is.null(expected)) {
      graphics::lines(expected$mean, expected$delta, lwd = if (is.null(seen)) 2 else 3,
                      type = if (is.null(seen)) "o" else "l", pch = 16, col = col)
    }
    if (!is.null(seen)) {
      error_bars(seen$mean, seen$delta, seen$delta_se, col)
      graphics::lines(seen$mean, seen$delta, type = if (is.null(expected)) "o" else "p",
                      pch = 16, lwd = 2, cex = 1.1, col = col)
    }
  }
}

# A delta plot's title and axis labels: the difference of the two `ends`
# (comparison, reference) at the quantile probabilities `probs`.
delta_labels <- function(ends, probs) {
  panel_labels("Delta plot", c(sprintf("Mean RT at quantiles %s (s)", format_probs(probs)),
                               "Mean RT (s)"),
               c(sprintf("%s - %s (s)", ends[1], ends[2]), "RT difference (s)"))
}

format_probs <- function(probs) {
  text <- sub("^0\\.", ".", format(probs))
  if (length(probs) > 3L) paste0(text[1], "-", text[length(text)]) else paste(text, collapse = ", ")
}

# Quantile-probability plot: each condition's correct RT quantiles at its
# proportion correct and its error quantiles at the proportion of errors.
# Observed quantiles are points, predicted ones are joined across
# conditions by lines, quantile by quantile.
draw_qp <- function(observed, predicted, style) {
  conditions <- names(style$col)
  both <- rbind(observed[c("p_response", "rt")], predicted[c("p_response", "rt")])
  se <- observed$rt_se %||% 0
  ys <- c(both$rt, observed$rt - se, observed$rt + se)
  ylim <- if (any(!is.na(ys))) range(ys, na.rm = TRUE) else c(0, 1)
  graphics::plot(NA, xlim = c(0, 1), ylim = ylim, xlab = "", ylab = "")
  panel_labels(view_titles$qp, "Response proportion", "RT quantile (s)")
  graphics::abline(v = 0.5, lty = 3, col = "grey70")
  join <- function(table, lwd, col) {
    for (prob in unique(table$prob)) {
      at <- table[table$prob == prob & !is.na(table$rt), ]
      at <- at[order(at$p_response), ]
      graphics::lines(at$p_response, at$rt, col = col, lwd = lwd)
    }
  }
  if (!is.null(predicted)) join(predicted, 2, "grey35")
  if (!is.null(observed)) {
    if (is.null(predicted)) join(observed, 1, "grey70")
    for (level in conditions) {
      here <- observed[observed$condition == level, ]
      error_bars(here$p_response, here$rt, here$rt_se, style$col[[level]])
      graphics::points(here$p_response, here$rt, col = style$col[[level]],
                       pch = style$pch[[level]])
    }
  } else {
    for (level in conditions) {
      here <- predicted[predicted$condition == level, ]
      graphics::points(here$p_response, here$rt, col = style$col[[level]],
                       pch = style$pch[[level]], cex = 0.8)
    }
  }
}

draw_histograms <- function(trials) {
  conditions <- levels(trials$condition)
  k <- length(conditions)
  shades <- c(correct = "grey80", error = "grey20")
  entries <- legend_entries(list(col = character(0), pch = numeric(0)), fill = shades)
  old <- open_panels(k, entries, titles = conditions)
  on.exit(close_panels(old), add = TRUE)
  breaks <- if (length(trials$rt) > 0L) pretty(range(trials$rt), n = 40) else c(0, 1)
  # One count scale for every condition, so that the panels compare.
  counts <- unlist(lapply(conditions, function(level) {
    here <- trials$condition == level
    c(graphics::hist(trials$rt[here & trials$correct], breaks = breaks, plot = FALSE)$counts,
      graphics::hist(trials$rt[here & !trials$correct], breaks = breaks, plot = FALSE)$counts)
  }))
  for (level in conditions) {
    here <- trials$condition == level
    correct <- trials$rt[here & trials$correct]
    error <- trials$rt[here & !trials$correct]
    graphics::hist(correct, breaks = breaks, col = shades[["correct"]], border = "grey40",
                   ylim = c(0, 1.04 * max(1, counts)), xlab = "", ylab = "", main = "")
    panel_labels(level, "Response time (s)", "Number of trials")
    graphics::hist(error, breaks = breaks, col = shades[["error"]], border = "black",
                   add = TRUE)
  }
  draw_legend(entries)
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
#' plot(spot_attention(spot_width = 1.68, shrink_rate = 0.017, steps = 300))
#' @export
plot.spot_attention <- function(x, ...) {
  if (nrow(x) == 0L) {
    # A table of no steps: the empty axes, saying so.
    graphics::plot(NA, xlim = c(0, 1), ylim = c(0, 1), xlab = "Step of the walk (ms)",
                   ylab = "Share of attention", main = "Attention spotlight", las = 1, ...)
    graphics::text(0.5, 0.5, "no steps tabulated")
    return(invisible(x))
  }
  shares <- as.matrix(as.data.frame(x)[c("target", "inner", "outer")])
  graphics::matplot(x$step, shares, type = "l", lty = c(1, 2, 4), lwd = 2, las = 1,
                    col = c("black", "grey35", "grey60"), ylim = c(0, 1),
                    xlab = "Step of the walk (ms)", ylab = "Share of attention",
                    main = "Attention spotlight", ...)
  graphics::legend("right", bty = "n", legend = c("target", "inner flankers", "outer"),
                   lty = c(1, 2, 4), lwd = 2, col = c("black", "grey35", "grey60"))
  invisible(x)
}

# What a parameter is, with its unit, for axis labels.
parameter_label <- function(name) {
  if (startsWith(name, weight_prefix)) return("Flanker weight")
  label <- switch(parameter_of(name),
                  boundary = "Boundary (walk units)",
                  nondecision = "Non-decision time (s)",
                  nondecision_range = "Non-decision range (s)",
                  drift_mean = "Drift per item (s = 0.1)",
                  drift_sd = "Drift SD (s = 0.1)",
                  spot_width = "Spotlight SD (items)",
                  shrink_rate = "Shrink rate (items/ms)",
                  start_range = "Start range (walk units)",
                  narrowing = "Time to narrow (ms)",
                  name)
  level <- sub("^[^.]*\\.?", "", name)
  if (nzchar(level)) label <- paste0(label, ", ", level)
  label
}

# A parameter's name for a panel's title, in words rather than as the code
# names it, long and short, so that it stays readable where a panel is
# small.
parameter_title <- function(name) {
  if (startsWith(name, weight_prefix)) {
    level <- substring(name, nchar(weight_prefix) + 1L)
    return(c(paste("Weight,", level), level))
  }
  title <- switch(parameter_of(name),
                  boundary = "Boundary", nondecision = c("Non-decision", "Non-dec."),
                  nondecision_range = c("Non-decision range", "ND range"),
                  drift_mean = "Drift", drift_sd = "Drift SD",
                  spot_width = c("Spotlight SD", "Spot SD"), shrink_rate = c("Shrink rate", "Shrink"),
                  start_range = c("Start range", "Start"),
                  narrowing = c("Time to narrow", "Narrowing"), name)
  level <- sub("^[^.]*\\.?", "", name)
  if (nzchar(level)) title <- paste0(title, ", ", level)
  title
}

# A panel's title and axis labels, each shrunk where it would not fit the
# panel's width or height; the titles of panels laid out together share
# the size open_panels() chose. A label given as two texts, a long and a
# short one, is the long one where that fits at 85% of its size or more,
# and the short one otherwise. Titles and labels are centred on the plot
# region, and the figure region clips them.
panel_labels <- function(main = NULL, xlab = NULL, ylab = NULL, cex_main = 1.2) {
  fit <- function(texts, room, cex, font) {
    sized <- function(text) {
      width <- graphics::strwidth(text, units = "inches", cex = cex, font = font)
      if (width > room) cex * room / width else cex
    }
    text <- texts[1]
    if (length(texts) > 1L && sized(text) < 0.85 * cex) text <- texts[length(texts)]
    list(text = text, cex = sized(text))
  }
  room_along <- function(ends, size) 0.96 * 2 * min(mean(ends), 1 - mean(ends)) * size
  plot_region <- graphics::par("plt")
  across <- room_along(plot_region[1:2], graphics::par("fin")[1])
  if (!is.null(main)) {
    chosen <- quorvel_state$titles[main[1]]
    if (length(chosen) == 1L && !is.na(chosen)) main <- unname(chosen)
    title <- fit(main, across, quorvel_state$title_cex %||% cex_main, 2L)
    graphics::title(main = title$text, cex.main = title$cex)
  }
  if (!is.null(xlab)) {
    label <- fit(xlab, across, 1, 1L)
    graphics::title(xlab = label$text, cex.lab = label$cex)
  }
  if (!is.null(ylab)) {
    label <- fit(ylab, room_along(plot_region[3:4], graphics::par("fin")[2]), 1, 1L)
    graphics::title(ylab = label$text, cex.lab = label$cex)
  }
}

# Groups whose value lies far outside the others': beyond three times the
# interquartile range from the quartiles (at least two standard deviations,
# for values that mostly tie, such as boundaries on their lattice), with at
# least five values.
far_out <- function(values) {
  ok <- !is.na(values) & is.finite(values)
  out <- rep(FALSE, length(values))
  if (sum(ok) < 5L) return(out)
  quartiles <- stats::quantile(values[ok], c(0.25, 0.75), names = FALSE)
  spread <- max(3 * diff(quartiles), 2 * stats::sd(values[ok]))
  out[ok] <- values[ok] < quartiles[1] - spread | values[ok] > quartiles[2] + spread
  out
}

# The fewest responses with which a group's quantiles of a cell (condition
# and outcome) count in a group figure, and the share of groups that must
# have them for the cell to be shown.
qp_min_responses <- 5L
qp_min_share <- 0.5

# The group average of a quantiles table by groups, for a figure: a
# group's quantiles of a cell with fewer than qp_min_responses responses
# are left out, and a cell for which fewer than qp_min_share of the groups
# (or fewer than two) remain is not shown. The hidden cells are in the
# attribute "hidden".
average_quantiles <- function(table) {
  by <- attr(table, "by")
  groups <- length(unique(table[[by]]))
  table$rt[which(table$n < qp_min_responses)] <- NA
  out <- spot_average(table)
  enough <- out$groups >= max(2, qp_min_share * groups)
  hidden <- unique(out[!enough, c("condition", "outcome")])
  out$rt[!enough] <- NA
  out$rt_se[!enough] <- NA
  attr(out, "hidden") <- hidden
  out
}

# The same cells hidden in the averaged predictions as in the observed.
hide_cells <- function(predicted, hidden) {
  if (is.null(hidden) || nrow(hidden) == 0L) return(predicted)
  gone <- paste(predicted$condition, predicted$outcome) %in%
    paste(hidden$condition, hidden$outcome)
  predicted$rt[gone] <- NA
  predicted
}

hidden_note <- function(hidden) {
  if (is.null(hidden) || nrow(hidden) == 0L) return(NULL)
  what <- ifelse(hidden$outcome == "error", "errors", "correct responses")
  sprintf("not shown: %s (%d or more responses in fewer than %d%% of the groups)",
          paste(what, "in", hidden$condition, collapse = ", "), qp_min_responses,
          round(100 * qp_min_share))
}
