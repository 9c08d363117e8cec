# The integral over a normal drift must be accurate whatever the spread:
# against a reference that adds fixed-drift predictions on a fine grid of
# drifts, and against simulation.
drift_block <- list(boundary = 11.56, nondecision = 0.27, nondecision_range = 0.1,
                    drift_mean = 0.49, spot_width = 1.6, shrink_rate = 0.02, start_range = 0,
                    step_limit = 2000L)

# Fixed-drift predictions over mean +- 8 SD, added with Simpson's weights
# and the normal density: many more nodes than any rule uses.
reference_prediction <- function(block, drift_sd, points = 1201L) {
  z <- seq(-8, 8, length.out = points)
  weight <- stats::dnorm(z) * (z[2] - z[1]) *
    c(1, rep(c(4, 2), (points - 3L) / 2), 4, 1) / 3
  total <- NULL
  for (i in seq_along(z)) {
    at <- utils::modifyList(block, list(drift_mean = block$drift_mean + drift_sd * z[i]))
    pred <- do.call(spot_predict, c(at, list(drift_sd = 0)))
    if (is.null(total)) {
      total <- pred
      total$upper[] <- 0
      total$lower[] <- 0
      total$no_response[] <- 0
    }
    total$upper <- total$upper + weight[i] * pred$upper
    total$lower <- total$lower + weight[i] * pred$lower
    total$no_response <- total$no_response + weight[i] * pred$no_response
  }
  total
}

test_that("the log-likelihood is within 0.01 of the exact drift integral at any spread", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  trials <- quorvel:::fit_data(p01, "rt", "correct", "condition",
                               c(congruent = 1, incongruent = -1))
  objective <- quorvel:::ml_objective(trials, 0.001)
  for (drift_sd in c(0.3, 1, 3.46)) {
    exact <- objective$log_lik(reference_prediction(drift_block, drift_sd))
    for (nodes in c(5, 16, 32)) {
      pred <- do.call(spot_predict, c(drift_block, list(drift_sd = drift_sd, drift_nodes = nodes)))
      expect_lt(abs(objective$log_lik(pred) - exact), 0.01,
                label = sprintf("drift_sd %s, %d nodes", drift_sd, nodes))
    }
  }
  # The fit's compiled objective integrates the same way.
  setup <- quorvel:::fit_setup(c("nondecision", "drift_mean"), list(), c(congruent = 1,
                               incongruent = -1), starts = 1, start = NULL,
                               contaminant = 0.001, control = list(), method = "ml")
  evaluate <- quorvel:::make_evaluator(trials, setup, 2000L, 34)
  params <- c(drift_block, list(drift_sd = 3.46))
  pred <- do.call(spot_predict, c(params, list(drift_nodes = 16)))
  expect_equal(-evaluate(params, 16), objective$log_lik(pred), tolerance = 1e-9)
})

test_that("predictions at a wide drift spread agree with simulation", {
  params <- c(drift_block, list(drift_sd = 3.46))
  pred <- do.call(spot_predict, params)
  set.seed(21)
  sim <- do.call(spot_simulate, c(list(n = 100000), params))
  predicted <- colSums(pred$upper)
  simulated <- tapply(sim$correct, sim$condition, mean, na.rm = TRUE)
  # Four standard errors of a share from 100,000 trials.
  expect_lt(max(abs(predicted - simulated[names(predicted)])), 4 * sqrt(0.25 / 1e5))
  # The answer does not move with the number of nodes asked for.
  again <- do.call(spot_predict, c(params, list(drift_nodes = 128)))
  expect_equal(colSums(again$upper), predicted, tolerance = 1e-6)
})

test_that("a spread too wide to integrate accurately is refused, in predictions and fits", {
  expect_error(do.call(spot_predict, c(drift_block, list(drift_sd = 40))),
               "`drift_sd` = 40 is too wide for an accurate drift integral")
  trials <- quorvel:::fit_data(flanker_example[1:200, ], "rt", "correct", "condition",
                               c(congruent = 1, incongruent = -1))
  setup <- quorvel:::fit_setup("drift_mean", list(), c(congruent = 1, incongruent = -1),
                               starts = 1, start = NULL, contaminant = 0.001,
                               control = list(), method = "ml")
  evaluate <- quorvel:::make_evaluator(trials, setup, 2000L, 34)
  expect_error(evaluate(c(drift_block, list(drift_sd = 40)), 16), class = "quorvel_refusal")
})

# Simulated trials at a block, as the fit's objective sees them.
block_objective <- function(block, drift_sd, n = 1000L, seed = 1L) {
  set.seed(seed)
  sim <- do.call(spot_simulate, c(list(n = n), block, list(drift_sd = drift_sd)))
  d <- as.data.frame(sim)
  d <- d[!is.na(d$rt), ]
  trials <- quorvel:::fit_data(d, "rt", "correct", "condition",
                               c(congruent = 1, incongruent = -1))
  list(objective = quorvel:::ml_objective(trials, 0.001), trials = nrow(d))
}

test_that("the drift integral stays accurate near a drift of 0 and on long walks", {
  # Where the walk's distribution changes fastest in the drift: 16 nodes at
  # drift_sd 0.3 on 34 positions, and 16 at 0.15 on 54, were once off by
  # about 4e-4 a trial.
  cases <- data.frame(boundary = c(11.56, 30, 11.56), drift_mean = c(0.1, 0.1, 0),
                      drift_sd = c(0.3, 0.15, 1))
  for (i in seq_len(nrow(cases))) {
    block <- utils::modifyList(drift_block, list(boundary = cases$boundary[i],
                                                 drift_mean = cases$drift_mean[i],
                                                 step_limit = 3000L))
    data <- block_objective(block, cases$drift_sd[i])
    exact <- data$objective$log_lik(reference_prediction(block, cases$drift_sd[i]))
    for (nodes in c(5, 16)) {
      pred <- do.call(spot_predict, c(block, list(drift_sd = cases$drift_sd[i],
                                                  drift_nodes = nodes)))
      expect_lt(abs(data$objective$log_lik(pred) - exact), 5e-6 * data$trials,
                label = sprintf("boundary %s, drift %s, drift_sd %s, %d nodes",
                                cases$boundary[i], cases$drift_mean[i],
                                cases$drift_sd[i], nodes))
    }
  }
})

test_that("a spread far below the drift's scale takes only the nodes it needs", {
  rule <- function(mean, sd, nodes, upper = 34, steps = 2000, ...) {
    quorvel:::drift_quadrature(mean, sd, nodes, upper, steps, ...)$value
  }
  used <- vapply(c(1e-4, 0.003, 0.01, 0.3), function(s) length(rule(0.49, s, 16)), 0L)
  # 0.3 takes the composite rule: 8 panels within 3 SD of the mean, each
  # narrower than the drift's scale (0.25), and 2 on either side beyond,
  # narrower than twice it.
  expect_equal(used, c(2L, 3L, 4L, 48L))
  # Never more than asked for, and never near the drifts where step
  # probabilities clip (their kinks need the full rule): a weight of 2
  # brings them to half the drift.
  expect_length(rule(0.49, 0.003, 3), 3L)
  expect_length(rule(3.15, 0.003, 16), 16L)
  expect_length(rule(1.57, 0.003, 16, reach = 2), 16L)
  # A walk of 10,000 positions crosses only about 900 of them in 2e5
  # steps, and its scale follows those.
  expect_length(rule(0.49, 0.001, 32, upper = 10000, steps = 2e5), 7L)
  # The few nodes are as accurate as the many.
  for (drift_sd in c(1e-4, 0.003, 0.02)) {
    data <- block_objective(drift_block, drift_sd)
    exact <- data$objective$log_lik(reference_prediction(drift_block, drift_sd))
    pred <- do.call(spot_predict, c(drift_block, list(drift_sd = drift_sd, drift_nodes = 16)))
    expect_lt(abs(data$objective$log_lik(pred) - exact), 1e-6 * data$trials,
              label = sprintf("drift_sd %s", drift_sd))
  }
})

test_that("the compiled rule makes the Gauss-Hermite rules it needs and refuses malformed input", {
  tables <- quorvel:::drift_rule_tables
  rule_call <- function(mean = 3.15, sd = 0.003, nodes = 137L, upper = 34, steps = 2000,
                        reach = 1, coarse = FALSE, rules = tables()) {
    .Call(quorvel:::C_drift_rule, mean, sd, nodes, upper, steps, reach, coarse, rules)
  }
  # Near the clipping drift no few nodes will do, so all 137 are taken: a
  # count no fit has asked for, which the compiled rule asks R to make.
  had <- length(tables()[[5]]) >= 137L && !is.null(tables()[[5]][[137L]])
  if (!had) expect_identical(rule_call(), 137L)
  made <- quorvel:::drift_quadrature(3.15, 0.003, 137L, 34, 2000)
  hermite <- quorvel:::gauss_hermite(137L)
  expect_identical(tables()[[5]][[137L]], hermite)
  expect_identical(made$value, 3.15 + sqrt(2) * 0.003 * hermite$x)
  expect_identical(made$weight, hermite$w)
  expect_identical(rule_call(), made)
  # A spread of 0 is the drift itself; one no rule within 2000 nodes
  # reaches, and one that is not a number, give none.
  expect_identical(rule_call(sd = 0), list(value = 3.15, weight = 1))
  expect_null(rule_call(mean = 0.4, sd = 40))
  expect_null(rule_call(sd = NaN))
  expect_null(rule_call(sd = Inf))
  expect_error(rule_call(nodes = 0L), "`nodes` must be")
  expect_error(rule_call(sd = 1L), "`sd` must be a single double")
  expect_error(rule_call(coarse = NA), "`coarse` must be")
  expect_error(rule_call(rules = tables()[1:3]), "`legendre_w` is missing")
  expect_error(rule_call(rules = replace(tables(), 1, list(c(1, 6, 3, 2000)))),
               "`constants` must have length 5")
  # The tables are read by name: in another order they mean the same.
  expect_identical(rule_call(rules = rev(tables())), rule_call())
  expect_error(rule_call(rules = replace(tables(), 1, list(c(1, 3, 6, 2000, -20)))),
               "constants are malformed")
})

test_that("the composite rule's panels follow the spread, whatever rules came before", {
  # Spreads whose panel counts differ, and means that shift every node.
  cases <- data.frame(mean = c(0.49, -0.2, 0.49, 1.1, 0.49, 0.2, 0.2),
                      sd = c(0.3, 0.6, 1.2, 0.3, 2.5, 0.34, 0.45),
                      core = c(8, 15, 29, 8, 60, 9, 11), tails = c(2, 4, 8, 2, 15, 3, 3))
  rule <- function(i, coarse = FALSE) {
    quorvel:::drift_quadrature(cases$mean[i], cases$sd[i], 16, 34, 2000, coarse = coarse)
  }
  forwards <- lapply(seq_len(nrow(cases)), rule)
  backwards <- rev(lapply(rev(seq_len(nrow(cases))), rule))
  expect_identical(backwards, forwards)
  for (i in seq_len(nrow(cases))) {
    r <- forwards[[i]]
    z <- (r$value - cases$mean[i]) / cases$sd[i]
    # 4 Gauss-Legendre nodes in each panel, over the mean +- 6 SD: the
    # core's panels split +- 3 SD evenly, the tails' the rest.
    panels <- cases$core[i] + 2 * cases$tails[i]
    expect_length(r$value, 4L * panels)
    expect_true(all(diff(r$value) > 0) && all(abs(z) < 6))
    middles <- colMeans(matrix(z, 4L))
    widths <- diff(c(-6, (middles[-1L] + middles[-panels]) / 2, 6))
    core <- widths[cases$tails[i] + 2:(cases$core[i] - 1)]
    expect_equal(core, rep(6 / cases$core[i], length(core)), tolerance = 1e-9)
    expect_equal(sum(r$weight), 1)
    # Each weight is the Legendre weight times its panel's width times the
    # normal density there.
    density <- stats::dnorm(r$value, cases$mean[i], cases$sd[i])
    legendre <- rep(c(0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                      0.3478548451374538), panels)
    tail_width <- 3 / cases$tails[i]
    panel_width <- rep(c(rep(tail_width, cases$tails[i]), rep(6 / cases$core[i], cases$core[i]),
                         rep(tail_width, cases$tails[i])), each = 4L)
    ratio <- r$weight / (density * legendre * panel_width)
    expect_equal(ratio / ratio[1], rep(1, 4L * panels), tolerance = 1e-9)
  }
  # The coarse rule of the fits' loose stages takes panels twice as wide.
  expect_length(rule(3, coarse = TRUE)$value, 4L * (15 + 2 * 4))
  expect_identical(rule(3), forwards[[3]])
})

test_that("a spread's prediction is its nodes' fixed-drift predictions, weighted", {
  # Whatever the rule, the walks of its nodes must add up: each node's
  # passages at every step, including nodes that clip and end within a few
  # steps, nodes carried on in closed form once the spotlight stops
  # narrowing, and nodes still stepped beside them.
  weights <- c(congruent = 1, incongruent = -1)
  cases <- list(
    closed_from_the_start = utils::modifyList(drift_block, list(
      shrink_rate = 0, start_range = 1.4, drift_sd = 3, step_limit = 1500L)),
    narrowing_one_start = utils::modifyList(drift_block, list(drift_sd = 1.3,
                                                              step_limit = 1500L)),
    never_steady = utils::modifyList(drift_block, list(
      shrink_rate = 0.0005, start_range = 3, drift_sd = 0.3, step_limit = 800L)))
  for (name in names(cases)) {
    block <- cases[[name]]
    layout <- quorvel:::walk_layout(block$boundary, block$nondecision,
                                    block$nondecision_range, block$step_limit)
    rule <- quorvel:::drift_quadrature(block$drift_mean, block$drift_sd, 32, layout$upper,
                                       block$step_limit, 1)
    expect_gt(length(rule$value), 8L, label = name)
    pred <- do.call(spot_predict, c(block, list(flanker_weight = weights)))
    upper <- lower <- 0
    no_response <- 0
    same_times <- TRUE
    for (k in seq_along(rule$value)) {
      at <- utils::modifyList(block, list(drift_mean = rule$value[k], drift_sd = 0))
      node <- do.call(spot_predict, c(at, list(flanker_weight = weights)))
      same_times <- same_times && identical(node$rt, pred$rt)
      upper <- upper + rule$weight[k] * node$upper
      lower <- lower + rule$weight[k] * node$lower
      no_response <- no_response + rule$weight[k] * node$no_response
    }
    expect_true(same_times, label = name)
    expect_equal(pred$upper, upper, tolerance = 1e-12, label = name)
    expect_equal(pred$lower, lower, tolerance = 1e-12, label = name)
    expect_equal(pred$no_response, no_response, tolerance = 1e-9, label = name)
  }
})

test_that("the composite rule's panels are at most 1.5 drift SDs wide within 3 SDs", {
  # Where the walk's resolution is coarse, the spread sets the panels: four
  # Gauss-Legendre nodes span 0.8611 of their panel.
  span <- 2 * 0.8611363115940526
  cases <- expand.grid(sd = c(0.05, 0.1, 0.3), upper = c(6, 20), steps = c(200, 2000))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    rule <- quorvel:::drift_quadrature(0.3, case$sd, 1L, case$upper, case$steps)
    label <- paste(unlist(case), collapse = ", ")
    expect_identical(length(rule$value) %% 4L, 0L, label = label)
    nodes <- matrix(rule$value, 4L)
    widths <- 2 * (nodes[4, ] - nodes[1, ]) / span
    centres <- colMeans(nodes)
    core <- abs(centres - 0.3) < 3 * case$sd
    expect_true(all(widths[core] <= 1.5 * case$sd * (1 + 1e-9)), label = label)
    expect_true(all(widths[!core] <= 3 * case$sd * (1 + 1e-9)), label = label)
    expect_equal(sum(widths), 12 * case$sd, tolerance = 1e-9, label = label)
  }
})

test_that("a drift without spread is its mean alone, as the compiled rule gives it", {
  # drift_quadrature() answers this case in R: the same list, to the bit.
  for (mean in c(0.3, -1.2, 0, 1e6, 1L)) {
    for (sd in c(0, -0)) {
      expect_identical(quorvel:::drift_quadrature(mean, sd, 32, 34, 2000),
                       quorvel:::run_drift_rule(mean, sd, 32, 34, 2000, 1, FALSE),
                       label = sprintf("mean %s, sd %s", mean, sd))
    }
  }
})
