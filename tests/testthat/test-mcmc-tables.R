# The sampler's results read as a model: credible intervals, the
# posterior covariance, the log-likelihood at the medians, broom's tables,
# the group's SDs on the parameters' own scale, and the conventional
# draws' print.

mcmc_tables_fixture <- local({
  runs <- NULL
  function() {
    if (is.null(runs)) {
      p01 <- flanker_example[flanker_example$participant == "p01", ]
      three <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
      set.seed(11)
      one <- suppressWarnings(spot_mcmc(p01, iter = 120, max_iter = 120, warmup = 40,
                                        starts = 1))
      group <- suppressWarnings(spot_mcmc(three, by = "participant", iter = 120,
                                          max_iter = 120, warmup = 40, starts = 1))
      runs <<- list(one = one, group = group)
    }
    runs
  }
})

test_that("confint(), vcov(), logLik() and nobs() of a run read its draws", {
  one <- mcmc_tables_fixture()$one
  draws <- matrix(one$draws, ncol = dim(one$draws)[4],
                  dimnames = list(NULL, dimnames(one$draws)[[4]]))
  limits <- confint(one, level = 0.9)
  expect_identical(dimnames(limits), list(colnames(draws), c("5 %", "95 %")))
  expect_equal(limits[, 1], apply(draws, 2, quantile, 0.05, names = FALSE), tolerance = 1e-12)
  expect_equal(confint(one, "drift_mean")[1, 2],
               quantile(draws[, "drift_mean"], 0.975, names = FALSE), tolerance = 1e-12)
  expect_identical(vcov(one), cov(draws))

  # The log-likelihood at the medians: a draw's value of each, so that the
  # boundary is one of its lattice points, and the trials' log-likelihoods
  # at it as log_lik() computes them at a draw.
  medians <- apply(draws, 2, quantile, 0.5, type = 1, names = FALSE)
  expect_true(all(vapply(colnames(draws), function(name) medians[[name]] %in% draws[, name],
                         NA)))
  at <- logLik(one)
  expect_equal(as.numeric(at), sum(quorvel:::trial_log_lik(one$models[[1]], medians)))
  expect_identical(attr(at, "df"), ncol(draws))
  expect_identical(nobs(one), 200L)
  expect_identical(attr(at, "nobs"), 200L)
  fit <- spot_fit(flanker_example[flanker_example$participant == "p01", ], starts = 1)
  expect_lt(as.numeric(at), fit$log_lik + 1e-6)
  expect_gt(as.numeric(at), fit$log_lik - 20)

  expect_error(confint(one, "boundry"), "`parm` must be names of the fit's quantities")
  expect_error(confint(one, level = 2), "`level` must be a single number between 0 and 1")
  expect_error(confint(one, group = TRUE), "needs a hierarchical fit")
})

test_that("a group's SDs on the parameters' own scale are those of its participants' values", {
  group <- mcmc_tables_fixture()$group
  spread <- quorvel:::group_value_sds(group)
  expect_identical(dim(spread), dim(group$group$sd))
  # At one draw, the SD of values drawn from the group's normals: far more
  # draws than the lattice's points, so the two agree to a percent.
  model <- quorvel:::mcmc_models(group)[[1]]
  mu <- group$group$coordinate_mean[30, 2, ]
  sigma <- group$group$sd[30, 2, ]
  set.seed(3)
  z <- matrix(rnorm(4e5 * length(mu)), ncol = length(mu))
  values <- model$reported(model$values_of(sweep(sweep(z, 2, sigma, "*"), 2, mu, "+")))
  expect_equal(spread[30, 2, ], apply(values, 2, sd), tolerance = 0.01, ignore_attr = TRUE)
  # A coordinate that is a log: the lognormal's own SD.
  j <- match("nondecision", dimnames(spread)[[3]])
  lognormal <- sqrt((exp(sigma[j]^2) - 1) * exp(2 * mu[j] + sigma[j]^2))
  expect_equal(spread[30, 2, j], lognormal, tolerance = 2e-3, ignore_attr = TRUE)

  s <- summary(group)
  own <- s[s$level == "group sd, own scale", ]
  expect_identical(own$parameter, dimnames(spread)[[3]])
  expect_equal(own$mean, unname(apply(spread, 3, mean)))
  expect_output(print(s), "Group SDs (the parameters' own scale):", fixed = TRUE)
  # Their intervals come with confint(group = TRUE), next to the means'.
  limits <- confint(group, group = TRUE)
  expect_equal(limits["sd[drift_mean]", 1],
               quantile(spread[, , "drift_mean"], 0.025, names = FALSE), tolerance = 1e-12)
  expect_equal(limits["mean[boundary]", 2],
               quantile(group$group$mean[, , "boundary"], 0.975, names = FALSE),
               tolerance = 1e-12)
  # Each participant's covariance, named.
  covariances <- vcov(group)
  expect_named(covariances, c("p01", "p02", "p03"))
  expect_identical(covariances$p02["boundary", "boundary"], var(as.vector(group$draws[, , 2, 1])))
})

test_that("tidy() and glance() of a run give its posterior summaries", {
  skip_if_not_installed("generics")
  runs <- mcmc_tables_fixture()
  table <- generics::tidy(runs$one, conf.int = TRUE)
  summary_rows <- summary(runs$one)
  expect_identical(table$term, summary_rows$parameter)
  expect_identical(table$estimate, summary_rows$mean)
  expect_identical(table$std.error, summary_rows$sd)
  expect_identical(table$conf.high, summary_rows$upper)
  expect_identical(names(generics::tidy(runs$one)),
                   c("term", "estimate", "std.error", "rhat", "ess_bulk", "ess_tail"))
  people <- generics::tidy(runs$group)
  expect_identical(unique(people$participant), c("p01", "p02", "p03"))
  levels <- generics::tidy(runs$group, level = "group")
  expect_identical(unique(paste(levels$level, levels$group_scale)),
                   c("group mean parameter", "group sd coordinate", "group sd parameter"))
  expect_error(generics::tidy(runs$one, level = "group"), "needs a hierarchical fit")

  row <- generics::glance(runs$group)
  expect_identical(unlist(row[c("participants", "chains", "iterations")]),
                   c(participants = 3L, chains = dim(runs$group$draws)[2], iterations = 120L))
  expect_identical(row$nobs, 600L)
  expect_false(row$converged)
  expect_identical(row$max_rhat, max(quorvel:::convergence_problems(runs$group)$table$rhat))
})

test_that("the draws on the conventional scale print as a summary and stay a data frame", {
  one <- mcmc_tables_fixture()$one
  draws <- spot_convert(one)
  expect_s3_class(draws, "data.frame")
  out <- capture.output(print(draws))
  expect_lt(length(out), 20)
  expect_match(out[1], sprintf("<%d posterior draws of 1 set of parameters", nrow(draws)),
               fixed = TRUE)
  a_row <- out[grepl("^ +a ", out)]
  expect_match(a_row, format(signif(mean(draws$a), 3)), fixed = TRUE)
  # A subset, or the frame itself, is a plain data frame of draws.
  expect_identical(class(draws[1:3, ]), "data.frame")
  expect_identical(class(head(draws)), "data.frame")
  expect_identical(class(as.data.frame(draws)), "data.frame")
  expect_identical(draws$a[1:3], draws[1:3, "a"])
  group <- spot_convert(mcmc_tables_fixture()$group)
  expect_match(capture.output(print(group))[1], "of 4 sets of parameters", fixed = TRUE)
})
