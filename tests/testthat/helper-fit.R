# Fixtures of the fitting tests (test-fit*.R).

# Trials simulated from known parameters.
fit_truth <- list(boundary = 6.76, nondecision = 0.28, drift_mean = 0.5,
                  spot_width = 1.6, shrink_rate = 0.02,
                  nondecision_range = 0.05, step_limit = 1500)
simulated_trials <- function(n, seed, ...) {
  set.seed(seed)
  args <- utils::modifyList(fit_truth, list(...))
  sim <- do.call(spot_simulate, c(list(n = n), args))
  as.data.frame(sim)[c("condition", "rt", "correct")]
}
fixed_except <- function(free) fit_truth[setdiff(names(fit_truth), free)]
# Fits the groups of column "id" with two free parameters, in parallel
# through future.apply or one after another.
fit_groups_of <- function(data, parallel) {
  free <- c("nondecision", "drift_mean")
  setup <- quorvel:::fit_setup(free, fixed_except(free), c(congruent = 1, incongruent = -1),
                               starts = 1, start = NULL, contaminant = 0.001,
                               control = list(), method = "ml")
  quorvel:::fit_groups(data, "id", setup, "rt", "correct", "condition",
                       parallel = parallel)
}
# Three groups in column "id": "a", "b" with a higher drift, and "c", whose
# 20 trials a condition have no RT, so that its fit fails. The groups'
# seeds are `seed` onwards.
groups_with_a_failure <- function(seed) {
  data <- rbind(cbind(simulated_trials(150, seed = seed), id = "a"),
                cbind(simulated_trials(150, seed = seed + 1, drift_mean = 0.7), id = "b"),
                cbind(simulated_trials(20, seed = seed + 2), id = "c"))
  data$rt[data$id == "c"] <- NA
  data
}
# A spot_fits table without the fits it keeps, for comparing two of them.
plain_table <- function(fits) {
  attr(fits, "fits") <- NULL
  fits
}
# The compiled objective of a fit to `trials` with two conditions.
objective_of <- function(trials, method, contaminant = 0.001, step_limit = 1500L) {
  weights <- c(congruent = 1, incongruent = -1)
  data <- quorvel:::fit_objective_data(trials, method, contaminant)
  quorvel:::compiled_objective(data, weights, step_limit, max_upper = 120)
}
reduced_trials <- function(data) {
  quorvel:::fit_data(data, "rt", "correct", "condition", c(congruent = 1, incongruent = -1))
}
