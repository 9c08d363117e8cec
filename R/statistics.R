#' RT quantiles of correct and error responses
#'
#' The quantiles of the response-time distribution, separately for correct
#' and for error responses in each condition: for example, the .1 quantile is
#' the time by which the fastest 10% of the responses were made. Together
#' with the proportions of correct and error responses they are the usual
#' summary to which diffusion models are fitted.
#'
#' @param data A data frame of trials with a response-time column in
#'   seconds, a correctness column and a condition column (such as a
#'   `spot_sim` from [spot_simulate()] or observed data).
#' @param probs Probabilities of the quantiles.
#' @param rt,correct,condition Names of the columns holding the response
#'   time (seconds), whether the response was correct (logical or 0/1) and
#'   the condition. A row without a response (a missing RT or correctness,
#'   or an RT that rounds to 0 ms) is left out of the RTs, with a message,
#'   but counts as a trial of its condition; the statistics, the figures
#'   and [spot_fit()] all read data by this rule.
#' @param flanker_weight Named flanker weights of the conditions (`NA` for
#'   one a fit estimates), which set their order. Conditions appear in
#'   every table and figure by decreasing flanker weight when each has one
#'   (given here, a simulation's own, or said by the usual labels
#'   `"congruent"`, `"neutral"`, `"incongruent"`), otherwise in the order
#'   of `flanker_weight`, otherwise in the order of the factor's levels,
#'   otherwise as first seen.
#' @param by Name of a grouping column, such as `"participant"`: the
#'   statistic is computed for each group on its own and the blocks are
#'   stacked, with the group in a first column of that name. Without it,
#'   all rows are pooled.
#' @param ... Passed on to methods.
#' @return A data frame of class `spot_quantiles` with one row per
#'   condition, outcome and probability, and columns `condition`, `outcome`
#'   (`"correct"` or `"error"`; a simulation's `response` column is the
#'   boundary reached), `n` (responses in the cell), `p_response` (their
#'   share of the condition's trials), `prob` and `rt` (the quantile in
#'   seconds; `NA`, with a warning, for a cell without responses).
#'   `plot()` draws it as a quantile-probability plot. Quantiles of data are of R's
#'   default type 7. For a `spot_pred` the quantiles are exact, with the
#'   probability of each whole millisecond spread evenly over that
#'   millisecond, and `n` is `NA`.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' spot_quantiles(sim)
#' @export
spot_quantiles <- function(data, ...) UseMethod("spot_quantiles")

#' @rdname spot_quantiles
#' @export
spot_quantiles.data.frame <- function(data, probs = c(0.1, 0.3, 0.5, 0.7, 0.9),
                                      rt = "rt", correct = "correct",
                                      condition = "condition", by = NULL,
                                      flanker_weight = NULL, ...) {
  check_has_rows(data)
  probs <- check_probs(probs)
  flanker_weight <- data_weights(data, flanker_weight)
  if (!is.null(by)) {
    return(statistic_by(data, by, function(part) {
      spot_quantiles.data.frame(part, probs, rt, correct, condition,
                                flanker_weight = flanker_weight)
    }))
  }
  note_pooling(data, by)
  trials <- trial_data(data, rt, correct, condition, flanker_weight)
  cells <- expand.grid(outcome = c("correct", "error"),
                       condition = levels(trials$condition),
                       stringsAsFactors = FALSE)
  rows <- lapply(seq_len(nrow(cells)), function(r) {
    wanted <- trials$condition == cells$condition[r] &
      trials$correct == (cells$outcome[r] == "correct")
    x <- trials$rt[wanted]
    data.frame(condition = cells$condition[r], outcome = cells$outcome[r],
               n = length(x),
               p_response = length(x) / trials$trials[[cells$condition[r]]],
               prob = probs,
               rt = if (length(x) > 0L) {
                 unname(stats::quantile(x, probs, names = FALSE))
               } else {
                 NA_real_
               })
  })
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = levels(trials$condition))
  out$outcome <- factor(out$outcome, levels = c("correct", "error"))
  warn_empty_cells(out[out$n == 0L & !duplicated(out[c("condition", "outcome")]), ],
                   "quantiles")
  statistic_class(out, "spot_quantiles")
}

#' Conditional accuracy function
#'
#' Accuracy as a function of response speed. Within each condition the
#' responses are sorted by RT and cut into `bins` bins of (nearly) equal
#' count, from fastest to slowest, and each bin gives its mean RT and its
#' proportion of correct responses. In the flanker task the fastest
#' incongruent responses are often errors, so the CAF dips below chance in
#' its first bin.
#'
#' @inheritParams spot_quantiles
#' @param bins Number of bins per condition; a whole number from 1 to 1000.
#' @return A data frame with one row per condition and bin and columns
#'   `condition`, `bin`, `n` (responses in the bin), `rt` (their mean RT in
#'   seconds) and `accuracy` (their proportion correct). A bin without
#'   responses, when a condition has fewer responses than bins, has `NA`
#'   statistics and gives a warning. The class is `spot_caf`; `plot()`
#'   draws it.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' spot_caf(sim, bins = 4)
#' @export
spot_caf <- function(data, ...) UseMethod("spot_caf")

#' @rdname spot_caf
#' @export
spot_caf.data.frame <- function(data, bins = 5, rt = "rt", correct = "correct",
                                condition = "condition", by = NULL,
                                flanker_weight = NULL, ...) {
  check_has_rows(data)
  bins <- check_whole(bins, "bins", min = 1, max = 1000)
  flanker_weight <- data_weights(data, flanker_weight)
  if (!is.null(by)) {
    return(statistic_by(data, by, function(part) {
      spot_caf.data.frame(part, bins, rt, correct, condition, flanker_weight = flanker_weight)
    }))
  }
  note_pooling(data, by)
  trials <- trial_data(data, rt, correct, condition, flanker_weight)
  rows <- lapply(levels(trials$condition), function(level) {
    here <- trials$condition == level
    x <- trials$rt[here]
    ok <- trials$correct[here]
    sorted <- order(x)
    bin <- numeric(length(x))
    bin[sorted] <- floor((seq_along(x) - 1) * bins / length(x)) + 1
    bin <- factor(bin, levels = seq_len(bins))
    data.frame(condition = level, bin = seq_len(bins),
               n = as.vector(table(bin)),
               rt = as.vector(tapply(x, bin, mean)),
               accuracy = as.vector(tapply(ok, bin, mean)))
  })
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = levels(trials$condition))
  out$accuracy <- as.double(out$accuracy)
  warn_empty_cells(out[out$n == 0L, ], "bins")
  statistic_class(out, "spot_caf")
}

#' Delta function of correct RTs
#'
#' How the congruency effect changes with response speed. For each
#' probability the quantile of correct RTs is found in both conditions; the
#' delta is their difference (comparison minus reference) and it is plotted
#' against their mean. A delta function that rises means the effect grows
#' for slower responses. In the shrinking-spotlight model the flankers act
#' only early, while the spotlight still covers them; that early influence
#' shows in the fast errors of the conditional accuracy function
#' ([spot_caf()]), while its delta functions of correct RTs rise, the
#' congruency effect growing over the RT distribution.
#'
#' @section Which conditions:
#' By default the delta function is that of the condition with the lowest
#' flanker weight (incongruent) minus that with the highest (congruent),
#' whatever the order or type of the condition column, so that a
#' congruency effect is positive. The weights come from `flanker_weight`,
#' from the parameters of a simulation or prediction, or else from the
#' labels: `"congruent"` and `"compatible"` weigh 1, `"neutral"` 0,
#' `"incongruent"` and `"incompatible"` -1 (in any case). Give `reference`
#' and `comparison` for any other pair, such as neutral against congruent.
#' A fit whose parameters vary over design cells (`vary =` in [spot_fit()])
#' compares that pair within each combination of the varied levels, such
#' as `"incongruent:hard"` minus `"congruent:hard"`, and stacks them (its
#' cells differ in more than their flankers across levels); the plot draws
#' each in the colour of its comparison cell.
#'
#' @inheritParams spot_quantiles
#' @param reference,comparison The two conditions to compare, as labels of
#'   the condition column: the delta is comparison minus reference. Either
#'   may be left out; see Which conditions.
#' @param flanker_weight Named flanker weights of the conditions, as in
#'   [spot_simulate()], for labels that do not say them; they also set the
#'   order of the conditions, as in [spot_quantiles()].
#' @return A data frame of class `spot_delta` with one row per probability
#'   and columns `reference_condition` and `comparison_condition` (the two
#'   labels), `prob`, `reference` and `comparison` (the two quantiles,
#'   seconds), `mean` (their mean) and `delta` (comparison minus
#'   reference). The attribute `"conditions"` holds the labels too. Without correct responses in a condition the
#'   values are `NA`, with a warning. `plot()` draws it.
#' @examples
#' set.seed(1)
#' sim <- spot_simulate(2000)
#' spot_delta(sim)
#' # Neutral against congruent trials, from labels alone:
#' neutral <- spot_simulate(2000, flanker_weight = c(neutral = 0, congruent = 1))
#' spot_delta(as.data.frame(neutral))
#' @export
spot_delta <- function(data, ...) UseMethod("spot_delta")

#' @rdname spot_delta
#' @export
spot_delta.data.frame <- function(data, probs = seq(0.1, 0.9, 0.2), reference = NULL,
                                  comparison = NULL, rt = "rt", correct = "correct",
                                  condition = "condition", by = NULL,
                                  flanker_weight = NULL, ...) {
  check_has_rows(data)
  probs <- check_probs(probs)
  flanker_weight <- data_weights(data, flanker_weight)
  if (!is.null(by)) {
    return(statistic_by(data, by, function(part) {
      spot_delta.data.frame(part, probs, reference, comparison, rt, correct, condition,
                            flanker_weight = flanker_weight)
    }))
  }
  note_pooling(data, by)
  trials <- trial_data(data, rt, correct, condition, flanker_weight)
  pair <- delta_conditions(levels(trials$condition), reference, comparison,
                           flanker_weight)
  quantiles_of <- function(level) {
    x <- trials$rt[trials$condition == level & trials$correct]
    if (length(x) == 0L) return(rep(NA_real_, length(probs)))
    stats::quantile(x, probs, names = FALSE)
  }
  delta_table(probs, quantiles_of(pair[1]), quantiles_of(pair[2]), pair)
}

# The flanker weights of a data set's conditions: those given (checked), a
# simulation's own, or NULL.
data_weights <- function(data, flanker_weight) {
  if (is.null(flanker_weight) && inherits(data, "spot_sim")) {
    flanker_weight <- attr(data, "parameters")$flanker_weight
  }
  if (is.null(flanker_weight)) return(NULL)
  check_flanker_weight(flanker_weight, estimated = TRUE)
}

# The weights that the usual labels of flanker conditions stand for.
label_weights <- c(congruent = 1, compatible = 1, neutral = 0, incongruent = -1,
                   incompatible = -1)

# The weight each label says (NA for a label that says none), named by it.
labelled_weights <- function(labels) {
  stats::setNames(unname(label_weights[tolower(trimws(labels))]), labels)
}

# The flanker weight of each condition level: from `weights` when given
# (every level must have one), otherwise from the labels; NULL when the
# labels do not say.
level_weights <- function(levels, weights = NULL) {
  if (!is.null(weights)) {
    missing <- setdiff(levels, names(weights))
    if (length(missing) > 0L) {
      stop(sprintf("`flanker_weight` has no weight for %s",
                   paste(dQuote(missing, FALSE), collapse = ", ")), call. = FALSE)
    }
    return(weights[levels])
  }
  known <- labelled_weights(levels)
  if (anyNA(known)) return(NULL)
  known
}

# The reference and comparison of a delta function: by default the
# condition with the highest flanker weight and the one with the lowest.
delta_conditions <- function(levels, reference, comparison, weights = NULL) {
  if (length(levels) < 2L) {
    stop("a delta function compares two conditions, and the data have ",
         length(levels), call. = FALSE)
  }
  for (arg in c("reference", "comparison")) {
    value <- get(arg)
    if (is.null(value)) next
    if (!is.character(value) || length(value) != 1L || !value %in% levels) {
      stop_arg(arg, paste0("one of the conditions (",
                           paste(dQuote(levels, FALSE), collapse = ", "), ")"),
               value)
    }
  }
  if (is.null(reference) || is.null(comparison)) {
    w <- level_weights(levels, weights)
    if (is.null(w)) {
      example <- example_weights(levels)
      stop(sprintf(paste("cannot tell the flanker weights of the conditions %s from their",
                         "labels; give `flanker_weight` (such as c(%s)) or",
                         "`reference` and `comparison`"),
                   paste(dQuote(levels, FALSE), collapse = ", "),
                   paste(levels, "=", example, collapse = ", ")),
           call. = FALSE)
    }
    if (is.null(reference)) {
      others <- w[names(w) != comparison %||% ""]
      reference <- names(others)[which.max(others)]
    }
    if (is.null(comparison)) {
      others <- w[names(w) != reference]
      comparison <- names(others)[which.min(others)]
    }
  }
  if (reference == comparison) {
    stop("`reference` and `comparison` must be two different conditions, ",
         "not both ", dQuote(reference, FALSE), call. = FALSE)
  }
  c(reference, comparison)
}

`%||%` <- function(x, y) if (is.null(x)) y else x

delta_table <- function(probs, reference, comparison, pair) {
  out <- data.frame(reference_condition = rep(pair[1], length(probs)),
                    comparison_condition = rep(pair[2], length(probs)),
                    prob = probs, reference = reference,
                    comparison = comparison,
                    mean = (reference + comparison) / 2,
                    delta = comparison - reference)
  attr(out, "conditions") <- c(reference = pair[1], comparison = pair[2])
  out <- statistic_class(out, "spot_delta")
  empty <- pair[c(all(is.na(reference)), all(is.na(comparison)))]
  if (length(empty) > 0L) {
    warning("no correct responses in ",
            paste(dQuote(empty, FALSE), collapse = " and "),
            "; the delta function is NA", call. = FALSE)
  }
  out
}

warn_empty_cells <- function(empty, what) {
  if (nrow(empty) == 0L) return(invisible())
  where <- if ("outcome" %in% names(empty)) {
    sprintf("%s responses in %s", empty$outcome,
            dQuote(as.character(empty$condition), FALSE))
  } else {
    sprintf("bin %d of %s", empty$bin, dQuote(as.character(empty$condition), FALSE))
  }
  warning(sprintf("no trials for %s; their %s are NA",
                  paste(where, collapse = ", "), what), call. = FALSE)
}

statistic_class <- function(table, class) {
  class(table) <- c(class, "data.frame")
  table
}

# A statistic of each group of `data` (such as each participant), stacked
# with the group in a first column named after `by`. Rows without a group
# are dropped with a message; the groups keep the column's order.
statistic_by <- function(data, by, statistic) {
  stack_groups(split_groups(data, by), statistic, by)
}

# The statistic of each of a named list of groups, stacked with the group
# in a first column named `by`. A warning (such as one about empty cells)
# is given once, naming the groups it is about, instead of once a group.
stack_groups <- function(groups, statistic, by) {
  levels_seen <- names(groups)
  seen <- list()
  class_seen <- "data.frame"
  # Rows left out are counted over all groups and said once.
  dropped <- list()
  parts <- lapply(levels_seen, function(level) {
    part <- withCallingHandlers(naming_error(statistic(groups[[level]]), by, level),
                                warning = function(w) {
      text <- conditionMessage(w)
      seen[[text]] <<- c(seen[[text]], level)
      invokeRestart("muffleWarning")
    }, quorvel_dropped = function(m) {
      dropped[[m$why]] <<- (dropped[[m$why]] %||% 0) + m$count
      invokeRestart("muffleMessage")
    })
    conditions <- attr(part, "conditions")
    class_seen <<- class(part)
    part <- cbind(stats::setNames(data.frame(factor(rep(level, nrow(part)),
                                                    levels = levels_seen)), by),
                  part)
    attr(part, "conditions") <- conditions
    part
  })
  for (why in names(dropped)) message_dropped(dropped[[why]], why)
  for (text in names(seen)) {
    warning(sprintf("%s %s: %s", by, paste(seen[[text]], collapse = ", "), text),
            call. = FALSE)
  }
  out <- do.call(rbind, parts)
  attr(out, "conditions") <- attr(parts[[1]], "conditions")
  attr(out, "by") <- by
  rownames(out) <- NULL
  class(out) <- class_seen
  out
}

#' @export
spot_quantiles.default <- function(data, ...) stop_not_trials(data)

#' @export
spot_caf.default <- function(data, ...) stop_not_trials(data)

#' @export
spot_delta.default <- function(data, ...) stop_not_trials(data)

stop_not_trials <- function(data) {
  if (inherits(data, "spot_ppc")) {
    stop("`data` is a posterior predictive check from predict(): its statistics are ",
         "already in its `quantiles`, `caf` and `delta` tables", call. = FALSE)
  }
  if (inherits(data, "spot_mcmc")) {
    stop("`data` is a posterior from spot_mcmc(): predict() gives its predicted ",
         "quantiles, CAF and delta function with credible bands", call. = FALSE)
  }
  stop_arg("data", "a data frame of trials or a spot_pred from spot_predict()", data)
}

# A data set with no rows has nothing to summarise, fit or draw.
check_has_rows <- function(data, what = "data") {
  if (is.data.frame(data) && nrow(data) == 0L) {
    stop(sprintf("`%s` has no rows: there are no trials to summarise", what), call. = FALSE)
  }
  invisible()
}

# The value of `expr`, an error it gives said again with the group it is
# about ("participant p02: ...").
naming_error <- function(expr, by, label) {
  tryCatch(expr, error = function(e) {
    stop(sprintf("%s %s: %s", by, label, conditionMessage(e)), call. = FALSE)
  })
}

# Weights to suggest for conditions whose labels do not say them plainly:
# read from the labels' first letters where each one tells (con..., comp...
# 1; neu... 0; inc..., inco... -1), else from the first condition's 1 to the
# last's -1, with any between them neutral.
example_weights <- function(levels) {
  l <- tolower(trimws(levels))
  guess <- ifelse(grepl("^(in|ic)", l), -1,
                  ifelse(grepl("^(co|c$)", l), 1, ifelse(grepl("^(ne|n$)", l), 0, NA)))
  if (!anyNA(guess) && any(guess == 1) && any(guess == -1)) return(guess)
  c(1, rep(0, length(levels) - 2L), -1)
}
