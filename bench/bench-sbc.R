# Simulation-based calibration of spot_mcmc() (Talts, Betancourt, Simpson,
# Vehtari & Gelman, 2018).
#
#   Rscript bench/bench-sbc.R [replications] [workers] [defaults]
#
# Run from the repository root with quorvel installed. Each replication
# draws the parameters from the prior below, simulates 2 conditions x 300
# trials with them, samples the posterior with spot_mcmc() at its default
# settings (the likelihood without a contaminant, as the data have none,
# and the step limit the data were simulated with), and records the rank of
# each true value among 99 draws thinned evenly from the posterior. If the
# sampler is right, every parameter's ranks are uniform on 0..99: the bench
# prints a chi-square test on 20 bins per parameter (p > 0.01 passes), the
# largest R-hat and smallest ESS of each run, and draws the rank histograms
# in bench/figures/sbc-ranks.png. Default: 200 replications on up to 14
# workers. With a third argument "defaults", everything is as a user gets
# it: the truth comes from the default prior (spot_prior()), the data are
# simulated at spot_simulate()'s default step limit, and spot_mcmc() runs
# at its defaults throughout (its prior, its contaminant and its step
# limit); the histograms go to bench/figures/sbc-ranks-defaults.png. No
# replication is dropped: one whose run fails counts as failed.
library(quorvel)

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args) >= 1L) as.integer(args[[1]]) else 200L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(14L, max(1L, parallel::detectCores() - 1L))

at_defaults <- length(args) >= 3L && identical(args[[3]], "defaults")

# A prior that covers the range of published estimates; data sets from
# its far tails would have trials that do not finish within the step limit.
sbc_prior <- if (at_defaults) spot_prior() else spot_prior(
  boundary = prior_lognormal(log(10), 0.3, lower = 0.09, upper = 146),
  nondecision = prior_lognormal(log(0.28), 0.15),
  nondecision_range = prior_normal(0.06, 0.03, lower = 0),
  drift_mean = prior_normal(0.45, 0.08),
  spot_width = prior_lognormal(log(1.7), 0.25, upper = 10),
  shrink_rate = prior_lognormal(log(0.02), 0.3))
names <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
           "shrink_rate")
step_limit <- 3000

replicate_once <- function(seed) {
  set.seed(seed)
  truth <- vapply(names, function(name) sbc_prior[[name]]$quantile(stats::runif(1)), 0)
  sim <- do.call(spot_simulate, c(list(n = 600, step_limit = step_limit), as.list(truth)))
  data <- as.data.frame(sim)[c("condition", "rt", "correct")]
  unfinished <- sum(is.na(data$rt))
  post <- suppressWarnings(if (at_defaults) {
    spot_mcmc(data)
  } else {
    spot_mcmc(data, prior = sbc_prior, contaminant = 0, fixed = list(step_limit = step_limit))
  })
  draws <- post$draws[, , 1, , drop = FALSE]
  total <- dim(draws)[1] * dim(draws)[2]
  pick <- round(seq(1, total, length.out = 99))
  ranks <- vapply(names, function(name) {
    values <- as.vector(draws[, , 1, name])[pick]
    sum(values < truth[[name]])
  }, 0)
  s <- summary(post)
  c(ranks, rhat = max(s$rhat), ess_bulk = min(s$ess_bulk), ess_tail = min(s$ess_tail),
    unfinished = unfinished, iterations = post$settings$iter,
    stats::setNames(truth, paste0("true_", names)))
}

t0 <- Sys.time()
cl <- parallel::makeCluster(workers)
invisible(parallel::clusterEvalQ(cl, {
  library(quorvel)
  options(quorvel.threads = 1L)
}))
parallel::clusterExport(cl, c("sbc_prior", "names", "step_limit", "replicate_once",
                              "at_defaults"))
results <- parallel::parLapplyLB(cl, 1000L + seq_len(replications), function(seed) {
  tryCatch(replicate_once(seed), error = function(e) {
    structure(rep(NA_real_, 2L * length(names) + 5L), message = conditionMessage(e))
  })
})
parallel::stopCluster(cl)
failed <- vapply(results, function(r) anyNA(r[seq_along(names)]), NA)
ranks <- do.call(rbind, results[!failed])
cat(sprintf("%d replications (%d failed), %.0f s on %d workers\n", replications, sum(failed),
            as.double(Sys.time() - t0, units = "secs"), workers))
for (m in unique(vapply(results[failed], attr, "", "message"))) cat("  failed:", m, "\n")

bins <- 20L
p_values <- vapply(names, function(name) {
  counts <- tabulate(floor(ranks[, name] / 5) + 1L, nbins = bins)
  stats::chisq.test(counts)$p.value
}, 0)
cat("rank uniformity, chi-square on 20 bins (pass: p > 0.01):\n")
print(data.frame(parameter = names, p = signif(p_values, 3),
                 pass = ifelse(p_values > 0.01, "yes", "NO")), row.names = FALSE)
cat(sprintf("runs: largest R-hat %.4f (median %.4f); smallest bulk ESS %.0f (median %.0f); trials unfinished %d\n",
            max(ranks[, "rhat"]), stats::median(ranks[, "rhat"]), min(ranks[, "ess_bulk"]),
            stats::median(ranks[, "ess_bulk"]), sum(ranks[, "unfinished"])))

short <- ranks[, "rhat"] > 1.01 | ranks[, "ess_bulk"] < 400 | ranks[, "ess_tail"] < 400
cat(sprintf("runs short of a target (R-hat 1.01, bulk and tail ESS 400) when they stopped: %d of %d\n",
            sum(short), nrow(ranks)))
if (any(short)) {
  print(signif(ranks[short, c("rhat", "ess_bulk", "ess_tail", "iterations", "unfinished",
                              paste0("true_", names)), drop = FALSE], 3))
}

dir.create(file.path("bench", "figures"), showWarnings = FALSE)
figure <- file.path("bench", "figures",
                   if (at_defaults) "sbc-ranks-defaults.png" else "sbc-ranks.png")
grDevices::png(figure, width = 1200, height = 700, res = 110)
graphics::par(mfrow = c(2, 3), mar = c(4, 4, 3, 1))
for (name in names) {
  counts <- tabulate(floor(ranks[, name] / 5) + 1L, nbins = bins)
  expected <- nrow(ranks) / bins
  graphics::barplot(counts, names.arg = seq(0, 95, by = 5), space = 0, col = "grey80",
                    border = "grey40", las = 1, ylim = c(0, max(counts, expected * 2)),
                    main = sprintf("%s (p = %.2f)", name, p_values[[name]]),
                    xlab = "rank of the truth among 99 draws", ylab = "replications")
  band <- stats::qbinom(c(0.005, 0.995), nrow(ranks), 1 / bins)
  graphics::abline(h = c(expected, band), lty = c(1, 2, 2), col = "steelblue")
}
invisible(grDevices::dev.off())
cat("rank histograms:", figure, "\n")
