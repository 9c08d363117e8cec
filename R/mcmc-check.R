# Posterior predictive checks of a Bayesian fit without simulation noise:
# the data's RT quantiles, conditional accuracy and delta function beside
# the exact predictions at posterior draws.

#' Posterior predictive checks of a Bayesian fit
#'
#' `predict()` computes the exact predictions of the model ([spot_predict()])
#' at draws spread evenly over the posterior and summarises each as the
#' data are summarised: the RT quantiles of correct and error responses
#' ([spot_quantiles()]), the conditional accuracy function ([spot_caf()])
#' and the delta function of correct RTs ([spot_delta()]). Beside each
#' observed value it gives the exact predictions' mean and two bands: the
#' posterior predictive band of the statistic (`lower`, `upper`), from a
#' data set drawn at each draw from its exact prediction with the
#' participant's numbers of responses per condition, so that it holds both
#' the posterior's uncertainty and the sampling noise of a data set of that
#' size, and about `level` of the observed values lie in it when the model
#' is right; and the band of the exact prediction itself (`exact_lower`,
#' `exact_upper`), the posterior's uncertainty alone. For a group
#' (`participant = NULL` with more than one participant), observed and
#' predicted statistics are averaged over participants as [spot_average()]
#' averages them (Vincentised quantiles), at each draw. The data sets are
#' drawn from R's generator, so [set.seed()] reproduces a check.
#'
#' `spot_plot()` of a `spot_mcmc`, and `plot()` of the result, draw the
#' three as the other figures of fits are drawn: a quantile-probability
#' plot of correct and error RT quantiles, with each quantile's predictive
#' band at its predicted response proportion, the conditional accuracy and
#' the delta function with their bands shaded along the predictions; the
#' observed values are points, the predictions' means lines, in the
#' conditions' colours, with one legend below the panels.
#'
#' @param object,x A `spot_mcmc` from [spot_mcmc()]; for `plot()`, a
#'   `spot_ppc` from `predict()`.
#' @param participant A participant's label or number, or `NULL` for the
#'   only participant or the whole group.
#' @param draws The number of posterior draws at which to predict.
#' @param probs Quantile probabilities of the quantiles and the delta
#'   function.
#' @param bins Number of CAF bins.
#' @param level The credible level of the bands.
#' @param ... For `spot_plot()`, passed to `predict()`; otherwise unused.
#' @return `predict()`: an object of class `spot_ppc`, a list of three data
#'   frames, `quantiles`, `caf` and `delta`, each with the observed
#'   statistic and the columns `predicted`, `lower`, `upper`, `exact_lower`
#'   and `exact_upper` (of the RT for quantiles, of the accuracy for the
#'   CAF, of the difference for the delta function) and `predicted_x`, the
#'   predicted position on the x axis (the CAF bins' mean RT, the delta
#'   function's mean RT); the quantiles also have `predicted_p`, the
#'   predicted response proportion of their condition and outcome.
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- suppressWarnings(spot_mcmc(p01, iter = 600, warmup = 300))
#' check <- predict(post, draws = 50)
#' head(check$quantiles)
#' spot_plot(post, draws = 50)
#' }
#' @name spot_ppc
NULL

# The column that holds each statistic's value.
ppc_values <- c(quantiles = "rt", caf = "accuracy", delta = "delta")

#' @rdname spot_ppc
#' @export
predict.spot_mcmc <- function(object, participant = NULL, draws = 100,
                              probs = seq(0.1, 0.9, 0.2), bins = 5, level = 0.95, ...) {
  draws <- check_whole(draws, "draws", min = 1, max = 1e5)
  bins <- check_whole(bins, "bins", min = 1, max = 1000)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) || any(probs <= 0) ||
      any(probs >= 1)) {
    stop_arg("probs", "probabilities between 0 and 1", probs)
  }
  if (!is_single_number(level) || level <= 0 || level >= 1) {
    stop_arg("level", "a single number between 0 and 1", level)
  }
  labels <- dimnames(object$draws)[[3]]
  who <- if (is.null(participant)) seq_along(labels) else participant_index(participant, labels)
  dims <- dim(object$draws)
  per_chain <- min(dims[1], ceiling(draws / dims[2]))
  rows <- unique(round(seq(1, dims[1], length.out = per_chain)))
  picks <- expand.grid(row = rows, chain = seq_len(dims[2]))

  conditions <- levels(object$models[[1]]$trials$condition)
  # The delta functions compare the same pairs at every draw and in the
  # data: those of the first participant's weights at the posterior
  # medians (estimated weights move from draw to draw).
  first <- object$models[[who[1]]]
  medians <- apply(object$draws[, , who[1], , drop = FALSE], 4L, stats::median)
  weights <- cell_weights(first$setup, draw_parameters(first, medians))
  pairs <- delta_pairs(weights, first$setup$cells, first$setup$vary)
  statistics <- function(source) {
    list(quantiles = as.data.frame(spot_quantiles(source, probs = probs)),
         caf = as.data.frame(spot_caf(source, bins = bins)),
         delta = as.data.frame(stacked_delta(source, pairs, probs, weights)))
  }
  observed <- lapply(who, function(i) {
    trials <- object$models[[i]]$trials
    suppressWarnings(statistics(data.frame(rt = trials$rt, correct = trials$correct,
                                           condition = trials$condition)))
  })
  at_draws <- ppc_draw_statistics(object, who, picks, statistics)
  out <- lapply(stats::setNames(names(ppc_keys), names(ppc_keys)), function(name) {
    table <- ppc_table(name, observed, at_draws$predicted, at_draws$replicated, level,
                       conditions)
    rownames(table) <- NULL
    table
  })
  structure(c(out, list(level = level, draws = nrow(picks),
                        participant = if (length(who) == 1L) labels[who] else "group",
                        conditions = conditions)),
            class = "spot_ppc")
}

# At each of the draws picked, for each participant in `who`, the exact
# prediction's statistics, and those of a data set drawn from it with the
# participant's numbers of trials.
ppc_draw_statistics <- function(object, who, picks, statistics) {
  predicted <- replicated <- vector("list", nrow(picks))
  for (r in seq_len(nrow(picks))) {
    at_draw <- lapply(who, function(i) {
      model <- object$models[[i]]
      values <- object$draws[picks$row[r], picks$chain[r], i, ]
      pred <- predict_cells(draw_parameters(model, values), model$setup,
                            model$setup$control$drift_nodes)
      list(exact = statistics(pred),
           replicate = suppressWarnings(statistics(replicate_trials(pred, model$trials))))
    })
    predicted[[r]] <- lapply(at_draw, `[[`, "exact")
    replicated[[r]] <- lapply(at_draw, `[[`, "replicate")
  }
  list(predicted = predicted, replicated = replicated)
}

# The rows that identify a value of each statistic of the check.
ppc_keys <- list(quantiles = c("condition", "outcome", "prob"), caf = c("condition", "bin"),
                 delta = c("reference_condition", "comparison_condition", "prob"))

# One statistic's table of the check: the observed values (averaged over
# the participants), the mean prediction, the band of the replicates and
# of the exact predictions at `level`, in the order of the conditions.
ppc_table <- function(name, observed, predicted, replicated, level, conditions) {
  keys <- ppc_keys[[name]]
  tails <- c((1 - level) / 2, (1 + level) / 2)
  position <- c(quantiles = "prob", caf = "rt", delta = "mean")
  seen <- average_over(lapply(observed, `[[`, name), keys)
  tables <- function(source) {
    lapply(source, function(p) average_over(lapply(p, `[[`, name), keys))
  }
  at_draws <- tables(predicted)
  base <- at_draws[[1]][keys]
  # Each draw's values in a column, matched to the rows of `base`.
  key <- function(t) do.call(paste, c(unname(as.list(t[keys])), sep = "\r"))
  columns <- function(at, column) {
    matrix(vapply(at, function(t) t[[column]][match(key(base), key(t))],
                  numeric(nrow(base))), nrow(base))
  }
  band <- function(values, tail) {
    apply(values, 1, function(v) {
      if (all(is.na(v))) NA_real_ else stats::quantile(v, tail, names = FALSE, na.rm = TRUE)
    })
  }
  values <- columns(at_draws, ppc_values[[name]])
  replicates <- columns(tables(replicated), ppc_values[[name]])
  base$predicted <- rowMeans(values)
  base$lower <- band(replicates, tails[1])
  base$upper <- band(replicates, tails[2])
  base$exact_lower <- band(values, tails[1])
  base$exact_upper <- band(values, tails[2])
  base$predicted_x <- rowMeans(columns(at_draws, position[[name]]))
  # Where a quantile-probability plot puts the predicted quantiles.
  if (name == "quantiles") base$predicted_p <- rowMeans(columns(at_draws, "p_response"))
  merged <- merge(seen, base, by = keys, all.y = TRUE, sort = FALSE)
  condition <- if (name == "delta") merged$comparison_condition else merged$condition
  rest <- setdiff(keys, c("condition", "reference_condition", "comparison_condition"))
  merged[do.call(order, c(list(match(as.character(condition), conditions)),
                          unname(as.list(merged[rest])))), , drop = FALSE]
}

# A data set drawn from exact predictions with the numbers of responses of
# `trials` in each condition (or cell): each trial's response and RT step
# drawn with their predicted probabilities given a response.
replicate_trials <- function(pred, trials) {
  counts <- table(trials$condition)
  table <- as.data.frame(pred)
  table <- table[!is.na(table$rt) & table$probability > 0, , drop = FALSE]
  parts <- lapply(names(counts)[counts > 0], function(level) {
    rows <- table[table$condition == level, , drop = FALSE]
    if (nrow(rows) == 0L) return(NULL)
    pick <- sample.int(nrow(rows), counts[[level]], replace = TRUE, prob = rows$probability)
    rows[pick, c("condition", "rt", "correct"), drop = FALSE]
  })
  out <- do.call(rbind, parts)
  out$condition <- factor(as.character(out$condition), levels = levels(trials$condition))
  out
}

participant_index <- function(participant, labels) {
  i <- if (is.character(participant)) match(participant, labels) else participant
  if (length(i) != 1L || is.na(i) || !is.numeric(i) || i < 1 || i > length(labels) ||
      i != trunc(i)) {
    stop_arg("participant", sprintf("one of the fit's participants (%s)",
                                    paste(labels, collapse = ", ")), participant)
  }
  as.integer(i)
}

# Tables of one statistic, one per participant, averaged row by row over
# participants (NA where a participant has none).
average_over <- function(tables, keys) {
  if (length(tables) == 1L) return(tables[[1]])
  stacked <- do.call(rbind, tables)
  numeric <- setdiff(names(stacked)[vapply(stacked, is.numeric, NA)], keys)
  groups <- interaction(stacked[keys], drop = TRUE, lex.order = TRUE)
  first <- !duplicated(groups)
  out <- stacked[first, keys, drop = FALSE]
  for (column in numeric) {
    out[[column]] <- as.vector(tapply(stacked[[column]], groups, mean, na.rm = TRUE))[
      as.integer(groups[first])]
  }
  out
}

#' @rdname spot_ppc
#' @export
print.spot_ppc <- function(x, ...) {
  cat(sprintf(paste("Posterior predictive check of %s at %d posterior draws, %s%%",
                    "predictive bands\n"),
              if (is.na(x$participant)) "the data" else
                if (x$participant == "group") "the group" else
                  sprintf("participant %s", x$participant),
              x$draws, format(100 * x$level)))
  outside <- vapply(c("quantiles", "caf", "delta"), function(name) {
    table <- x[[name]]
    observed <- table[[ppc_values[[name]]]]
    known <- !is.na(observed)
    sprintf("%s: %d of %d observed values outside the band", name,
            sum(observed[known] < table$lower[known] | observed[known] > table$upper[known]),
            sum(known))
  }, "")
  cat(paste0("  ", outside, "\n"), sep = "")
  invisible(x)
}

#' @rdname spot_ppc
#' @export
plot.spot_ppc <- function(x, ...) {
  style <- condition_style(x$conditions)
  band_label <- sprintf("%s%% predictive band", format(100 * x$level))
  entries <- legend_entries(style, both = TRUE, fill = stats::setNames("grey75", band_label))
  old <- open_panels(3L, entries, titles = view_titles[c("qp", "caf", "delta")])
  on.exit(close_panels(old), add = TRUE)
  ppc_qp_panel(x$quantiles, x$conditions, style)
  ppc_caf_panel(x$caf, x$conditions, style)
  ppc_delta_panel(x$delta, style)
  draw_legend(entries)
  invisible(x)
}

ppc_shade <- function(col) grDevices::adjustcolor(col, 0.3)

# A band along a curve, as a polygon over its x positions.
ppc_band <- function(xs, lower, upper, col) {
  keep <- !is.na(xs) & !is.na(lower) & !is.na(upper)
  if (sum(keep) < 2L) return(invisible())
  o <- order(xs[keep])
  graphics::polygon(c(xs[keep][o], rev(xs[keep][o])), c(lower[keep][o], rev(upper[keep][o])),
                    col = ppc_shade(col), border = NA)
}

ppc_range <- function(...) {
  values <- c(...)
  if (any(!is.na(values))) range(values, na.rm = TRUE) else c(0, 1)
}

# Quantile probability: each cell's band of every quantile at its
# predicted response proportion, the predicted quantiles joined across
# the cells, the observed ones as points, errors' as correct responses'.
ppc_qp_panel <- function(q, conditions, style) {
  graphics::plot(NA, xlim = c(0, 1), ylim = ppc_range(q$lower, q$upper, q$rt), xlab = "",
                 ylab = "")
  panel_labels(view_titles$qp, "Response proportion", "RT quantile (s)")
  graphics::abline(v = 0.5, lty = 3, col = "grey70")
  half <- 0.012
  for (level in conditions) {
    here <- q[q$condition == level & !is.na(q$predicted_p), ]
    if (nrow(here) == 0L) next
    graphics::rect(here$predicted_p - half, here$lower, here$predicted_p + half, here$upper,
                   col = ppc_shade(style$col[[level]]), border = NA)
  }
  for (prob in unique(q$prob)) {
    at <- q[q$prob == prob & !is.na(q$predicted), ]
    at <- at[order(at$predicted_p), ]
    graphics::lines(at$predicted_p, at$predicted, col = "grey35", lwd = 1.5)
  }
  for (level in conditions) {
    here <- q[q$condition == level, ]
    graphics::points(here$p_response, here$rt, col = style$col[[level]],
                     pch = style$pch[[level]])
  }
}

# Conditional accuracy, each condition's band along its predicted bins.
ppc_caf_panel <- function(caf, conditions, style) {
  bottom <- min(0.5, caf$lower, caf$accuracy, na.rm = TRUE)
  graphics::plot(NA, xlim = ppc_range(caf$predicted_x, caf$rt),
                 ylim = c(bottom, 1 + 0.04 * (1 - bottom)), xlab = "", ylab = "")
  panel_labels(view_titles$caf, "Mean RT of bin (s)", "Proportion correct")
  graphics::abline(h = 0.5, lty = 3, col = "grey50")
  for (level in conditions) {
    here <- caf[caf$condition == level, ]
    if (nrow(here) == 0L) next
    col <- style$col[[level]]
    ppc_band(here$predicted_x, here$lower, here$upper, col)
    o <- order(here$predicted_x)
    graphics::lines(here$predicted_x[o], here$predicted[o], col = col, lwd = 3)
    graphics::points(here$rt, here$accuracy, col = col, pch = style$pch[[level]])
  }
}

# The delta function: in black for one pair of conditions, in the
# comparison's colour for several.
ppc_delta_panel <- function(delta, style) {
  pairs <- unique(delta[c("reference_condition", "comparison_condition")])
  graphics::plot(NA, xlim = ppc_range(delta$predicted_x, delta$mean),
                 ylim = ppc_range(0, delta$lower, delta$upper, delta$delta), xlab = "",
                 ylab = "")
  ends <- if (nrow(pairs) == 1L) {
    c(as.character(pairs$comparison_condition), as.character(pairs$reference_condition))
  } else {
    c("comparison", "reference")
  }
  delta_labels(ends, delta$prob)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  for (k in seq_len(nrow(pairs))) {
    here <- delta[delta$reference_condition == pairs$reference_condition[k] &
                    delta$comparison_condition == pairs$comparison_condition[k], ]
    col <- if (nrow(pairs) == 1L) "black" else
      style$col[[as.character(pairs$comparison_condition[k])]]
    ppc_band(here$predicted_x, here$lower, here$upper, col)
    o <- order(here$predicted_x)
    graphics::lines(here$predicted_x[o], here$predicted[o], col = col, lwd = 3)
    graphics::points(here$mean, here$delta, col = col, pch = 16)
  }
}

#' @rdname spot_ppc
#' @export
spot_plot.spot_mcmc <- function(x, participant = NULL, ...) {
  graphics::plot(stats::predict(x, participant = participant, ...))
  invisible(x)
}
