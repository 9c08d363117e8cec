# Speed of the compiled simulator, measured side by side in one R process.
#
#   Rscript bench/bench-simulate.R [reps]
#
# Run from the repository root with quorvel installed. For the typical block
# (boundary 1, nondecision 0.3, drift_mean 0.3, spot_width 1.8, shrink_rate
# 0.01, flanker_weight -1, no spreads, step_limit 900) and 200000 trials it
# prints
#   * nanoseconds per generator draw of spotdiffusion and of a bare compiled
#     loop that makes the same draws, and the ratio of their medians, with
#     drift_sd 0 and 0.1;
#   * the time of two vectorised pure-R walks (bench/reference_walk.R), one
#     over trials and one over steps, against the package, and the ratios.
# Runs are interleaved so that machine noise hits both sides alike.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 15L
n <- 200000L

library(quorvel)
source(file.path("bench", "reference_walk.R"))

build_bare_loop <- function() {
  dir <- tempfile("bare")
  dir.create(dir)
  file.copy(file.path("bench", "bare_draws.c"), dir)
  so <- file.path(dir, paste0("bare_draws", .Platform$dynlib.ext))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(so),
                      shQuote(file.path(dir, "bare_draws.c"))),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("could not compile bench/bare_draws.c")
  dyn.load(so)
  so
}
invisible(build_bare_loop())

block <- function(drift_sd) {
  list(boundary = 1, nondecision = 0.3, drift_mean = 0.3, spot_width = 1.8,
       shrink_rate = 0.01, nondecision_range = 0, start_range = 0,
       drift_sd = drift_sd, flanker_weight = -1, trial_count = n,
       step_limit = 900L)
}

run_package <- function(b) {
  do.call(.C, c(list("spotdiffusion"), b,
                list(lower_times = double(n + 1), upper_times = double(n + 1),
                     PACKAGE = "quorvel")))
}

# Draws a call made, read off its outputs: u1 and u2 per trial, one uniform
# per step (all step_limit steps for a trial without a response), and one
# normal draw per trial when drift_sd is not 0.
count_draws <- function(b, out) {
  base <- round(b$nondecision / 0.001)
  time <- pmax(out$lower_times[-1], out$upper_times[-1])
  steps <- ifelse(time > 0, time - base, b$step_limit)
  c(uniforms = 2 * n + sum(steps), normals = if (b$drift_sd != 0) n else 0)
}

# Wall time in seconds; Sys.time() resolves microseconds where proc.time()
# rounds to milliseconds.
elapsed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.double(Sys.time() - t0, units = "secs")
}

versus_bare_loop <- function(drift_sd) {
  b <- block(drift_sd)
  set.seed(1)
  draws <- count_draws(b, run_package(b))
  total <- sum(draws)
  pkg <- bare <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(r)
    pkg[r] <- elapsed(run_package(b))
    set.seed(r)
    bare[r] <- elapsed(.C("bare_draws", uniforms = draws[["uniforms"]],
                          normals = draws[["normals"]], sink = 0))
  }
  ns_pkg <- median(pkg) / total * 1e9
  ns_bare <- median(bare) / total * 1e9
  cat(sprintf("drift_sd %-4s  %.3g draws/call  spotdiffusion %.2f ns/draw  bare loop %.2f ns/draw  ratio %.3f\n",
              format(drift_sd), total, ns_pkg, ns_bare, median(pkg) / median(bare)))
}

versus_pure_r <- function(walk, label, reps_r) {
  b <- block(0)
  pkg <- pure <- numeric(reps_r)
  for (r in seq_len(reps_r)) {
    set.seed(r)
    pkg[r] <- elapsed(run_package(b))
    set.seed(r)
    pure[r] <- elapsed(walk(n))
  }
  cat(sprintf("%-32s %7.3f s  spotdiffusion %.4f s  package is %.1fx faster\n",
              label, median(pure), median(pkg), median(pure) / median(pkg)))
}

cat(sprintf("%d trials per call, medians of %d interleaved runs\n", n, reps))
versus_bare_loop(0)
versus_bare_loop(0.1)
versus_pure_r(reference_walk, "pure R, vectorised over trials", max(3L, reps %/% 3L))
versus_pure_r(reference_walk_by_trial, "pure R, vectorised over steps", 3L)
