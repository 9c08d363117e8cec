# Coverage of confidence intervals and recovery of an estimated neutral
# flanker weight.
#
#   Rscript bench/bench-uncertainty.R [sets] [workers] [bootstrap]
#
# Run from the repository root with quorvel installed. Simulates `sets`
# data sets (default 100) of 3 conditions x 400 trials (flanker weights 1,
# 0.3 and -1) from known parameters, fits each with the default free
# parameters and the neutral weight estimated, and prints
#   * for every parameter, the share of sets whose 95% interval from
#     confint() covers the true value, with method = "wald", the default
#     ("auto": profile intervals for the weights, and for parameters that
#     a second mode of the likelihood puts beyond their Wald intervals)
#     and "profile"
#     (the boundary's interval comes from its profile over the lattice in
#     both, and covers the true boundary's lattice point), with binomial
#     standard errors;
#   * the mean and SD over sets of (estimate - truth) / standard error from
#     vcov() (0 and 1 when the errors are right and the estimates unbiased;
#     NA for the boundary, which has no standard error);
#   * the time of confint(method = "profile") in yardsticks (10^8
#     unif_rand() calls, bench/bare_draws.c), measured in each worker;
#   * the bias and RMSE of the neutral weight, and the share of sets that
#     recover it within 0.15;
#   * with `bootstrap` > 0 (default 0), also the coverage of the percentile
#     intervals of spot_boot(fit, R = bootstrap), which multiplies the
#     time by about bootstrap / 4.
# The fits run in parallel worker processes (default: up to 14).
library(quorvel)
source(file.path("bench", "bare_loop.R"))
invisible(build_bare_loop())
yardstick <- function() elapsed(.C("bare_draws", uniforms = 1e8, normals = 0, sink = 0))

args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 100L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(14L, max(1L, parallel::detectCores() - 1L))
bootstrap <- if (length(args) >= 3L) as.integer(args[[3]]) else 0L

set.seed(2028)
truth <- data.frame(
  set = seq_len(sets),
  boundary = stats::runif(sets, 8, 14),
  nondecision = stats::runif(sets, 0.27, 0.33),
  nondecision_range = stats::runif(sets, 0.05, 0.1),
  drift_mean = stats::runif(sets, 0.28, 0.4),
  spot_width = stats::runif(sets, 1.5, 1.9),
  shrink_rate = stats::runif(sets, 0.015, 0.025),
  seed = sample.int(1e6, sets))
weights <- c(congruent = 1, neutral = 0.3, incongruent = -1)

one_set <- function(i) {
  p <- truth[i, ]
  set.seed(p$seed)
  sim <- spot_simulate(400, boundary = p$boundary, nondecision = p$nondecision,
                       nondecision_range = p$nondecision_range, drift_mean = p$drift_mean,
                       spot_width = p$spot_width, shrink_rate = p$shrink_rate,
                       flanker_weight = weights, step_limit = 3000)
  fit <- suppressWarnings(spot_fit(sim, flanker_weight = c(congruent = 1, neutral = NA,
                                                           incongruent = -1),
                                   fixed = list(step_limit = 3000), starts = 3))
  # The messages about a second mode of the likelihood are counted below,
  # not printed for every set.
  wald <- suppressMessages(suppressWarnings(confint(fit, method = "wald")))
  default <- suppressMessages(suppressWarnings(confint(fit)))
  before <- yardstick()
  seconds <- elapsed(profile <- suppressWarnings(confint(fit, method = "profile")))
  profile_time <- seconds / ((before + yardstick()) / 2)
  se <- sqrt(diag(suppressWarnings(vcov(fit))))
  out <- list(estimate = coef(fit), se = se,
              wald = list(lower = wald[, 1], upper = wald[, 2]),
              default = list(lower = default[, 1], upper = default[, 2]),
              profile = list(lower = profile[, 1], upper = profile[, 2]),
              profile_time = profile_time,
              # A second mode within the reach of 95% intervals.
              other_mode = !is.null(quorvel:::other_mode_in_reach(fit, 0.95)))
  if (bootstrap > 0L) {
    set.seed(p$seed + 1L)
    boot <- confint(suppressWarnings(spot_boot(fit, R = bootstrap)))
    out$bootstrap <- list(lower = boot[, 1], upper = boot[, 2])
  }
  out
}

started <- proc.time()[["elapsed"]]
# The sets are spread over the workers: each fits on one thread.
options(quorvel.threads = 1L)
results <- parallel::mclapply(seq_len(sets), one_set, mc.cores = workers)
wall <- proc.time()[["elapsed"]] - started

names <- names(results[[1]]$estimate)
true_value <- function(name, i) {
  if (name == "flanker_weight.neutral") return(weights[["neutral"]])
  if (name == "boundary") {
    # The lattice point of the true boundary.
    return((round(5 * sqrt(truth$boundary[i])) / 5)^2)
  }
  truth[[name]][i]
}
cat(sprintf("%d sets of 3 conditions x 400 trials, %.0f s on %d workers\n\n", sets,
            wall, workers))
cat("Coverage of 95% intervals from confint(), Wald and profile",
    if (bootstrap > 0L) sprintf(", and of spot_boot(R = %d)'s percentile intervals", bootstrap),
    ":\n", sep = "")
covers <- function(method, name) {
  vapply(seq_len(sets), function(i) {
    r <- results[[i]][[method]]
    value <- true_value(name, i)
    isTRUE(r$lower[[name]] <= value + 1e-9 && value - 1e-9 <= r$upper[[name]])
  }, NA)
}
rows <- lapply(names, function(name) {
  wald <- covers("wald", name)
  profile <- covers("profile", name)
  z <- vapply(seq_len(sets), function(i) {
    r <- results[[i]]
    (r$estimate[[name]] - true_value(name, i)) / r$se[[name]]
  }, 0)
  default <- covers("default", name)
  row <- data.frame(parameter = name, wald = mean(wald),
                    wald_se = sqrt(mean(wald) * (1 - mean(wald)) / sets),
                    default = mean(default),
                    profile = mean(profile),
                    profile_se = sqrt(mean(profile) * (1 - mean(profile)) / sets),
                    z_mean = mean(z[is.finite(z)]), z_sd = stats::sd(z[is.finite(z)]))
  if (bootstrap > 0L) row$bootstrap <- mean(covers("bootstrap", name))
  row
})
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
cat(sprintf(paste("%d fits have a second mode of the likelihood within the reach of 95%%",
                  "intervals; the default gives the parameters it puts beyond their",
                  "Wald intervals profile intervals\n"),
            sum(vapply(results, `[[`, NA, "other_mode"))))
times <- vapply(results, `[[`, 0, "profile_time")
cat(sprintf(paste("\nconfint(method = \"profile\") of a fit with %d free parameters: median %.1f",
                  "yardsticks (max %.1f), measured in the workers while all ran\n"),
            length(names), stats::median(times), max(times)))

neutral <- vapply(results, function(r) r$estimate[["flanker_weight.neutral"]], 0)
cat(sprintf(paste0("\nNeutral weight (true 0.3): mean %.3f, bias %.3f, RMSE %.3f, ",
                   "within 0.15 in %.0f%% of sets\n"),
            mean(neutral), mean(neutral) - 0.3, sqrt(mean((neutral - 0.3)^2)),
            100 * mean(abs(neutral - 0.3) < 0.15)))
