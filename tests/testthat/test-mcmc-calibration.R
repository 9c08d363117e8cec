# A fast simulation-based calibration of the sampler's engine: a toy model
# whose likelihood has the features of the real one (a step function of
# the boundary's lattice cell, a ripple along the non-decision time) but
# costs nothing, so that many replications run in seconds. The real
# model's calibration is bench/bench-sbc.R.

toy_prior <- spot_prior(boundary = prior_lognormal(log(10), 1, lower = 0.09, upper = 146),
                        nondecision = prior_lognormal(log(0.3), 0.1))

# The toy's data: the boundary's lattice cell seen with noise, and the
# non-decision time through a rippled transformation.
toy_data <- function(truth) {
  l <- quorvel:::boundary_steps(truth[["boundary"]])
  ripple <- truth[["nondecision"]] + 0.0006 * sin(pi * truth[["nondecision"]] / 0.001)
  list(cell = stats::rnorm(1, l, 6), time = stats::rnorm(3, ripple, 0.01))
}

# The toy as the sampler sees a participant. `temper` multiplies the
# log-likelihood and `jacobian` says whether the prior term has the
# coordinates' Jacobians: each is a fault when it is not 1 or TRUE.
toy_model <- function(data, temper = 1, jacobian = TRUE) {
  names <- c("boundary", "nondecision")
  coordinates <- lapply(names, quorvel:::sampler_coordinate)
  priors <- lapply(names, function(name) quorvel:::prior_of(toy_prior, name))
  log_lik <- function(x) {
    boundary <- exp(x[1])
    nondecision <- exp(x[2])
    l <- quorvel:::boundary_steps(boundary)
    ripple <- nondecision + 0.0006 * sin(pi * nondecision / 0.001)
    temper * (sum(stats::dnorm(data$cell, l, 6, log = TRUE)) +
                sum(stats::dnorm(data$time, ripple, 0.01, log = TRUE)))
  }
  log_prior <- function(x) {
    total <- 0
    for (j in 1:2) {
      total <- total + priors[[j]]$log_density(coordinates[[j]]$to(x[j])) +
        if (jacobian) coordinates[[j]]$log_jacobian(x[j]) else 0
    }
    total
  }
  list(names = names, centre = c(log(10), log(0.3)), log_lik = log_lik, log_prior = log_prior,
       cells = matrix(NA_real_, 60, 2))
}

# Ranks of the truth among 19 thinned draws (0 to 19), over replications;
# uniformity is a chi-square test on 10 bins of 2 ranks.
toy_ranks <- function(replications, seed, ...) {
  set.seed(seed)
  ranks <- matrix(NA_real_, replications, 2)
  for (r in seq_len(replications)) {
    truth <- c(boundary = toy_prior$boundary$quantile(stats::runif(1)),
               nondecision = toy_prior$nondecision$quantile(stats::runif(1)))
    model <- toy_model(toy_data(truth), ...)
    run <- quorvel:::run_chains(list(model), toy_prior, chains = 4L, iter = 250L,
                                warmup = 100L, kept = 101:250, hierarchical = FALSE,
                                likelihoods = quorvel:::local_likelihoods(list(model)))
    draws <- exp(matrix(run$draws, ncol = 2))
    pick <- round(seq(1, nrow(draws), length.out = 19))
    ranks[r, ] <- colSums(draws[pick, , drop = FALSE] < rep(truth, each = 19))
  }
  ranks
}

uniformity <- function(ranks) {
  apply(ranks, 2, function(rank) {
    stats::chisq.test(tabulate(floor(rank / 2) + 1L, nbins = 10))$p.value
  })
}

test_that("the sampler's ranks of the truth are uniform, and faults make them not", {
  skip_on_cran()
  right <- uniformity(toy_ranks(100, seed = 1))
  expect_true(all(right > 0.01), label = paste(signif(right, 3), collapse = ", "))
  # A likelihood three times too strong: posteriors far too narrow.
  tempered <- uniformity(toy_ranks(100, seed = 1, temper = 3))
  expect_lt(min(tempered), 1e-3)
  # An acceptance ratio without the coordinates' Jacobians: the boundary's
  # posterior leans towards small values.
  unjacobian <- uniformity(toy_ranks(100, seed = 1, jacobian = FALSE))
  expect_lt(min(unjacobian), 1e-3)
})
