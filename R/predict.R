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
                         step_limit, drift_nodes = 32) {
  weights <- check_flanker_weight(flanker_weight)
  params <- check_parameters(boundary, nondecision, drift_mean, spot_width,
                             shrink_rate, nondecision_range, start_range,
                             drift_sd, step_limit)
  drift_nodes <- check_whole(drift_nodes, "drift_nodes", min = 1, max = 200)
  predict_checked(params, weights, drift_nodes)
}
spot_predict <- with_model_defaults(spot_predict)

# The largest walk the exact computation takes on: 2l positions, where
# boundary 1e8 gives 100000.
max_exact_positions <- 1e5

predict_checked <- function(params, weights, drift_nodes) {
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
  out <- run_spot_distribution(params, weights, drift, first_time, time_count)
  if (out$status != native_status$ok) {
    stop("internal error: the exact distribution refused its arguments (status ",
         out$status, ")", call. = FALSE)
  }
  shape <- list(NULL, names(weights))
  upper <- matrix(out$upper, time_count, k, dimnames = shape)
  lower <- matrix(out$lower, time_count, k, dimnames = shape)
  no_response <- stats::setNames(out$no_response, names(weights))
  structure(list(rt = (first_time:last_time) * step_seconds,
                 first_step = as.integer(first_time), upper = upper,
                 lower = lower, no_response = no_response,
                 parameters = c(params, list(flanker_weight = weights,
                                             drift_nodes = drift_nodes))),
            class = "spot_pred")
}

# Gauss-Hermite nodes and weights for a normal drift, from the Golub-Welsch
# eigenproblem of the Hermite recurrence, computed once per node count.
quadrature_cache <- new.env(parent = emptyenv())

gauss_hermite <- function(n) {
  key <- as.character(n)
  if (is.null(quadrature_cache[[key]])) {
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
    quadrature_cache[[key]] <- rule
  }
  quadrature_cache[[key]]
}

# The rule that integrates the walk over a normal drift. As a function of
# the drift, the walk's distribution changes over a scale of about
# drift_resolution(upper, steps) (close to a step in accuracy, with kinks
# where the step probabilities clip at 0 or 1), so the nodes must lie
# closer than that. A spread far below that scale needs only a few
# Gauss-Hermite nodes (gauss_hermite_needed()); a small one takes `nodes`
# of them where they lie closer than half the scale (about
# pi * drift_sd / sqrt(nodes) apart); wider spreads take a composite
# 4-point Gauss-Legendre rule in panels of at most that scale over the
# drift mean +- 3 SD and twice as wide out to +- 6 SD, with the normal
# density as part of each weight. All
# keep the log-likelihood within about 1e-6 a trial of the exact integral
# (see the tests). `upper` is the walk's number of lattice positions, 2l,
# and `steps` its step limit; `reach` the largest factor by which a step's
# attention shares scale the drift (the largest absolute flanker weight, at
# least 1). A `coarse` rule, for a fit's loose stages, takes a scale twice
# as wide (errors of up to about 4e-4 a trial near a drift of 0). NULL
# when the spread needs more than max_drift_nodes nodes.
drift_quadrature <- function(drift_mean, drift_sd, nodes, upper, steps, reach = 1,
                             coarse = FALSE) {
  if (drift_sd == 0) return(list(value = drift_mean, weight = 1))
  resolution <- drift_resolution(upper, steps) * if (coarse) 2 else 1
  few <- gauss_hermite_needed(drift_mean, drift_sd, resolution, reach)
  if (few <= nodes || pi * drift_sd / sqrt(nodes) <= resolution / 2) {
    rule <- gauss_hermite(min(few, nodes))
    return(list(value = drift_mean + sqrt(2) * drift_sd * rule$x, weight = rule$w))
  }
  # Panels of at most `width` within drift_core SD of the mean, and of
  # twice that beyond, where the normal mass (0.27% in all) leaves any
  # error of the wider panels far below the rule's.
  width <- min(resolution, 1.5 * drift_sd)
  core_panels <- ceiling(2 * drift_core * drift_sd / width)
  tail_panels <- ceiling((drift_span - drift_core) * drift_sd / (2 * width))
  if (4 * (core_panels + 2 * tail_panels) > max_drift_nodes) return(NULL)
  edges <- drift_mean + drift_sd * standard_edges(core_panels, tail_panels)
  last <- length(edges)
  half_width <- (edges[-1L] - edges[-last]) / 2
  middle <- edges[-1L] - half_width
  # Each node's offset and weight, legendre4 times its panel's half-width,
  # product by product as outer() forms them. A fit builds this rule at
  # every evaluation, where R's seq(), outer() and diff() took 60 to
  # 110 microseconds, a fifth of some wider fits' time.
  half_widths <- rep(half_width, each = 4L)
  value <- legendre4$x * half_widths + rep(middle, each = 4L)
  weight <- (legendre4$w * half_widths) * stats::dnorm(value, drift_mean, drift_sd)
  list(value = value, weight = weight / sum(weight))
}

# The composite rule's panel edges, in standard deviations from the drift
# mean: `tail_panels` from -drift_span to -drift_core, `core_panels` from
# there to drift_core and `tail_panels` on to drift_span, as seq() spaces
# them. They depend on the two counts alone, so each pair is made once.
composite_cache <- new.env(parent = emptyenv())

standard_edges <- function(core_panels, tail_panels) {
  key <- paste(core_panels, tail_panels)
  edges <- composite_cache[[key]]
  if (is.null(edges)) {
    edges <- c(seq(-drift_span, -drift_core, length.out = tail_panels + 1L),
               seq(-drift_core, drift_core, length.out = core_panels + 1L)[-1L],
               seq(drift_core, drift_span, length.out = tail_panels + 1L)[-1L])
    composite_cache[[key]] <- edges
  }
  edges
}

# The spread of drifts over which the walk's distribution changes: a
# quarter of a drift unit on a walk of 34 positions (boundary near 12),
# finer on longer walks, in proportion to the number of positions a walk
# crosses within its `steps` (about twice their square root). Measured
# against the exact integral near a drift of 0, where the distribution
# changes fastest, half a unit left errors of up to 4e-4 a trial.
drift_resolution <- function(upper, steps) {
  0.25 * 34 / max(34, min(upper, 2 * sqrt(steps)))
}

# The fewest Gauss-Hermite nodes that integrate the walk over a spread far
# below its resolution r: with n nodes the error is about
# n! (drift_sd / r)^(2n) of each probability for a distribution that
# changes over r, which is kept below 1e-9 (1e-4 over 10^5 trials). Only
# where every node stays clear of the drifts at which step probabilities
# clip at 0 or 1 (clip_drift, divided by `reach`), whose kinks need the
# rules below. Inf when no number of nodes up to 64 is enough by this
# bound.
gauss_hermite_needed <- function(drift_mean, drift_sd, resolution, reach) {
  if (abs(drift_mean) + drift_span * drift_sd >= clip_drift / reach) return(Inf)
  ratio <- log(drift_sd / resolution)
  # No n! is below 1, so a spread at or above the resolution never passes.
  if (!(ratio < 0)) return(Inf)
  first <- match(TRUE, log_factorials + twice_counts * ratio <= hermite_tolerance)
  if (is.na(first)) Inf else first
}

# log(n!) and 2n for the node counts gauss_hermite_needed() considers, and
# the log of its tolerance, once, not at every evaluation of a fit.
log_factorials <- lfactorial(seq_len(64L))
twice_counts <- 2 * seq_len(64L)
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
