# The typical block of the shrinking-spotlight model, for congruent
# (flanker_weight 1) and incongruent (flanker_weight -1) trials.
library(quorvel)

set.seed(2026)
n <- 20000L
for (condition in c(congruent = 1, incongruent = -1)) {
  out <- .C("spotdiffusion",
            boundary = 1, nondecision = 0.3, drift_mean = 0.3,
            spot_width = 1.8, shrink_rate = 0.01, nondecision_range = 0,
            start_range = 0, drift_sd = 0, flanker_weight = condition,
            trial_count = n, step_limit = 900L,
            lower_times = rep(NA_real_, n + 1),
            upper_times = rep(NA_real_, n + 1),
            NAOK = TRUE, PACKAGE = "quorvel")
  lower <- out$lower_times[-1]
  upper <- out$upper_times[-1]
  cat(sprintf(
    "flanker_weight %2d: upper %.3f (mean %.1f steps), lower %.3f (mean %.1f steps)\n",
    condition, mean(!is.na(upper)), mean(upper, na.rm = TRUE),
    mean(!is.na(lower)), mean(lower, na.rm = TRUE)))
}
