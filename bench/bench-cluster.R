# The hierarchical sampler on a cluster of worker processes: the time of
# an iteration with 2, 4 and 8 workers of a PSOCK cluster on this machine
# (loopback), against the same run in one process, the point at which
# adding workers stops paying, and a projection to a large online sample.
#
#   Rscript bench/bench-cluster.R [rounds]
#
# Groups of 20 and 40 participants with 2 conditions x 120 trials are
# fitted once; each round then resumes each run by 50 and by 250
# iterations in one process and on each cluster, taking turns, and the
# time of an iteration is the difference over the 200 iterations between
# them (so that what a call does once, its summaries, does not count),
# median over the rounds. Every run's draws must be the one process's.
# The time of an iteration of n participants on w workers is modelled as
# a + b n + c n / w + o w (what no worker shares, per iteration and per
# participant, the likelihoods spread over the workers, and each worker's
# messages), fitted to the cluster runs; adding workers stops paying at
# w = sqrt(c n / o). The projection to 500 participants adds a network
# round trip for each of an iteration's two rounds of likelihoods.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[[1]]) else 2L
sizes <- c(20L, 40L)
workers <- c(2L, 4L, 8L)
options(quorvel.threads = 1L)

group_data <- function(n) {
  do.call(rbind, lapply(seq_len(n), function(i) {
    sim <- as.data.frame(spot_simulate(120, boundary = stats::runif(1, 9, 15),
                                       nondecision = stats::runif(1, 0.25, 0.35),
                                       drift_mean = stats::runif(1, 0.25, 0.4)))
    sim$participant <- sprintf("p%02d", i)
    sim
  }))
}
# Small messages each way every iteration: without no-delay, Nagle's
# algorithm stalls some exchanges for a delayed acknowledgement (40 ms).
options(socketOptions = "no-delay")
clusters <- lapply(workers, function(w) {
  cl <- parallel::makePSOCKcluster(w)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
})
names(clusters) <- workers
set.seed(2027)
bases <- lapply(sizes, function(n) {
  suppressWarnings(spot_mcmc(group_data(n), by = "participant", iter = 100, warmup = 50,
                             max_iter = 100, starts = 1, cluster = clusters[["8"]]))
})
names(bases) <- sizes
timed <- function(base, cluster, extra) {
  set.seed(1)
  t0 <- Sys.time()
  out <- suppressWarnings(spot_resume(base, iter = 100L + extra, cluster = cluster))
  list(seconds = as.double(Sys.time() - t0, units = "secs"), draws = out$draws)
}
per_iteration <- function(base, cluster, reference) {
  short <- timed(base, cluster, 50L)
  long <- timed(base, cluster, 250L)
  if (!is.null(reference) && !identical(long$draws, reference)) stop("the draws differ")
  list(seconds = (long$seconds - short$seconds) / 200, draws = long$draws)
}
cells <- expand.grid(w = c(1L, workers), n = sizes)
times <- matrix(NA_real_, rounds, nrow(cells))
for (r in seq_len(rounds)) {
  for (n in as.character(sizes)) {
    alone <- per_iteration(bases[[n]], NULL, NULL)
    times[r, cells$n == n & cells$w == 1L] <- alone$seconds
    for (w in workers) {
      times[r, cells$n == n & cells$w == w] <-
        per_iteration(bases[[n]], clusters[[as.character(w)]], alone$draws)$seconds
    }
  }
}
for (cl in clusters) parallel::stopCluster(cl)
cells$ms <- 1000 * apply(times, 2, stats::median)
cat(sprintf("ms per iteration, median of %d rounds (w = 1: one process, no cluster)\n", rounds))
print(stats::xtabs(ms ~ n + w, cells), digits = 3)
spread <- cells[cells$w > 1L, ]
fit <- stats::lm(ms ~ n + I(n / w) + w, spread)
k <- unname(coef(fit))
cat(sprintf(paste("model (ms): %.2f + %.4f n + %.4f n / w + %.3f w (what no worker shares,",
                  "per iteration and per participant; the likelihoods; each worker)\n"),
            k[1], k[2], k[3], k[4]))
project <- function(n, w) k[1] + k[2] * n + k[3] * n / w + k[4] * w + 2 * 0.2
for (n in sizes) {
  cat(sprintf("%d participants: adding workers stops paying at about %.0f\n", n,
              sqrt(max(k[3], 0) * n / max(k[4], 1e-9))))
}
best <- sqrt(max(k[3], 0) * 500 / max(k[4], 1e-9))
cat(sprintf(paste("projected for 500 participants with a 0.2 ms network round trip:",
                  "%.1f ms an iteration on 8 workers, %.1f ms at the best, about %.0f workers",
                  "(%.1f minutes for 8000 iterations), of which %.1f ms no worker shares\n"),
            project(500, 8), project(500, best), best, project(500, best) * 8000 / 60000,
            k[1] + k[2] * 500))
