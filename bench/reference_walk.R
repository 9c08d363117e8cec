# Two vectorised pure-R versions of the simulator's walk, used only as speed
# references by bench-simulate.R. Both make the same moves from the same
# kind of draws, though in another order, so they match the package in
# distribution, not draw for draw.
#
# reference_walk() vectorises over trials: all trials of a call step
# together, one runif() per live trial per step. It is the fastest pure-R
# walk we know of, because it draws no more than the package does.
reference_walk <- function(n, boundary = 1, nondecision = 0.3, drift_mean = 0.3,
                           spot_width = 1.8, shrink_rate = 0.01,
                           flanker_weight = -1, nondecision_range = 0,
                           start_range = 0, drift_sd = 0, step_limit = 900) {
  att <- quorvel::spot_attention(spot_width, shrink_rate, step_limit)
  h <- sqrt((0.1 * 0.1) * boundary)
  l <- round_away((boundary * 0.5) / h)
  upper <- l + l
  k <- sqrt(0.001) / 0.1

  start <- round_away(((runif(n) - 0.5) * start_range) / h) + l
  start <- pmin(pmax(start, 2), upper - 2)
  base_time <- round_away(((runif(n) * 0.5) * nondecision_range) / 0.001 +
                            nondecision / 0.001)
  drift <- if (drift_sd == 0) rep(drift_mean, n) else rnorm(n, drift_mean, drift_sd)
  share <- att$target + flanker_weight * (att$inner + att$outer)

  lower_times <- upper_times <- rep(NA_real_, n)
  live <- seq_len(n)
  position <- start
  for (j in seq_len(step_limit)) {
    q <- (1 - drift[live] * share[j] * k) * 0.5
    position <- position + 1 - 2 * (runif(length(live)) < q)
    low <- position <= 0
    high <- position >= upper
    if (any(low)) lower_times[live[low]] <- base_time[live[low]] + j
    if (any(high)) upper_times[live[high]] <- base_time[live[high]] + j
    going <- !(low | high)
    live <- live[going]
    position <- position[going]
    if (length(live) == 0L) break
  }
  list(lower = lower_times, upper = upper_times)
}

# reference_walk_by_trial() vectorises over steps instead, the way a single
# walk is usually written in R: each trial draws all step_limit steps at
# once, takes their cumulative sum and finds the first boundary crossing.
reference_walk_by_trial <- function(n, boundary = 1, nondecision = 0.3,
                                    drift_mean = 0.3, spot_width = 1.8,
                                    shrink_rate = 0.01, flanker_weight = -1,
                                    step_limit = 900) {
  att <- quorvel::spot_attention(spot_width, shrink_rate, step_limit)
  h <- sqrt((0.1 * 0.1) * boundary)
  l <- round_away((boundary * 0.5) / h)
  upper <- l + l
  k <- sqrt(0.001) / 0.1
  share <- att$target + flanker_weight * (att$inner + att$outer)
  q <- (1 - drift_mean * share * k) * 0.5
  base_time <- round_away(nondecision / 0.001)
  lower_times <- upper_times <- rep(NA_real_, n)
  for (i in seq_len(n)) {
    runif(2)
    path <- l + cumsum(1 - 2 * (runif(step_limit) < q))
    end <- which(path <= 0 | path >= upper)[1]
    if (is.na(end)) next
    if (path[end] <= 0) lower_times[i] <- base_time + end else upper_times[i] <- base_time + end
  }
  list(lower = lower_times, upper = upper_times)
}

round_away <- function(x) sign(x) * floor(abs(x) + 0.5)
