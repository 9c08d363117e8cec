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
