# Writes the package's exact results (predicted distributions, likelihoods
# and fits, with simulated trials) to an RDS file, so that two builds of
# the compiled code can be compared double for double:
#
#   R_LIBS=<library> Rscript tools/exact-results.R <file.rds>
#
# CI runs it against a build with R's default flags, one with
# -O3 -march=native and one with the plain loops of machines without
# two-double vectors (-DQUORVEL_NO_DOUBLE_PAIRS); the three files must hold
# identical values.
library(quorvel)
out <- commandArgs(trailingOnly = TRUE)[1]
stopifnot(!is.na(out))

three <- c(congruent = 1, neutral = 0.3, incongruent = -1)
cases <- list(
  typical = list(),
  spreads = list(boundary = 9, drift_sd = 0.2, start_range = 0.5, nondecision_range = 0.08),
  wide_drift = list(boundary = 12, drift_mean = 0.2, drift_sd = 1.2),
  three_conditions = list(flanker_weight = three, drift_sd = 0.1),
  never_narrowing = list(boundary = 11.56, shrink_rate = 0, step_limit = 4000),
  slow_narrowing = list(spot_width = 3, shrink_rate = 0.001, start_range = 0.3),
  strong_drift = list(boundary = 16, drift_mean = 2.5, shrink_rate = 0),
  short_walk = list(boundary = 0.36, drift_mean = -0.2, step_limit = 500)
)
predictions <- lapply(cases, function(k) {
  p <- do.call(spot_predict, k)
  list(upper = p$upper, lower = p$lower, no_response = p$no_response)
})

set.seed(11)
trials <- as.data.frame(spot_simulate(300, flanker_weight = three, drift_sd = 0.1,
                                      start_range = 0.4))
densities <- dspot(trials$rt[1:200], ifelse(trials$correct[1:200], "upper", "lower"),
                   trials$condition[1:200], flanker_weight = three, drift_sd = 0.1,
                   start_range = 0.4, log = TRUE)
fit_of <- function(...) {
  fit <- suppressMessages(suppressWarnings(spot_fit(trials, ...)))
  list(coef = coef(fit), objective = fit$objective)
}
fits <- list(
  default = fit_of(flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1)),
  g2 = fit_of(flanker_weight = three, method = "g2"),
  wider = fit_of(flanker_weight = three,
                 free = c("boundary", "nondecision", "nondecision_range", "drift_mean",
                          "spot_width", "shrink_rate", "start_range", "drift_sd"))
)

saveRDS(list(predictions = predictions, trials = trials, densities = densities, fits = fits),
        out)
