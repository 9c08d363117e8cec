# How soon long calls answer an interrupt: each case of the interrupt tests
# is run `runs` times, interleaved, in a child R process that gets SIGINT a
# second into the call; the figure is the median delay from the signal to
# the end of the call, in seconds (target: well under 1 s).
#   Rscript bench/bench-interrupt.R [runs]
suppressPackageStartupMessages({
  library(testthat)
  library(quorvel)
})
if (!requireNamespace("processx", quietly = TRUE)) stop("the bench needs processx")
source(file.path("tests", "testthat", "helper-interrupt.R"))
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1L) as.integer(args[1]) else 5L
delays <- matrix(NA_real_, runs, length(interrupt_cases),
                 dimnames = list(NULL, names(interrupt_cases)))
for (run in seq_len(runs)) {
  for (name in names(interrupt_cases)) {
    case <- interrupt_cases[[name]]
    result <- interrupt_child(case$call, case$again)
    if (identical(result$outcome, "interrupted")) delays[run, name] <- result$delay
  }
}
cat(sprintf("interrupt latency, median of %d runs (s):\n", runs))
print(round(apply(delays, 2, stats::median, na.rm = TRUE), 3))
