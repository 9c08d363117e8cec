# Pools cells in order until each expects at least `min_expected` trials; a
# short tail joins the last pool.
pool_cells <- function(observed, expected, min_expected = 5) {
  group <- integer(length(expected))
  g <- 1L
  running <- 0
  for (i in seq_along(expected)) {
    group[i] <- g
    running <- running + expected[i]
    if (running >= min_expected) {
      g <- g + 1L
      running <- 0
    }
  }
  if (running < min_expected && g > 1L) group[group == g] <- g - 1L
  list(observed = as.vector(tapply(observed, group, sum)),
       expected = as.vector(tapply(expected, group, sum)))
}

# Chi-square goodness of fit of simulated trials to the predicted
# probabilities of every (condition, boundary, step) and of no response.
fit_to_prediction <- function(sim, pred) {
  observed <- expected <- numeric(0)
  steps <- pred$first_step + seq_along(pred$rt) - 1
  for (level in colnames(pred$upper)) {
    here <- sim[sim$condition == level, ]
    n <- nrow(here)
    at <- round(here$rt / 0.001)
    for (boundary in c("upper", "lower")) {
      hits <- at[!is.na(here$response) & here$response == boundary]
      expect_true(all(hits %in% steps[pred[[boundary]][, level] > 0]),
                  label = paste("every simulated", boundary, "time is possible"))
      counts <- tabulate(match(hits, steps), nbins = length(steps))
      pooled <- pool_cells(counts, n * pred[[boundary]][, level])
      observed <- c(observed, pooled$observed)
      expected <- c(expected, pooled$expected)
    }
    observed <- c(observed, sum(is.na(here$response)))
    expected <- c(expected, n * pred$no_response[[level]])
  }
  keep <- expected > 0
  statistic <- sum((observed[keep] - expected[keep])^2 / expected[keep])
  stats::pchisq(statistic, df = sum(keep) - 1, lower.tail = FALSE)
}

prediction_blocks <- list(
  typical = list(),
  spreads = list(boundary = 6, start_range = 1, nondecision_range = 0.05),
  drift_spread = list(boundary = 3, drift_sd = 0.2, start_range = 0.5),
  narrow = list(boundary = 0.09, start_range = 0.3),
  no_room = list(boundary = 0.005, nondecision_range = 0.01),
  odd_nondecision = list(boundary = 2.25, nondecision = 0.35,
                         nondecision_range = 0.013),
  short_limit = list(boundary = 6, step_limit = 60, drift_mean = 0.1),
  strong_flankers = list(boundary = 4, flanker_weight = c(a = 2, b = -2),
                         drift_sd = 0.1, spot_width = 2.5),
  # A spread too wide for a double: every start is two steps from one
  # boundary or the other.
  overflowing_start = list(boundary = 6, start_range = 1e308)
)

test_that("simulated trials follow the predicted distribution", {
  for (name in names(prediction_blocks)) {
    block <- prediction_blocks[[name]]
    set.seed(500 + match(name, names(prediction_blocks)))
    sim <- with_narrow_walks(do.call(spot_simulate, c(list(n = 100000), block)))
    pred <- with_narrow_walks(do.call(spot_predict, block))
    expect_gt(fit_to_prediction(sim, pred), 0.001, label = name)
  }
})

test_that("each condition's probabilities sum to 1", {
  for (name in names(prediction_blocks)) {
    pred <- with_narrow_walks(do.call(spot_predict, prediction_blocks[[name]]))
    expect_false(anyNA(c(pred$upper, pred$lower, pred$no_response)), label = name)
    total <- colSums(pred$upper) + colSums(pred$lower) + pred$no_response
    expect_equal(unname(total), rep(1, length(total)), tolerance = 1e-12,
                 label = name)
    expect_true(all(pred$upper >= 0 & pred$lower >= 0), label = name)
  }
})

test_that("quadrature over the drift converges", {
  block <- list(boundary = 5, drift_sd = 0.3, start_range = 0.5)
  coarse <- do.call(spot_predict, c(block, drift_nodes = 16))
  fine <- do.call(spot_predict, c(block, drift_nodes = 64))
  expect_lt(max(abs(coarse$upper - fine$upper)), 1e-6)
  expect_lt(max(abs(coarse$lower - fine$lower)), 1e-6)
  # Without a spread the drift needs no quadrature at all.
  one <- spot_predict(drift_nodes = 1)
  many <- spot_predict(drift_nodes = 50)
  for (part in c("upper", "lower", "no_response")) {
    expect_identical(one[[part]], many[[part]], label = part)
  }
})

test_that("a walk with no room ends within two steps", {
  expect_warning(pred <- spot_predict(boundary = 0.09, start_range = 2,
                                              nondecision_range = 0),
                 "only 2 steps between its boundaries")
  steps <- pred$first_step + seq_along(pred$rt) - 1 - 300
  mass <- pred$upper + pred$lower
  expect_identical(sort(unique(steps[rowSums(mass) > 0])), c(1, 2))
  expect_equal(sum(pred$lower[steps == 1, "congruent"]),
               (1 - (1 + 0.3 * sqrt(0.001) / 0.1) / 2) * 1, tolerance = 1e-12)
  expect_identical(unname(pred$no_response), c(0, 0))
})

test_that("dspot() gives the predicted probability of each response", {
  pred <- spot_predict(boundary = 6, start_range = 1)
  rows <- c(10, 40, 80)
  rt <- pred$rt[rows]
  p <- dspot(rt, c("upper", "lower", "upper"),
             c("congruent", "incongruent", "incongruent"),
             boundary = 6, start_range = 1)
  expect_equal(p, unname(c(pred$upper[10, "congruent"], pred$lower[40, "incongruent"],
                           pred$upper[80, "incongruent"])))
  # Times are rounded to whole steps; logical responses and logs work.
  expect_equal(dspot(rt[1] + 0.0004, TRUE, "congruent", boundary = 6, start_range = 1),
               p[1])
  expect_equal(dspot(rt, c(TRUE, FALSE, TRUE), c("congruent", "incongruent", "incongruent"),
                     boundary = 6, start_range = 1, log = TRUE), log(p))
  expect_identical(dspot(rt, c(1, 0, 1), c("congruent", "incongruent", "incongruent"),
                         boundary = 6, start_range = 1), p)
})

test_that("dspot() recycles its arguments and handles the edges", {
  p <- dspot(c(0.2, 0.35, 5, NA, NA, 0.4), c("upper", "upper", "upper", NA, "lower", NA),
             "congruent", boundary = 6)
  pred <- spot_predict(boundary = 6)
  expect_identical(p[c(1, 3)], c(0, 0))          # before the non-decision time, past the limit
  expect_equal(p[4], pred$no_response[["congruent"]])
  expect_identical(p[5:6], c(NA_real_, NA_real_))  # only one of the pair missing
  expect_length(dspot(numeric(0), "upper", "congruent"), 0)
  expect_length(dspot(0.4, "upper", c("congruent", "incongruent", "congruent")), 3)
  expect_equal(dspot(0.35, "upper", flanker_weight = c(only = 1), boundary = 6),
               pred$upper[[which.min(abs(pred$rt - 0.35)), "congruent"]])
})

test_that("dspot() and spot_predict() refuse bad input", {
  expect_error(dspot(0.4, "upper", "neutral"), "not conditions of the model: \"neutral\"")
  expect_error(dspot(0.4, "up", "congruent"), "`response` must be \"upper\" or \"lower\"")
  expect_error(dspot(400, "upper", "congruent"), "looks like milliseconds")
  expect_error(dspot(c(0.4, -1, Inf), "upper", "congruent"),
               "`rt` must hold finite response times >= 0 \\(in seconds\\), not -1, Inf \\(2 elements, from element 2\\)$")
  expect_error(dspot(0.4, "upper"), "`condition` is needed")
  expect_error(dspot(0.4, "upper", "congruent", log = NA), "`log` must be TRUE or FALSE")
  expect_error(dspot("0.4", "upper", "congruent"), "`rt` must be numeric")
  expect_error(spot_predict(drift_nodes = 0), "`drift_nodes` must be a single whole number from 1 to 200")
  expect_error(spot_predict(boundary = -1), "`boundary` must be a single positive number, not -1")
  expect_error(spot_predict(boundary = 1e12), "too many for exact predictions")
  expect_error(spot_predict(drift_sd = 1e308),
               "`drift_sd` = 1e\\+308 is too wide for an accurate drift integral")
  expect_error(spot_predict(drift_sd = 30), "more than 2000 nodes")
  expect_error(spot_predict(nondecision = 1e308), "`nondecision` must be at most 10 seconds")
  expect_error(spot_predict(boundary = 5e-324), "`boundary` must be a single positive number of at least 1e-300")
})

test_that("predicted quantiles and moments agree with brute force on the grid", {
  pred <- spot_predict(boundary = 6, start_range = 1, nondecision_range = 0.03)
  probs <- c(0.1, 0.3, 0.5, 0.7, 0.9)
  q <- spot_quantiles(pred, probs = probs)
  s <- summary(pred)
  for (level in colnames(pred$upper)) {
    for (response in c("correct", "error")) {
      mass <- if (response == "correct") pred$upper[, level] else pred$lower[, level]
      # Each millisecond's probability spread evenly over t - 0.5 to t + 0.5 ms.
      cdf_at <- function(x) {
        sum(mass * pmin(pmax((x - (pred$rt - 0.0005)) / 0.001, 0), 1)) / sum(mass)
      }
      got <- q$rt[q$condition == level & q$outcome == response]
      label <- paste(level, response)
      expect_equal(vapply(got, cdf_at, 0), probs, tolerance = 1e-9, label = label)
      mean_rt <- sum(mass * pred$rt) / sum(mass)
      sd_rt <- sqrt(sum(mass * (pred$rt - mean_rt)^2) / sum(mass))
      column <- if (response == "correct") "rt_correct" else "rt_error"
      expect_equal(s[s$condition == level, paste0("mean_", column)], mean_rt,
                   tolerance = 1e-12, label = label)
      expect_equal(s[s$condition == level, paste0("sd_", column)], sd_rt,
                   tolerance = 1e-12, label = label)
    }
  }
})

test_that("the summaries of a prediction match a large simulation", {
  block <- list(boundary = 6, start_range = 1, nondecision_range = 0.05)
  pred <- do.call(spot_predict, block)
  set.seed(77)
  sim <- do.call(spot_simulate, c(list(n = 200000), block))
  expect_equal(summary(pred)$p_correct, summary(sim)$p_correct, tolerance = 0.01)
  expect_equal(summary(pred)$mean_rt_error, summary(sim)$mean_rt_error, tolerance = 0.01)
  expect_equal(spot_quantiles(pred)$rt, spot_quantiles(sim)$rt, tolerance = 0.01)
  expect_equal(spot_caf(pred)$accuracy, spot_caf(sim)$accuracy, tolerance = 0.02)
  expect_equal(spot_delta(pred)$delta, spot_delta(sim)$delta, tolerance = 0.05)
  # CAF bins of a prediction hold equal probability.
  caf <- spot_caf(pred, bins = 4)
  expect_named(caf, c("condition", "bin", "n", "rt", "accuracy"))
  expect_true(all(diff(caf$rt[caf$condition == "congruent"]) > 0))
})

test_that("predictions plot on a null device", {
  pred <- spot_predict(boundary = 6)
  for (type in c("all", "cdf", "caf", "delta")) {
    drawn <- record_plot(expect_identical(plot(pred, type = type), pred))
    expect_identical(drawn$titles, panel_titles[[type]], label = type)
  }
  # The predicted CAF is the exact one.
  caf <- spot_caf(pred)
  drawn <- record_plot(plot(pred, type = "caf"))
  expect_equal(Filter(function(s) s$type == "o", drawn$series)[[1]]$y,
               caf$accuracy[caf$condition == "congruent"])
  expect_output(print(pred), "exact distribution for 2 conditions")
})

test_that("the raw distribution routine refuses what it cannot compute", {
  raw <- function(...) {
    args <- utils::modifyList(list(
      boundary = 6, nondecision = 0.3, spot_width = 1.8, shrink_rate = 0.01,
      nondecision_range = 0, start_range = 0, condition_count = 1L,
      flanker_weights = 1, step_limit = 100L, node_count = 1L,
      drift_values = 0.3, drift_weights = 1, first_time = 301L,
      time_count = 100L, upper = double(100), lower = double(100),
      no_response = 0, drift_kind = 0L, status = 0L), list(...))
    do.call(.C, c(list("spot_distribution"), args,
                  list(NAOK = TRUE, PACKAGE = "quorvel")))$status
  }
  expect_identical(raw(), 0L)
  # The constant schedule reads no spotlight.
  expect_identical(raw(drift_kind = 1L, spot_width = NaN, shrink_rate = NaN), 0L)
  cases <- list(list(boundary = NaN), list(boundary = 1e20), list(nondecision = Inf),
                list(nondecision = 1e12), list(nondecision_range = NaN),
                list(step_limit = 0L), list(node_count = 0L), list(time_count = 0L),
                list(drift_kind = 2L), list(drift_kind = -1L), list(drift_kind = NA_integer_))
  for (case in cases) {
    expect_identical(do.call(raw, case), 3L, label = names(case))
  }
  expect_identical(raw(first_time = 350L), 2L)
})

test_that("a prediction becomes a long table of every time's probability", {
  pred <- spot_predict(boundary = 6, step_limit = 400,
                       flanker_weight = c(congruent = 1, incongruent = -1))
  long <- as.data.frame(pred)
  expect_named(long, c("condition", "response", "correct", "rt", "probability"))
  expect_identical(levels(long$condition), c("congruent", "incongruent"))
  expect_equal(as.vector(tapply(long$probability, long$condition, sum)), c(1, 1),
               tolerance = 1e-12)
  for (level in c("congruent", "incongruent")) {
    upper <- long[long$condition == level & long$response %in% "upper", ]
    expect_equal(upper$probability, pred$upper[pred$upper[, level] > 0, level])
    expect_equal(upper$rt, pred$rt[pred$upper[, level] > 0])
    none <- long[long$condition == level & is.na(long$response), ]
    expect_identical(nrow(none), 1L)
    expect_equal(none$probability, pred$no_response[[level]])
    expect_true(is.na(none$rt) && is.na(none$correct))
  }
  expect_identical(long$correct[!is.na(long$response)],
                   long$response[!is.na(long$response)] == "upper")
})

test_that("the walk's first passages are those of the walk stepped in plain R", {
  # Each case carries the walk on in closed form once every step is alike,
  # from positions of one parity (a start in the middle); a tiny start
  # spread takes the walk laid out over both parities, and a strong drift
  # is stepped to the end.
  cases <- list(narrowing = list(boundary = 4, drift_mean = 0.3, spot_width = 1.5,
                                 shrink_rate = 0.05, w = 1, steps = 1500),
                never_narrowing = list(boundary = 6.76, drift_mean = 0.2, spot_width = 2,
                                       shrink_rate = 0, w = -1, steps = 2500),
                downward = list(boundary = 3.24, drift_mean = -0.6, spot_width = 0.8,
                                shrink_rate = 0.2, w = 0.3, steps = 800),
                near_zero = list(boundary = 9, drift_mean = 0.01, spot_width = 1,
                                 shrink_rate = 0.5, w = 1, steps = 3000),
                # Near the largest growth of the modes the closed form takes.
                near_limit = list(boundary = 12.96, drift_mean = -0.78, spot_width = 1,
                                  shrink_rate = 0, w = 1, steps = 2000),
                strong = list(boundary = 12.96, drift_mean = 2.2, spot_width = 1,
                              shrink_rate = 0, w = 1, steps = 400),
                # The shortest walks have one to three pairs of modes.
                four = list(boundary = 0.16, drift_mean = 0.3, spot_width = 1,
                            shrink_rate = 0, w = 1, steps = 300),
                six = list(boundary = 0.36, drift_mean = -0.2, spot_width = 1.2,
                           shrink_rate = 0.1, w = -1, steps = 500),
                eight = list(boundary = 0.64, drift_mean = 0.05, spot_width = 1,
                             shrink_rate = 0.3, w = 1, steps = 800))
  for (name in names(cases)) {
    k <- cases[[name]]
    ref <- ref_first_passage(k$boundary, k$drift_mean, k$spot_width, k$shrink_rate, k$w,
                             k$steps)
    for (start_range in c(0, 1e-12)) {
      pred <- spot_predict(boundary = k$boundary, nondecision = 0.3, nondecision_range = 0,
                           drift_mean = k$drift_mean,
                           spot_width = k$spot_width, shrink_rate = k$shrink_rate,
                           flanker_weight = c(only = k$w), step_limit = k$steps,
                           start_range = start_range)
      # Response time = 300 steps of base time + the walk's steps.
      at <- 300 + seq_len(k$steps) - pred$first_step + 1
      label <- sprintf("%s, start_range %g", name, start_range)
      expect_lt(max(abs(pred$upper[at, "only"] - ref$upper)), 1e-14, label = label)
      expect_lt(max(abs(pred$lower[at, "only"] - ref$lower)), 1e-14, label = label)
      expect_lt(abs(pred$no_response[["only"]] - ref$walking), 1e-14, label = label)
      # A condition computed after another, on the same walk, must be
      # computed as if alone: nothing of the first may carry over.
      spread_drift <- function(weights) {
        spot_predict(boundary = k$boundary, nondecision = 0.3, nondecision_range = 0,
                     drift_mean = k$drift_mean, drift_sd = 0.05, spot_width = k$spot_width,
                     shrink_rate = k$shrink_rate, flanker_weight = weights,
                     step_limit = k$steps, start_range = start_range)
      }
      after <- spread_drift(c(before = 0.5 - k$w, only = k$w))
      alone <- spread_drift(c(only = k$w))
      expect_identical(after$upper[, "only"], alone$upper[, "only"], label = label)
      expect_identical(after$lower[, "only"], alone$lower[, "only"], label = label)
    }
  }
})

test_that("the closed form's passages hold to the window's last step, whatever its length", {
  # A walk that keeps much of its mass to the end of the window (a drift
  # near 0 on a wide walk, the spotlight on its floor at once), so that
  # its slowest modes are cut off by the window rather than dying out;
  # eight window lengths in a row end their runs of powers at every point
  # of a run.
  for (steps in 600:607) {
    ref <- ref_first_passage(16, 0.02, 1, 0.5, 1, steps)
    expect_gt(ref$walking, 0.05)
    for (start_range in c(0, 1e-12)) {
      pred <- spot_predict(boundary = 16, nondecision = 0.3, nondecision_range = 0,
                           drift_mean = 0.02, spot_width = 1, shrink_rate = 0.5,
                           flanker_weight = c(only = 1), step_limit = steps,
                           start_range = start_range)
      at <- 300 + seq_len(steps) - pred$first_step + 1
      label <- sprintf("%d steps, start_range %g", steps, start_range)
      expect_lt(max(abs(pred$upper[at, "only"] - ref$upper)), 1e-14, label = label)
      expect_lt(max(abs(pred$lower[at, "only"] - ref$lower)), 1e-14, label = label)
      expect_lt(abs(pred$no_response[["only"]] - ref$walking), 1e-14, label = label)
    }
  }
})

test_that("a walk carried on in closed form matches the walk stepped position by position", {
  # A start spread too narrow to move any trial off the middle holds all
  # its mass there, but takes the path that steps every position to the
  # end; a walk from one start steps only the positions of its parity, and
  # once every step to come is alike (the spotlight on its floor, or not
  # shrinking) it is carried on in closed form. Both must give the same
  # distribution.
  cases <- list(typical = list(),
                wide_spotlight = list(boundary = 20, spot_width = 4, shrink_rate = 0.002),
                odd_walk = list(boundary = 2.25, drift_mean = -0.4, step_limit = 400),
                drift_spread = list(boundary = 8, drift_sd = 0.3),
                never_narrowing = list(boundary = 11.56, drift_mean = 0.4, shrink_rate = 0,
                                       step_limit = 4000),
                downward = list(boundary = 12.96, drift_mean = -0.3, shrink_rate = 0.05),
                near_zero_drift = list(boundary = 30, drift_mean = 0.02, shrink_rate = 0.5,
                                       step_limit = 6000),
                floor_at_once = list(boundary = 6, spot_width = 0.0005, shrink_rate = 0.01),
                # Too strong for the closed form's accuracy: stepped on.
                strong_drift = list(boundary = 16, drift_mean = 2.5, shrink_rate = 0),
                flankers_only = list(boundary = 9, flanker_weight = c(a = 2, b = -2),
                                     spot_width = 2.5, shrink_rate = 0.1, drift_sd = 0.1),
                smallest_walk = list(boundary = 0.16, shrink_rate = 0, step_limit = 50))
  for (name in names(cases)) {
    one_start <- do.call(spot_predict, cases[[name]])
    spread <- do.call(spot_predict, c(cases[[name]], list(start_range = 1e-12)))
    expect_lt(max(abs(one_start$upper - spread$upper)), 1e-13, label = name)
    expect_lt(max(abs(one_start$lower - spread$lower)), 1e-13, label = name)
    expect_true(all(one_start$upper >= 0 & one_start$lower >= 0), label = name)
    # The stepped walk stops once less than 1e-15 of its mass is left.
    expect_lt(max(abs(one_start$no_response - spread$no_response)), 1e-14, label = name)
  }
})

test_that("the spread of base times adds each walk step's passages in the order of the base times", {
  # The prediction with a spread of base times is the walk's passages
  # (the prediction without the spread) shifted by each base time and
  # weighted by its mass (read off a walk that always ends at its first
  # step, at the upper boundary), added base time by base time in R. The
  # compiled code leaves out the steps at which no passage can occur: the
  # sums must be the same doubles. Walks from one start (passages every
  # other step), from a spread of starts, with a drift spread, a walk cut
  # by the step limit, and one that ends early.
  cases <- list(
    list(boundary = 9, drift_mean = 0.3, step_limit = 600),
    list(boundary = 12.1, drift_mean = 0.2, start_range = 2, step_limit = 800),
    list(boundary = 6.25, drift_mean = 0.4, drift_sd = 0.15, step_limit = 400),
    list(boundary = 16, drift_mean = 0.05, shrink_rate = 0.002, step_limit = 300),
    list(boundary = 2.25, drift_mean = 0.6, step_limit = 3000))
  spread <- list(nondecision = 0.27, nondecision_range = 0.043)
  weights <- c(congruent = 1, incongruent = -1)
  ending <- function(nondecision, nondecision_range) {
    suppressWarnings(spot_predict(boundary = 0.05, drift_mean = 1000, nondecision = nondecision,
                                  nondecision_range = nondecision_range, step_limit = 5,
                                  flanker_weight = c(a = 1)))
  }
  # The walk of two positions ends at one step, always the same.
  alone <- ending(0, 0)
  ends <- alone$first_step + which(alone$upper[, 1] > 0) - 1L
  expect_identical(unname(alone$upper[alone$upper[, 1] > 0, 1]), 1)
  masses <- ending(spread$nondecision, spread$nondecision_range)
  at <- which(masses$upper[, 1] > 0)
  base <- masses$first_step + at - 1L - ends
  mass <- masses$upper[at, 1]
  expect_identical(sum(masses$lower), 0)
  expect_equal(sum(mass), 1)
  for (i in seq_along(cases)) {
    case <- c(cases[[i]], list(flanker_weight = weights))
    walk <- do.call(spot_predict, c(case, list(nondecision = 0, nondecision_range = 0)))
    full <- do.call(spot_predict, c(case, spread))
    for (side in c("upper", "lower")) {
      passages <- walk[[side]]
      steps <- walk$first_step + seq_len(nrow(passages)) - 1L
      expected <- matrix(0, nrow(full[[side]]), ncol(passages))
      for (b in seq_along(base)) {
        rows <- base[b] + steps - full$first_step + 1L
        expected[rows, ] <- expected[rows, ] + mass[b] * passages
      }
      expect_identical(unname(full[[side]]), expected, label = sprintf("case %d, %s", i, side))
    }
  }
})
