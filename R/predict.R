#' Exact predictions of the shrinking-spotlight model
#'
#' Computes, without simulation, the exact distribution of what
#' [spot_simulate()] samples: for each condition, the probability that a
#' trial ends at the upper (correct) or at the lower boundary at each
#' response time, and the probability that it reaches neither within
#' `step_limit` steps. The walk moves one lattice position per step, so its
#' distribution can be carried forward step by step over all positions; the
#' starting point and the non-decision time follow exactly from their
#' uniform draws and roundings, and a normal spread of the drift is
#' integrated by Gauss-Hermite quadrature.
#'
#' The cost grows with `step_limit`, the number of walk positions and
#' `drift_nodes`, and not with any number of trials; propagation stops once
#' less than 1e-15 of the probability is still walking. Results are
#' deterministic, which makes them suited to fitting (see [dspot()]). A long
#' computation answers an interrupt (Ctrl-C) within a few milliseconds.
#'
#' @inheritParams spot_simulate
#' @param drift_nodes Number of Gauss-Hermite nodes used to integrate over
#'   the drift's normal spread; a whole number from 1 to 200. Not used when
#'   `drift_sd` is 0, where the result is exact.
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
spot_predict <- function(boundary = 12.1, nondecision = 0.3, drift_mean = 0.3,
                         spot_width = 1.68, shrink_rate = 0.017,
                         flanker_weight = c(congruent = 1, incongruent = -1),
                         nondecision_range = 0.08, start_range = 0, drift_sd = 0,
                         step_limit = 3000, drift_nodes = 32) {
  weights <- check_flanker_weight(flanker_weight)
  params <- check_parameters(boundary, nondecision, drift_mean, spot_width,
                             shrink_rate, nondecision_range, start_range,
                             drift_sd, step_limit)
  drift_nodes <- check_whole(drift_nodes, "drift_nodes", min = 1, max = 200)
  predict_checked(params, weights, drift_nodes)
}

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
  drift <- drift_quadrature(params$drift_mean, params$drift_sd, drift_nodes)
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
  check_memory(2 * time_count * k + 7 * (params$step_limit + 1) +
                 4 * (layout$upper + 4) + time_count,
               sprintf("Exact predictions up to `step_limit` = %s", format(params$step_limit)),
               "lower `step_limit`")
  out <- .C(C_spot_distribution,
            boundary = params$boundary, nondecision = params$nondecision,
            spot_width = params$spot_width, shrink_rate = params$shrink_rate,
            nondecision_range = params$nondecision_range,
            start_range = params$start_range, condition_count = k,
            flanker_weights = unname(weights), step_limit = params$step_limit,
            node_count = length(drift$value), drift_values = drift$value,
            drift_weights = drift$weight,
            first_time = as.integer(first_time),
            time_count = as.integer(time_count),
            upper = double(time_count * k), lower = double(time_count * k),
            no_response = double(k), status = 0L)
  if (out$status != 0L) {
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

drift_quadrature <- function(drift_mean, drift_sd, nodes) {
  if (drift_sd == 0) return(list(value = drift_mean, weight = 1))
  rule <- gauss_hermite(nodes)
  list(value = drift_mean + sqrt(2) * drift_sd * rule$x, weight = rule$w)
}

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
