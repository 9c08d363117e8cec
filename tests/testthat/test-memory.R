test_that("computations that would not fit in memory are refused before allocating", {
  old <- options(quorvel.max_memory = 2e6)
  on.exit(options(old))
  # 2 MB holds a prediction up to 2000 ms, not one up to 200000 ms.
  expect_s3_class(spot_predict(step_limit = 2000), "spot_pred")
  expect_error(spot_predict(step_limit = 2e5),
               "`step_limit` = 200000 would need 25.6 MB of memory, more than the 2 MB allowed")
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  slow <- p01
  slow$rt[1] <- 600
  expect_error(suppressWarnings(spot_fit(slow, starts = 1)),
               "A fit up to `step_limit` = 600000 \\(ms\\) with RTs up to 600 s would need")
  # A simulation is sized too: 2 MB holds 2 x 20,000 trials, not 2 x 100,000.
  expect_identical(nrow(spot_simulate(20000, step_limit = 100)), 40000L)
  set.seed(1)
  before <- .Random.seed
  expect_error(spot_simulate(1e5),
               "Simulating 100,000 trials in each of 2 conditions would need 8 MB of memory")
  expect_identical(.Random.seed, before)
  options(quorvel.max_memory = NULL)
  expect_error(spot_simulate(3e8), "would need 24 GB of memory")
  for (bad in list(-1, 0, NaN, NA_real_, "1e9", c(1e9, 2e9))) {
    options(quorvel.max_memory = bad)
    expect_error(spot_predict(step_limit = 100),
                 "`options\\(quorvel.max_memory\\)` must be a single positive number of bytes",
                 label = format(bad))
  }
})

test_that("one absurd RT neither sizes a fit with a given step_limit nor goes unremarked", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  slow <- p01
  slow$rt[1] <- 1e6
  old <- options(quorvel.max_memory = 5e7)
  on.exit(options(old))
  # With the window fixed, the slow trial is a contaminant and the
  # workspace is that of the window: it fits within 50 MB.
  expect_warning(fit <- spot_fit(slow, fixed = list(step_limit = 2000), starts = 1),
                 "1 trial is slower than the fitted model can respond")
  expect_true(fit$convergence$converged)
  # A window chosen from the data says where it comes from.
  slow$rt[1] <- 30
  warnings <- capture_warnings(spot_fit(slow, starts = 1))
  expect_true(any(grepl("the slowest RT, 30 s, is far beyond the rest", warnings)))
  # Timeouts more than 1% of the trials, as a short block has them.
  far <- function(rts) {
    tryCatch({
      quorvel:::warn_far_rts(rts)
      NA_character_
    }, warning = conditionMessage)
  }
  timeouts <- p01$rt[1:180]
  timeouts[1:3] <- c(9.5, 12, 30)
  expect_match(far(timeouts), "exclude the 3 RTs beyond a cut-off", fixed = TRUE)
  # A slow tail that belongs to the data is not remarked on.
  tail <- p01
  tail$rt[1:3] <- c(1.4, 1.6, 1.9)
  expect_false(any(grepl("far beyond", tryCatch({
    quorvel:::warn_far_rts(tail$rt)
    ""
  }, warning = conditionMessage))))
})

test_that("the limit is half the machine's memory unless an option says otherwise", {
  old <- options(quorvel.max_memory = NULL)
  on.exit(options(old))
  total <- quorvel:::machine_memory()
  # Read once a session, as the system gives it.
  expect_identical(total, quorvel:::read_machine_memory())
  expected <- if (is.na(total)) 4 * 2^30 else total / 2
  expect_identical(quorvel:::memory_limit(), expected)
  options(quorvel.max_memory = 123456)
  expect_identical(quorvel:::memory_limit(), 123456)
})
