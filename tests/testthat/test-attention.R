test_that("the shares follow the normal spotlight's closed forms", {
  att <- spot_attention(spot_width = 2.5, shrink_rate = 0.01, steps = 240)
  s <- att$spot_sd
  expect_equal(s, pmax(2.5 - att$step * 0.01, 0.001), tolerance = 1e-14)
  expect_equal(att$target, pnorm(0.5 / s) - pnorm(-0.5 / s), tolerance = 1e-12)
  expect_equal(att$inner, 2 * (pnorm(-0.5 / s) - pnorm(-1.5 / s)),
               tolerance = 1e-12)
  expect_equal(att$outer, 2 * pnorm(-1.5 / s), tolerance = 1e-10)
  expect_equal(att$target + att$inner + att$outer, rep(1, 240),
               tolerance = 1e-15)
})

test_that("typical widths share the spotlight as expected", {
  att <- spot_attention(spot_width = 3, shrink_rate = 0.5, steps = 5)
  shares <- as.matrix(att[att$spot_sd %in% c(2, 1, 0.5),
                          c("target", "inner", "outer")])
  expect_equal(unname(shares),
               rbind(c(0.20, 0.35, 0.45), c(0.38, 0.48, 0.13),
                     c(0.68, 0.31, 0.00)), tolerance = 0.02)
})

test_that("the spotlight stops shrinking at its floor", {
  att <- spot_attention(spot_width = 0.1, shrink_rate = 0.01, steps = 15)
  expect_true(all(att$spot_sd[1:9] > 0.001))
  expect_identical(att$spot_sd[10:15], rep(0.001, 6))
  floor <- att[10:15, c("target", "inner", "outer")]
  expect_identical(unname(unlist(floor)), rep(c(1, 0, 0), each = 6))
  # Already below the floor before the first step.
  att <- spot_attention(spot_width = 0.0005, shrink_rate = 0, steps = 3)
  expect_identical(att$spot_sd, rep(0.001, 3))
})

test_that("the table is the one the simulator uses", {
  # The shares are R's normal CDF at the display's edges to the last bit,
  # over every range of its algorithm: standardised edges below 0.67, up
  # to sqrt(32) and beyond (a spotlight on its floor).
  schedules <- list(narrowing = c(1.3, 0.004, 500),
                    widest = c(10, 0.01, 1000),
                    never_narrowing = c(2.2, 0, 5),
                    on_the_floor = c(0.0004, 0.1, 3),
                    just_above_floor = c(0.0011, 1e-7, 1200),
                    near_edges = c(0.75, 0.0005, 1400))
  for (name in names(schedules)) {
    s <- schedules[[name]]
    att <- spot_attention(spot_width = s[1], shrink_rate = s[2], steps = s[3])
    ref <- ref_attention(s[1], s[2], s[3])
    for (col in names(ref)) expect_identical(att[[col]], ref[[col]], label = paste(name, col))
  }
})

test_that("a constant or widening spotlight is tabulated step by step", {
  flat <- spot_attention(spot_width = 1, shrink_rate = 0, steps = 4)
  expect_identical(flat$target, rep(flat$target[1], 4))
  wide <- spot_attention(spot_width = 1, shrink_rate = -0.5, steps = 3)
  expect_identical(wide$spot_sd, c(1.5, 2, 2.5))
  expect_true(all(diff(wide$target) < 0))
})

test_that("spot_attention() returns a classed table, also for no steps", {
  att <- spot_attention(steps = 0)
  expect_s3_class(att, c("spot_attention", "data.frame"), exact = TRUE)
  expect_identical(nrow(att), 0L)
  expect_named(att, c("step", "spot_sd", "target", "inner", "outer"))
  expect_type(spot_attention(steps = 2)$step, "integer")
})

test_that("spot_attention() rejects bad arguments by name", {
  bad <- list(
    list(spot_width = 0, "`spot_width` must be a single positive number, not 0"),
    list(spot_width = -1, "`spot_width` must be a single positive number, not -1"),
    list(spot_width = NA, "`spot_width` must be a single positive number, not NA"),
    list(spot_width = "1", "`spot_width` .* not \"1\""),
    list(shrink_rate = Inf, "`shrink_rate` must be a single finite number, not Inf"),
    list(shrink_rate = c(1, 2), "`shrink_rate` .* length 2"),
    list(steps = 2.5, "`steps` must be a single whole number from 0 to 10000000, not 2.5"),
    list(steps = -1, "`steps` must be a single whole number"),
    list(steps = 1e8, "`steps` must be a single whole number"),
    list(steps = NULL, "`steps` .* not NULL")
  )
  for (case in bad) {
    pattern <- case[[length(case)]]
    args <- case[-length(case)]
    expect_error(do.call(spot_attention, args), pattern, label = pattern)
  }
})
