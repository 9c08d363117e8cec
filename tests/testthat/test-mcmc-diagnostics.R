# R-hat and effective sample sizes: known answers, the faults they must
# see, and agreement with the posterior package where it is installed.

ar_chains <- function(n, chains, phi, seed) {
  set.seed(seed)
  x <- matrix(0, n, chains)
  for (k in seq_len(chains)) {
    x[, k] <- stats::filter(stats::rnorm(n), phi, method = "recursive") * sqrt(1 - phi^2)
  }
  x
}

test_that("independent draws have R-hat near 1 and an ESS near their number", {
  x <- ar_chains(1000, 4, 0, seed = 1)
  expect_lt(abs(mcmc_rhat(x) - 1), 0.01)
  expect_lt(abs(mcmc_ess_bulk(x) / 4000 - 1), 0.15)
  expect_lt(abs(mcmc_ess_tail(x) / 4000 - 1), 0.25)
})

test_that("autocorrelated chains have the ESS that their autocorrelation implies", {
  # An AR(1) chain with coefficient phi has (1 - phi) / (1 + phi) effective
  # draws per draw.
  for (phi in c(0.5, 0.9)) {
    x <- ar_chains(5000, 4, phi, seed = 2)
    expected <- 20000 * (1 - phi) / (1 + phi)
    expect_lt(abs(mcmc_ess_bulk(x) / expected - 1), 0.2, label = sprintf("phi %s", phi))
  }
  # Anticorrelated draws are worth more than their number, within the cap.
  x <- ar_chains(2000, 4, -0.5, seed = 3)
  expect_gt(mcmc_ess_bulk(x), 8000)
  expect_lte(mcmc_ess_bulk(x), 8000 * log10(8000))
})

test_that("R-hat sees chains that disagree in location, in scale, or drift", {
  x <- ar_chains(1000, 4, 0, seed = 4)
  shifted <- x
  shifted[, 1] <- shifted[, 1] + 1
  expect_gt(mcmc_rhat(shifted), 1.05)
  # Same centre, different spread: only the folded draws show it.
  scaled <- x
  scaled[, 1:2] <- scaled[, 1:2] * 3
  expect_gt(mcmc_rhat(scaled), 1.05)
  # A chain that drifts: its halves disagree.
  drifting <- x
  drifting[, 1] <- drifting[, 1] + seq(-2, 2, length.out = 1000)
  expect_gt(mcmc_rhat(drifting), 1.05)
  # The diagnostics are invariant to monotone transformations.
  expect_equal(mcmc_rhat(exp(shifted)), mcmc_rhat(shifted))
  expect_equal(mcmc_ess_bulk(exp(x)), mcmc_ess_bulk(x))
})

test_that("constant or too few draws give NA, and other input an error", {
  expect_identical(mcmc_rhat(matrix(1, 100, 4)), NA_real_)
  expect_identical(mcmc_ess_bulk(matrix(1, 100, 4)), NA_real_)
  expect_identical(mcmc_ess_tail(matrix(c(NA, 1:399), 100, 4)), NA_real_)
  expect_identical(mcmc_rhat(matrix(1:6, 3, 2)), NA_real_)
  expect_error(mcmc_rhat("a"), "`x` must be a numeric matrix of draws")
  expect_error(mcmc_ess_bulk(array(1, c(2, 2, 2))), "`x` must be a numeric matrix")
  # A vector is one chain.
  x <- ar_chains(1000, 1, 0, seed = 5)
  expect_equal(mcmc_ess_bulk(as.vector(x)), mcmc_ess_bulk(x))
})

test_that("the diagnostics agree with the posterior package", {
  skip_if_not_installed("posterior")
  cases <- list(iid = ar_chains(400, 4, 0, seed = 6), sticky = ar_chains(1001, 3, 0.95, seed = 7),
                anti = ar_chains(300, 4, -0.3, seed = 8),
                skewed = exp(ar_chains(500, 4, 0.6, seed = 9)),
                ties = round(ar_chains(500, 4, 0.3, seed = 10)))
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_equal(mcmc_rhat(x), posterior::rhat(x), tolerance = 1e-10, label = name)
    expect_equal(mcmc_ess_bulk(x), posterior::ess_bulk(x), tolerance = 1e-10, label = name)
    expect_equal(mcmc_ess_tail(x), posterior::ess_tail(x), tolerance = 1e-10, label = name)
  }
})
