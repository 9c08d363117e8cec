# The hierarchical sampler on a cluster of worker processes: the time of
# an iteration with 2, 4 and 8 workers of a PSOCK cluster on this machine
# (loopback), against the same run in one process, the point at which
# adding workers stops paying, and a projection to a large online sample.
#
#   Rscript bench/bench-cluster.R [participants] [rounds]
#
# A group of `participants` (default 40) with 2 conditions x 120 trials is
# fitted once; each round then resumes that run for 100 more iterations
# in one process and on each cluster, taking turns, and the figure is the
# median seconds per iteration. Every run's draws must be the one
# process's. The per-iteration time on w workers is modelled as
# a + C / w + o * w (the main process's own work, the likelihoods spread
# over the workers, and each worker's messages), fitted to the cluster
# runs; adding workers stops paying at w = sqrt(C / o). The projection
# scales a and C with the participants and adds a network round trip for
# each of the iteration's two rounds of likelihoods.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[[1]]) else 40L
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
workers <- c(2L, 4L, 8L)
extra <- 100L
options(quorvel.threads = 1L)

set.seed(2027)
data <- do.call(rbind, lapply(seq_len(n), function(i) {
  sim <- as.data.frame(spot_simulate(120, boundary = stats::runif(1, 9, 15),
                                     nondecision = stats::runif(1, 0.25, 0.35),
                                     drift_mean = stats::runif(1, 0.25, 0.4)))
  sim$participant <- sprintf("p%02d", i)
  sim
}))
# Small messages each way every iteration: without no-delay, Nagle's
# algorithm stalls some exchanges for a delayed acknowledgement (40 ms).
options(socketOptions = "no-delay")
clusters <- lapply(workers, function(w) {
  cl <- parallel::makePSOCKcluster(w)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
})
names(clusters) <- workers
base <- suppressWarnings(spot_mcmc(data, by = "participant", iter = 100, warmup = 50,
                                   max_iter = 100, starts = 1, cluster = clusters[["8"]]))
timed <- function(cluster) {
  set.seed(1)
  t0 <- Sys.time()
  out <- suppressWarnings(spot_resume(base, iter = 100L + extra, cluster = cluster))
  list(seconds = as.double(Sys.time() - t0, units = "secs") / extra, draws = out$draws)
}
times <- matrix(NA_real_, rounds, 1L + length(workers),
                dimnames = list(NULL, c("1", as.character(workers))))
for (r in seq_len(rounds)) {
  alone <- timed(NULL)
  times[r, "1"] <- alone$seconds
  for (w in as.character(workers)) {
    run <- timed(clusters[[w]])
    if (!identical(run$draws, alone$draws)) stop("the draws on ", w, " workers differ")
    times[r, w] <- run$seconds
  }
}
for (cl in clusters) parallel::stopCluster(cl)
per_iteration <- apply(times, 2, stats::median)
fit <- stats::lm(per_iteration[-1] ~ I(1 / workers) + workers)
a <- unname(coef(fit)[1])
compute <- unname(coef(fit)[2])
overhead <- unname(coef(fit)[3])
cat(sprintf("%d participants, 2 x 120 trials each; median ms per iteration over %d rounds\n",
            n, rounds))
print(round(1000 * per_iteration, 2))
cat(sprintf(paste("model: %.2f ms + %.2f ms / w + %.3f ms * w (the main process, the",
                  "likelihoods, each worker)\n"), 1000 * a, 1000 * compute, 1000 * overhead))
if (overhead > 0) {
  cat(sprintf("adding workers stops paying at about %.0f workers\n", sqrt(compute / overhead)))
}
scale <- 500 / n
best <- if (overhead > 0) sqrt(scale * compute / overhead) else Inf
project <- function(w) scale * a + scale * compute / w + overhead * w + 2 * 0.2e-3
cat(sprintf(paste("projected for 500 participants with a 0.2 ms network round trip:",
                  "%.1f ms per iteration on 8 workers, %.1f ms at the best, about %.0f",
                  "workers (%.1f minutes for 8000 iterations); the main process's own",
                  "work is %.1f ms of it\n"),
            1000 * project(8), 1000 * project(best), best, project(best) * 8000 / 60,
            1000 * scale * a))
