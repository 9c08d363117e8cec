# Speed of Bayesian fits.
#
#   Rscript bench/bench-mcmc.R [quick]
#
# Run from the repository root with quorvel installed. Times, as multiples
# of a yardstick measured in the same process just before and after each
# run (a bare compiled loop of 10^8 unif_rand() calls, bench/bare_draws.c):
#   * one participant, 2 conditions x 500 trials, default settings, on 5
#     simulated sets: the time, the smallest bulk and tail ESS and the
#     largest R-hat;
#   * the cost of one likelihood evaluation inside the sampler against
#     spot_fit()'s objective, interleaved, medians of 5 rounds;
#   * a hierarchical group of 40 participants x 3 conditions x 240 trials
#     with an estimated neutral weight, default settings, on 4 cores: the
#     wall time, the largest R-hat of the group parameters and the smallest
#     bulk ESS;
#   * how that run's wall time scales with the cores (1, 2, 4) and with the
#     participants (10, 20, 40), at 1000 iterations each.
# `quick` runs one set of each and skips the scaling.
library(quorvel)
source(file.path("bench", "bare_loop.R"))
source(file.path("bench", "group-data.R"))
invisible(build_bare_loop())
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)

yardstick <- function() elapsed(.C("bare_draws", uniforms = 1e8, normals = 0, sink = 0))
in_yardsticks <- function(run) {
  before <- yardstick()
  t0 <- Sys.time()
  result <- run()
  seconds <- as.double(Sys.time() - t0, units = "secs")
  after <- yardstick()
  list(result = result, seconds = seconds, ratio = seconds / ((before + after) / 2))
}
worst <- function(post, level = NULL) {
  s <- summary(post)
  if (!is.null(level)) s <- s[s$level %in% level, ]
  c(rhat = max(s$rhat, na.rm = TRUE), ess_bulk = min(s$ess_bulk, na.rm = TRUE),
    ess_tail = min(s$ess_tail, na.rm = TRUE))
}

# One participant.
set.seed(11)
people <- draw_participants(if (quick) 1L else 5L)
single <- lapply(seq_len(nrow(people)), function(i) {
  p <- people[i, ]
  sim <- spot_simulate(1000, boundary = p$boundary, nondecision = p$nondecision,
                       nondecision_range = p$nondecision_range, drift_mean = p$drift_mean,
                       spot_width = p$spot_width, shrink_rate = p$shrink_rate)
  d <- as.data.frame(sim)[!is.na(sim$rt), c("condition", "rt", "correct")]
  run <- in_yardsticks(function() suppressWarnings(spot_mcmc(d)))
  c(seconds = run$seconds, ratio = run$ratio, worst(run$result))
})
single <- do.call(rbind, single)
cat("one participant, 2 x 500 trials, default settings:\n")
print(round(single, 3))
cat(sprintf("median %.2f s = %.2f yardsticks (max %.2f); smallest bulk ESS %.0f, tail ESS %.0f, largest R-hat %.4f\n\n",
            stats::median(single[, "seconds"]), stats::median(single[, "ratio"]),
            max(single[, "ratio"]), min(single[, "ess_bulk"]), min(single[, "ess_tail"]),
            max(single[, "rhat"])))

# The cost of an evaluation: the sampler's log-likelihood at points of its
# coordinates against spot_fit()'s objective at points of the optimiser's
# (its map from coordinates to parameters included), the same parameters,
# interleaved.
q <- asNamespace("quorvel")
sim <- spot_simulate(1000)
d <- as.data.frame(sim)[!is.na(sim$rt), c("condition", "rt", "correct")]
fit <- suppressWarnings(spot_fit(d))
model <- q$mcmc_model(fit, spot_prior())
points <- t(replicate(2000, model$centre + stats::rnorm(length(model$centre), 0, 0.02)))
params <- lapply(seq_len(nrow(points)), function(r) model$parameters_of(model$values_of(points[r, ])))
continuous <- q$continuous_of(fit$free)
map <- q$coordinate_map(fit$parameters[q$model_parameter_names], continuous, TRUE)
packed <- lapply(params, function(p) list(x = map$pack(p), l = q$boundary_steps(p$boundary)))
evaluate <- q$make_evaluator(fit$trials, fit$setup, fit$parameters$step_limit,
                             2 * q$fit_steps_range[2])
objective <- function(x, l) evaluate(map$unpack(x, l), 16L)
rounds <- t(replicate(5, {
  c(sampler = elapsed(for (r in seq_len(nrow(points))) model$log_lik(points[r, ])),
    objective = elapsed(for (p in packed) objective(p$x, p$l)))
}))
cat(sprintf("one evaluation: sampler %.1f us, spot_fit()'s objective %.1f us; ratio %.3f (median of 5 interleaved rounds)\n\n",
            1e6 * stats::median(rounds[, "sampler"]) / nrow(points),
            1e6 * stats::median(rounds[, "objective"]) / nrow(points),
            stats::median(rounds[, "sampler"] / rounds[, "objective"])))

# A hierarchical group.
set.seed(12)
people <- draw_participants(40)
group <- simulate_group(people, 240)
run <- in_yardsticks(function() {
  suppressWarnings(spot_mcmc(group, by = "participant", flanker_weight = three_conditions,
                             cores = 4))
})
w <- worst(run$result, c("group mean", "group sd"))
cat(sprintf("hierarchical, 40 participants x 3 x 240 trials, 4 cores: %.1f s = %.1f yardsticks; group parameters: largest R-hat %.4f, smallest bulk ESS %.0f\n\n",
            run$seconds, run$ratio, w[["rhat"]], w[["ess_bulk"]]))

if (!quick) {
  scaling <- expand.grid(participants = c(10, 20, 40), cores = c(1, 2, 4))
  scaling <- scaling[scaling$participants == 40 | scaling$cores == 4, ]
  scaling$seconds <- NA_real_
  for (r in seq_len(nrow(scaling))) {
    rows <- group$participant %in% people$participant[seq_len(scaling$participants[r])]
    set.seed(13)
    scaling$seconds[r] <- elapsed(suppressWarnings(
      spot_mcmc(group[rows, ], by = "participant", flanker_weight = three_conditions,
                iter = 1000, warmup = 500, cores = scaling$cores[r])))
  }
  cat("wall time at 1000 iterations (fits included):\n")
  print(scaling, row.names = FALSE)
}
