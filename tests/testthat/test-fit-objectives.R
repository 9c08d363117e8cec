# The compiled objectives: the likelihood and G2 against the exact
# distribution, and the refusal of points they cannot compute.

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
  # A search asks for a value in place of the condition, for both kinds of
  # refusal (by the compiled code, and of a drift spread no rule reaches).
  refused <- list(list(nondecision = NaN), list(drift_sd = 1e6))
  for (change in refused) {
    expect_error(evaluate(utils::modifyList(params, change), 16), class = "quorvel_refusal")
    expect_identical(evaluate(utils::modifyList(params, change), 16, refused = Inf), Inf)
  }
  expect_identical(evaluate(params, 1, refused = Inf), evaluate(params, 1))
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
