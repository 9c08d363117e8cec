# A fit's threads on a loaded machine: the fit that frees drift_sd (its
# walks run on several threads) with every CPU busy with another process,
# on `threads` threads against one, interleaved, medians of `runs`. Threads
# that wait for work by spinning would take the CPUs the busy processes
# share with the fit's own working thread, and a fit on several threads
# would then take many times as long as on one.
#   Rscript bench/bench-load.R [runs] [threads]
library(quorvel)
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 8L
set.seed(1)
data <- spot_simulate(500, drift_sd = 0.1)
free <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
          "shrink_rate", "drift_sd")
fit_on <- function(n) {
  options(quorvel.threads = n)
  system.time(suppressWarnings(spot_fit(data, free = free)))[["elapsed"]]
}
quiet <- c(one = stats::median(replicate(3, fit_on(1L))),
           many = stats::median(replicate(3, fit_on(threads))))
# One busy process per CPU, for as long as the bench runs.
cpus <- parallel::detectCores()
busy <- lapply(seq_len(cpus), function(i) {
  parallel::mcparallel(repeat NULL, silent = TRUE)
})
on.exit(tools::pskill(vapply(busy, `[[`, 0L, "pid")), add = TRUE)
Sys.sleep(1)
loaded <- matrix(NA_real_, runs, 2, dimnames = list(NULL, c("one", "many")))
for (run in seq_len(runs)) {
  loaded[run, "one"] <- fit_on(1L)
  loaded[run, "many"] <- fit_on(threads)
}
tools::pskill(vapply(busy, `[[`, 0L, "pid"))
loaded <- apply(loaded, 2, stats::median)
cat(sprintf("quiet machine: 1 thread %.2f s, %d threads %.2f s\n", quiet[["one"]], threads,
            quiet[["many"]]))
cat(sprintf("%d busy processes: 1 thread %.2f s, %d threads %.2f s\n", cpus, loaded[["one"]],
            threads, loaded[["many"]]))
cat(sprintf("loaded, %d threads against 1: %.2f times the time\n", threads,
            loaded[["many"]] / loaded[["one"]]))
