test_that("every plot type draws on a null device", {
  set.seed(31)
  sim <- spot_simulate(300, boundary = 6)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("all", "cdf", "caf", "delta", "rt")) {
    expect_identical(plot(sim, type = type), sim, label = type)
  }
  expect_identical(plot(sim, bins = 3, reference = "incongruent",
                        comparison = "congruent"), sim)
  att <- spot_attention(steps = 200)
  expect_identical(plot(att), att)
  # A table of no steps draws empty axes instead of failing on its range.
  empty <- spot_attention(steps = 0)
  expect_identical(plot(empty), empty)
})

test_that("plots cope with one condition and with missing responses", {
  set.seed(32)
  one <- spot_simulate(100, boundary = 6, flanker_weight = c(neutral = 0))
  short <- spot_simulate(100, boundary = 6, step_limit = 60)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(one))
  expect_error(plot(one, type = "delta"), "compares two conditions")
  expect_silent(plot(short, type = "cdf"))
  expect_error(plot(short, type = "box"), "`type` must be one of \"all\", .*, not \"box\"")
})
