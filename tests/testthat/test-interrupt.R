test_that("long calls answer an interrupt at once, keep no draws and leave R working", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("processx")
  for (name in names(interrupt_cases)) {
    case <- interrupt_cases[[name]]
    result <- interrupt_child(case$call, case$again)
    expect_identical(result$outcome, "interrupted", label = name)
    # Answered, not waited out: the latency itself, well under a second, is
    # measured in bench/bench-interrupt.R, as a busy machine can slow it.
    expect_lt(result$delay, 10, label = name)
    # No draw of the interrupted call is stored, whichever condition it was
    # simulating.
    expect_true(result$seed_unchanged, label = name)
    # The scratch memory is given back.
    expect_lt(result$heap_growth, 1e6, label = name)
    expect_identical(result$again, case$expected, label = name)
  }
})

test_that("a Bayesian run answers an interrupt, stops its workers and leaves R working", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("processx")
  runs <- list(
    one = "spot_mcmc(flanker_example[1:200, ], starts = 1, iter = 1e6)",
    group = paste("spot_mcmc(flanker_example[flanker_example$participant %in% c('p01', 'p02'), ],",
                  "by = 'participant', starts = 1, iter = 1e6, cores = 2)"))
  for (name in names(runs)) {
    result <- interrupt_child(runs[[name]], "set.seed(7); nrow(spot_simulate(5))")
    expect_identical(result$outcome, "interrupted", label = name)
    expect_lt(result$delay, 10, label = name)
    expect_lt(result$heap_growth, 1e6, label = name)
    expect_identical(result$again, "10", label = name)
  }
})
