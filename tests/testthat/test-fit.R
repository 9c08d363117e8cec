# Trials simulated from known parameters, shared by the fitting tests.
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
# The messages that evaluating `expr` gives, muffled.
messages_of <- function(expr) {
  seen <- character(0)
  withCallingHandlers(expr, message = function(m) {
    seen <<- c(seen, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  seen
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

test_that("a fit recovers known parameters", {
  data <- simulated_trials(1000, seed = 41)
  free <- c("nondecision", "nondecision_range", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  est <- coef(fit)
  expect_named(est, free)
  expect_lt(abs(est[["nondecision"]] - 0.28), 0.01)
  expect_lt(abs(est[["nondecision_range"]] - 0.05), 0.015)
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

test_that("the ml objective prefers the true parameters", {
  data <- simulated_trials(500, seed = 44)
  trials <- quorvel:::fit_data(data, "rt", "correct", "condition",
                               c(congruent = 1, incongruent = -1))
  objective <- quorvel:::ml_objective(trials, 0.001)
  at <- function(...) {
    args <- utils::modifyList(fit_truth, list(...))
    objective$value(do.call(spot_predict, args))
  }
  truth <- at()
  expect_lt(truth, at(drift_mean = 0.35))
  expect_lt(truth, at(nondecision = 0.25))
  expect_lt(truth, at(boundary = 4))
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

test_that("spot_fit() checks its data and arguments", {
  data <- simulated_trials(50, seed = 47)
  expect_error(spot_fit(data[-2]), "`data` has no column \"rt\"")
  expect_error(spot_fit(transform(data, rt = rt * 1000)), "looks like milliseconds")
  relabelled <- transform(data, condition = as.character(condition))
  relabelled$condition[1] <- "neutral"
  expect_error(spot_fit(relabelled),
               "conditions that `flanker_weight` gives no weight: \"neutral\"")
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

test_that("groups are fitted one by one, and a failing group gets a row", {
  data <- groups_with_a_failure(seed = 49)
  free <- c("nondecision", "drift_mean")
  expect_message(fits <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free),
                                  starts = 1),
                 "^id c: left out 40 rows without a response")
  expect_s3_class(fits, "spot_fits")
  expect_identical(fits$id, c("a", "b", "c"))
  expect_named(fits, c("id", free, "logLik", "AIC", "BIC", "trials", "converged", "message"))
  expect_gt(fits$drift_mean[2], fits$drift_mean[1])
  expect_match(fits$message[3], "no trials with a response to fit")
  expect_true(is.na(fits$drift_mean[3]))
  expect_s3_class(attr(fits, "fits")$a, "spot_fit")
  expect_output(print(fits), "3 ids fitted, 1 failed")
  # The failed group keeps its NA row in every table made from the set, and
  # the sums leave it out, saying so.
  conventional <- spot_convert(fits)
  expect_identical(conventional$id, c("a", "b", "c"))
  expect_true(is.na(conventional$v[3]) && is.na(conventional$v_se[3]))
  expect_equal(conventional$v[1:2], fits$drift_mean[1:2])
  expect_true(all(is.na(coef(fits)["c", ])))
  expect_warning(total <- logLik(fits), "id c: the fit failed, and is left out")
  expect_equal(as.numeric(total), sum(fits$logLik[1:2]))
  expect_error(spot_fit(data, by = "subject"), "`by` must be the name of a column")
  # A condition without a weight fails the whole call at once, not every
  # group that has it.
  data$condition <- as.character(data$condition)
  data$condition[data$id == "b"] <- "neutral"
  progress <- character(0)
  expect_error(withCallingHandlers(
    spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1),
    message = function(m) {
      progress <<- c(progress, conditionMessage(m))
      invokeRestart("muffleMessage")
    }), "conditions that `flanker_weight` gives no weight: \"neutral\"")
  expect_false(any(grepl("^id a:", progress)))
})

test_that("group fits leave the generator exactly as it was, in parallel or not", {
  data <- rbind(cbind(simulated_trials(100, seed = 52), id = "a"),
                cbind(simulated_trials(100, seed = 53), id = "b"))
  fit_with <- function(parallel) fit_groups_of(data, parallel)
  paths <- c(sequential = FALSE, if (requireNamespace("future.apply", quietly = TRUE)) {
    c(future = TRUE)
  })
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  results <- list()
  for (path in names(paths)) {
    # A session that has drawn before: the same seed afterwards.
    set.seed(3)
    before <- .Random.seed
    results[[path]] <- suppressMessages(fit_with(paths[[path]]))
    expect_identical(.Random.seed, before, label = path)
    # A session that has not: still no seed, and the default kinds.
    RNGkind("default", "default", "default")
    rm(".Random.seed", envir = globalenv())
    kinds <- RNGkind()
    suppressMessages(fit_with(paths[[path]]))
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE), label = path)
    expect_identical(RNGkind(), kinds, label = path)
  }
  if (length(results) == 2L) {
    expect_identical(plain_table(results$future), plain_table(results$sequential))
  }
})

test_that("without the future framework groups are fitted in turn, with one hint", {
  data <- rbind(cbind(simulated_trials(60, seed = 55), id = "a"),
                cbind(simulated_trials(60, seed = 56), id = "b"))
  data$id[1:10] <- NA
  data$rt[130:131] <- NA
  state <- quorvel:::quorvel_state
  state$parallel_hint_given <- NULL
  messages <- messages_of(fits <- fit_groups_of(data, parallel = FALSE))
  expect_true(any(grepl("left out 10 rows without a group \\(NA in column \"id\"\\)", messages)))
  expect_true(any(grepl("install the packages future.apply and progressr", messages)))
  expect_true(any(grepl("^id b: left out 2 rows without a response \\(a missing RT", messages)))
  expect_identical(fits$id, c("a", "b"))
  expect_identical(fits$trials, c(110L, 118L))
  # The hint is given once a session.
  again <- messages_of(fit_groups_of(data, parallel = FALSE))
  expect_false(any(grepl("future.apply", again)))
})

test_that("group fits give the same answer on parallel workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
  data <- rbind(cbind(simulated_trials(100, seed = 52), id = "a"),
                cbind(simulated_trials(100, seed = 53), id = "b"))
  free <- c("nondecision", "drift_mean")
  sequential <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  expect_equal(parallel$drift_mean, sequential$drift_mean)
})

# The compiled objective of a fit to `trials` with two conditions.
objective_of <- function(trials, method, contaminant = 0.001, step_limit = 1500L) {
  weights <- c(congruent = 1, incongruent = -1)
  data <- quorvel:::fit_objective_data(trials, method, contaminant)
  quorvel:::compiled_objective(data, weights, step_limit, max_upper = 120)
}
reduced_trials <- function(data) {
  quorvel:::fit_data(data, "rt", "correct", "condition", c(congruent = 1, incongruent = -1))
}

test_that("the compiled likelihood is the mixture of dspot() and the uniform guess", {
  data <- simulated_trials(300, seed = 60)
  data$rt[1:2] <- c(0.12, 1.9)  # one faster than any base time, one past the limit
  trials <- reduced_trials(data)
  evaluate <- objective_of(trials, "ml", contaminant = 0.02)
  blocks <- list(fit_truth, utils::modifyList(fit_truth, list(drift_sd = 0.15, start_range = 0.8)))
  for (truth in blocks) {
    params <- utils::modifyList(truth, list(step_limit = 1500L))
    params <- utils::modifyList(list(drift_sd = 0, start_range = 0), params)
    p <- do.call(dspot, c(list(data$rt, data$correct, data$condition, drift_nodes = 16),
                          params))
    steps <- round(data$rt * 1000)
    guess <- 0.02 * 0.5 / (max(steps) - min(steps) + 1)
    expect_equal(evaluate(params, 16), -sum(log(0.98 * p + guess)), tolerance = 1e-12)
  }
})

test_that("G2 counts the bins as documented, from both boundaries' own mass", {
  # A prediction made by hand: condition a puts 0.1 on each of the upper
  # times 301..306 and 0.1 on each of the lower times 301..304; condition b
  # mirrors it. Ten correct RTs in a give one bin per quantile edge.
  grid <- 301:306
  upper <- cbind(a = rep(0.1, 6), b = c(rep(0.1, 4), 0, 0))
  lower <- cbind(a = c(rep(0.1, 4), 0, 0), b = rep(0.1, 6))
  pred <- structure(list(rt = grid / 1000, first_step = 301L, upper = upper,
                         lower = lower, no_response = c(a = 0, b = 0)),
                    class = "spot_pred")
  trials <- data.frame(
    condition = factor(rep(c("a", "b"), c(12, 3)), levels = c("a", "b")),
    rt = c(c(301, 301, 302, 302, 303, 304, 304, 305, 306, 306), 303, 305, 302, 303, 306) / 1000,
    correct = c(rep(TRUE, 10), FALSE, FALSE, TRUE, FALSE, FALSE))
  eps <- 0.01
  g2 <- quorvel:::g2_objective(quorvel:::fit_data(trials, "rt", "correct", "condition",
                                                  c(a = 1, b = -1)), eps)
  # Condition a, correct: edges at the .1 .. .9 quantiles of the ten RTs,
  # bins (-Inf, e1], (e1, e2], ..., (e5, Inf); model mass below each edge.
  s <- c(301, 301, 302, 302, 303, 304, 304, 305, 306, 306)
  edges <- quantile(s, c(0.1, 0.3, 0.5, 0.7, 0.9), names = FALSE)
  observed <- tabulate(findInterval(s, edges, left.open = TRUE) + 1, 6)
  below <- vapply(edges, function(e) sum(upper[grid <= e, "a"]), 0)
  model <- diff(c(0, below, sum(upper[, "a"])))
  lowest <- 301 - 0.5
  span <- 306 - 301 + 1
  cuts <- c(lowest, edges, lowest + span)
  guess <- 0.5 * diff(cuts) / span
  expected <- 12 * ((1 - eps) * model + eps * guess)
  part <- function(o, e) 2 * sum(o[o > 0] * log(o[o > 0] / e[o > 0]))
  # Every other response has fewer than 10 RTs: one bin with all its mass.
  one_bin <- function(o, mass, total) part(o, total * ((1 - eps) * sum(mass) + eps * 0.5))
  by_hand <- part(observed, expected) +
    one_bin(2, lower[, "a"], 12) + one_bin(1, upper[, "b"], 3) + one_bin(2, lower[, "b"], 3)
  expect_equal(g2$value(pred), by_hand, tolerance = 1e-12)
})

test_that("the compiled G2 equals G2 from the prediction", {
  data <- simulated_trials(400, seed = 61)
  trials <- reduced_trials(data)
  evaluate <- objective_of(trials, "g2", contaminant = 0.01)
  params <- utils::modifyList(list(drift_sd = 0.1, start_range = 0.5), fit_truth)
  params$step_limit <- 1500L
  pred <- do.call(spot_predict, c(params, list(drift_nodes = 16)))
  expect_equal(evaluate(params, 16), quorvel:::g2_objective(trials, 0.01)$value(pred),
               tolerance = 1e-10)
})

test_that("parameters the exact distribution cannot take are a classed refusal, other faults errors", {
  trials <- reduced_trials(simulated_trials(100, seed = 62))
  evaluate <- objective_of(trials, "ml")
  params <- utils::modifyList(list(drift_sd = 0, start_range = 0), fit_truth)
  expect_true(is.finite(evaluate(params, 1)))
  expect_error(evaluate(utils::modifyList(params, list(nondecision = NaN)), 1),
               class = "quorvel_refusal")
  # A workspace sized for a narrower walk than asked for is a fault, not a
  # refusal, and must stop a fit.
  data <- quorvel:::fit_objective_data(trials, "ml", 0.001)
  narrow <- quorvel:::compiled_objective(data, c(congruent = 1, incongruent = -1), 1500L,
                                         max_upper = 4)
  fault <- tryCatch(narrow(utils::modifyList(params, list(boundary = 1e6)), 1),
                    error = function(e) e)
  expect_false(inherits(fault, "quorvel_refusal"))
  expect_match(conditionMessage(fault), "internal error: the fit's workspace is too small")
})

test_that("a fit that frees more than the default set never ends below the default fit", {
  data <- simulated_trials(300, seed = 63, start_range = 1, drift_sd = 0.1)
  default <- spot_fit(data, starts = 2)
  wider <- spot_fit(data, free = c(quorvel:::default_free, "drift_sd", "start_range"),
                    starts = 2)
  expect_gte(logLik(wider)[[1]], logLik(default)[[1]] - 1e-6)
  expect_equal(-wider$nested$value, logLik(default)[[1]], tolerance = 1e-9)
  # The added parameters can reach their bound of 0.
  coordinates <- quorvel:::fit_coordinates(c("nondecision_range", "drift_sd", "start_range"))
  p <- list(boundary = 4)
  expect_identical(vapply(coordinates, function(co) co$to(0, p), 0),
                   c(nondecision_range = 0, drift_sd = 0, start_range = 0))
  # The spotlight's width stays below its bound however far the search
  # runs, and each coordinate maps back to the value it came from.
  spot <- quorvel:::fit_coordinates(c("spot_width", "shrink_rate"))
  expect_lte(spot$spot_width$to(40, p), 10)
  q <- list(boundary = 4, spot_width = 1.7)
  expect_equal(spot$spot_width$to(spot$spot_width$from(1.7, q), q), 1.7)
  expect_equal(spot$shrink_rate$to(spot$shrink_rate$from(0.02, q), q), 0.02)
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
  seen <- character(0)
  short <- withCallingHandlers(
    spot_fit(data, free = free, fixed = c(fixed, list(step_limit = 700)), starts = 1),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  cut <- sum(round(data$rt * 1000) > round(max(predict(short)$rt) * 1000))
  expect_gt(cut, 0)
  expect_match(seen, sprintf("^%d trials are slower than the fitted model can respond", cut),
               all = FALSE)
})

test_that("a user's starting point is used as given, and the optimiser that ran is recorded", {
  data <- simulated_trials(200, seed = 65)
  free <- c("nondecision", "drift_mean", "start_range")
  start <- list(nondecision = 0.27, drift_mean = 0.45, start_range = 0.6)
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 0, start = start)
  trials <- reduced_trials(data)
  at_start <- utils::modifyList(utils::modifyList(list(drift_sd = 0), fit_truth), start)
  at_start$step_limit <- fit$parameters$step_limit
  evaluate <- objective_of(trials, "ml", step_limit = at_start$step_limit)
  expect_equal(fit$starts$initial, evaluate(at_start, 16), tolerance = 1e-12)
  one <- spot_fit(data, free = "drift_mean", fixed = fixed_except("drift_mean"), starts = 1)
  expect_identical(one$convergence$optimizer, "nlminb")
  expect_identical(fit$convergence$optimizer, "Nelder-Mead")
})

test_that("a set of fits gives its statistics, a long table, a compact print and plots", {
  data <- groups_with_a_failure(seed = 61)
  free <- c("nondecision", "drift_mean")
  fits <- suppressMessages(spot_fit(data, by = "id", free = free, fixed = fixed_except(free),
                                    starts = 1))
  kept <- attr(fits, "fits")

  # Each group's block is the statistic of its own prediction or data; the
  # failed group has none.
  statistics <- list(
    quantiles = function(x, ...) spot_quantiles(x, probs = c(0.3, 0.7), ...),
    caf = function(x, ...) spot_caf(x, bins = 3, ...),
    delta = function(x, ...) spot_delta(x, probs = c(0.3, 0.7), ...)
  )
  for (name in names(statistics)) {
    f <- statistics[[name]]
    predicted <- f(fits)
    observed <- f(fits, which = "observed")
    expect_identical(attr(predicted, "by"), "id", label = name)
    expect_identical(unique(as.character(predicted$id)), c("a", "b"), label = name)
    for (id in c("a", "b")) {
      block <- predicted[predicted$id == id, -1]
      rownames(block) <- NULL
      expect_equal(block, f(kept[[id]]$prediction), ignore_attr = TRUE,
                   label = paste(name, id))
      seen <- observed[observed$id == id, -1]
      rownames(seen) <- NULL
      trials <- data[data$id == id, ]
      expect_equal(seen, f(trials, flanker_weight = c(congruent = 1, incongruent = -1)),
                   ignore_attr = TRUE, label = paste(name, id, "observed"))
    }
    expect_s3_class(spot_average(predicted), class(predicted)[1])
  }
  expect_error(spot_caf(fits, which = "both"), "`which` must be one of")

  table <- as.data.frame(fits)
  expect_identical(class(table), "data.frame")
  expect_s3_class(table$fit[[2]], "spot_fit")
  expect_null(table$fit[[3]])
  expect_identical(table$fit[[1]], kept$a)

  old <- options(width = 80)
  out <- capture.output(print(fits))
  options(old)
  expect_match(out[1], "<spot_fits: 3 ids fitted, 1 failed>", fixed = TRUE)
  expect_true(all(nchar(out) <= 80))
  expect_true(any(grepl("^\\[1\\] id c: `data` has no trials with a response", out)))

  for (type in c("estimates", "all", "qp", "caf", "delta")) {
    drawn <- record_plot(expect_identical(plot(fits, type = type), fits))
    expected <- switch(type, estimates = c("nondecision", "drift_mean"),
                       all = c("Quantile probability", "Conditional accuracy", "Delta plot"),
                       panel_titles[[type]])
    expect_identical(drawn$titles, expected, label = type)
  }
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

test_that("vcov() is the inverse curvature of the log-likelihood, on the reported scale", {
  data <- simulated_trials(300, seed = 81)
  fixed <- fixed_except("drift_mean")
  fit <- spot_fit(data, free = "drift_mean", fixed = fixed, starts = 1)
  # The curvature by hand, from the prediction's own log-likelihood.
  loss <- function(d) {
    pred <- do.call(spot_predict, c(utils::modifyList(fixed, list(drift_mean = d)),
                                    list(drift_nodes = 16)))
    -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
  }
  d <- coef(fit)[["drift_mean"]]
  h <- 0.005
  curvature <- (loss(d + h) - 2 * loss(d) + loss(d - h)) / h^2
  expect_equal(vcov(fit)[["drift_mean", "drift_mean"]], 1 / curvature, tolerance = 0.02)

  two <- spot_fit(data, free = c("boundary", "nondecision", "drift_mean"),
                  fixed = fixed_except(c("boundary", "nondecision", "drift_mean")), starts = 2)
  v <- vcov(two)
  expect_identical(dimnames(v), list(names(coef(two)), names(coef(two))))
  expect_true(all(is.na(v["boundary", ])))
  inner <- v[-1, -1]
  expect_equal(inner, t(inner))
  expect_true(all(eigen(inner)$values > 0))
  expect_output(print(summary(two)), "std_error")
})

test_that("confint() brackets every estimate and narrows with the level", {
  data <- simulated_trials(250, seed = 82)
  fit <- spot_fit(data, fixed = list(step_limit = 1500), starts = 2)
  wide <- confint(fit)
  narrow <- confint(fit, level = 0.5)
  expect_identical(rownames(wide), names(coef(fit)))
  expect_identical(colnames(wide), c("2.5 %", "97.5 %"))
  expect_true(all(wide[, 1] <= coef(fit) & coef(fit) <= wide[, 2]))
  expect_true(all(wide[, 1] <= narrow[, 1] & narrow[, 2] <= wide[, 2]))
  # Intervals keep to each parameter's range.
  expect_gt(wide["nondecision", 1], 0)
  expect_gte(wide["nondecision_range", 1], 0)
  # The boundary's interval runs over whole lattice points.
  steps <- 5 * sqrt(wide["boundary", ]) + c(0.5, -0.5)
  expect_equal(steps, round(steps))
  expect_identical(confint(fit, "drift_mean")[1, ], wide["drift_mean", ])
  expect_identical(dim(confint(fit, "drift_mean")), c(1L, 2L))
  expect_error(confint(fit, "start_range"), "`parm` must be names of free parameters")
  expect_error(confint(fit, level = 1), "`level` must be a single number between 0 and 1")
  expect_output(print(summary(fit)), "time for the spotlight to narrow")
})

test_that("a parameter the data cannot identify gets a warning and NA errors", {
  data <- simulated_trials(150, seed = 83)
  fixed <- utils::modifyList(fixed_except(c("drift_mean", "shrink_rate")),
                             list(spot_width = 0.001))
  # With the spotlight on the target from the start, its shrink rate does
  # nothing.
  fit <- suppressWarnings(spot_fit(data, free = c("drift_mean", "shrink_rate"), fixed = fixed,
                                   starts = 1))
  expect_warning(v <- vcov(fit), "singular: the data do not identify shrink_rate; its")
  # Only the unidentified parameter loses its errors; the drift's is the
  # one it has with the shrink rate held at its estimate, and the warning,
  # vcov(), summary() and confint() all say so.
  expect_true(all(is.na(v["shrink_rate", ])) && all(is.na(v[, "shrink_rate"])))
  held <- spot_fit(data, free = "drift_mean", starts = 0,
                   start = list(drift_mean = coef(fit)[["drift_mean"]]),
                   fixed = utils::modifyList(fixed, list(shrink_rate = coef(fit)[["shrink_rate"]])))
  expect_equal(coef(held)[["drift_mean"]], coef(fit)[["drift_mean"]], tolerance = 1e-3)
  expect_equal(v["drift_mean", "drift_mean"], vcov(held)[["drift_mean", "drift_mean"]],
               tolerance = 0.02)
  table <- suppressWarnings(summary(fit))$estimates
  expect_identical(is.na(table$std_error[match(c("drift_mean", "shrink_rate"), table$parameter)]),
                   c(FALSE, TRUE))
  expect_warning(ci <- confint(fit), "do not identify shrink_rate")
  expect_true(all(is.na(ci["shrink_rate", ])))
  expect_true(ci["drift_mean", 1] < coef(fit)[["drift_mean"]] &&
                coef(fit)[["drift_mean"]] < ci["drift_mean", 2])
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

test_that("spot_boot() refits simulated copies, reproducibly and leaving the stream as R would", {
  data <- simulated_trials(150, seed = 95)
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  set.seed(96)
  boot <- spot_boot(fit, R = 6)
  after <- .Random.seed
  set.seed(96)
  seeds <- sample.int(.Machine$integer.max, 6)
  expect_identical(.Random.seed, after)
  expect_identical(boot$seeds, seeds)
  set.seed(96)
  expect_identical(spot_boot(fit, R = 6)$replicates, boot$replicates)

  expect_s3_class(boot, "spot_boot")
  expect_identical(dim(boot$replicates), c(6L, 2L))
  expect_identical(colnames(boot$replicates), free)
  expect_true(all(is.na(boot$messages)))
  # Each replicate is the fit of the data set that simulate() makes under
  # its seed.
  sim <- simulate(fit, seed = seeds[2])
  refit <- spot_fit(sim, free = free, fixed = c(fixed_except(free)), starts = 0,
                    start = coef(fit))
  expect_equal(boot$replicates[2, ], coef(refit), tolerance = 1e-6)

  s <- summary(boot)
  expect_named(s, c("estimate", "mean", "bias", "std_error", "lower", "upper"))
  expect_equal(s$std_error, apply(boot$replicates, 2, sd), ignore_attr = TRUE)
  ci <- confint(boot, "drift_mean", level = 0.5)
  expect_equal(unname(ci[1, ]), unname(quantile(boot$replicates[, "drift_mean"], c(0.25, 0.75))))
  expect_output(print(boot), "<spot_boot: 6 parametric bootstrap refits>")
  drawn <- record_plot(expect_identical(plot(boot), boot))
  # A histogram a parameter, with the fit's estimate as a line over it.
  expect_identical(drawn$titles, colnames(boot$replicates))
  expect_identical(drawn$ylabs, rep("Simulated data sets", ncol(boot$replicates)))
  expect_error(spot_boot(data), "`fit` must be a spot_fit")
  expect_error(spot_boot(fit, R = 0), "`R` must be a single whole number from 1")
})

test_that("spot_boot() gives the same refits on parallel workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
  data <- simulated_trials(100, seed = 97)
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  set.seed(98)
  sequential <- spot_boot(fit, R = 4)
  state <- .Random.seed
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(98)
  parallel <- spot_boot(fit, R = 4)
  expect_identical(parallel$replicates, sequential$replicates)
  expect_identical(.Random.seed, state)
})

# Two levels of difficulty, each with both flanker conditions: the easy
# level's drift 0.45, the hard one's 0.25.
difficulty_data <- function(n, seed) {
  set.seed(seed)
  level <- function(drift, name) {
    sim <- spot_simulate(n, boundary = 9, nondecision = 0.3, nondecision_range = 0.06,
                         drift_mean = drift, step_limit = 2000)
    transform(as.data.frame(sim)[c("condition", "rt", "correct")], difficulty = name)
  }
  rbind(level(0.45, "easy"), level(0.25, "hard"))
}

test_that("vary= gives a parameter per level and fits the design cells", {
  data <- difficulty_data(300, seed = 101)
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 9, nondecision_range = 0.06, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 2000)
  fit <- spot_fit(data, free = free, fixed = fixed, vary = list(drift_mean = "difficulty"),
                  starts = 2)
  expect_named(coef(fit), c("nondecision", "drift_mean.easy", "drift_mean.hard"))
  expect_lt(abs(coef(fit)[["drift_mean.easy"]] / 0.45 - 1), 0.1)
  expect_lt(abs(coef(fit)[["drift_mean.hard"]] / 0.25 - 1), 0.1)
  cells <- c("congruent:easy", "congruent:hard", "incongruent:easy", "incongruent:hard")
  expect_identical(levels(fit$trials$condition), cells)
  expect_identical(colnames(predict(fit)$upper), cells)
  expect_identical(unname(fit$parameters$flanker_weight), c(1, 1, -1, -1))
  conventional <- spot_convert(fit)
  expect_identical(conventional$cell, cells)
  expect_equal(conventional$v, unname(coef(fit)[rep(c("drift_mean.easy", "drift_mean.hard"), 2)]))

  # Each cell's prediction is spot_predict() at its own drift, and the
  # objective is the log-likelihood of all cells at once.
  easy <- do.call(spot_predict, c(fixed, list(nondecision = coef(fit)[["nondecision"]],
                                              drift_mean = coef(fit)[["drift_mean.easy"]],
                                              drift_nodes = 16)))
  pred <- predict(fit)
  at <- match(easy$rt, pred$rt)
  expect_equal(pred$upper[at, "incongruent:easy"], easy$upper[, "incongruent"])
  expect_equal(fit$objective, -fit$log_lik, tolerance = 1e-9)

  # The same data with one drift is the nested model.
  shared <- spot_fit(data, free = free, fixed = fixed, starts = 2)
  test <- anova(shared, fit)
  expect_identical(test[["Chi Df"]][2], 1L)
  expect_lt(test[["Pr(>Chisq)"]][2], 0.001)
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_true(all(is.finite(vcov(fit))))

  # Simulated copies keep the design's columns, so a bootstrap refits them.
  copy <- simulate(fit, seed = 1)
  expect_identical(as.vector(table(copy$condition, copy$difficulty)), rep(300L, 4))
  set.seed(102)
  boot <- spot_boot(fit, R = 2)
  expect_identical(colnames(boot$replicates), names(coef(fit)))
  expect_true(all(is.na(boot$messages)))

  # Every design cell has its own curves, named in the legend.
  drawn <- record_plot(expect_identical(plot(fit), fit))
  expect_identical(drawn$titles, panel_titles$all)
  expect_true(all(levels(fit$trials$condition) %in% drawn$texts))
  expect_output(print(summary(fit)), "drift_mean.hard")
  expect_error(predict(fit, flanker_weight = c(neutral = 0)), "vary over design cells")
})

test_that("vary= checks what it is given", {
  data <- difficulty_data(40, seed = 103)
  cases <- list(
    list(vary = list(drift_mean = "level"), "`data` has no column \"level\", which `vary` names"),
    list(vary = list(boundary = "difficulty"), "cannot vary `boundary`"),
    list(vary = list(drift_sd = "difficulty"), "names parameters that are not free: \"drift_sd\""),
    list(vary = list(speed = "difficulty"), "`vary` must be a named list of column names"),
    list(vary = list("difficulty"), "`vary` must be a named list")
  )
  for (case in cases) {
    expect_error(spot_fit(data, vary = case$vary, starts = 1), case[[2]])
  }
  # A parameter varied by the condition column itself adds no cells.
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 9, nondecision_range = 0.06, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 2000)
  by_condition <- spot_fit(data, free = free, fixed = fixed, starts = 1,
                           vary = list(nondecision = "condition"))
  expect_named(coef(by_condition), c("nondecision.congruent", "nondecision.incongruent",
                                     "drift_mean"))
  expect_identical(levels(by_condition$trials$condition), c("congruent", "incongruent"))
  data$difficulty[1:3] <- NA
  expect_message(spot_fit(data, free = free, fixed = fixed, starts = 1,
                          vary = list(drift_mean = "difficulty")),
                 "left out 3 rows without a value in \"difficulty\"")
})

test_that("profile intervals are where the profile likelihood crosses the chi-squared limit", {
  data <- simulated_trials(200, seed = 111)
  free <- c("nondecision", "drift_mean")
  fixed <- fixed_except(free)
  fit <- spot_fit(data, free = free, fixed = fixed, starts = 1)
  profile <- confint(fit, method = "profile")
  wald <- confint(fit)
  expect_true(all(profile[, 1] < coef(fit) & coef(fit) < profile[, 2]))
  # Within a few per cent of the Wald interval for these well-behaved
  # parameters, but not the same numbers.
  expect_equal(profile, wald, tolerance = 0.05)
  expect_false(isTRUE(all.equal(profile, wald, tolerance = 1e-6)))
  # At the drift's limit, the best nondecision gives a log-likelihood
  # qchisq(0.95, 1) / 2 below the one at the estimates, both averaged over
  # shifts of the nondecision time by -0.75, -0.25, 0.25 and 0.75 ms.
  averaged_loss <- function(nondecision, drift_mean) {
    mean(vapply(c(-0.75, -0.25, 0.25, 0.75) / 1000, function(shift) {
      params <- utils::modifyList(fixed, list(nondecision = nondecision + shift,
                                              drift_mean = drift_mean))
      pred <- do.call(spot_predict, c(params, list(drift_nodes = 16)))
      -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
    }, 0))
  }
  estimate <- coef(fit)
  bottom <- averaged_loss(estimate[["nondecision"]], estimate[["drift_mean"]])
  limit <- profile["drift_mean", 2]
  at_limit <- stats::optimize(function(t) averaged_loss(t, limit),
                              estimate[["nondecision"]] + c(-0.02, 0.02))$objective
  expect_equal(at_limit - bottom, qchisq(0.95, 1) / 2, tolerance = 0.01)
})

test_that("the nondecision time's variance comes from the ripple-averaged likelihood", {
  # The walk's passage times share one parity, so the likelihood ripples in
  # the nondecision time with a 2 ms period, and an estimate that sits in a
  # trough (here at a half millisecond, where base times round the other
  # way) curves far more steeply than the likelihood around it.
  truth <- list(boundary = 12.1, nondecision = 0.3, nondecision_range = 0.08,
                drift_mean = 0.3, spot_width = 1.68, shrink_rate = 0.017, step_limit = 3000)
  set.seed(4)
  sim <- do.call(spot_simulate, c(list(n = 300), truth))
  fit <- spot_fit(sim, free = "nondecision", fixed = truth[-2], starts = 1)
  loss <- function(nondecision, shifts) {
    mean(vapply(shifts, function(shift) {
      pred <- do.call(spot_predict, utils::modifyList(truth, list(nondecision = nondecision + shift)))
      -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
    }, 0))
  }
  # Curvature on the log scale the optimiser uses, carried back.
  variance <- function(shifts) {
    t <- coef(fit)[["nondecision"]]
    h <- 0.01
    curvature <- (loss(t * exp(h), shifts) - 2 * loss(t, shifts) + loss(t * exp(-h), shifts)) / h^2
    t^2 / curvature
  }
  averaged <- variance(c(-0.75, -0.25, 0.25, 0.75) / 1000)
  expect_equal(vcov(fit)[[1, 1]], averaged, tolerance = 0.02)
  expect_lt(variance(0), 0.85 * averaged)
})


test_that("an estimated weight at the edge of its range warns, naming it", {
  set.seed(121)
  sim <- spot_simulate(300, flanker_weight = c(congruent = 1, other = 4, incongruent = -1))
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 12.1, nondecision_range = 0.08, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 3000)
  # The "other" trials were made with flankers four times as strong as
  # congruent ones: the weight runs to the edge at 1.
  expect_warning(fit <- spot_fit(sim, free = free, fixed = fixed, starts = 1,
                                 flanker_weight = c(congruent = 1, other = NA, incongruent = -1)),
                 "flanker_weight.other ended at the edge of its range")
  expect_gt(coef(fit)[["flanker_weight.other"]], 0.99)
})
