#' @export
print.spot_fit <- function(x, digits = 4, ...) {
  cells <- !is.null(settings_of(x)$cells) && !conditions_are_cells(x)
  cat(sprintf("<spot_fit: %s fit of the %s to %d trials in %d %s%s>\n",
              if (x$method == "ml") "maximum-likelihood" else "G2",
              tolower(model_of(model_name(x))$title), x$nobs,
              nlevels(trials_of(x)$condition), if (cells) "design cell" else "condition",
              if (nlevels(trials_of(x)$condition) == 1L) "" else "s"))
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
  convergence <- x$convergence
  sprintf("%s (%s code %d: %s, %d evaluations)",
          if (convergence$converged) "converged" else "NOT converged",
          convergence$optimizer, convergence$code,
          convergence$message, convergence$evaluations)
}

#' Summarise a fit
#'
#' Estimates with their standard errors and the values of the parameters
#' held fixed, the fit
#' statistics (log-likelihood or G², AIC, BIC), the outcome of every
#' starting point and the optimiser's report.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param ... Not used.
#' @return An object of class `summary.spot_fit`, a list with `estimates`
#'   (a data frame of all parameters, their standard errors from [vcov()]
#'   and whether each was free), `narrowing` (when both spotlight
#'   parameters are free: the time the spotlight needs to narrow,
#'   `spot_width / shrink_rate` in ms, as `estimate` with its `std_error`,
#'   the fit's window of decision times, `window`, in ms, and
#'   `left_at_end`, the share of its width the spotlight keeps at the
#'   window's end: 0 when it narrows within the window, near 1 when it
#'   never does, in which case the report says so),
#'   `statistics` (log-likelihood, G² for `"g2"` fits, AIC, BIC, number of
#'   trials and free parameters), `starts`, `convergence` and
#'   `other_mode`: when the search found a second mode of the likelihood
#'   within the reach of 95% intervals (see [confint.spot_fit()]), its
#'   distance below the best in log-likelihood units, `gap`, and its
#'   `estimates`; otherwise `NULL`. The standard errors describe the best
#'   mode alone, and the report says so.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' summary(spot_fit(p01, starts = 2))
#' @export
summary.spot_fit <- function(object, ...) {
  # Parameters varied over design cells are shown per level.
  # The estimates in the order of coef() and print(), then the fixed values.
  own <- parameter_names_of(model_name(object))
  params <- object$parameters[setdiff(own, names(settings_of(object)$vary))]
  params <- c(params, as.list(coef(object)[setdiff(names(coef(object)), names(params))]))
  params <- params[c(names(coef(object)), setdiff(names(params), names(coef(object))))]
  covariance <- stats::vcov(object)
  se <- rep(NA_real_, length(params))
  se[match(rownames(covariance), names(params))] <- sqrt(pmax(diag(covariance), 0))
  estimates <- data.frame(parameter = names(params),
                          value = unlist(params, use.names = FALSE),
                          std_error = se,
                          free = names(params) %in% object$free)
  narrowing <- narrowing_time(object, covariance)
  statistics <- c(logLik = object$log_lik,
                  G2 = if (object$method == "g2") object$objective else NA_real_,
                  AIC = stats::AIC(object), BIC = stats::BIC(object),
                  trials = object$nobs, free = object$df)
  # A second mode within the reach of 95% intervals, which the standard
  # errors, taken at this one, do not describe.
  gap <- other_mode_in_reach(object, 0.95)
  other_mode <- if (!is.null(gap)) list(gap = gap, estimates = object$other_mode$estimates)
  structure(list(estimates = estimates, statistics = statistics,
                 starts = object$starts, convergence = object$convergence,
                 method = object$method, impossible = object$impossible,
                 contaminant = object$contaminant, narrowing = narrowing,
                 flanker_weight = if (model_name(object) == "ssp") {
                   object$parameters$flanker_weight
                 },
                 model = model_name(object), other_mode = other_mode),
            class = "summary.spot_fit")
}

#' @export
print.summary.spot_fit <- function(x, digits = 4, ...) {
  cat(sprintf("%s fit (%s)%s\n\n", model_label(x$model %||% "ssp"),
              if (x$method == "ml") "maximum likelihood" else "G2 over RT bins",
              if (is.null(x$flanker_weight)) "" else {
                paste(", flanker weights", paste(names(x$flanker_weight),
                                                 signif(x$flanker_weight, digits),
                                                 sep = " = ", collapse = ", "))
              }))
  est <- x$estimates
  est$value <- vapply(est$value, function(v) format(signif(v, digits)), "")
  est$std_error <- ifelse(is.na(est$std_error), "",
                          vapply(est$std_error, function(v) format(signif(v, 2)), ""))
  est$std_error[est$parameter == "boundary" & est$free] <- "(lattice)"
  est$free <- ifelse(est$free, "estimated", "fixed")
  print(est, row.names = FALSE)
  if (!is.null(x$narrowing)) {
    writeLines(strwrap(format_narrowing(x$narrowing, digits), exdent = 2))
  }
  if (!is.null(x$other_mode)) {
    values <- x$other_mode$estimates
    shown <- values[names(values) %in% c("nondecision", "nondecision_range")]
    where <- if (length(shown) > 0L) sprintf(" (%s)", named_values(shown)) else ""
    writeLines(strwrap(sprintf(paste(
      "The likelihood has a second mode %s log-likelihood units below this one%s: the",
      "standard errors describe this mode alone; confint() searches both."),
      format(signif(x$other_mode$gap, 2)), where), exdent = 2))
  }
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
#' The model's exact distribution at the estimates does not depend on any
#' trials, so `predict()` takes no `newdata`, and refuses it rather than
#' ignore it. For conditions the fit did not have, give their flanker
#' weights.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param newdata Not used: giving it is an error.
#' @param flanker_weight Named flanker weights of the conditions to predict;
#'   by default the fitted ones.
#' @param ... Not used.
#' @return The `spot_pred` of [spot_predict()] at the estimates.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' spot_quantiles(predict(fit))
#' # A neutral condition the participant did not see:
#' summary(predict(fit, flanker_weight = c(neutral = 0)))
#' @export
predict.spot_fit <- function(object, newdata, flanker_weight = NULL, ...) {
  if (!missing(newdata)) {
    stop("predict() of a spot_fit gives the exact distribution at the estimates, which ",
         "does not depend on trials, so `newdata` is not used; for other conditions give ",
         "`flanker_weight`, and for simulated trials use simulate()", call. = FALSE)
  }
  if (is.null(flanker_weight)) return(object$prediction)
  if (!is.null(settings_of(object)$vary)) {
    stop("`flanker_weight` cannot be given for a fit whose parameters vary over design cells: ",
         "its cells are the fitted ones", call. = FALSE)
  }
  weights <- check_flanker_weight(flanker_weight)
  params <- object$parameters[model_parameter_names]
  predict_checked(params, weights, object$prediction$parameters$drift_nodes %||%
                    fit_control_defaults$drift_nodes, model_schedule(object))
}

#' Simulate data sets from a fitted model
#'
#' Trials from the model at the estimates, as many per condition as the fit
#' had, as [spot_simulate()] makes them.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param nsim Number of data sets; a whole number from 1.
#' @param seed As in [stats::simulate()]: `NULL` continues the random
#'   stream; a number is passed to [set.seed()], and the generator is put
#'   back as it was afterwards.
#' @param ... Not used.
#' @return A `spot_sim` of the same type whatever `nsim` is: the data sets
#'   stacked, each numbered in a first column `sim` (from 1 to `nsim`), so
#'   that `by = "sim"` gives the statistics of each. The attribute
#'   `"seed"` holds the generator's state before the draws, as in
#'   [stats::simulate()].
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' summary(simulate(fit, seed = 1))
#' sims <- simulate(fit, nsim = 3, seed = 1)
#' spot_quantiles(sims, by = "sim", probs = 0.5)
#' @export
simulate.spot_fit <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_whole(nsim, "nsim", min = 1, max = 1e6)
  simulation_seed(seed, function(state) {
    sims <- simulate_fit(object, nsim)
    attr(sims, "seed") <- state
    sims
  })
}

# `draw(state)` under stats::simulate()'s rule for `seed`: NULL continues
# the random stream, a number is given to set.seed() and the generator is
# put back as it was afterwards. `state` is what the result's "seed"
# attribute holds: the generator's state before the draws, or the seed
# with its kinds.
simulation_seed <- function(seed, draw) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  draw(state)
}

# The parameters a fit's simulations show: the spotlight's with their
# flanker weights, or another model's own, a drift varied over the
# conditions given per condition.
fit_reported_parameters <- function(fit) {
  model <- model_name(fit)
  if (model == "ssp") {
    return(c(fit$parameters[model_parameter_names],
             list(flanker_weight = fit$parameters$flanker_weight)))
  }
  params <- fit$parameters[parameter_names_of(model)]
  varied <- paste0("drift_mean.", names(fit$parameters$flanker_weight))
  if (conditions_are_cells(fit) && all(varied %in% names(coef(fit)))) {
    params$drift_mean <- stats::setNames(unname(coef(fit)[varied]),
                                         names(fit$parameters$flanker_weight))
  }
  params
}

# `nsim` data sets from a fit's model, stacked and numbered in `sim`.
simulate_fit <- function(object, nsim) {
  counts <- table(trials_of(object)$condition)
  cell_params <- cell_parameters(object)
  weights <- object$parameters$flanker_weight
  cells <- settings_of(object)$cells
  simulate_once <- function() {
    parts <- lapply(names(weights), function(level) {
      part <- plain_data_frame(do.call(spot_simulate, c(list(n = counts[[level]],
                                                             flanker_weight = weights[level]),
                                                        cell_params[[level]])))
      if (!is.null(cells)) {
        # A design cell's trials carry its condition and its varied levels.
        row <- match(level, cells$cell)
        part$condition <- rep(cells$condition[row], nrow(part))
        for (name in names(settings_of(object)$vary)) {
          column <- settings_of(object)$vary[[name]]
          if (column != trials_of(object)$condition_column) part[[column]] <- cells[[name]][row]
        }
      }
      part
    })
    out <- do.call(rbind, parts)
    labels <- if (is.null(cells)) names(weights) else unique(cells$condition)
    out$condition <- factor(as.character(out$condition), levels = labels)
    rownames(out) <- NULL
    attr(out, "parameters") <- fit_reported_parameters(object)
    class(out) <- c("spot_sim", "data.frame")
    out
  }
  # One type whatever nsim is: the data sets stacked, numbered in `sim`.
  parameters <- NULL
  sets <- lapply(seq_len(nsim), function(i) {
    part <- simulate_once()
    parameters <<- attr(part, "parameters")
    cbind(data.frame(sim = rep(i, nrow(part))), plain_data_frame(part))
  })
  sims <- do.call(rbind, sets)
  rownames(sims) <- NULL
  attr(sims, "parameters") <- parameters
  class(sims) <- c("spot_sim", "data.frame")
  sims
}

#' Observed and fitted counts per condition, outcome and RT bin
#'
#' The cells of G²: within each condition, correct and error RTs cut at
#' their observed .1, .3, .5, .7 and .9 quantiles (an outcome with fewer
#' than 10 trials is one bin), with the observed count of each bin and the
#' count the fitted model (with its contaminant share) expects there.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param type `"pearson"` ((observed - expected) / sqrt(expected)) or
#'   `"response"` (observed - expected).
#' @param ... Not used.
#' @return `fitted()`: a data frame with columns `condition`, `outcome`,
#'   `bin`, `lower` and `upper` (the bin's RT edges in seconds), `observed`
#'   and `expected`. `residuals()`: a numeric vector, one value per row of
#'   that table.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' cells <- fitted(fit)
#' head(cells)
#' round(residuals(fit), 2)
#' @export
fitted.spot_fit <- function(object, ...) {
  objective <- g2_objective(trials_of(object), object$contaminant)
  expected <- objective$expected(object$prediction)
  conditions <- levels(trials_of(object)$condition)
  rows <- Map(function(cell, counts) {
    edges <- cell$edges * step_seconds
    data.frame(condition = conditions[cell$column],
               outcome = if (cell$upper) "correct" else "error",
               bin = seq_along(cell$observed),
               lower = c(-Inf, edges), upper = c(edges, Inf),
               observed = cell$observed, expected = counts)
  }, objective$cells, expected)
  out <- do.call(rbind, rows)
  out$condition <- factor(out$condition, levels = conditions)
  out$outcome <- factor(out$outcome, levels = c("correct", "error"))
  rownames(out) <- NULL
  out
}

#' @rdname fitted.spot_fit
#' @export
residuals.spot_fit <- function(object, type = c("pearson", "response"), ...) {
  type <- check_choice(type, c("pearson", "response"), "type")
  cells <- fitted.spot_fit(object)
  difference <- cells$observed - cells$expected
  if (type == "response") difference else difference / sqrt(cells$expected)
}

# The tests of models in order of their free parameters, each against the
# one before: twice the gain in log-likelihood on the added degrees of
# freedom (a loss counts as no gain).
likelihood_ratio_table <- function(log_lik, df) {
  statistic <- pmax(c(NA, 2 * diff(log_lik)), 0)
  added <- c(NA, diff(df))
  table <- data.frame(logLik = log_lik, Df = df, Chisq = statistic, `Chi Df` = added,
                      `Pr(>Chisq)` = stats::pchisq(statistic, added, lower.tail = FALSE),
                      check.names = FALSE)
  rownames(table) <- paste("Model", seq_along(log_lik))
  table
}

# A fit's flanker weight of each condition (not of each design cell).
condition_weights <- function(fit) {
  weights <- fit$parameters$flanker_weight
  cells <- settings_of(fit)$cells
  if (is.null(cells)) return(weights)
  first <- !duplicated(cells$condition)
  stats::setNames(unname(weights[cells$cell[first]]), cells$condition[first])
}

# Each fitted trial's flanker condition (not its design cell).
trial_conditions <- function(fit) {
  labels <- as.character(trials_of(fit)$condition)
  cells <- settings_of(fit)$cells
  if (is.null(cells)) labels else cells$condition[match(labels, cells$cell)]
}

#' Likelihood-ratio tests of nested fits
#'
#' Compares maximum-likelihood fits to the same data in which each model is
#' the one before it with more parameters free: the smaller model's free
#' parameters are free in the larger, and every parameter the larger one
#' fixes has the same value in both. The statistic, twice the difference
#' of the log-likelihoods, is referred to a chi-squared distribution with
#' the difference in free parameters as its degrees of freedom. The
#' boundary moves on a lattice, so the test is approximate where it is
#' one of the added parameters.
#'
#' @param object,... `spot_fit` objects fitted by maximum likelihood to the
#'   same data, in any order.
#' @return An `anova` table with one row per model, from the fewest free
#'   parameters to the most: their free parameters, log-likelihood, number
#'   of free parameters, and the statistic, its degrees of freedom and
#'   p-value against the model above.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' # The spotlight on the target from the start: an ordinary diffusion
#' # model, without any flanker effect.
#' target_only <- spot_fit(p01, free = c("boundary", "nondecision", "nondecision_range",
#'                                       "drift_mean"),
#'                         fixed = list(spot_width = 0.001, shrink_rate = 0), starts = 2)
#' anova(target_only, fit)
#' @export
anova.spot_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) stop("anova() compares two or more spot_fit objects", call. = FALSE)
  if (!all(vapply(fits, inherits, NA, "spot_fit"))) {
    stop("anova() compares spot_fit objects only", call. = FALSE)
  }
  if (any(vapply(fits, function(f) f$method != "ml", NA))) {
    stop("anova() needs maximum-likelihood fits (method = \"ml\"); a G2 fit does not ",
         "maximise the likelihood, so its likelihood ratio has no chi-squared distribution",
         call. = FALSE)
  }
  same <- function(a, b) {
    identical(trials_of(a)[c("rt", "correct")], trials_of(b)[c("rt", "correct")]) &&
      identical(trial_conditions(a), trial_conditions(b)) &&
      identical(names(settings_of(a)$weights), names(settings_of(b)$weights)) &&
      identical(a$contaminant, b$contaminant)
  }
  if (!all(vapply(fits[-1], same, NA, fits[[1]]))) {
    stop("anova() compares fits to the same data, with the same flanker weights and ",
         "contaminant share", call. = FALSE)
  }
  models <- unique(vapply(fits, model_name, ""))
  if (length(models) > 1L) {
    stop(sprintf(paste("anova() tests nested fits, but the %s and the %s are not nested:",
                       "neither is the other with parameters fixed. Compare them by AIC()",
                       "or BIC(), or, fitted by spot_mcmc(), by loo()"),
                 tolower(model_of(models[1])$title), tolower(model_of(models[2])$title)),
         call. = FALSE)
  }
  fits <- fits[order(vapply(fits, `[[`, 0L, "df"))]
  # Weights that the larger fit fixes must be the same in the smaller one.
  nested_in <- function(small, large) {
    # A parameter shared by all cells is nested in the same one varied.
    small_free <- c(parameter_of(setdiff(small$free, estimated_weights(settings_of(small)$weights))),
                    estimated_weights(settings_of(small)$weights))
    large_free <- c(parameter_of(setdiff(large$free, estimated_weights(settings_of(large)$weights))),
                    estimated_weights(settings_of(large)$weights))
    fixed_large <- setdiff(model_parameter_names, large_free)
    fixed_weights <- names(settings_of(large)$weights)[!is.na(settings_of(large)$weights)]
    all(small_free %in% large_free) &&
      isTRUE(all.equal(small$parameters[fixed_large], large$parameters[fixed_large])) &&
      isTRUE(all.equal(condition_weights(small)[fixed_weights],
                       settings_of(large)$weights[fixed_weights]))
  }
  for (i in seq_along(fits)[-1]) {
    if (!nested_in(fits[[i - 1L]], fits[[i]]) || fits[[i]]$df == fits[[i - 1L]]$df) {
      stop(sprintf(paste("the fits are not nested: the fit with %s free is not the fit",
                         "with %s free with parameters added"),
                   paste(fits[[i - 1L]]$free, collapse = ", "),
                   paste(fits[[i]]$free, collapse = ", ")), call. = FALSE)
    }
  }
  log_lik <- vapply(fits, `[[`, 0, "log_lik")
  df <- vapply(fits, `[[`, 0L, "df")
  statistic <- c(NA, 2 * diff(log_lik))
  # A larger model cannot fit worse than one it contains: its fit missed
  # its optimum, and the test would mean nothing.
  for (i in which(statistic < -1e-6)) {
    warning(sprintf(paste("Model %d's log-likelihood is %s below that of Model %d, which it",
                          "contains: its fit missed its optimum; refit it from the smaller",
                          "fit, update(<Model %d>, start = <Model %d>), which cannot end",
                          "below it. Its test is shown as chi-squared 0, p = 1"),
                    i, format(signif(-statistic[i] / 2, 3)), i - 1L, i, i - 1L),
            call. = FALSE)
  }
  free <- vapply(fits, function(f) paste(f$free, collapse = ", "), "")
  table <- likelihood_ratio_table(log_lik, df)
  structure(table, heading = c(sprintf("Likelihood-ratio tests of nested %s fits\n",
                                       model_fits_title(fits[[1]])),
                               paste0("Model ", seq_along(fits), ": free ", free,
                                      collapse = "\n")),
            class = c("anova", "data.frame"))
}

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
  conditions <- levels(trials_of(x)$condition)
  views <- function(source) {
    source_views(source, type, conditions, function(s) source_delta(s, x, probs, ...),
                 bins, probs)
  }
  draw_views(views(data), views(x$prediction), conditions)
  invisible(x)
}

# The trials a fit was made to, as a data frame of the statistics' columns.
fit_observed <- function(fit) {
  data.frame(rt = trials_of(fit)$rt, correct = trials_of(fit)$correct,
             condition = trials_of(fit)$condition)
}

# The delta table of a fit's prediction or of the trials it was fitted to,
# whose conditions take the fit's weights (estimated ones included). A
# design fit without a pair given compares a pair within each set of
# varied levels, stacked (see delta_pairs()). Other arguments, such as a
# plot's, are not the table's.
source_delta <- function(source, fit, probs, reference = NULL, comparison = NULL, ...) {
  weights <- fit$parameters$flanker_weight
  # The diffusion model's cells are its conditions, which its delta
  # function compares as any model's.
  if (is.null(settings_of(fit)$cells) || conditions_are_cells(fit) || !is.null(reference) ||
      !is.null(comparison)) {
    return(pair_delta(source, probs, weights, reference, comparison))
  }
  stacked_delta(source, delta_pairs(weights, settings_of(fit)$cells, settings_of(fit)$vary), probs, weights)
}

# The pairs of conditions that delta functions compare by default: the
# highest weight against the lowest, across all conditions, or within each
# set of varied levels of a design (`cells` and `vary` of a fit's setup),
# whose cells differ in more than their flankers across sets.
delta_pairs <- function(weights, cells = NULL, vary = NULL) {
  if (is.null(cells)) return(list(delta_conditions(names(weights), NULL, NULL, weights)))
  lapply(cell_groups(cells, vary), function(rows) {
    delta_conditions(cells$cell[rows], NULL, NULL, weights[cells$cell[rows]])
  })
}

# One delta table of a prediction or of trials (whose conditions take
# `weights`), of `comparison` minus `reference` (either may be NULL).
pair_delta <- function(source, probs, weights, reference, comparison) {
  if (inherits(source, "spot_pred")) {
    spot_delta(source, probs = probs, reference = reference, comparison = comparison)
  } else {
    spot_delta(source, probs = probs, reference = reference, comparison = comparison,
               flanker_weight = weights)
  }
}

# The delta tables of `source` for each pair, stacked as one spot_delta.
stacked_delta <- function(source, pairs, probs, weights) {
  parts <- lapply(pairs, function(pair) pair_delta(source, probs, weights, pair[1], pair[2]))
  if (length(parts) == 1L) return(parts[[1]])
  out <- do.call(rbind, lapply(parts, function(part) {
    class(part) <- "data.frame"
    part
  }))
  rownames(out) <- NULL
  attr(out, "conditions") <- attr(parts[[1]], "conditions")
  statistic_class(out, "spot_delta")
}

# A statistic of a fit's prediction at its estimates or of its trials.
fit_statistic <- function(fit, which, statistic) {
  statistic(if (which == "predicted") fit$prediction else fit_observed(fit), fit)
}

# A fit's statistics read no columns of their own: the fit holds its trials.
refuse_fit_arguments <- function(...) {
  given <- setdiff(names(list(...)), "")
  if (length(given) > 0L || ...length() > length(given)) {
    shown <- if (length(given) > 0L) paste0("`", given, "`", collapse = ", ") else "unnamed arguments"
    stop(sprintf(paste("a fit's statistics take no %s: they are computed from the fit's",
                       "prediction or from the trials it was fitted to (`which`)"), shown),
         call. = FALSE)
  }
  invisible()
}

#' @rdname spot_quantiles
#' @param which For a fit from [spot_fit()] (one, or a table of fits by
#'   group): `"predicted"` for the statistic of the fit's exact prediction
#'   at its estimates, `"observed"` for that of the trials it was fitted
#'   to (after the rows without a response were left out), in the fit's
#'   order of conditions.
#' @export
spot_quantiles.spot_fit <- function(data, probs = c(0.1, 0.3, 0.5, 0.7, 0.9),
                                    which = c("predicted", "observed"), ...) {
  which <- check_choice(which, c("predicted", "observed"), "which")
  refuse_fit_arguments(...)
  fit_statistic(data, which, function(source, fit) spot_quantiles(source, probs = probs))
}

#' @rdname spot_caf
#' @export
spot_caf.spot_fit <- function(data, bins = 5, which = c("predicted", "observed"), ...) {
  which <- check_choice(which, c("predicted", "observed"), "which")
  refuse_fit_arguments(...)
  fit_statistic(data, which, function(source, fit) spot_caf(source, bins = bins))
}

#' @rdname spot_delta
#' @export
spot_delta.spot_fit <- function(data, probs = seq(0.1, 0.9, 0.2), reference = NULL,
                                comparison = NULL, which = c("predicted", "observed"), ...) {
  which <- check_choice(which, c("predicted", "observed"), "which")
  refuse_fit_arguments(...)
  fit_statistic(data, which, function(source, fit) {
    source_delta(source, fit, probs, reference = reference, comparison = comparison)
  })
}
