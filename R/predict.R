#' Exact predictions of the shrinking-spotlight model
#'
#' Computes, without simulation, the exact distribution of what
#' [spot_simulate()] samples: for each condition, the probability that a
#' trial ends at the upper (correct) or at the lower boundary at each
#' response time, and the probability that it reaches neither within
#' `step_limit` steps. The walk moves one lattice position per step, so its
#' distribution can be carried forward step by step over all positions;
#' once every step to come is alike (the spotlight on its floor, or not
#' shrinking), the walk is carried on in closed form, by the modes of a
#' walk between two absorbing boundaries, which agrees with the
#' step-by-step walk to about 1e-14. The
#' starting point and the non-decision time follow exactly from their
#' uniform draws and roundings, and a normal spread of the drift is
#' integrated numerically (see The drift integral).
#'
#' @section The drift integral:
#' As a function of the drift, the walk's distribution is close to a step
#' in accuracy, with kinks where its step probabilities clip at 0 or 1, and
#' it changes over about a quarter of a drift unit on a walk of 34
#' positions (less on longer walks, in proportion to the positions a walk
#' can cross within `step_limit`). The nodes of the integral must lie
#' closer than that. A spread far below that scale takes only as many
#' Gauss-Hermite nodes as it needs (2 at `drift_sd` 1e-4, 4 at 0.01 on 34
#' positions), up to `drift_nodes`; a small one takes `drift_nodes` of them
#' where they lie close enough; a wider spread takes a composite 4-point
#' Gauss-Legendre rule in panels no wider than that scale over the mean
#' +- 3 SD, and twice as wide out to +- 6 SD (up to 2000 nodes; a wider
#' spread is refused). Against the exact
#' integral, at drift means from 0 to 2.9, `drift_sd` from 1e-5 to 3.46 and
#' boundaries from 4 to 30, the log-likelihood stays within about 1e-6 a
#' trial (0.005 over 5000 trials), and predicted accuracy at `drift_sd`
#' 3.46 agrees with simulation; the tests check both.
#'
#' The cost grows with `step_limit`, the number of walk positions and the
#' drift's nodes, and not with any number of trials; propagation stops once
#' less than 1e-15 of the probability is still walking. Results are
#' deterministic, the same doubles whatever flags the package was compiled
#' with, which makes them suited to fitting (see [dspot()]). A long
#' computation answers an interrupt (Ctrl-C) within a few milliseconds.
#'
#' @inheritParams spot_simulate
#' @param drift_nodes Number of Gauss-Hermite nodes used to integrate over
#'   the drift's normal spread where they are accurate (see The drift
#'   integral); a whole number from 1 to 200. Not used when `drift_sd` is
#'   0, where the result is exact.
#' @return An object of class `spot_pred`: a list with
#'   \describe{
#'     \item{`rt`}{the response times in seconds (whole steps);}
#'     \item{`upper`, `lower`}{matrices with one row per response time and
#'       one column per condition: the probability of ending at that
#'       boundary at that time;}
#'     \item{`no_response`}{the probability of no response, per condition;}
#'     \item{`parameters`}{the parameters, including `flanker_weight`.}
#'   }
#'   [spot_quantiles()], [spot_caf()], [spot_delta()], `summary()` and
#'   `plot()` accept it and give the model's exact values.
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @seealso [dspot()] for the probability of observed responses,
#'   [spot_convert()] for the conventional parameters.
#' @examples
#' pred <- spot_predict()
#' pred
#' spot_quantiles(pred)
#' plot(pred)
#' @template nondecision-range
#' @export
spot_predict <- function(boundary, nondecision, drift_mean, spot_width, shrink_rate,
                         flanker_weight, nondecision_range, start_range, drift_sd,
                         step_limit, drift_nodes = 32, model = "ssp") {
  if (!identical(model, "ssp")) {
    walks <- model_walks(model, model_values(environment()), given_arguments(match.call()))
    drift_nodes <- check_whole(drift_nodes, "drift_nodes", min = 1, max = 200)
    return(predict_walks(walks, drift_nodes, model_of(model)))
  }
  weights <- check_flanker_weight(flanker_weight)
  params <- check_parameters(boundary, nondecision, drift_mean, spot_width,
                             shrink_rate, nondecision_range, start_range,
                             drift_sd, step_limit)
  drift_nodes <- check_whole(drift_nodes, "drift_nodes", min = 1, max = 200)
  predict_checked(params, weights, drift_nodes)
}

# The prediction of walks whose conditions differ in more than their
# flanker weight: each condition's own, on a common grid of times, with the
# drift schedule of `model` (a model's table).
predict_walks <- function(walks, drift_nodes, model) {
  parts <- lapply(seq_along(walks$weights), function(c) {
    predict_checked(walks$params[[c]], walks$weights[c], drift_nodes, model$schedule)
  })
  out <- combine_predictions(parts)
  out$parameters <- c(walks$reported, list(drift_nodes = drift_nodes))
  out$model <- model$name
  out
}
spot_predict <- with_model_defaults(spot_predict)

# The largest walk the exact computation takes on: 2l positions, where
# boundary 1e8 gives 100000.
max_exact_positions <- 1e5

predict_checked <- function(params, weights, drift_nodes, schedule = "spotlight") {
  layout <- walk_layout(params$boundary, params$nondecision,
                        params$nondecision_range, params$step_limit)
  if (layout$upper > max_exact_positions) {
    stop(sprintf(paste("`boundary` = %s gives a walk of %s positions, too many",
                       "for exact predictions (at most %s)"),
                 format(params$boundary), format(layout$upper),
                 format(max_exact_positions, scientific = FALSE)), call. = FALSE)
  }
  drift <- drift_quadrature(params$drift_mean, params$drift_sd, drift_nodes, layout$upper,
                            params$step_limit, max(1, abs(weights)))
  if (is.null(drift)) {
    stop(sprintf(paste("`drift_sd` = %s is too wide for an accurate drift integral on a",
                       "walk of %s positions (it would take more than %d nodes)"),
                 format(params$drift_sd), format(layout$upper), max_drift_nodes),
         call. = FALSE)
  }
  if (!all(is.finite(drift$value))) {
    stop(sprintf(paste("`drift_sd` = %s is too large for exact predictions: the",
                       "drift values it spans overflow"),
                 format(params$drift_sd)), call. = FALSE)
  }
  first_time <- layout$first_time
  last_time <- layout$last_time
  time_count <- last_time - first_time + 1
  if (last_time > .Machine$integer.max || time_count * length(weights) > 2^31 - 1) {
    stop("`nondecision`, `nondecision_range` and `step_limit` together span more ",
         "response times than exact predictions can hold", call. = FALSE)
  }

  k <- length(weights)
  # The result's two tables, and the walk's own by step and position.
  check_memory(2 * time_count * k + 11 * (params$step_limit + 1) +
                 10 * (layout$upper + 4) + time_count,
               sprintf("Exact predictions up to `step_limit` = %s", format(params$step_limit)),
               "lower `step_limit`")
  out <- run_spot_distribution(params, weights, drift, first_time, time_count, schedule)
  if (out$status != native_status()[["ok"]]) {
    stop("internal error: the exact distribution refused its arguments (status ",
         out$status, ")", call. = FALSE)
  }
  shape <- list(NULL, names(weights))
  upper <- matrix(out$upper, time_count, k, dimnames = shape)
  lower <- matrix(out$lower, time_count, k, dimnames = shape)
  no_response <- stats::setNames(out$no_response, names(weights))
  new_spot_pred(first_time, upper, lower, no_response,
                c(params, list(flanker_weight = weights, drift_nodes = drift_nodes)))
}

# A prediction: the probability of each response at each time of a grid
# of whole steps from `first_step` on (`rt`, in seconds), at the upper and
# the lower boundary, one column per condition, the probability of no
# response, and the parameters it was computed at.
new_spot_pred <- function(first_step, upper, lower, no_response, parameters) {
  first_step <- as.integer(first_step)
  rt <- (first_step + seq_len(nrow(upper)) - 1L) * step_seconds
  pred <- structure(list(rt = rt, first_step = first_step, upper = upper, lower = lower,
                         no_response = no_response, parameters = parameters),
                    class = "spot_pred")
  validate_spot_pred(pred)
}

validate_spot_pred <- function(pred) {
  conditions <- names(pred$no_response)
  if (!is.matrix(pred$upper) || !identical(dim(pred$upper), dim(pred$lower)) ||
      nrow(pred$upper) != length(pred$rt) || !identical(colnames(pred$upper), conditions) ||
      !identical(colnames(pred$lower), conditions)) {
    stop("internal error: a prediction's tables do not match its times and conditions",
         call. = FALSE)
  }
  pred
}

# Gauss-Hermite nodes and weights for a normal drift, from the Golub-Welsch
# eigenproblem of the Hermite recurrence, computed once per node count and
# kept where the compiled rule reads them (drift_rule_tables()).
quadrature_cache <- new.env(parent = emptyenv())

gauss_hermite <- function(n) {
  rules <- drift_rule_tables()$hermite
  if (n <= length(rules) && !is.null(rules[[n]])) return(rules[[n]])
  if (n == 1L) {
    rule <- list(x = 0, w = 1)
  } else {
    jacobi <- matrix(0, n, n)
    off <- sqrt(seq_len(n - 1L) / 2)
    jacobi[cbind(1:(n - 1L), 2:n)] <- off
    jacobi[cbind(2:n, 1:(n - 1L))] <- off
    e <- eigen(jacobi, symmetric = TRUE)
    o <- order(e$values)
    w <- e$vectors[1L, o]^2
    rule <- list(x = e$values[o], w = w / sum(w))
  }
  quadrature_cache$tables$hermite[n] <- list(rule)
  rule
}

# What the compiled rule (src/fit/drift_rule.h) reads: its constants,
# log(n!) for the Gauss-Hermite counts it considers, the 4-point
# Gauss-Legendre rule and the Gauss-Hermite rules made so far (element n
# the n-node rule, or NULL).
drift_rule_tables <- function() {
  tables <- quadrature_cache$tables
  if (is.null(tables)) {
    tables <- list(constants = c(clip_drift, drift_span, drift_core, max_drift_nodes,
                                 hermite_tolerance),
                   log_factorials = log_factorials, legendre_x = legendre4$x,
                   legendre_w = legendre4$w, hermite = list())
    quadrature_cache$tables <- tables
  }
  tables
}

# Makes the Gauss-Hermite rules that a rule with at most `nodes` nodes can
# take (up to 64 nodes, and `nodes` itself), so that compiled code that
# builds rules at every evaluation finds each one it needs.
hermite_rules_for <- function(nodes) {
  for (n in unique(c(seq_len(min(nodes, length(log_factorials))), nodes))) gauss_hermite(n)
  invisible(drift_rule_tables())
}

# The rule that integrates the walk over a normal drift. As a function of
# the drift, the walk's distribution changes over a scale of about
# 0.25 * 34 / max(34, min(upper, 2 * sqrt(steps))) drift units (a quarter
# of a unit on a walk of 34 positions, boundary near 12, finer on longer
# walks in proportion to the positions a walk crosses within its steps;
# measured against the exact integral near a drift of 0, where the
# distribution changes fastest, half a unit left errors of up to 4e-4 a
# trial). It is close to a step in accuracy, with kinks where the step
# probabilities clip at 0 or 1, so the nodes must lie closer than that.
# - A spread far below that scale needs only a few Gauss-Hermite nodes:
#   with n nodes the error is about n! (drift_sd / scale)^(2n) of each
#   probability, kept below 1e-9 (1e-4 over 10^5 trials), where every node
#   stays clear of the drifts at which step probabilities clip (clip_drift,
#   divided by `reach`), for counts up to 64.
# - A small one takes `nodes` of them where they lie closer than half the
#   scale (about pi * drift_sd / sqrt(nodes) apart).
# - Wider spreads take a composite 4-point Gauss-Legendre rule in panels of
#   at most that scale (and 1.5 drift_sd) over the drift mean +- 3 SD and
#   twice as wide out to +- 6 SD, with the normal density as part of each
#   weight, normalised.
# All keep the log-likelihood within about 1e-6 a trial of the exact
# integral (see the tests). `upper` is the walk's number of lattice
# positions, 2l, and `steps` its step limit; `reach` the largest factor by
# which a step's attention shares scale the drift (the largest absolute
# flanker weight, at least 1). A `coarse` rule, for a fit's loose stages,
# takes a scale twice as wide (errors of up to about 4e-4 a trial near a
# drift of 0). NULL when the spread needs more than max_drift_nodes nodes.
# The rule is built in compiled code, which a fit's compiled optimiser
# also calls at each evaluation.
drift_quadrature <- function(drift_mean, drift_sd, nodes, upper, steps, reach = 1,
                             coarse = FALSE) {
  # A drift without spread is its mean alone, as the compiled rule gives
  # it; most evaluations of a fit or a sampler ask for that, and it is
  # answered without the call.
  if (is.double(drift_sd) && length(drift_sd) == 1L && !is.na(drift_sd) && drift_sd == 0 &&
      is.numeric(drift_mean) && length(drift_mean) == 1L) {
    return(list(value = as.double(drift_mean), weight = 1))
  }
  # The compiled rule names the one Gauss-Hermite rule it lacks, if any.
  for (attempt in 1:2) {
    rule <- run_drift_rule(drift_mean, drift_sd, nodes, upper, steps, reach, coarse)
    if (!is.integer(rule)) return(rule)
    gauss_hermite(rule)
  }
  stop("internal error: the drift rule still lacks its ", rule, "-node Gauss-Hermite rule",
       call. = FALSE)
}

# log(n!) for the Gauss-Hermite counts the rule considers, and the log of
# its tolerance.
log_factorials <- lfactorial(seq_len(64L))
hermite_tolerance <- log(1e-9)

# The drift at which a step whose shares carry all of it (a flanker weight
# of 1) steps down with probability 0 or 1: c = drift * sqrt(0.001) / 0.1
# is 1 there.
clip_drift <- 0.1 / sqrt(step_seconds)

# Standard deviations of the drift on either side of its mean that the
# composite rule covers: the normal mass beyond is 2e-9.
drift_span <- 6

# Standard deviations on either side of the mean that the composite rule
# covers at full resolution; its tails take panels twice as wide.
drift_core <- 3

# The most nodes a drift integral may take; wider spreads are refused.
max_drift_nodes <- 2000L

legendre4 <- list(x = c(-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                        0.8611363115940526),
                  w = c(0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                        0.3478548451374538))

#' @export
print.spot_pred <- function(x, ...) {
  conditions <- colnames(x$upper)
  cat(sprintf("<spot_pred: exact distribution for %d condition%s>\n",
              length(conditions), if (length(conditions) == 1L) "" else "s"))
  writeLines(format_parameters(x$parameters))
  print(summary(x), ...)
  invisible(x)
}

#' Summarise exact predictions by condition
#'
#' The predicted counterpart of [summary.spot_sim()]: per condition, the
#' probability of a correct response among responses, the probability of no
#' response, and the mean and standard deviation of correct and error RTs.
#'
#' @param object A `spot_pred` from [spot_predict()].
#' @param ... Not used.
#' @return A data frame with one row per condition and columns `condition`,
#'   `p_correct`, `p_no_response`, `mean_rt_correct`, `sd_rt_correct`,
#'   `mean_rt_error` and `sd_rt_error` (seconds).
#' @examples
#' summary(spot_predict())
#' @export
summary.spot_pred <- function(object, ...) {
  conditions <- colnames(object$upper)
  moments <- function(p) {
    total <- sum(p)
    if (total <= 0) return(c(NA_real_, NA_real_))
    m <- sum(p * object$rt) / total
    c(m, sqrt(max(sum(p * (object$rt - m)^2) / total, 0)))
  }
  rows <- lapply(conditions, function(level) {
    up <- object$upper[, level]
    low <- object$lower[, level]
    c(p_correct = sum(up) / (sum(up) + sum(low)),
      p_no_response = object$no_response[[level]],
      stats::setNames(moments(up), c("mean_rt_correct", "sd_rt_correct")),
      stats::setNames(moments(low), c("mean_rt_error", "sd_rt_error")))
  })
  out <- data.frame(condition = factor(conditions, levels = conditions),
                    as.data.frame(do.call(rbind, rows)))
  class(out) <- c("summary.spot_pred", "data.frame")
  out
}

#' @export
print.summary.spot_pred <- function(x, digits = 3, ...) {
  cat("Predicted by condition (RTs in seconds)\n")
  print(plain_data_frame(x), digits = digits, row.names = FALSE)
  invisible(x)
}
