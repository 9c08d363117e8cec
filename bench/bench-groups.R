# Fits by participant on the future framework's workers: spot_fit(by =)
# of 16 participants of the example data on 4 workers of the kind
# plan(multisession) starts against plan(sequential), each fit on one
# thread, taking turns in one process; the figure is the ratio of the
# medians.
#
#   Rscript bench/bench-groups.R [rounds]
suppressPackageStartupMessages(library(quorvel))
if (!requireNamespace("future.apply", quietly = TRUE)) stop("the bench needs future.apply")
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
options(quorvel.threads = 1L)
ids <- unique(flanker_example$participant)[1:16]
data <- flanker_example[flanker_example$participant %in% ids, ]
fit_all <- function() suppressWarnings(spot_fit(data, by = "participant"))
elapsed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.double(Sys.time() - t0, units = "secs")
}
# The 4 workers of plan(multisession), made once and kept across the
# rounds: plan(sequential) would stop multisession's own workers, and a
# round would then time their start.
# Each future's call reaches its worker in several writes; without
# no-delay, Nagle's algorithm holds the last one for the worker's delayed
# acknowledgement (40 ms a future).
options(socketOptions = "no-delay")
workers <- parallelly::makeClusterPSOCK(4L)
use_workers <- function() future::plan(future::cluster, workers = workers)
use_workers()
invisible(fit_all())  # the workers load the package
times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("sequential", "multisession")))
for (r in seq_len(rounds)) {
  future::plan(future::sequential)
  times[r, "sequential"] <- elapsed(fit_all())
  use_workers()
  times[r, "multisession"] <- elapsed(fit_all())
}
future::plan(future::sequential)
parallel::stopCluster(workers)
medians <- apply(times, 2, stats::median)
cat(sprintf("16 participants, medians of %d interleaved rounds (s):\n", rounds))
print(round(medians, 2))
cat(sprintf("multisession on 4 workers is %.2fx faster than sequential\n",
            medians[["sequential"]] / medians[["multisession"]]))
