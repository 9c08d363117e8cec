# Speed of the compiled simulator, measured side by side in one R process.
#
#   Rscript bench/bench-simulate.R [reps]
#
# Run from the repository root with quorvel installed. For the typical block
# (boundary 1, nondecision 0.3, drift_mean 0.3, spot_width 1.8, shrink_rate
# 0.01, flanker_weight -1, no spreads, step_limit 900) and 200000 trials it
# prints
#   * nanoseconds per generator draw of spotdiffusion, of the same walk
#     drawing through R's unif_rand() and of a bare compiled loop that makes
#     the same draws through unif_rand(), and the ratios of their medians to
#     the bare loop, with drift_sd 0 and 0.1;
#   * spot_simulate() against the raw calls it makes, for a realistic block
#     (boundary 12, step_limit 2000, 2 x 100000 trials);
#   * the time of two vectorised pure-R walks (bench/reference_walk.R), one
#     over trials and one over steps, against the package, and the ratios.
# Runs are interleaved so that machine noise hits both sides alike.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 15L
n <- 200000L

library(quorvel)
source(file.path("bench", "reference_walk.R"))
source(file.path("bench", "bare_loop.R"))

invisible(build_bare_loop())

block <- function(drift_sd) {
  list(boundary = 1, nondecision = 0.3, drift_mean = 0.3, spot_width = 1.8,
       shrink_rate = 0.01, nondecision_range = 0, start_range = 0,
       drift_sd = drift_sd, flanker_weight = -1, trial_count = n,
       step_limit = 900L)
}

run_package <- function(b, routine = "spotdiffusion") {
  do.call(.C, c(list(routine), b,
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

# The routine (under R's default generator, which it inlines), the same
# walk drawing through R's unif_rand() (spotdiffusion_host) and the bare
# loop of the same draws, interleaved.
versus_bare_loop <- function(drift_sd) {
  b <- block(drift_sd)
  set.seed(1)
  draws <- count_draws(b, run_package(b))
  total <- sum(draws)
  pkg <- host <- bare <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(r)
    pkg[r] <- elapsed(run_package(b))
    set.seed(r)
    host[r] <- elapsed(run_package(b, "spotdiffusion_host"))
    set.seed(r)
    bare[r] <- elapsed(.C("bare_draws", uniforms = draws[["uniforms"]],
                          normals = draws[["normals"]], sink = 0))
  }
  ns <- function(t) median(t) / total * 1e9
  cat(sprintf(paste("drift_sd %-4s  %.3g draws/call  spotdiffusion %.2f ns/draw",
                    "through unif_rand %.2f ns/draw  bare loop %.2f ns/draw",
                    "ratio to the bare loop %.3f (through unif_rand %.3f)\n"),
              format(drift_sd), total, ns(pkg), ns(host), ns(bare),
              median(pkg) / median(bare), median(host) / median(bare)))
}

# spot_simulate() against the raw calls it makes, for a realistic block:
# what the R side costs on top of the walk.
versus_raw_calls <- function(reps_r) {
  trials <- 100000L
  realistic <- function(w) {
    list(boundary = 12, nondecision = 0.3, drift_mean = 0.45, spot_width = 1.6,
         shrink_rate = 0.02, nondecision_range = 0, start_range = 0, drift_sd = 0,
         flanker_weight = w, trial_count = trials, step_limit = 2000L,
         lower_times = rep(NA_real_, trials + 1),
         upper_times = rep(NA_real_, trials + 1))
  }
  raw <- function() {
    for (w in c(1, -1)) {
      do.call(.C, c(list("spotdiffusion"), realistic(w),
                    list(NAOK = TRUE, PACKAGE = "quorvel")))
    }
  }
  wrapped <- function() {
    spot_simulate(trials, boundary = 12, nondecision = 0.3, drift_mean = 0.45,
                  spot_width = 1.6, shrink_rate = 0.02, step_limit = 2000)
  }
  r_side <- raw_side <- numeric(reps_r)
  for (r in seq_len(reps_r)) {
    set.seed(r)
    r_side[r] <- elapsed(wrapped())
    set.seed(r)
    raw_side[r] <- elapsed(raw())
  }
  cat(sprintf(paste("spot_simulate(), boundary 12, step_limit 2000, 2 x %d trials:",
                    "%.4f s  raw calls %.4f s  ratio %.3f\n"),
              trials, median(r_side), median(raw_side), median(r_side) / median(raw_side)))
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
versus_raw_calls(reps)
versus_pure_r(reference_walk, "pure R, vectorised over trials", max(3L, reps %/% 3L))
versus_pure_r(reference_walk_by_trial, "pure R, vectorised over steps", 3L)
