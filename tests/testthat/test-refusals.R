# Inputs that used to give a silently wrong result or an unclear error:
# each must now say what was wrong and what to do, before any draw.
test_that("bad inputs are refused with a message that says what to change", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  two_rt <- cbind(p01[1:20, ], rt = 0.5)
  no_group <- transform(p01, session = NA)
  two <- flanker_example[flanker_example$participant %in% c("p01", "p02"), ]
  one_missing <- two[!(two$participant == "p02" & two$condition == "incongruent"), ]
  nothing_free <- spot_fit(p01, free = character(0), starts = 1)
  cases <- list(
    list(quote(spot_convert(c(ter = 0.1, st = 0.4), to = "package")),
         "`x\\$st` must be at most twice `x\\$ter`"),
    list(quote(spot_convert(c(boundary = 10, boundary = 40))), "gives \"boundary\" more than once"),
    list(quote(spot_convert(c(boundary = -1))), "`x\\$boundary` must be greater than 0, not -1"),
    list(quote(spot_convert(c(boundary = 10, start_range = 12))),
         "`x\\$start_range` must be at most `x\\$boundary`"),
    list(quote(spot_convert(c(a = 0.1, sz = 0.2), to = "package")), "`x\\$sz` must be at most `x\\$a`"),
    list(quote(spot_convert(c(a = 0.1, z = 0.5, sz = 1.2), to = "package", shares = TRUE)),
         "`x\\$sz` must be at most 1"),
    list(quote(spot_convert(c(nondecision = 0.3, nondecision_range = -0.1))),
         "`x\\$nondecision_range` must be at least 0"),
    list(quote(spot_convert(c(a = 0.1, eta = -0.1), to = "package")), "`x\\$eta` must be at least 0"),
    list(quote(spot_quantiles(p01, probs = c(0.5, 0.5))), "must not repeat a probability"),
    list(quote(spot_caf(two_rt)), "has 2 columns named \"rt\""),
    list(quote(spot_fit(two_rt)), "has 2 columns named \"rt\""),
    list(quote(spot_quantiles(no_group, by = "session", probs = 0.5)),
         "holds no group: every value is NA"),
    list(quote(spot_fit(no_group, by = "session")), "holds no group: every value is NA"),
    list(quote(spot_fit(p01, flanker_weight = list(congruent = 1, incongruent = -1))),
         "`flanker_weight` must be a non-empty numeric vector.*not a list"),
    list(quote(spot_fit(p01, flanker_weight = c(congruent = "1", incongruent = NA))),
         "`flanker_weight` must be a non-empty numeric vector.*not a character"),
    list(quote(spot_fit(p01, flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1))),
         "estimate the weight of \"neutral\", but the data have no trials"),
    list(quote(spot_quantiles(spot_predict(step_limit = 500), by = "participant")),
         "`by` reads the columns of a data frame of trials"),
    list(quote(spot_caf(spot_predict(step_limit = 500), condition = "flanker")),
         "`condition` reads the columns"),
    list(quote(spot_plot(p01[0, ])), "`x` has no rows: there are no trials"),
    list(quote(spot_quantiles(p01[0, ])), "`data` has no rows: there are no trials"),
    list(quote(spot_caf(p01[0, ], by = "participant")), "`data` has no rows"),
    list(quote(spot_delta(p01[0, ])), "`data` has no rows"),
    list(quote(spot_delta(one_missing, by = "participant")),
         "^participant p02: a delta function compares two conditions"),
    list(quote(spot_boot(nothing_free, R = 2)), "`fit` has no free parameter")
  )
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
    expect_identical(.Random.seed, before, label = deparse(case[[1]])[1])
  }
})

test_that("NA typed on its own is a missing response time for dspot()", {
  typed <- dspot(NA, NA, "congruent", step_limit = 800)
  double <- dspot(NA_real_, NA, "congruent", step_limit = 800)
  expect_identical(typed, double)
  expect_true(is.finite(typed))
})

test_that("a search of more than 16 coordinates has starting points in every one", {
  points <- quorvel:::halton(7, 20)
  expect_identical(dim(points), c(7L, 20L))
  expect_true(all(points > 0 & points < 1))
  # Distinct bases: no two coordinates repeat each other.
  expect_false(any(duplicated(t(points))))
  expect_identical(quorvel:::first_primes(20)[17:20], c(59L, 61L, 67L, 71L))
})

test_that("spot_plot() draws a bootstrap and traces as plot() does", {
  set.seed(5)
  traces <- spot_traces(1)
  expect_identical(record_plot(spot_plot(traces))$titles, record_plot(plot(traces))$titles)
})

test_that("spot_convert() keeps a failed group's NA row of a table", {
  table <- data.frame(participant = c("a", "b"), boundary = c(10, NA), nondecision = c(0.3, NA))
  converted <- spot_convert(table)
  expect_equal(converted$a, c(0.1, NA))
  expect_equal(converted$ter, c(0.3, NA))
})
