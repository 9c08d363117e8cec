# Fitting speed, the distance to the best optimum, and parameter recovery.
#
#   Rscript bench/bench-fit.R [sets] [workers] [parts] [seeds]
#
# Run from the repository root with quorvel installed. `parts` is a
# comma-separated choice of "speed", "gap", "recovery", "real" and
# "real-speed" (the real-data-shaped sets' times alone; default: all but
# that). Simulates `sets` data sets (default 50) of 2 conditions x 500
# trials from known parameters and prints
#   * speed: the time of a default fit, and of one that also frees
#     start_range and drift_sd (on the threads the package takes by
#     default, see ?spot_fit, and again on one), as a multiple of a
#     yardstick measured in the same process just before and just after
#     each fit: a bare compiled loop of 10^8 unif_rand() calls
#     (bench/bare_draws.c). Medians over the first 10 sets, fitted one
#     after another in this process;
#   * the gap in log-likelihood between spot_fit() and an exhaustive search
#     (bench/exhaustive.R: every boundary step, 20 starts each), on the first
#     10 sets and on hard sets the default model does not generate: data
#     with start_range and drift_sd > 0, with 5% contaminants and with a
#     long slow tail (5 of each);
#   * recovery: bias and RMSE of every parameter over all sets;
#   * recovery of a drift varied over two levels (vary =), 2 conditions x 2
#     levels x 300 trials, on up to 20 sets: relative bias and RMSE and the
#     share of sets within 10% of the truth;
#   * "real": on 12 data sets shaped like a lab's participants
#     (bench/real-sets.R: 3 conditions with an estimated neutral weight or
#     2, 150 to 700 trials a condition, fast guesses, a slow tail, reversed
#     blocks, spotlights that never narrow), the time of the default and of
#     the wider fit in yardsticks, and each fit's gap to the exhaustive
#     search for its own model;
#   * "fresh": the default fit's gap to the exhaustive search on fresh
#     draws of the real-data-shaped sets, 12 for each seed other than the
#     bench's own (a comma-separated fourth argument; default 3006, 4006
#     and 5001 to 5006): how the search does on sets it was not tuned on.
#     Not among the default parts (96 exhaustive searches).
# The gap and the recovery run in parallel worker processes (default: up to
# 14), each fit on one core.
library(quorvel)
source(file.path("bench", "bare_loop.R"))
source(file.path("bench", "exhaustive.R"))
source(file.path("bench", "real-sets.R"))
invisible(build_bare_loop())

args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 50L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(14L, max(1L, parallel::detectCores() - 1L))
parts <- if (length(args) >= 3L) strsplit(args[[3]], ",")[[1]] else
  c("speed", "gap", "recovery", "real")
free <- c("boundary", "nondecision", "nondecision_range", "drift_mean",
          "spot_width", "shrink_rate")
wider <- c(free, "start_range", "drift_sd")

set.seed(2027)
truth <- data.frame(
  set = seq_len(sets),
  boundary = stats::runif(sets, 6, 14),
  nondecision = stats::runif(sets, 0.25, 0.32),
  nondecision_range = stats::runif(sets, 0.04, 0.1),
  drift_mean = stats::runif(sets, 0.38, 0.52),
  spot_width = stats::runif(sets, 1.4, 1.9),
  shrink_rate = stats::runif(sets, 0.015, 0.025)
)

simulate_set <- function(p, start_range = 0, drift_sd = 0) {
  sim <- spot_simulate(500, boundary = p$boundary, nondecision = p$nondecision,
                       nondecision_range = p$nondecision_range,
                       drift_mean = p$drift_mean, spot_width = p$spot_width,
                       shrink_rate = p$shrink_rate, start_range = start_range,
                       drift_sd = drift_sd, step_limit = 3000)
  as.data.frame(sim)[!is.na(sim$rt), c("condition", "rt", "correct")]
}
data_sets <- lapply(seq_len(sets), function(i) simulate_set(truth[i, ]))

# Hard sets, from the first parameter blocks.
hard <- list()
for (i in 1:5) {
  p <- truth[i, ]
  hard[[sprintf("spreads %d", i)]] <-
    simulate_set(p, start_range = stats::runif(1, 0.5, 1.5), drift_sd = stats::runif(1, 0.05, 0.15))
  d <- simulate_set(p)
  guess <- sample(nrow(d), round(0.05 * nrow(d)))
  d$rt[guess] <- round(stats::runif(length(guess), 0.15, 1.5), 3)
  d$correct[guess] <- stats::runif(length(guess)) < 0.5
  hard[[sprintf("contaminants %d", i)]] <- d
  d <- simulate_set(p)
  slow <- sample(nrow(d), round(0.05 * nrow(d)))
  d$rt[slow] <- round(d$rt[slow] + stats::rexp(length(slow), 1 / 0.5), 3)
  hard[[sprintf("slow tail %d", i)]] <- d
}

# Speed, in this process, one fit after another.
yardstick <- function() elapsed(.C("bare_draws", uniforms = 1e8, normals = 0, sink = 0))
in_yardsticks <- function(fit_it) {
  before <- yardstick()
  seconds <- elapsed(fit_it())
  after <- yardstick()
  c(seconds = seconds, ratio = seconds / ((before + after) / 2))
}
report_speed <- function(speed, what) {
  cat(sprintf("default fit, %s: median %.3f s = %.2f yardsticks (max %.2f)\n", what,
              stats::median(speed[, "default.seconds"]), stats::median(speed[, "default.ratio"]),
              max(speed[, "default.ratio"])))
  cat(sprintf(paste("with start_range and drift_sd free, on %d threads: median %.3f s =",
                    "%.2f yardsticks (max %.2f)\n"), threads,
              stats::median(speed[, "wider.seconds"]), stats::median(speed[, "wider.ratio"]),
              max(speed[, "wider.ratio"])))
  cat(sprintf("  the same on 1 thread: median %.3f s = %.2f yardsticks (max %.2f)\n",
              stats::median(speed[, "alone.seconds"]), stats::median(speed[, "alone.ratio"]),
              max(speed[, "alone.ratio"])))
}
# The threads a fit walks a varying drift's nodes on here (the package's
# default unless the option is set), and a fit on one thread.
threads <- quorvel:::fit_threads()
on_one_thread <- function(fit_it) {
  function() {
    old <- options(quorvel.threads = 1L)
    on.exit(options(old))
    fit_it()
  }
}
fit_quietly <- function(d, ...) suppressMessages(suppressWarnings(spot_fit(d, ...)))

if ("speed" %in% parts) {
  speed <- t(vapply(data_sets[seq_len(min(10L, sets))], function(d) {
    c(default = in_yardsticks(function() fit_quietly(d)),
      wider = in_yardsticks(function() fit_quietly(d, free = wider)),
      alone = in_yardsticks(on_one_thread(function() fit_quietly(d, free = wider))))
  }, numeric(6)))
  cat(sprintf("yardstick: 10^8 unif_rand() calls, median %.3f s\n",
              stats::median(speed[, "default.seconds"] / speed[, "default.ratio"])))
  report_speed(speed, "2 x 500 trials")
}

# Sets shaped like a lab's participants, and what is fitted to each.
set.seed(2031)
real_design <- real_shaped_design(12)
real_sets <- lapply(seq_len(nrow(real_design)), function(i) real_shaped_data(real_design[i, ]))
names(real_sets) <- real_design$set
if (any(c("real", "real-speed") %in% parts)) {
  cat(sprintf("\n%d real-data-shaped sets: %s\n", nrow(real_design),
              paste(sprintf("%s %dx%d%s%s", real_design$set, real_design$conditions,
                            real_design$trials,
                            ifelse(real_design$shrink_rate == 0, " never narrows", ""),
                            ifelse(real_design$reversed_block, " reversed block", "")),
                    collapse = "; ")))
  real_speed <- t(vapply(seq_along(real_sets), function(i) {
    w <- real_shaped_weights(real_design[i, ])
    wider_fit <- function() fit_quietly(real_sets[[i]], flanker_weight = w, free = wider)
    c(default = in_yardsticks(function() fit_quietly(real_sets[[i]], flanker_weight = w)),
      wider = in_yardsticks(wider_fit), alone = in_yardsticks(on_one_thread(wider_fit)))
  }, numeric(6)))
  report_speed(real_speed, "real-data-shaped sets")
}

if (any(c("gap", "recovery", "real", "fresh") %in% parts)) {
  cl <- parallel::makeCluster(workers)
  # The sets are spread over the workers: each fits on one thread.
  invisible(parallel::clusterEvalQ(cl, {
    library(quorvel)
    options(quorvel.threads = 1L)
    source(file.path("bench", "exhaustive.R"))
  }))
}

# Gap to the exhaustive optimum (positive: spot_fit() ended below it).
report_gaps <- function(gaps, label) {
  kind <- sub(" [0-9]+$", "", names(gaps))
  cat(sprintf("\nlog-likelihood gap to the exhaustive search, %s (fit minus best; 0 is best):\n",
              label))
  print(data.frame(sets = tapply(gaps, kind, length), median = tapply(gaps, kind, stats::median),
                   max = tapply(gaps, kind, max)), digits = 3)
  cat(sprintf("largest gap over all %d sets: %.3f\n", length(gaps), max(gaps)))
}
gap_of <- function(set) {
  fit <- suppressMessages(suppressWarnings(
    spot_fit(set$data, free = set$free, flanker_weight = set$weights)))
  best <- exhaustive_optimum(set$data, free = set$free, flanker_weight = set$weights,
                             starts = if (length(set$free) > 6L) 6 else 10)
  c(gap = fit$objective - best$value, fit_l = round(5 * sqrt(fit$parameters$boundary)),
    best_l = best$l)
}
gap_set <- function(d, free, weights = c(congruent = 1, incongruent = -1)) {
  list(data = d, free = free, weights = weights)
}

if ("gap" %in% parts) {
  gap_sets <- c(stats::setNames(data_sets[seq_len(min(10L, sets))],
                                sprintf("recovery %d", seq_len(min(10L, sets)))), hard)
  gaps <- parallel::parLapply(cl, lapply(gap_sets, gap_set, free = free), gap_of)
  report_gaps(vapply(gaps, `[[`, 0, "gap"), "default fit")
}

if ("real" %in% parts) {
  jobs <- c(
    lapply(seq_along(real_sets), function(i) {
      gap_set(real_sets[[i]], free, real_shaped_weights(real_design[i, ]))
    }),
    lapply(seq_along(real_sets), function(i) {
      gap_set(real_sets[[i]], wider, real_shaped_weights(real_design[i, ]))
    }))
  # The slowest (the wider fits) first.
  order_jobs <- c(seq_along(real_sets) + length(real_sets), seq_along(real_sets))
  real_gaps <- parallel::parLapplyLB(cl, jobs[order_jobs], gap_of)[order(order_jobs)]
  table <- data.frame(set = real_design$set,
                      default = vapply(real_gaps[seq_along(real_sets)], `[[`, 0, "gap"),
                      wider = vapply(real_gaps[-seq_along(real_sets)], `[[`, 0, "gap"))
  cat("\nlog-likelihood gap to the exhaustive search, real-data-shaped sets:\n")
  print(table, digits = 3, row.names = FALSE)
  cat(sprintf("largest gap: default fit %.3f, wider fit %.3f\n", max(table$default),
              max(table$wider)))
}

if ("fresh" %in% parts) {
  seeds <- if (length(args) >= 4L) as.integer(strsplit(args[[4]], ",")[[1]]) else
    c(3006L, 4006L, 5001:5006)
  fresh <- unlist(lapply(seeds, function(seed) {
    set.seed(seed)
    design <- real_shaped_design(12)
    sets <- lapply(seq_len(nrow(design)), function(i) {
      gap_set(real_shaped_data(design[i, ]), free, real_shaped_weights(design[i, ]))
    })
    stats::setNames(sets, sprintf("seed %d %s", seed, design$set))
  }), recursive = FALSE)
  fresh_gaps <- vapply(parallel::parLapplyLB(cl, fresh, gap_of), `[[`, 0, "gap")
  cat(sprintf(paste("\nlog-likelihood gap to the exhaustive search, default fit, %d fresh",
                    "real-data-shaped sets (seeds %s):\n"),
              length(fresh_gaps), paste(seeds, collapse = ", ")))
  cat(sprintf("more than 0.3 behind: %d; more than 0.05: %d; median %.3f; largest %.3f\n",
              sum(fresh_gaps > 0.3), sum(fresh_gaps > 0.05), stats::median(fresh_gaps),
              max(fresh_gaps)))
  behind <- fresh_gaps[fresh_gaps > 0.3]
  if (length(behind)) print(round(sort(behind, decreasing = TRUE), 3))
}

if ("recovery" %in% parts) {
  results <- parallel::parLapply(cl, data_sets, function(d) {
    fit <- suppressWarnings(spot_fit(d))
    list(estimates = coef(fit), converged = fit$convergence$converged)
  })

  # Recovery of a drift that varies over two levels of difficulty: 2
  # conditions x 2 levels x 300 trials from the first sets' parameters, the
  # hard level's drift 0.6 times the easy one's.
  varied_sets <- lapply(seq_len(min(sets, 20L)), function(i) {
    p <- truth[i, ]
    set.seed(3000L + i)
    level <- function(drift, name) {
      sim <- spot_simulate(300, boundary = p$boundary, nondecision = p$nondecision,
                           nondecision_range = p$nondecision_range, drift_mean = drift,
                           spot_width = p$spot_width, shrink_rate = p$shrink_rate,
                           step_limit = 2000)
      transform(as.data.frame(sim), difficulty = name)
    }
    list(data = rbind(level(p$drift_mean, "easy"), level(0.6 * p$drift_mean, "hard")),
         truth = c(drift_mean.easy = p$drift_mean, drift_mean.hard = 0.6 * p$drift_mean))
  })
  varied <- parallel::parLapply(cl, varied_sets, function(set) {
    fit <- suppressWarnings(spot_fit(set$data, vary = list(drift_mean = "difficulty")))
    coef(fit)[names(set$truth)] / set$truth - 1
  })

  estimates <- do.call(rbind, lapply(results, `[[`, "estimates"))
  steps <- function(b) round(5 * sqrt(b))
  table <- data.frame(
    parameter = c(free, "walk steps l"),
    true_mean = c(colMeans(truth[free]), mean(steps(truth$boundary))),
    bias = c(colMeans(estimates[, free] - truth[free]),
             mean(steps(estimates[, "boundary"]) - steps(truth$boundary))),
    rmse = c(sqrt(colMeans((estimates[, free] - truth[free])^2)),
             sqrt(mean((steps(estimates[, "boundary"]) - steps(truth$boundary))^2)))
  )
  table$relative_rmse <- table$rmse / table$true_mean
  narrowing <- truth$spot_width / truth$shrink_rate
  narrowing_fit <- estimates[, "spot_width"] / estimates[, "shrink_rate"]
  cat(sprintf("\n%d data sets of 2 x 500 trials, ml fits of %s\n", sets,
              paste(free, collapse = ", ")))
  print(table, digits = 3, row.names = FALSE)
  cat(sprintf("time to narrow, spot_width / shrink_rate (ms): true mean %.1f, bias %.1f, RMSE / mean %.3f\n",
              mean(narrowing), mean(narrowing_fit - narrowing),
              sqrt(mean((narrowing_fit - narrowing)^2)) / mean(narrowing)))
  cat(sprintf("converged: %d of %d\n", sum(vapply(results, `[[`, NA, "converged")), sets))

  relative <- do.call(rbind, varied)
  cat(sprintf(paste0("\nvarying drift, %d sets of 2 conditions x 2 levels x 300 trials ",
                     "(vary = list(drift_mean = \"difficulty\")):\n"), nrow(relative)))
  print(data.frame(parameter = colnames(relative),
                   relative_bias = colMeans(relative),
                   relative_rmse = sqrt(colMeans(relative^2)),
                   within_10_percent = colMeans(abs(relative) < 0.1)),
        digits = 3, row.names = FALSE)
}
if (exists("cl")) parallel::stopCluster(cl)
