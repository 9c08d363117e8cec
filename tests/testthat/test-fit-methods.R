# The methods of one fit: its summaries, call and simulated copies, the G2
# cells, and anova().

test_that("ml and g2 fits give the usual fit methods", {
  data <- simulated_trials(300, seed = 43)
  free <- c("nondecision", "drift_mean")
  for (method in c("ml", "g2")) {
    fit <- spot_fit(data, free = free, fixed = fixed_except(free), method = method,
                    starts = 1)
    expect_s3_class(fit, "spot_fit")
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), 2L)
    expect_identical(nobs(fit), 600L)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 4)
    expect_equal(BIC(fit), -2 * as.numeric(ll) + 2 * log(600))
    pred <- predict(fit)
    expect_s3_class(pred, "spot_pred")
    expect_equal(pred$parameters$drift_mean, coef(fit)[["drift_mean"]])
    expect_output(print(fit), if (method == "ml") "maximum-likelihood" else "G2")
    expect_output(print(summary(fit)), "Starting points")
    expect_output(print(summary(fit)),
                  if (method == "ml") "-log-likelihood at start" else "G2 at start")
    for (type in c("all", "cdf", "caf", "delta", "qp")) {
      drawn <- record_plot(expect_identical(plot(fit, type = type), fit))
      expect_identical(drawn$titles, panel_titles[[type]], label = type)
      expect_true(all(c("observed", "predicted") %in% drawn$texts), label = type)
    }
  }
  # `fit` is the G2 fit now.
  expect_identical(fit$statistic, "G2")
  expect_gte(fit$objective, 0)
})

test_that("a fit keeps its call, simulates data like its own, and refuses newdata", {
  data <- simulated_trials(120, seed = 71)
  data <- data[-(1:20), ]  # 100 congruent, 120 incongruent trials
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  expect_identical(fit$call[[1]], as.name("spot_fit"))
  refit <- update(fit, starts = 2)
  expect_identical(refit$call$starts, 2)
  expect_equal(coef(refit), coef(fit), tolerance = 1e-3)

  set.seed(72)
  before <- .Random.seed
  one <- simulate(fit, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, seed = 5), one)
  expect_s3_class(one, "spot_sim")
  expect_identical(as.vector(table(one$condition)), c(100L, 120L))
  expect_equal(attr(one, "parameters")$drift_mean, coef(fit)[["drift_mean"]])
  # Without a seed the stream goes on, as with R's own simulate().
  set.seed(73)
  two <- simulate(fit, nsim = 2)
  set.seed(73)
  expect_identical(simulate(fit, nsim = 2), two)
  # One type whatever nsim is: the sets stacked and numbered, the first
  # drawn as a single set would be.
  expect_s3_class(two, "spot_sim")
  expect_identical(one$sim, rep(1L, 220L))
  expect_identical(as.vector(table(two$sim)), c(220L, 220L))
  set.seed(73)
  first <- simulate(fit)
  expect_identical(two$rt[two$sim == 1], first$rt)
  expect_false(identical(two$rt[two$sim == 1], two$rt[two$sim == 2]))
  expect_equal(attr(two, "parameters"), attr(one, "parameters"))

  expect_error(predict(fit, newdata = data), "`newdata` is not used")
  neutral <- predict(fit, flanker_weight = c(neutral = 0))
  expect_identical(colnames(neutral$upper), "neutral")
  direct <- do.call(spot_predict, c(fit$parameters[quorvel:::model_parameter_names],
                                    list(flanker_weight = c(neutral = 0), drift_nodes = 16)))
  expect_equal(neutral$upper, direct$upper)
})

test_that("fitted() and residuals() give the G2 cells of observed and expected counts", {
  data <- simulated_trials(200, seed = 74)
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  cells <- fitted(fit)
  expect_named(cells, c("condition", "outcome", "bin", "lower", "upper", "observed", "expected"))
  # Every trial falls in one cell, and each condition's expected counts sum
  # to its trials less the model's share of no response.
  expect_identical(sum(cells$observed), nobs(fit))
  totals <- tapply(cells$expected, cells$condition, sum)
  expect_equal(as.vector(totals), c(200, 200), tolerance = 1e-3)
  expect_equal(residuals(fit, type = "response"), cells$observed - cells$expected)
  expect_equal(residuals(fit), (cells$observed - cells$expected) / sqrt(cells$expected))
  # G2 from the same cells is the G2 fit's statistic.
  g2 <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1, method = "g2")
  seen <- fitted(g2)
  seen <- seen[seen$observed > 0, ]
  expect_equal(2 * sum(seen$observed * log(seen$observed / seen$expected)), g2$objective,
               tolerance = 1e-6)
})

test_that("a larger fit that ended below one it contains is mended as anova()'s warning says", {
  data <- simulated_trials(250, seed = 75)
  target <- c("boundary", "nondecision", "nondecision_range", "drift_mean")
  small <- spot_fit(data, free = target, fixed = list(spot_width = 0.001, shrink_rate = 0,
                                                      step_limit = 1500), starts = 2)
  # A larger fit as one that missed its optimum would be.
  missed <- suppressWarnings(spot_fit(data, fixed = list(step_limit = 1500), starts = 1,
                                      control = list(maxit = 3)))
  missed$log_lik <- small$log_lik - 0.5
  expect_warning(anova(small, missed),
                 "refit it from the smaller fit, update\\(<Model 2>, start = <Model 1>\\)")
  mended <- suppressWarnings(update(missed, start = small))
  expect_gte(mended$log_lik, small$log_lik - 1e-9)
  expect_no_warning(anova(small, mended))
  # The start takes the smaller fit's fixed values as well as its estimates.
  start <- quorvel:::fit_as_start(small, c(target, "spot_width", "shrink_rate"))
  expect_identical(start$shrink_rate, 0)
  expect_identical(start$spot_width, 0.001)
  expect_identical(start$boundary, coef(small)[["boundary"]])
  weighted <- quorvel:::fit_as_start(small, c("drift_mean", "flanker_weight.incongruent"))
  expect_identical(weighted$flanker_weight.incongruent, -1)
  expect_error(quorvel:::fit_as_start(small, "drift_mean.easy"),
               "`start` is a fit without one value of \"drift_mean.easy\"")
})

test_that("anova() tests nested ml fits and refuses what it cannot test", {
  data <- simulated_trials(250, seed = 75)
  target <- c("boundary", "nondecision", "nondecision_range", "drift_mean")
  small <- spot_fit(data, free = target, fixed = list(spot_width = 0.001, shrink_rate = 0,
                                                      step_limit = 1500), starts = 2)
  large <- spot_fit(data, fixed = list(step_limit = 1500), starts = 2)
  table <- anova(large, small)
  expect_s3_class(table, "anova")
  expect_identical(table$Df, c(4L, 6L))
  expect_equal(table$Chisq[2], 2 * (large$log_lik - small$log_lik))
  expect_identical(table[["Chi Df"]][2], 2L)
  # The data have a flanker effect, which the target-only model lacks.
  expect_lt(table[["Pr(>Chisq)"]][2], 0.001)

  other <- spot_fit(simulated_trials(250, seed = 76), free = target,
                    fixed = list(spot_width = 0.001, shrink_rate = 0, step_limit = 1500),
                    starts = 1)
  expect_error(anova(small, other), "fits to the same data")
  g2 <- spot_fit(data, free = target, method = "g2", starts = 1,
                 fixed = list(spot_width = 0.001, shrink_rate = 0, step_limit = 1500))
  expect_error(anova(g2, large), "needs maximum-likelihood fits")
  # A spotlight fixed at another width: not nested in the larger model,
  # which fixes it at 0.001.
  shifted <- spot_fit(data, free = c("nondecision", "drift_mean"), starts = 1,
                      fixed = list(boundary = 9, nondecision_range = 0.05, spot_width = 0.5,
                                   shrink_rate = 0, step_limit = 1500))
  expect_error(anova(shifted, small), "not nested")
  expect_error(anova(small), "two or more")

  # A G2 fit's logLik is the trial-level log-likelihood at its estimates,
  # so AIC() compares it with an ml fit of the same data.
  at_g2 <- quorvel:::ml_objective(g2$trials, g2$contaminant)$log_lik(g2$prediction)
  expect_equal(as.numeric(logLik(g2)), at_g2)
  expect_lte(as.numeric(logLik(g2)), as.numeric(logLik(small)) + 1e-6)
})

test_that("a fit's quantiles, CAF and delta are those of its prediction or of its trials", {
  # Three conditions under labels of the lab's own, the middle one's weight
  # estimated, and one trial without a response.
  sim <- simulated_trials(150, seed = 71,
                          flanker_weight = c(C = 1, N = 0.3, I = -1))
  sim$rt[5] <- NA
  free <- c("nondecision", "drift_mean", "flanker_weight")
  fit <- suppressMessages(spot_fit(sim, free = free[1:2], fixed = fixed_except(free),
                                   flanker_weight = c(C = 1, N = NA, I = -1), starts = 1))
  weights <- fit$parameters$flanker_weight
  expect_false(weights[["N"]] %in% c(-1, 0, 1))
  responded <- sim[!is.na(sim$rt), ]

  statistics <- list(
    quantiles = function(x, ...) spot_quantiles(x, probs = c(0.2, 0.8), ...),
    caf = function(x, ...) spot_caf(x, bins = 3, ...),
    delta = function(x, ...) spot_delta(x, probs = c(0.3, 0.7), ...),
    `delta of N and I` = function(x, ...) {
      spot_delta(x, probs = 0.5, reference = "N", comparison = "I", ...)
    }
  )
  for (name in names(statistics)) {
    f <- statistics[[name]]
    predicted <- f(fit)
    expect_identical(predicted, f(fit$prediction), label = name)
    observed <- f(fit, which = "observed")
    expect_equal(observed, f(responded, flanker_weight = weights), ignore_attr = TRUE,
                 label = paste(name, "observed"))
    expect_false(isTRUE(all.equal(observed, predicted)), label = name)
  }
  # The fit's order of conditions, by weight, and its trials with a response.
  caf <- spot_caf(fit, bins = 2, which = "observed")
  expect_identical(unique(as.character(caf$condition)), c("C", "N", "I"))
  expect_identical(sum(caf$n), nrow(responded))
  expect_true(all(is.na(spot_caf(fit, bins = 2)$n)))
  expect_identical(spot_delta(fit)[1, c("reference_condition", "comparison_condition")],
                   data.frame(reference_condition = "C", comparison_condition = "I"),
                   ignore_attr = TRUE)

  refusals <- list(
    list(quote(spot_caf(fit, which = "both")), "`which` must be one of"),
    list(quote(spot_quantiles(fit, rt = "RT")), "take no `rt`"),
    list(quote(spot_caf(fit, 3, "observed", 7)), "take no unnamed arguments"),
    list(quote(spot_delta(fit, by = "subject")), "take no `by`"),
    list(quote(spot_delta(fit, reference = "Z")), "`reference` must be one of the conditions"),
    list(quote(spot_caf(fit, bins = 0)), "`bins`")
  )
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})
