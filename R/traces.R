#' Trace a few trials step by step
#'
#' The evidence path of each trial, step by step, with the drift that the
#' spotlight gives the walk at each step: what the model does within a
#' trial, for teaching and for explaining a fit. The trials are the very
#' ones [spot_simulate()] makes: after the same `set.seed()`, with the same
#' arguments, trial `i` of each condition reaches the same boundary at the
#' same time, and the generator ends in the same state. The walk is
#' retraced in R, draw for draw, so traces are for a few trials; use
#' [spot_simulate()] for data sets.
#'
#' At step \eqn{j} of a trial with drift \eqn{d} the walk moves up with
#' probability \eqn{(1 + c_j) / 2}, where \eqn{c_j = d (t_j + w f_j)
#' \sqrt{0.001} / 0.1}, \eqn{t_j} is the spotlight's share on the target,
#' \eqn{f_j} its share on the flankers and \eqn{w} the flanker weight (see
#' [spot_attention()]). The column `drift` is \eqn{d (t_j + w f_j)}: early
#' in an incongruent trial, while the spotlight is wide, it is negative and
#' pulls the walk towards the error boundary; as the spotlight narrows it
#' approaches \eqn{d}.
#'
#' @inheritParams spot_simulate
#' @param n Trials per condition: a whole number from 1 to 100.
#' @param step_limit Most steps a walk may take, as in [spot_simulate()];
#'   a whole number from 1 to 100000, since every step is kept.
#' @return A data frame of class `spot_traces` with one row per trial and
#'   step (step 0 is the starting point): `condition`, `trial`, `step`,
#'   `time` (seconds since the stimulus: the trial's non-decision time plus
#'   the steps), `evidence` (the walk's position in the units of
#'   `boundary`, from 0 at the error boundary to the correct one at the
#'   top), `spot_sd` (the spotlight's SD in item widths) and `drift` (see
#'   above). The attribute `"trials"` has one row per trial as
#'   [spot_simulate()] gives it (`response`, `correct`, `rt`) with the
#'   trial's `start`, `nondecision_time` and `drift` draws; `"upper"` is
#'   the upper boundary's position and `"parameters"` the parameters.
#'   `plot()` draws the paths between the boundaries, the spotlight's
#'   narrowing and the drift over the steps.
#' @seealso [spot_simulate()] for the same trials in bulk,
#'   [spot_attention()] for the spotlight alone.
#' @examples
#' set.seed(3)
#' traces <- spot_traces(3)
#' attr(traces, "trials")
#' plot(traces)
#' # The same trials, from spot_simulate():
#' set.seed(3)
#' spot_simulate(3)
#' @template nondecision-range
#' @export
spot_traces <- function(n = 3, boundary, nondecision, drift_mean, spot_width, shrink_rate,
                        flanker_weight, nondecision_range, start_range, drift_sd,
                        step_limit, model = "ssp") {
  n <- check_whole(n, "n", min = 1, max = 100)
  if (identical(model, "ssp")) weights <- check_flanker_weight(flanker_weight)
  step_limit <- check_whole(step_limit, "step_limit", min = 1, max = 1e5)
  walks <- if (identical(model, "ssp")) {
    spotlight_walks(flanker_weight, boundary, nondecision, drift_mean, spot_width,
                    shrink_rate, nondecision_range, start_range, drift_sd, step_limit)
  } else {
    model_walks(model, model_values(environment()), given_arguments(match.call()))
  }
  weights <- walks$weights
  params <- walks$params[[1]]
  schedule <- spot_attention(params$spot_width, params$shrink_rate, params$step_limit)
  geometry <- walk_geometry(params$boundary)
  # An interrupt must not keep part of the draws.
  before <- rng_snapshot()
  finished <- FALSE
  on.exit(if (!finished) rng_restore(before))
  paths <- list()
  trials <- list()
  for (level in names(weights)) {
    for (i in seq_len(n)) {
      trace <- trace_trial(walks$params[[level]], weights[[level]], schedule, geometry)
      steps <- length(trace$position) - 1L
      paths[[length(paths) + 1L]] <- data.frame(
        condition = level, trial = i, step = 0:steps,
        time = (trace$base_time + 0:steps) * step_seconds,
        evidence = trace$position * geometry$step_unit,
        spot_sd = c(params$spot_width, schedule$spot_sd[seq_len(steps)]),
        drift = c(NA_real_, trace$drift[seq_len(steps)]))
      trials[[length(trials) + 1L]] <- data.frame(
        condition = level, trial = i, response = trace$response,
        correct = trace$response == "upper",
        rt = if (is.na(trace$response)) NA_real_ else trace$time * step_seconds,
        start = trace$position[1] * geometry$step_unit,
        nondecision_time = trace$base_time * step_seconds, drift = trace$trial_drift)
    }
  }
  finished <- TRUE
  out <- do.call(rbind, paths)
  out$condition <- factor(out$condition, levels = names(weights))
  summary <- do.call(rbind, trials)
  summary$condition <- factor(summary$condition, levels = names(weights))
  summary$response <- factor(summary$response, levels = c("upper", "lower"))
  structure(out, trials = summary, upper = geometry$upper * geometry$step_unit,
            parameters = walks$reported, class = c("spot_traces", "data.frame"))
}
spot_traces <- with_model_defaults(spot_traces)

# One trial of the walk in R, with the simulator's draws in its order (the
# start, the non-decision time, the drift when it varies, then one uniform
# per step) and its arithmetic in its order, so that it ends where the
# simulator's trial ends. The steps are drawn in blocks; the generator is
# put back to the start of the block in which the trial ends and then
# advanced by exactly the steps taken.
trace_trial <- function(params, w, schedule, geometry) {
  h <- geometry$step_unit
  l <- geometry$half_steps
  upper <- geometry$upper
  start <- round_half_away(((stats::runif(1) - 0.5) * params$start_range) / h) + l
  if (isTRUE(start < 2)) start <- 2
  if (isTRUE(start > upper - 2)) start <- upper - 2
  t <- params$nondecision / 0.001
  base_time <- round_half_away(((stats::runif(1) * 0.5) * params$nondecision_range) / 0.001 + t)
  d <- if (params$drift_sd == 0) {
    params$drift_mean
  } else {
    stats::rnorm(1, params$drift_mean, params$drift_sd)
  }
  k <- sqrt(0.001) / 0.1
  drift <- ((schedule$inner * w) * d + schedule$target * d) + (w * schedule$outer) * d
  down <- (1 - drift * k) * 0.5
  limit <- params$step_limit
  moves <- numeric(0)
  position <- start
  done <- 0L
  end <- NA_integer_
  block <- 4096L
  while (done < limit) {
    size <- min(block, limit - done)
    state <- get(".Random.seed", envir = globalenv())
    u <- stats::runif(size)
    q <- down[done + seq_len(size)]
    step <- ifelse(u < q, -1, ifelse(u >= q, 1, 0))
    step[is.na(step)] <- 0
    path <- position + cumsum(step)
    hit <- which(path <= 0 | path >= upper)
    if (length(hit) > 0L) {
      assign(".Random.seed", state, envir = globalenv())
      stats::runif(hit[1])
      moves <- c(moves, path[seq_len(hit[1])])
      end <- done + hit[1]
      break
    }
    moves <- c(moves, path)
    position <- path[size]
    done <- done + size
  }
  response <- if (is.na(end)) NA_character_ else if (moves[end] <= 0) "lower" else "upper"
  list(position = c(start, moves), base_time = base_time, trial_drift = d,
       drift = drift, response = response,
       time = if (is.na(end)) NA_real_ else round_half_away(base_time + end))
}

#' @rdname spot_traces
#' @param x A `spot_traces` table from [spot_traces()].
#' @param ... Not used.
#' @export
plot.spot_traces <- function(x, ...) {
  conditions <- levels(x$condition)
  style <- condition_style(conditions)
  trials <- attr(x, "trials")
  upper <- attr(x, "upper")
  entries <- legend_entries(style)
  old <- open_panels(3L, entries, titles = c("Evidence paths", "Spotlight", "Drift"))
  on.exit(close_panels(old), add = TRUE)
  # The paths between the boundaries, from the end of each trial's
  # non-decision time; a point where a trial ends.
  graphics::plot(NA, xlim = c(0, max(x$time)), ylim = c(0, upper), xlab = "", ylab = "")
  panel_labels("Evidence paths", c("Time since the stimulus (s)", "Time (s)"),
               "Evidence (walk units)")
  graphics::abline(h = c(0, upper), lwd = 2, col = "grey30")
  graphics::text(graphics::par("usr")[1], c(0.05, 0.95) * upper, c("error", "correct"),
                 adj = c(-0.1, 0.5), cex = 0.75, col = "grey30")
  for (r in seq_len(nrow(trials))) {
    path <- x[x$condition == trials$condition[r] & x$trial == trials$trial[r], ]
    col <- style$col[[as.character(trials$condition[r])]]
    graphics::lines(path$time, path$evidence, type = "s", col = col, lwd = 1.2)
    if (!is.na(trials$rt[r])) {
      graphics::points(trials$rt[r], path$evidence[nrow(path)], pch = 16, col = col)
    }
  }
  # The spotlight's SD narrowing over the steps.
  steps <- seq_len(max(1L, max(x$step)))
  spotlight <- x[!duplicated(x$step), c("step", "spot_sd")]
  spotlight <- spotlight[order(spotlight$step), ]
  graphics::plot(spotlight$step, spotlight$spot_sd, type = "l", lwd = 2, xlab = "", ylab = "",
                 ylim = c(0, max(spotlight$spot_sd)))
  panel_labels("Spotlight", "Step of the walk (ms)", "Spotlight SD (items)")
  # The drift the spotlight gives each trial at each step.
  drifts <- x[!is.na(x$drift), ]
  graphics::plot(NA, xlim = range(steps), ylim = range(0, drifts$drift), xlab = "", ylab = "")
  panel_labels("Drift", "Step of the walk (ms)", "Drift of the walk (s = 0.1)")
  graphics::abline(h = 0, lty = 3, col = "grey50")
  for (r in seq_len(nrow(trials))) {
    path <- drifts[drifts$condition == trials$condition[r] & drifts$trial == trials$trial[r], ]
    graphics::lines(path$step, path$drift, lwd = 1.5,
                    col = style$col[[as.character(trials$condition[r])]])
  }
  draw_legend(entries)
  invisible(x)
}

#' @export
print.spot_traces <- function(x, ...) {
  trials <- attr(x, "trials")
  cat(sprintf("<spot_traces: %d trial%s, %d steps>\n", nrow(trials),
              if (nrow(trials) == 1L) "" else "s", nrow(x) - nrow(trials)))
  print(trials, row.names = FALSE, digits = 4)
  invisible(x)
}
