# The diffusion model (model = "ddm"): a drift per condition, the walk of
# the spotlight held on the target.

# The diffusion model's walk written from its own definition: a constant
# down-probability (1 - d * sqrt(0.001) / 0.1) / 2 each step, the draws in
# the routine's order (start, base time, the trial's drift, then one per
# step). Returns each trial's RT in seconds and whether it ended above.
ref_ddm <- function(n, boundary, nondecision, v, nondecision_range, start_range, drift_sd,
                    step_limit) {
  h <- sqrt((0.1 * 0.1) * boundary)
  l <- ref_round((boundary * 0.5) / h)
  k <- sqrt(0.001) / 0.1
  out <- data.frame(rt = rep(NA_real_, n), correct = NA)
  for (i in seq_len(n)) {
    position <- min(max(ref_round(((runif(1) - 0.5) * start_range) / h) + l, 2), 2 * l - 2)
    base_time <- ref_round(((runif(1) * 0.5) * nondecision_range) / 0.001 + nondecision / 0.001)
    d <- if (drift_sd == 0) v else rnorm(1, v, drift_sd)
    q <- (1 - d * k) * 0.5
    for (j in seq_len(step_limit)) {
      position <- position + if (runif(1) < q) -1 else 1
      if (position <= 0 || position >= 2 * l) {
        out$rt[i] <- ref_round(base_time + j) * 0.001
        out$correct[i] <- position > 0
        break
      }
    }
  }
  out
}

test_that("the diffusion model's walk is its own definition's, draw for draw", {
  cases <- list(plain = list(boundary = 9, nondecision = 0.3, nondecision_range = 0.1,
                             start_range = 0, drift_sd = 0, step_limit = 400),
                spreads = list(boundary = 12.25, nondecision = 0.25, nondecision_range = 0.06,
                               start_range = 2, drift_sd = 0.2, step_limit = 300))
  drifts <- c(congruent = 0.5, incongruent = -0.2)
  for (name in names(cases)) {
    k <- cases[[name]]
    set.seed(7)
    sim <- do.call(spot_simulate, c(list(n = 40, model = "ddm", drift_mean = drifts), k))
    set.seed(7)
    ref <- do.call(rbind, lapply(drifts, function(v) {
      do.call(ref_ddm, c(list(n = 40, v = v), k))
    }))
    expect_identical(sim$rt, ref$rt, info = name)
    expect_identical(sim$correct, ref$correct, info = name)
    expect_identical(levels(sim$condition), names(drifts))
  }
  # Its attention lies wholly on the target from the first step.
  held <- spot_attention(spot_width = quorvel:::native_contract()$spot_floor, shrink_rate = 0,
                         steps = 5)
  expect_identical(held$target, rep(1, 5))
  expect_identical(held$inner + held$outer, rep(0, 5))
})

test_that("its constant drift schedule walks the steps of the spotlight held on the target", {
  # The exact computation and the fit fill the diffusion model's drift with
  # the constant schedule, the simulator with the spotlight on its floor:
  # the two must be the same walk, to the last bit, for one drift node and
  # for many (a drift spread, on one thread and on several), with a spread
  # of starts and base times.
  floor <- quorvel:::native_contract()$spot_floor
  cases <- list(
    plain = list(boundary = 9, nondecision = 0.3, drift_mean = 0.35, nondecision_range = 0,
                 start_range = 0, drift_sd = 0, step_limit = 600L),
    spreads = list(boundary = 12.25, nondecision = 0.25, drift_mean = -0.2,
                   nondecision_range = 0.06, start_range = 2, drift_sd = 0.2,
                   step_limit = 900L))
  set.seed(5)
  data <- as.data.frame(spot_simulate(120, model = "ddm", nondecision_range = 0.1,
                                      drift_mean = c(congruent = 0.42, neutral = 0.34,
                                                     incongruent = 0.22)))
  for (name in names(cases)) {
    params <- c(cases[[name]], list(spot_width = floor, shrink_rate = 0))
    held <- quorvel:::predict_checked(params, c(a = 1), 24, "spotlight")
    # The constant schedule reads no spotlight.
    constant <- quorvel:::predict_checked(utils::modifyList(params, list(
      spot_width = 3, shrink_rate = 0.01)), c(a = 1), 24, "constant")
    expect_identical(constant$upper, held$upper, info = name)
    expect_identical(constant$lower, held$lower, info = name)
    expect_identical(constant$no_response, held$no_response, info = name)
    for (threads in c(1L, 3L)) {
      trials <- quorvel:::fit_data(data, "rt", "correct", "condition",
                                   c(congruent = 1, neutral = 1, incongruent = 1))
      values <- vapply(c("spotlight", "constant"), function(schedule) {
        objective <- quorvel:::compiled_objective(
          quorvel:::fit_objective_data(trials, "ml", 0.001), c(1, 1, 1), params$step_limit,
          120, threads = threads, schedule = schedule)
        objective(params, 24)
      }, 0)
      expect_true(is.finite(values[[1]]), info = name)
      expect_identical(values[["constant"]], values[["spotlight"]],
                       info = paste(name, threads, "threads"))
    }
  }
})

test_that("its exact predictions are the Wiener process's to the walk's discretisation", {
  # Lattice boundaries from a = 0.076 to 0.158, drifts from 0.1 to 0.6.
  table <- ddm_against_wiener(expand.grid(l = c(12, 17, 25), v = c(0.1, 0.3, 0.6)))
  expect_lt(max(abs(table$accuracy - table$wiener_accuracy)), 0.001)
  # With no spread of base times the walk's RTs fall every other ms.
  expect_lt(max(table$worst_quantile_ms), 2.5)
})

test_that("its exact predictions agree with a long simulation", {
  set.seed(3)
  drifts <- c(congruent = 0.4, incongruent = 0.2)
  values <- list(model = "ddm", drift_mean = drifts, drift_sd = 0.15, start_range = 3,
                 nondecision_range = 0.1)
  sim <- do.call(spot_simulate, c(list(n = 50000), values))
  pred <- do.call(spot_predict, values)
  for (level in names(drifts)) {
    here <- sim[sim$condition == level, ]
    p <- sum(pred$upper[, level]) / (sum(pred$upper[, level]) + sum(pred$lower[, level]))
    expect_lt(abs(mean(here$correct) - p), 4 * sqrt(p * (1 - p) / nrow(here)))
  }
  predicted <- spot_quantiles(pred)
  observed <- spot_quantiles(sim)
  correct <- predicted$outcome == "correct"
  expect_lt(max(abs(predicted$rt[correct] - observed$rt[correct])), 0.006)
  # dspot() reads the same distribution.
  probability <- dspot(c(0.45, 0.5), c("upper", "lower"), c("congruent", "incongruent"),
                       model = "ddm", drift_mean = drifts, drift_sd = 0.15, start_range = 3,
                       nondecision_range = 0.1)
  step <- round(c(0.45, 0.5) * 1000) - pred$first_step + 1
  expect_equal(probability, unname(c(pred$upper[step[1], "congruent"],
                                     pred$lower[step[2], "incongruent"])))
})

test_that("the diffusion model refuses the spotlight's arguments, by name", {
  expect_error(spot_simulate(10, model = "ddm", spot_width = 2),
               "`spot_width` is not a parameter of the diffusion model (model = \"ddm\")",
               fixed = TRUE)
  expect_error(spot_predict(model = "ddm", flanker_weight = c(a = 1)), "`flanker_weight` is not")
  expect_error(spot_predict(model = "ddm", drift_mean = c(a = 0.1, a = 0.2)),
               "`drift_mean` must have one name per condition, but \"a\" appears twice")
  expect_error(spot_predict(model = "ddm", drift_mean = c(a = NA)), "`drift_mean` must be")
  expect_error(spot_simulate(10, model = "wiener"), "`model` must be one of \"ssp\", \"ddm\"")
  expect_error(spot_attention(model = "ddm"),
               "the diffusion model (model = \"ddm\") has no attention spotlight", fixed = TRUE)
  expect_error(spot_attention(model = "wiener"), "`model` must be one of")
  data <- data.frame(rt = c(0.4, 0.5), correct = TRUE, condition = c("congruent", "incongruent"))
  expect_error(spot_fit(data, model = "ddm", flanker_weight = c(congruent = 1)),
               "`flanker_weight`  is not a parameter", fixed = TRUE)
  expect_error(spot_fit(data, model = "ddm", fixed = list(shrink_rate = 0)),
               "`shrink_rate` in `fixed` is not a parameter of the diffusion model")
  expect_error(spot_fit(data, model = "ddm", free = c("boundary", "spot_width")),
               "`spot_width` in `free` is not a parameter")
  expect_error(spot_fit(data, model = "ddm", vary = list(drift_mean = "condition")),
               "drift already varies over the conditions")
})

# A lab-shaped data set of the diffusion model: RTs to the ms, three
# conditions with a neutral one, a few fast guesses.
ddm_lab_data <- function(seed, n = 300) {
  set.seed(seed)
  drifts <- c(congruent = 0.42, neutral = 0.34, incongruent = 0.22)
  sim <- as.data.frame(spot_simulate(n, model = "ddm", drift_mean = drifts, boundary = 11.56,
                                     nondecision = 0.28, nondecision_range = 0.12))
  guesses <- sample(nrow(sim), 6)
  sim$rt[guesses] <- round(stats::runif(6, 0.15, 0.22), 3)
  sim$correct[guesses] <- stats::runif(6) < 0.5
  sim[c("condition", "rt", "correct")]
}

test_that("a fit of the diffusion model recovers it, and its results read as its own", {
  data <- ddm_lab_data(11)
  fit <- suppressWarnings(spot_fit(data, model = "ddm"))
  expect_named(coef(fit), c("boundary", "nondecision", "nondecision_range",
                            "drift_mean.congruent", "drift_mean.neutral",
                            "drift_mean.incongruent"))
  se <- sqrt(diag(vcov(fit)))
  truth <- c(nondecision = 0.28, nondecision_range = 0.12, drift_mean.congruent = 0.42,
             drift_mean.neutral = 0.34, drift_mean.incongruent = 0.22)
  expect_true(all(abs(coef(fit)[names(truth)] - truth) < 4 * se[names(truth)]))
  expect_identical(quorvel:::model_name(fit), "ddm")
  expect_match(capture.output(print(fit))[1], "fit of the diffusion model to 900 trials in 3 conditions",
               fixed = TRUE)
  shown <- capture.output(print(summary(fit)))
  expect_match(shown[1], "^Diffusion-model fit")
  expect_false(any(grepl("spot_width|shrink_rate|flanker", shown)))
  # The conventional scale has the diffusion model's symbols, and back.
  conventional <- spot_convert(fit)
  expect_true(all(c("a", "t0", "st0", "z", "v.congruent", "v.neutral") %in% names(conventional)))
  expect_equal(conventional[["t0"]], coef(fit)[["nondecision"]])
  expect_equal(conventional[["st0"]], coef(fit)[["nondecision_range"]] / 2)
  back <- spot_convert(conventional, to = "package", model = "ddm")
  expect_equal(back[names(coef(fit))], coef(fit))
  with_se <- spot_convert(fit, se = TRUE)
  expect_equal(with_se$std_error[with_se$parameter == "v.neutral"],
               se[["drift_mean.neutral"]], tolerance = 1e-6)
  limits <- spot_convert(confint(fit, method = "wald"))
  expect_equal(limits["st0", ], confint(fit, "nondecision_range", method = "wald")[1, ] / 2,
               ignore_attr = TRUE)
  expect_error(spot_convert(c(a = 0.1, z = 0.3), to = "package", model = "ddm"),
               "`x\\$z` must be 0.5")
  expect_error(spot_convert(fit, model = "ssp"), "holds parameters of model \"ddm\"")
  # Its figure and predictions are those of its own conditions.
  pred <- predict(fit)
  expect_identical(colnames(pred$upper), c("congruent", "neutral", "incongruent"))
  expect_silent(spot_delta(pred))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(fit))
  # Its simulations are of its own parameters, a drift for each condition.
  sims <- simulate(fit, seed = 1)
  shown <- attr(sims, "parameters")
  expect_false(any(c("spot_width", "shrink_rate", "flanker_weight") %in% names(shown)))
  expect_equal(shown$drift_mean[["neutral"]], coef(fit)[["drift_mean.neutral"]])
  expect_identical(table(sims$condition), table(data$condition))
  set.seed(3)
  boot <- suppressWarnings(spot_boot(fit, 2))
  expect_identical(rownames(summary(boot)), names(coef(fit)))
})

test_that("the diffusion model compares with the spotlight model by AIC, not anova()", {
  data <- ddm_lab_data(12, n = 200)
  data <- data[data$condition != "neutral", ]
  ddm <- suppressWarnings(spot_fit(data, model = "ddm", starts = 2))
  ssp <- suppressWarnings(spot_fit(data, starts = 2))
  expect_error(anova(ddm, ssp), "are not nested.*AIC\\(\\) or BIC\\(\\).*loo\\(\\)")
  expect_equal(AIC(ddm, ssp)$df, c(5, 6))
  # update() refits the model the fit was of.
  g2 <- suppressWarnings(update(ddm, method = "g2"))
  expect_identical(quorvel:::model_name(g2), "ddm")
  expect_identical(names(coef(g2)), names(coef(ddm)))
  expect_lt(max(abs(coef(g2)[4:5] - coef(ddm)[4:5])), 0.08)
})

test_that("fits of the diffusion model by participant read as a group's", {
  data <- rbind(transform(ddm_lab_data(13, 150), participant = "p1"),
                transform(ddm_lab_data(14, 150), participant = "p2"))
  fits <- suppressWarnings(spot_fit(data, by = "participant", model = "ddm", starts = 2))
  expect_identical(nrow(fits), 2L)
  expect_true(all(fits$converged))
  shown <- capture.output(print(suppressWarnings(summary(fits))))
  expect_match(shown[1], "^Diffusion-model fits of 2 participants")
  table <- suppressWarnings(spot_convert(fits))
  expect_true(all(c("a", "t0", "v.congruent", "v.congruent_se") %in% names(table)))
})

test_that("the sampler draws the diffusion model's parameters, alone and for a group", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  data <- ddm_lab_data(15, 150)
  data <- data[data$condition != "neutral", ]
  set.seed(2)
  post <- suppressWarnings(spot_mcmc(data, model = "ddm", iter = 200, warmup = 100,
                                     max_iter = 200, starts = 1))
  expect_identical(dimnames(post$draws)[[4]],
                   c("boundary", "nondecision", "nondecision_range", "drift_mean.congruent",
                     "drift_mean.incongruent"))
  expect_match(capture.output(print(post))[1], "Bayesian diffusion-model fit")
  draws <- as.data.frame(spot_convert(post))
  expect_true(all(c("a", "t0", "st0", "v.congruent", "v.incongruent") %in% names(draws)))
  expect_true(all(draws$v.congruent > draws$v.incongruent - 0.2))
  group <- rbind(transform(data, p = "a"), transform(ddm_lab_data(16, 150), p = "b"))
  group <- group[group$condition != "neutral", ]
  set.seed(3)
  run <- suppressWarnings(spot_mcmc(group, by = "p", model = "ddm", iter = 120, warmup = 60,
                                    max_iter = 120, starts = 1))
  expect_identical(dim(run$group$mean)[3], 5L)
  expect_null(run$stopped)
})

test_that("traces and priors of the diffusion model are its own", {
  drifts <- c(congruent = 0.5, incongruent = 0.1)
  set.seed(4)
  traces <- spot_traces(3, model = "ddm", drift_mean = drifts, step_limit = 2000)
  set.seed(4)
  sim <- spot_simulate(3, model = "ddm", drift_mean = drifts, step_limit = 2000)
  trials <- attr(traces, "trials")
  expect_identical(trials$rt, sim$rt)
  expect_identical(trials$drift, rep(unname(drifts), each = 3))
  expect_true(all(traces$drift[!is.na(traces$drift)] %in% drifts))
  prior <- spot_prior(model = "ddm")
  expect_setequal(names(prior), c("boundary", "nondecision", "nondecision_range",
                                  "drift_mean", "drift_sd", "start_range"))
  expect_error(spot_prior(spot_width = prior_uniform(0, 5), model = "ddm"),
               "has no parameter \"spot_width\"")
  data <- data.frame(rt = c(0.4, 0.5), correct = TRUE, condition = "congruent")
  expect_error(spot_mcmc(data, model = "ddm", prior = spot_prior()),
               "`prior` holds the priors of model \"ssp\"")
})
