# The diffusion model (model = "ddm"): its exact predictions against the
# Wiener process's first-passage series and against a long simulation,
# and the recovery of its parameters by spot_fit().
#
#   Rscript bench/bench-ddm.R [sets] [workers]
#
# Run from the repository root with quorvel installed.
#   * Wiener: at lattice boundaries from a = 0.063 to 0.19 and drifts from
#     0 to 0.8 (s = 0.1), no spreads, the largest difference between the
#     walk's and the series' accuracy and correct-RT quantiles .1 to .9;
#   * simulation: 10^6 trials a condition with every spread against the
#     exact prediction, in standard errors of the simulated statistics;
#   * recovery: `sets` data sets (default 40) of 3 conditions x 300
#     trials from random parameters, each fitted by ML with the default
#     free parameters: bias, RMSE and the coverage of 95% Wald intervals.
suppressPackageStartupMessages(library(quorvel))
source(file.path("tests", "testthat", "helper-wiener.R"))
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 40L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(14L, max(1L, parallel::detectCores() - 1L))
probs <- c(0.1, 0.3, 0.5, 0.7, 0.9)

cat("Walk against the Wiener series (no spreads, t0 = 0.3 s):\n")
grid <- expand.grid(l = c(10, 14, 17, 22, 30), v = c(0, 0.2, 0.4, 0.8))
per_quantile <- matrix(NA_real_, nrow(grid), length(probs))
accuracy <- numeric(nrow(grid))
for (i in seq_len(nrow(grid))) {
  boundary <- (grid$l[i] / 5)^2
  a <- 0.1 * sqrt(boundary / 10)
  pred <- spot_predict(model = "ddm", boundary = boundary, drift_mean = c(only = grid$v[i]),
                       nondecision = 0.3, nondecision_range = 0, step_limit = 10000)
  q <- spot_quantiles(pred, probs = probs)
  per_quantile[i, ] <- 1000 * (q$rt[q$outcome == "correct"] -
                                 wiener_quantiles(probs, a, grid$v[i], 0.3))
  accuracy[i] <- sum(pred$upper) / (sum(pred$upper) + sum(pred$lower)) -
    wiener_cdf(60, a, grid$v[i])
}
worst <- apply(abs(per_quantile), 2, max)
cat(sprintf("  %d parameter sets; largest difference in accuracy %.5f\n", nrow(grid),
            max(abs(accuracy))))
cat(sprintf("  largest difference in the quantile %.1f: %.2f ms\n", probs, worst), sep = "")

cat("\nExact prediction against 10^6 simulated trials a condition:\n")
values <- list(model = "ddm", drift_mean = c(congruent = 0.4, incongruent = 0.2),
               drift_sd = 0.15, start_range = 3, nondecision_range = 0.1)
set.seed(6)
sim <- do.call(spot_simulate, c(list(n = 1e6), values))
pred <- do.call(spot_predict, values)
predicted <- spot_quantiles(pred, probs = probs)
observed <- spot_quantiles(sim, probs = probs)
for (level in names(values$drift_mean)) {
  here <- sim[sim$condition == level, ]
  p <- sum(pred$upper[, level]) / (sum(pred$upper[, level]) + sum(pred$lower[, level]))
  z <- (mean(here$correct) - p) / sqrt(p * (1 - p) / nrow(here))
  rows <- predicted$condition == level & predicted$outcome == "correct"
  gap <- max(abs(predicted$rt[rows] - observed$rt[rows])) * 1000
  cat(sprintf("  %s: accuracy %.5f against %.5f (z = %.2f); quantiles within %.2f ms\n",
              level, mean(here$correct), p, z, gap))
}

cat(sprintf("\nRecovery over %d sets of 3 conditions x 300 trials:\n", sets))
set.seed(2028)
truth <- data.frame(boundary = (round(runif(sets, 13, 22)) / 5)^2,
                    nondecision = runif(sets, 0.25, 0.35),
                    nondecision_range = runif(sets, 0.04, 0.2),
                    drift_mean.congruent = runif(sets, 0.35, 0.55),
                    drift_mean.neutral = runif(sets, 0.25, 0.4),
                    drift_mean.incongruent = runif(sets, 0.1, 0.3))
recover_one <- function(i) {
  t <- truth[i, ]
  set.seed(100 + i)
  drifts <- c(congruent = t$drift_mean.congruent, neutral = t$drift_mean.neutral,
              incongruent = t$drift_mean.incongruent)
  data <- as.data.frame(spot_simulate(300, model = "ddm", boundary = t$boundary,
                                      nondecision = t$nondecision,
                                      nondecision_range = t$nondecision_range,
                                      drift_mean = drifts))
  fit <- suppressWarnings(spot_fit(data, model = "ddm"))
  limits <- suppressWarnings(confint(fit, method = "wald"))
  list(estimate = coef(fit), lower = limits[, 1], upper = limits[, 2])
}
options(quorvel.threads = 1L)
runs <- parallel::mclapply(seq_len(sets), recover_one, mc.cores = workers)
estimates <- do.call(rbind, lapply(runs, `[[`, "estimate"))
lower <- do.call(rbind, lapply(runs, `[[`, "lower"))
upper <- do.call(rbind, lapply(runs, `[[`, "upper"))
table <- data.frame(parameter = colnames(estimates),
                    bias = signif(colMeans(estimates - truth[colnames(estimates)]), 3),
                    rmse = signif(sqrt(colMeans((estimates - truth[colnames(estimates)])^2)), 3),
                    coverage = colMeans(lower <= truth[colnames(estimates)] &
                                          truth[colnames(estimates)] <= upper))
# The boundary moves on its lattice: its interval is the lattice points'.
print(table, row.names = FALSE)
