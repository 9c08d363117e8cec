test_that("a trace is the trial that spot_simulate() makes from the same seed", {
  # Fixed and varying drift, a start spread, a tiny lattice with a short
  # limit (trials that do not end), and another generator kind.
  cases <- list(
    default = list(),
    spreads = list(drift_sd = 0.15, start_range = 4, nondecision_range = 0.1),
    short = list(boundary = 1, step_limit = 25, drift_mean = 0),
    unfinished = list(step_limit = 30),
    three = list(flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1))
  )
  for (kind in c("Mersenne-Twister", "Wichmann-Hill")) {
    old <- RNGkind(kind)
    on.exit(RNGkind(old[1]), add = TRUE)
    for (name in names(cases)) {
      args <- c(list(n = 4), cases[[name]])
      set.seed(11)
      traces <- do.call(spot_traces, args)
      after_traces <- .Random.seed
      set.seed(11)
      sim <- do.call(spot_simulate, args)
      label <- paste(kind, name)
      expect_identical(.Random.seed, after_traces, label = label)
      trials <- attr(traces, "trials")
      expect_identical(trials$rt, sim$rt, label = label)
      expect_identical(as.character(trials$response), as.character(sim$response),
                       label = label)
      expect_identical(trials$condition, sim$condition, label = label)
      if (name == "unfinished") {
        # Trials that reach no boundary have no response in either.
        expect_true(anyNA(sim$rt), label = label)
      }
    }
    RNGkind(old[1])
  }
})

test_that("a trace's path moves one lattice step at a time and ends on a boundary", {
  set.seed(4)
  traces <- spot_traces(2, boundary = 4, drift_sd = 0.1)
  upper <- attr(traces, "upper")
  unit <- upper / quorvel:::walk_geometry(4)$upper
  trials <- attr(traces, "trials")
  for (r in seq_len(nrow(trials))) {
    path <- traces[traces$condition == trials$condition[r] & traces$trial == trials$trial[r], ]
    expect_identical(path$step, seq(0L, nrow(path) - 1L))
    expect_equal(abs(diff(path$evidence)), rep(unit, nrow(path) - 1L))
    inside <- path$evidence[-nrow(path)]
    expect_true(all(inside > 0 & inside < upper))
    last <- path$evidence[nrow(path)]
    expect_equal(last, if (trials$response[r] == "upper") upper else 0)
    expect_equal(path$time[nrow(path)], trials$rt[r])
    # The drift is the trial's drift weighted by the spotlight's shares.
    schedule <- spot_attention(1.68, 0.017, nrow(path) - 1L)
    w <- if (trials$condition[r] == "congruent") 1 else -1
    expect_equal(path$drift[-1],
                 trials$drift[r] * (schedule$target + w * (schedule$inner + schedule$outer)))
  }
})

test_that("spot_traces() checks its arguments before drawing, and plots what it traced", {
  set.seed(1)
  before <- .Random.seed
  expect_error(spot_traces(0), "`n` must be")
  expect_error(spot_traces(2, step_limit = 1e6), "`step_limit` must be")
  expect_error(spot_traces(2, drift_sd = -1), "`drift_sd` must be")
  expect_identical(.Random.seed, before)
  traces <- spot_traces(2)
  expect_output(print(traces), "<spot_traces: 4 trials")
  drawn <- record_plot(plot(traces))
  expect_identical(drawn$titles, c("Evidence paths", "Spotlight", "Drift"))
  # Four paths (steps), four end points, then the spotlight and four drifts.
  drawn$series <- Filter(function(s) !all(is.na(s$y)), drawn$series)
  types <- vapply(drawn$series, `[[`, "", "type")
  expect_identical(types[1:13], c(rep(c("s", "p"), 4), rep("l", 5)))
  trials <- attr(traces, "trials")
  expect_equal(drawn$series[[2]]$x, trials$rt[1])
  expect_equal(drawn$series[[1]]$x, traces$time[traces$condition == "congruent" &
                                                  traces$trial == 1])
  expect_equal(drawn$windows[[1]]$ylim, c(0, attr(traces, "upper")))
})
