# spot_fit() for one participant: the search over the lattice, checks of
# data and arguments, the nested guarantee, starting points and weights.

test_that("a fit recovers known parameters", {
  data <- simulated_trials(1000, seed = 41)
  free <- c("nondecision", "nondecision_range", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  est <- coef(fit)
  expect_named(est, free)
  expect_lt(abs(est[["nondecision"]] - 0.28), 0.01)
  # The range is the least precise of the three: besides its SE (about
  # 0.006 here) the ripple in the last base time moves its estimate by a
  # few ms between troughs; the deepest here lies 0.018 below the truth.
  expect_lt(abs(est[["nondecision_range"]] - 0.05), 0.02)
  expect_lt(abs(est[["drift_mean"]] - 0.5), 0.04)
  expect_true(fit$convergence$converged)
})

test_that("the boundary is searched over whole numbers of walk steps", {
  data <- simulated_trials(500, seed = 42)
  free <- c("boundary", "nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  l <- 5 * sqrt(coef(fit)[["boundary"]])
  expect_equal(l, round(l))                     # reported at the lattice point
  expect_lte(abs(l - 13), 2)                    # truth: boundary 6.76, l = 13
  expect_identical(fit$parameters$boundary, coef(fit)[["boundary"]])
})

test_that("responses the model cannot produce do not break a fit", {
  data <- simulated_trials(200, seed = 45)
  data$rt[1:3] <- c(0.05, 0.06, 3)   # faster than any non-decision time, past the limit
  free <- c("nondecision", "drift_mean")
  expect_warning(fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1),
                 "1 trial is slower than the fitted model can respond")
  expect_true(is.finite(fit$log_lik))
  expect_lt(fit$impossible, 0.05)
})

test_that("a lattice that cannot produce the data ends with a warning", {
  # Without any spread every RT of a block has one parity; real data have
  # both, so half of them are impossible.
  data <- simulated_trials(300, seed = 46)
  fixed <- utils::modifyList(fixed_except(c("nondecision", "drift_mean")),
                             list(nondecision_range = 0))
  expect_warning(
    fit <- spot_fit(data, free = c("nondecision", "drift_mean"), fixed = fixed,
                    starts = 1),
    "probability 0 under the fitted model.*Free `nondecision_range`")
  expect_gt(fit$impossible, 0.3)
})

test_that("a fit given no weights reads congruent and incongruent labels in any case", {
  data <- simulated_trials(100, seed = 48)
  free <- c("nondecision", "drift_mean")
  usual <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  # The labels of the congruent and the incongruent condition.
  cases <- list(c("Congruent", "Incongruent"), c("CONGRUENT", "INCONGRUENT"),
                c("compatible", "incompatible"))
  for (labels in cases) {
    relabelled <- data
    relabelled$condition <- labels[match(data$condition, c("congruent", "incongruent"))]
    fit <- spot_fit(relabelled, free = free, fixed = fixed_except(free), starts = 1)
    expect_identical(fit$parameters$flanker_weight, stats::setNames(c(1, -1), labels),
                     label = labels[1])
    expect_identical(coef(fit), coef(usual), label = labels[1])
  }
  # Labels that say other weights, or names given, are taken as they stand.
  mixed <- data
  mixed$condition <- ifelse(data$condition == "congruent", "Congruent", "incongruent")
  expect_identical(spot_fit(mixed, free = free, fixed = fixed_except(free),
                            starts = 1)$parameters$flanker_weight,
                   c(Congruent = 1, incongruent = -1))
  expect_error(spot_fit(mixed, flanker_weight = c(congruent = 1, incongruent = -1)),
               "gives no weight: \"Congruent\"")
})

test_that("fixing a parameter without naming the free ones takes it out of the default", {
  data <- simulated_trials(80, seed = 53)
  free <- c("nondecision", "drift_mean")
  # Every default parameter but these two fixed: the same fit as naming them.
  fixed <- fixed_except(free)
  fit <- spot_fit(data, fixed = fixed, starts = 1)
  expect_identical(fit$free, free)
  expect_identical(coef(fit), coef(spot_fit(data, free = free, fixed = fixed, starts = 1)))
  # A spotlight that never narrows, fixed by a lab: the other five free.
  never <- spot_fit(data, fixed = list(shrink_rate = 0, step_limit = 2000), starts = 1)
  expect_identical(never$free, setdiff(quorvel:::default_free, "shrink_rate"))
  expect_identical(never$parameters$shrink_rate, 0)
  # The same for the Bayesian fit.
  set.seed(2)
  post <- suppressWarnings(spot_mcmc(data, fixed = fixed, iter = 30, max_iter = 30, warmup = 10,
                                     chains = 6))
  expect_identical(names(coef(post)), free)
})

test_that("spot_fit() checks its data and arguments", {
  data <- simulated_trials(50, seed = 47)
  expect_error(spot_fit(data[-2]), "`data` has no column \"rt\"")
  expect_error(spot_fit(transform(data, rt = rt * 1000)), "looks like milliseconds")
  relabelled <- transform(data, condition = as.character(condition))
  relabelled$condition[1] <- "neutral"
  # The whole vector to give, in the data's own labels and in the order of
  # the weights; none where a label does not say its weight.
  hints <- list(
    list(labels = c("congruent", "incongruent", "neutral"),
         hint = "estimate a weight with c(congruent = 1, neutral = NA, incongruent = -1) or fix one such as neutral = 0"),
    list(labels = c("CONGRUENT", "INCONGRUENT", "Neutral"),
         hint = "estimate a weight with c(CONGRUENT = 1, Neutral = NA, INCONGRUENT = -1) or fix one such as Neutral = 0"),
    list(labels = c("congruent", "Incongruent"),
         hint = "name the weights as the data name the conditions, such as c(congruent = 1, Incongruent = -1)"),
    # A stray space, as spreadsheets leave them.
    list(labels = c("congruent", "incongruent", " neutral"),
         hint = "estimate a weight with c(congruent = 1, ` neutral` = NA, incongruent = -1) or fix one such as ` neutral` = 0"),
    list(labels = c("congruent", "incongruent", "neutral", "nogo"), hint = NULL))
  for (case in hints) {
    # The first two labels for the congruent and incongruent trials, the
    # others for a few trials each.
    relabelled <- transform(data, condition = case$labels[as.integer(condition)])
    others <- case$labels[-(1:2)]
    relabelled$condition[seq_along(others)] <- others
    message <- tryCatch(spot_fit(relabelled, flanker_weight = c(congruent = 1, incongruent = -1)),
                        error = conditionMessage)
    expect_match(message, "conditions that `flanker_weight` gives no weight: ", fixed = TRUE)
    if (is.null(case$hint)) {
      expect_true(endsWith(message, "(weights given for \"congruent\", \"incongruent\")"),
                  label = message)
    } else {
      expect_true(endsWith(message, paste0("; ", case$hint)), label = message)
    }
  }
  relabelled <- transform(data, condition = as.character(condition))
  relabelled$condition[1] <- "neutral"
  expect_error(spot_fit(relabelled), "or fix one such as neutral = 0$")
  expect_error(spot_fit(data, fixed = list(flanker_weight = c(congruent = 1))),
               "not a parameter to fix: give them as `flanker_weight = ")
  with_na <- data
  with_na$rt[1:2] <- NA
  free <- c("nondecision", "drift_mean")
  expect_message(spot_fit(with_na, free = free, fixed = fixed_except(free), starts = 1),
                 "left out 2 rows without a response \\(a missing RT or correctness")
  expect_error(spot_fit(data, free = "speed"), "`free` must be distinct names from")
  expect_error(spot_fit(data, free = "drift_mean", fixed = list(drift_mean = 1)),
               "both free and fixed: \"drift_mean\"")
  expect_error(spot_mcmc(data, free = "drift_mean", fixed = list(drift_mean = 1)),
               "both free and fixed: \"drift_mean\"")
  expect_error(spot_fit(data, fixed = list(gain = 1)), "does not have: \"gain\"")
  expect_error(spot_fit(data, fixed = list(step_limit = 0)), "`step_limit` must be")
  expect_error(spot_fit(data, fixed = c(step_limit = 0)), "`step_limit` must be .*, not 0")
  expect_error(spot_fit(data, starts = 0), "at least 1 when no `start`")
  expect_error(spot_fit(data, contaminant = 0.6), "`contaminant` must be a single number from 0 to 0.5")
  expect_error(spot_fit(data, free = free, start = list(drift_mean = 1)),
               "`start` must give a value for each free parameter")
  expect_error(spot_fit(data, starts = list(drift_mean = 1)),
               "`starts` is the number of starting points .*as `start`")
  expect_error(spot_fit(data, start = 3), "to set the number of starting points use `starts`")
  expect_error(spot_fit(data, method = "ls"), "`method` must be one of \"ml\", \"g2\", not \"ls\"")
  expect_error(spot_fit(data, optimizer = "BFGS"),
               "`optimizer` must be one of \"Nelder-Mead\", \"nlminb\", not \"BFGS\"")
  bad <- list(
    list(control = list(maxit = 0), "`control\\$maxit` must be a single whole number from 1 to 1000000, not 0"),
    list(control = list(maxit = -1), "`control\\$maxit` .* not -1"),
    list(control = list(maxiter = 10), "`control` has elements the fit does not know: \"maxiter\" \\(known: \"maxit\", \"reltol\", \"drift_nodes\"\\)"),
    list(control = list(drift_nodes = 0), "`control\\$drift_nodes` must be a single whole number from 1 to 200, not 0"),
    list(control = list(drift_nodes = "a"), "`control\\$drift_nodes` .* not \"a\""),
    list(control = list(drift_nodes = 1e6), "`control\\$drift_nodes` .* not 1e\\+06"),
    list(control = list(reltol = -1), "`control\\$reltol` must be a single positive number, not -1"),
    list(control = list(10), "`control` must be a named list"),
    list(free = c("boundary", "boundary"), "`free` must name each parameter once, but \"boundary\" appears twice"),
    list(free = c("boundary", "speed"), "`free` must be distinct names from .*, not \"speed\""),
    list(free = c("boundary", "drift_mean"),
         start = list(boundary = 1e-300, drift_mean = 0.5),
         "`start\\$boundary` must be a boundary of 2 to 60 walk steps from the middle \\(about 0.16 to 144\\), not 1e-300"),
    list(free = "drift_mean", fixed = list(nondecision = 280),
         "`nondecision` must be at most 10 seconds, not 280")
  )
  for (case in bad) {
    pattern <- case[[length(case)]]
    expect_error(do.call(spot_fit, c(list(data), case[-length(case)])), pattern,
                 label = pattern)
  }
})

test_that("RTs of 0 ms are dropped with a message, and a fit of nothing free prints", {
  data <- simulated_trials(100, seed = 54)
  data$rt[1:3] <- 0
  free <- c("nondecision", "drift_mean")
  expect_message(fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1),
                 "left out 3 rows without a response \\(.*an RT of 0 ms\\)")
  expect_identical(nobs(fit), 197L)
  expect_true(all(is.finite(coef(fit))))
  none <- spot_fit(data[-(1:3), ], free = character(0), fixed = fit_truth)
  expect_identical(coef(none), stats::setNames(numeric(0), character(0)))
  expect_output(print(none), "no free parameters")
  expect_equal(logLik(none)[[1]], sum(log(0.999 * dspot(
    data$rt[-(1:3)], data$correct[-(1:3)], data$condition[-(1:3)],
    boundary = fit_truth$boundary, nondecision = fit_truth$nondecision,
    drift_mean = fit_truth$drift_mean, spot_width = fit_truth$spot_width,
    shrink_rate = fit_truth$shrink_rate, nondecision_range = fit_truth$nondecision_range,
    step_limit = fit_truth$step_limit) + 0.001 * quorvel:::contaminant_share(
      quorvel:::rt_steps(data$rt[-(1:3)])))))
})

test_that("a fit is deterministic and leaves the random stream alone", {
  data <- simulated_trials(200, seed = 48)
  free <- c("nondecision", "drift_mean", "nondecision_range")
  set.seed(1)
  before <- .Random.seed
  first <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  expect_identical(.Random.seed, before)
  second <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  expect_identical(coef(first), coef(second))
})

test_that("a fit that frees more than the default set never ends below the default fit", {
  data <- simulated_trials(300, seed = 63, start_range = 1, drift_sd = 0.1)
  default <- spot_fit(data, starts = 2)
  wider <- spot_fit(data, free = c(quorvel:::default_free, "drift_sd", "start_range"),
                    starts = 2)
  expect_gte(logLik(wider)[[1]], logLik(default)[[1]] - 1e-6)
  expect_equal(-wider$nested$value, logLik(default)[[1]], tolerance = 1e-9)
  # The added parameters can reach their bound of 0.
  added <- c("nondecision_range", "drift_sd", "start_range")
  map <- quorvel:::coordinate_map(list(boundary = 4), added, FALSE)
  expect_identical(unlist(map$unpack(c(0, 0, 0), NULL)[added]),
                   c(nondecision_range = 0, drift_sd = 0, start_range = 0))
  # The spotlight's width stays below its bound however far the search
  # runs, and each coordinate maps back to the value it came from.
  q <- list(boundary = 4, spot_width = 1.7, shrink_rate = 0.02)
  spot <- quorvel:::coordinate_map(q, c("spot_width", "shrink_rate"), FALSE)
  expect_lte(spot$unpack(c(40, 0), NULL)$spot_width, 10)
  back <- spot$unpack(spot$pack(q), NULL)
  expect_equal(back$spot_width, 1.7)
  expect_equal(back$shrink_rate, 0.02)
})

test_that("the step limit comes from the data, and a given one that cuts trials warns", {
  # A slow participant: a weak drift gives many RTs past 1.5 s.
  data <- simulated_trials(300, seed = 64, boundary = 16, drift_mean = 0.1, step_limit = 4000)
  slowest <- max(round(data$rt * 1000))
  expect_gt(slowest, 1500)
  free <- c("nondecision", "drift_mean")
  fixed <- fixed_except(c(free, "step_limit"))
  fit <- spot_fit(data, free = free, fixed = fixed, starts = 1)
  expect_identical(fit$parameters$step_limit, as.integer(slowest))
  expect_gte(max(predict(fit)$rt), slowest / 1000)
  seen <- capture_warnings(
    short <- spot_fit(data, free = free, fixed = c(fixed, list(step_limit = 700)), starts = 1))
  cut <- sum(round(data$rt * 1000) > round(max(predict(short)$rt) * 1000))
  expect_gt(cut, 0)
  expect_match(seen, sprintf("^%d trials are slower than the fitted model can respond", cut),
               all = FALSE)
})

test_that("a user's starting point is used as given, and the optimiser that ran is recorded", {
  data <- simulated_trials(200, seed = 65)
  free <- c("nondecision", "drift_mean", "start_range")
  start <- list(nondecision = 0.27, drift_mean = 0.45, start_range = 0.6)
  # 200 trials do not pin a start spread down, and the fit says so once.
  expect_warning(fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 0,
                                 start = start),
                 "singular: the data do not identify start_range")
  trials <- reduced_trials(data)
  at_start <- utils::modifyList(utils::modifyList(list(drift_sd = 0), fit_truth), start)
  at_start$step_limit <- fit$parameters$step_limit
  evaluate <- objective_of(trials, "ml", step_limit = at_start$step_limit)
  expect_equal(fit$starts$initial, evaluate(at_start, 16), tolerance = 1e-12)
  one <- spot_fit(data, free = "drift_mean", fixed = fixed_except("drift_mean"), starts = 1)
  expect_identical(one$convergence$optimizer, "nlminb")
  expect_identical(fit$convergence$optimizer, "Nelder-Mead")
})

test_that("data that cannot identify the spotlight are refused, and weak fits warn", {
  data <- simulated_trials(60, seed = 77)
  congruent <- data[data$condition == "congruent", ]
  expect_error(spot_fit(congruent, starts = 1),
               "cannot identify spot_width and shrink_rate: they have one condition")
  expect_error(spot_fit(data, starts = 1, flanker_weight = c(congruent = 1, incongruent = 1)),
               "flanker weights are all 1")
  expect_error(spot_fit(congruent, free = c("nondecision", "spot_width"), starts = 1),
               "cannot identify spot_width: .* fix it")
  # With the spotlight fixed the fit goes ahead.
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(congruent, free = free, fixed = fixed_except(free), starts = 1)
  expect_s3_class(fit, "spot_fit")
  few <- data[c(1:5, 61:120), ]
  expect_warning(spot_fit(few, free = free, fixed = fixed_except(free), starts = 1),
                 "few trials to fit in \"congruent\" \\(5\\)")
})

test_that("a weight given as NA is estimated, and recovered", {
  # With 400 trials a condition the weight's standard error is about 0.14;
  # 3000 make it about 0.05, so that 0.15 is three of them.
  set.seed(91)
  truth <- c(congruent = 1, neutral = 0.3, incongruent = -1)
  sim <- spot_simulate(3000, flanker_weight = truth)
  open <- c(congruent = 1, neutral = NA, incongruent = -1)
  fit <- spot_fit(sim, flanker_weight = open, starts = 3)
  expect_true("flanker_weight.neutral" %in% names(coef(fit)))
  expect_identical(attr(logLik(fit), "df"), 7L)
  estimate <- coef(fit)[["flanker_weight.neutral"]]
  expect_lt(abs(estimate - 0.3), 0.15)
  expect_equal(fit$parameters$flanker_weight[["neutral"]], estimate)
  expect_equal(predict(fit)$parameters$flanker_weight[["neutral"]], estimate)
  ci <- confint(fit, "flanker_weight.neutral")
  expect_true(ci[1] < estimate && estimate < ci[2] && ci[1] >= -1 && ci[2] <= 1)
  # Fixing the weight at 0 is the nested model.
  fixed <- spot_fit(sim, flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1),
                    starts = 3)
  expect_gte(fit$log_lik, fixed$log_lik - 1e-6)
  expect_identical(anova(fixed, fit)[["Chi Df"]][2], 1L)

  expect_error(spot_fit(sim, flanker_weight = c(1, NA, -1)),
               "must name every condition when a weight is NA")
  expect_error(spot_fit(sim, flanker_weight = c(congruent = NA, neutral = NA, incongruent = NA)),
               "must fix at least one weight")
})

test_that("an estimated weight at the edge of its range warns, naming it", {
  set.seed(121)
  sim <- spot_simulate(300, flanker_weight = c(congruent = 1, other = 4, incongruent = -1))
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 12.1, nondecision_range = 0.08, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 3000)
  # The "other" trials were made with flankers four times as strong as
  # congruent ones: the weight runs to the edge at 1.
  warned <- character(0)
  fit <- withCallingHandlers(
    spot_fit(sim, free = free, fixed = fixed, starts = 1,
             flanker_weight = c(congruent = 1, other = NA, incongruent = -1)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(warned, "flanker_weight.other ended at the edge of its range", all = FALSE)
  # Its curvature there says nothing, and the fit says that too.
  expect_match(warned, "flanker_weight.other is at the end of its range", all = FALSE)
  expect_gt(coef(fit)[["flanker_weight.other"]], 0.99)
})
