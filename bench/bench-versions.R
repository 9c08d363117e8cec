# Two builds of the package side by side: the main jobs' times in each, as
# multiples of a yardstick (10^8 bare unif_rand() draws, bench/bare_draws.c)
# measured in the same process, and the ratio of the medians.
#
#   Rscript bench/bench-versions.R <old library> <new library> [rounds]
#
# Each round runs every job once in a fresh process of each build, the two
# builds taking turns, so that a noisy machine slows both alike; the
# figures are medians over the rounds (default 5). Jobs: simulating 20,000
# trials a condition (fixed drift, and drift_sd 0.1), 200 exact predictions,
# the default fit of a real-data-shaped set and the wider one (start_range
# and drift_sd free) of a simulated set, on one thread, and 600 iterations
# of the sampler.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/bench-versions.R <old lib> <new lib> [rounds]")
libraries <- c(old = args[[1]], new = args[[2]])
rounds <- if (length(args) >= 3L) as.integer(args[[3]]) else 5L

job_script <- '
suppressPackageStartupMessages(library(quorvel))
source(file.path("bench", "bare_loop.R"))
source(file.path("bench", "real-sets.R"))
invisible(build_bare_loop())
options(quorvel.threads = 1L)
yardstick <- function() elapsed(.C("bare_draws", uniforms = 1e8, normals = 0, sink = 0))
set.seed(2027)
design <- real_shaped_design(3)
data <- real_shaped_data(design[1, ])
weights <- real_shaped_weights(design[1, ])
wider <- c(eval(formals(spot_fit)$free), "start_range", "drift_sd")
simulated <- as.data.frame(spot_simulate(250, start_range = 2, drift_sd = 0.1))
jobs <- list(
  simulate = function() spot_simulate(20000),
  simulate_sd = function() spot_simulate(20000, drift_sd = 0.1),
  predict = function() for (i in 1:200) spot_predict(step_limit = 2000),
  fit = function() suppressWarnings(spot_fit(data, flanker_weight = weights)),
  wider_fit = function() suppressWarnings(spot_fit(simulated, free = wider)),
  sampler = function() suppressWarnings(spot_mcmc(data, flanker_weight = weights, iter = 600,
                                                 warmup = 200, max_iter = 600, starts = 1)))
out <- vapply(names(jobs), function(name) {
  before <- yardstick()
  set.seed(1)
  took <- elapsed(jobs[[name]]())
  took / ((before + yardstick()) / 2)
}, 0)
cat(paste(sprintf("%s=%.6g", names(out), out), collapse = " "), "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(job_script, script)

run_once <- function(library) {
  line <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE,
                  env = paste0("R_LIBS=", library))
  fields <- strsplit(trimws(line[length(line)]), " ")[[1]]
  values <- as.numeric(sub(".*=", "", fields))
  stats::setNames(values, sub("=.*", "", fields))
}

figures <- list(old = list(), new = list())
for (r in seq_len(rounds)) {
  for (version in if (r %% 2L == 1L) c("old", "new") else c("new", "old")) {
    figures[[version]][[r]] <- run_once(libraries[[version]])
  }
  cat(sprintf("round %d of %d done\n", r, rounds))
}
medians <- sapply(figures, function(runs) apply(do.call(rbind, runs), 2, stats::median))
table <- data.frame(job = rownames(medians), old = signif(medians[, "old"], 4),
                    new = signif(medians[, "new"], 4),
                    new_over_old = signif(medians[, "new"] / medians[, "old"], 4),
                    row.names = NULL)
cat("\nYardsticks per job (medians over", rounds, "interleaved rounds):\n")
print(table, row.names = FALSE)
