# Priors: what they say, where they may put mass, and their densities.

test_that("the default priors cover every parameter and print on one line each", {
  prior <- spot_prior()
  expect_s3_class(prior, "spot_prior")
  expect_setequal(names(prior), setdiff(quorvel:::fittable_parameters, character(0)))
  shown <- capture.output(print(prior))
  expect_match(shown[1], "Priors of a Bayesian fit")
  expect_true(any(grepl("^  boundary +lognormal\\(2.485, 0.6\\), >= 0.09 and <= 146.4$", shown)))
  expect_true(any(grepl("start_range +uniform\\(0, 1\\)  \\(share of boundary\\)", shown)))
  given <- spot_prior(drift_mean = prior_normal(0.5, 0.1), group_sd = c(boundary = 0.2))
  expect_identical(format(given$drift_mean), "normal(0.5, 0.1)")
  expect_identical(format(given$boundary), format(prior$boundary))
  expect_match(capture.output(print(given))[10], "boundary = 0.2")
})

test_that("bad priors are refused with the parameter and the rule", {
  cases <- list(
    list(quote(prior_normal(0, 0)), "`sd` must be a single positive number, not 0"),
    list(quote(prior_normal(0, 1, lower = 2, upper = 1)), "`upper` limit must lie above"),
    list(quote(prior_normal(0, 1, lower = 50)), "no mass between 50 and Inf"),
    list(quote(prior_lognormal(0, 1, lower = -1)), "`lower` must be a number >= 0"),
    list(quote(prior_uniform(0, Inf)), "`upper` must be a single finite number"),
    list(quote(spot_prior(nondecision = prior_normal(0.3, 0.1))),
         "prior of \"nondecision\", normal\\(0.3, 0.1\\), puts mass outside .* 0 to Inf"),
    list(quote(spot_prior(spot_width = prior_lognormal(0, 1))),
         "\"spot_width\".*outside the range .* 0 to 10"),
    list(quote(spot_prior(flanker_weight.neutral = prior_normal(0, 1))),
         "\"flanker_weight.neutral\".*-1 to 1"),
    list(quote(spot_prior(boundary = prior_lognormal(2, 1))), "\"boundary\".*0.09 to 146.4"),
    list(quote(spot_prior(start_range = prior_uniform(0, 2))), "\"start_range\".*0 to 1"),
    list(quote(spot_prior(drift = prior_normal(0, 1))), "has no parameter \"drift\""),
    list(quote(spot_prior(prior_normal(0, 1))), "takes priors by parameter name"),
    list(quote(spot_prior(drift_mean = prior_normal(0, 1), drift_mean = prior_normal(1, 1))),
         "two priors for \"drift_mean\""),
    list(quote(spot_prior(drift_mean = 0.4)), "`drift_mean` must be a distribution"),
    list(quote(spot_prior(group_sd = c(boundary = -1))), "`group_sd` must be a named vector"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("a truncated prior's density integrates to 1 over its limits", {
  priors <- list(prior_normal(0, 0.2, lower = 0), prior_lognormal(log(2), 0.6, upper = 10),
                 prior_uniform(-1, 1), prior_normal(0.4, 0.3))
  for (p in priors) {
    density <- function(v) exp(p$log_density(v))
    total <- stats::integrate(density, max(p$lower, -20), min(p$upper, 20))$value
    expect_equal(total, 1, tolerance = 1e-6, label = format(p))
    expect_identical(p$log_density(c(p$lower - 1, p$upper + 1, NA))[c(1, 3)], c(-Inf, -Inf))
    # Scalar and vector densities agree.
    v <- p$quantile(c(0.1, 0.5, 0.9))
    expect_equal(vapply(v, p$log_density, 0), p$log_density(v))
  }
  half <- prior_normal(0, 0.2, lower = 0)
  expect_equal(half$quantile(0.5), stats::qnorm(0.75, 0, 0.2))
  expect_equal(prior_lognormal(0, 1, upper = 1)$quantile(1), 1)
})
