test_that("incongruent trials are slower and less accurate than congruent ones", {
  set.seed(11)
  sim <- spot_simulate(4000, boundary = 6)
  s <- summary(sim)
  expect_identical(as.character(s$condition), c("congruent", "incongruent"))
  expect_gt(s$p_correct[1] - s$p_correct[2], 0.2)
  expect_gt(s$mean_rt_correct[2] - s$mean_rt_correct[1], 0.03)
})

test_that("conditions keep the given order, weights and labels", {
  set.seed(12)
  sim <- spot_simulate(3000, boundary = 6,
                       flanker_weight = c(incongruent = -1, neutral = 0, congruent = 1))
  expect_identical(levels(sim$condition), c("incongruent", "neutral", "congruent"))
  accuracy <- tapply(sim$correct, sim$condition, mean, na.rm = TRUE)
  expect_true(all(diff(accuracy) > 0))
  expect_identical(attr(sim, "parameters")$flanker_weight,
                   c(incongruent = -1, neutral = 0, congruent = 1))
  unnamed <- spot_simulate(5, flanker_weight = c(0.5, -2))
  expect_identical(levels(unnamed$condition), c("0.5", "-2"))
})

test_that("each condition is one call of the routine, in order", {
  params <- list(boundary = 2.25, nondecision = 0.3, drift_mean = 0.3,
                 spot_width = 1.8, shrink_rate = 0.01, nondecision_range = 0.02,
                 start_range = 0.4, drift_sd = 0.1, step_limit = 900L)
  set.seed(13)
  sim <- do.call(spot_simulate, c(list(n = 50), params))
  set.seed(13)
  runs <- lapply(c(1, -1), function(w) {
    do.call(ref_spotdiffusion,
            c(params[setdiff(names(params), "step_limit")],
              list(flanker_weight = w, trial_count = 50L,
                   step_limit = 900L,
                   lower_times = rep(NA_real_, 51),
                   upper_times = rep(NA_real_, 51))))
  })
  steps <- unlist(lapply(runs, function(out) {
    ifelse(is.na(out$upper_times), out$lower_times, out$upper_times)[-1]
  }))
  lower <- unlist(lapply(runs, function(out) !is.na(out$lower_times[-1])))
  expect_identical(sim$rt, steps * 0.001)
  expect_identical(as.character(sim$response), ifelse(lower, "lower", "upper"))
  expect_identical(sim$correct, !lower)
})

test_that("the result has the documented columns and types", {
  set.seed(14)
  sim <- spot_simulate(30, boundary = 4, nondecision_range = 0, step_limit = 40)
  expect_s3_class(sim, c("spot_sim", "data.frame"), exact = TRUE)
  expect_named(sim, c("condition", "trial", "response", "correct", "rt"))
  expect_identical(sim$trial, rep(1:30, 2))
  expect_identical(levels(sim$response), c("upper", "lower"))
  expect_type(sim$correct, "logical")
  expect_type(sim$rt, "double")
  # A step limit of 40 leaves some trials without a response.
  none <- is.na(sim$response)
  expect_true(any(none))
  expect_true(all(is.na(sim$rt[none]) & is.na(sim$correct[none])))
  expect_identical(sim$correct[!none], sim$response[!none] == "upper")
  expect_true(all(sim$rt[!none] > 0.3 & sim$rt[!none] <= 0.34))
  expect_identical(nrow(spot_simulate(0)), 0L)
})

test_that("a seed reproduces its result, and another seed does not", {
  draw <- function(seed) {
    set.seed(seed)
    spot_simulate(200, drift_sd = 0.2, start_range = 0.5, nondecision_range = 0.1)
  }
  expect_identical(draw(15), draw(15))
  expect_false(identical(draw(15)$rt, draw(16)$rt))
})

test_that("printing shows the parameters above the first rows", {
  set.seed(16)
  sim <- spot_simulate(10, drift_mean = 0)
  out <- capture.output(print(sim))
  expect_match(out[1], "<spot_sim: 20 trials in 2 conditions>", fixed = TRUE)
  expect_true(any(grepl("boundary = 12.1, nondecision = 0.3", out, fixed = TRUE)))
  expect_true(any(grepl("flanker_weight: congruent = 1, incongruent = -1", out,
                        fixed = TRUE)))
  expect_true(any(grepl("14 more rows", out, fixed = TRUE)))
  expect_output(print(summary(sim)), "p_correct")
})

test_that("bad arguments are refused before any draw", {
  bad <- list(
    list(n = -1, "`n` must be a single whole number from 0 to 2147483646, not -1"),
    list(n = 2.5, "`n` must be a single whole number .* not 2.5"),
    list(n = 2^31, "`n` must be a single whole number .* not 2147483648"),
    list(n = NA, "`n` .* not NA"),
    list(n = "10", "`n` .* not \"10\""),
    list(n = 1:2, "`n` .* an integer vector of length 2"),
    list(boundary = 0, "`boundary` must be a single positive number, not 0"),
    list(boundary = -1, "`boundary` must be a single positive number, not -1"),
    list(boundary = Inf, "`boundary` .* not Inf"),
    list(boundary = NaN, "`boundary` .* not NaN"),
    list(boundary = 5e-324, "`boundary` must be a single positive number of at least 1e-300, so that the walk has a step size, not 4.94065645841247e-324"),
    list(nondecision = -0.1, "`nondecision` must be a single number >= 0, not -0.1"),
    list(nondecision = 300, "`nondecision` must be at most 10 seconds, not 300; times are in seconds \\(divide milliseconds by 1000\\)"),
    list(nondecision_range = 1e308, "`nondecision_range` must be at most 10 seconds, not 1e\\+308"),
    list(drift_mean = NA_real_, "`drift_mean` must be a single finite number, not NA"),
    list(drift_mean = c(a = 1, b = 2), "`drift_mean` .* length 2"),
    list(spot_width = 0, "`spot_width` must be a single positive number, not 0"),
    list(shrink_rate = -Inf, "`shrink_rate` must be a single finite number, not -Inf"),
    list(nondecision_range = -1, "`nondecision_range` must be a single number >= 0"),
    list(start_range = -0.5, "`start_range` must be a single number >= 0"),
    list(drift_sd = -0.1, "`drift_sd` must be a single number >= 0, not -0.1"),
    list(drift_sd = TRUE, "`drift_sd` must be a single number >= 0, not TRUE"),
    list(step_limit = 0, "`step_limit` must be a single whole number from 1 to 2147483647, not 0"),
    list(step_limit = 2^31, "`step_limit` .* not 2147483648"),
    list(step_limit = 10.5, "`step_limit` .* not 10.5"),
    list(flanker_weight = numeric(0), "`flanker_weight` must be a non-empty numeric vector"),
    list(flanker_weight = c(a = 1, b = NA), "`flanker_weight` must be a non-empty numeric vector"),
    list(flanker_weight = "1", "`flanker_weight` .* not \"1\""),
    list(flanker_weight = c(a = 1, a = -1), "\"a\" appears twice"),
    list(flanker_weight = c(1, 1), "the weights 1, 1 all print as \"1\"; name the conditions"),
    list(flanker_weight = c(0.1 + 0.2, 0.3),
         "the weights 0.30000000000000004, 0.29999999999999999 all print as \"0.3\""),
    list(flanker_weight = stats::setNames(c(1, -1), c("a", "")), "some names are empty")
  )
  for (case in bad) {
    pattern <- case[[length(case)]]
    args <- utils::modifyList(list(n = 10), case[-length(case)])
    set.seed(17)
    before <- .Random.seed
    expect_error(do.call(spot_simulate, args), pattern, label = pattern)
    expect_identical(.Random.seed, before, label = pattern)
  }
})

test_that("values that make little sense as a model get a warning", {
  expect_warning(spot_simulate(5, boundary = 0.09),
                 "only 2 steps between its boundaries")
  expect_warning(spot_simulate(5, boundary = 0.16, start_range = 0.1), NA)
  expect_warning(spot_simulate(5, boundary = 2, start_range = 3),
                 "`start_range` = 3 is wider than `boundary` = 2")
})
