# The one place that calls the compiled simulator. `params` is a checked
# list of doubles (and integer `step_limit`). The output arrays are
# pre-filled with NA, which stands for "no response", and .C refuses an NA
# in any argument unless NAOK is set.
run_spotdiffusion <- function(params, flanker_weight, n) {
  out <- .C(C_spotdiffusion,
            boundary = params$boundary,
            nondecision = params$nondecision,
            drift_mean = params$drift_mean,
            spot_width = params$spot_width,
            shrink_rate = params$shrink_rate,
            nondecision_range = params$nondecision_range,
            start_range = params$start_range,
            drift_sd = params$drift_sd,
            flanker_weight = as.double(flanker_weight),
            trial_count = as.integer(n),
            step_limit = params$step_limit,
            lower_times = rep(NA_real_, n + 1),
            upper_times = rep(NA_real_, n + 1),
            NAOK = TRUE)
  # Element 0 is not a trial's; collect_trials() skips it.
  list(lower = out$lower_times, upper = out$upper_times)
}
