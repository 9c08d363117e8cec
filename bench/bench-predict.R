# Speed of exact predictions against simulation, side by side in one R
# process.
#
#   Rscript bench/bench-predict.R [reps]
#
# Run from the repository root with quorvel installed. For the default
# block and both conditions it times spot_predict() and spot_simulate() with
# 50000 trials per condition (the usual count for simulation-based fitting),
# interleaved, and prints the medians and their ratio; then the time of one
# dspot() evaluation for 2 x 500 observations.
library(quorvel)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 31L

elapsed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.double(Sys.time() - t0, units = "secs")
}

predict_time <- simulate_time <- numeric(reps)
for (r in seq_len(reps)) {
  predict_time[r] <- elapsed(spot_predict())
  set.seed(r)
  simulate_time[r] <- elapsed(spot_simulate(50000))
}
cat(sprintf("medians of %d interleaved runs, default block, both conditions\n", reps))
cat(sprintf("spot_predict()               %8.3f ms\n", 1e3 * median(predict_time)))
cat(sprintf("spot_simulate(50000)         %8.3f ms\n", 1e3 * median(simulate_time)))
cat(sprintf("prediction is %.0fx faster\n", median(simulate_time) / median(predict_time)))

set.seed(1)
observed <- spot_simulate(500)
dspot_time <- replicate(reps, elapsed(
  dspot(observed$rt, observed$response, observed$condition)))
cat(sprintf("dspot(), 2 x 500 observations %7.3f ms\n", 1e3 * median(dspot_time)))
