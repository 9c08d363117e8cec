test_that("every plot type draws on a null device", {
  set.seed(31)
  sim <- spot_simulate(300)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("all", "cdf", "caf", "delta", "qp", "rt")) {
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
  one <- spot_simulate(100, flanker_weight = c(neutral = 0))
  short <- spot_simulate(100, step_limit = 400)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(one))
  expect_error(plot(one, type = "delta"), "compares two conditions")
  expect_silent(plot(short, type = "cdf"))
  expect_error(plot(short, type = "box"), "`type` must be one of \"all\", .*, not \"box\"")
})

# Observed data as users have them: their own column names, 0/1
# correctness, a neutral condition and a character condition column.
users_data <- function() {
  set.seed(33)
  sim <- spot_simulate(150, flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1))
  data.frame(subject = rep(c("s1", "s2", "s3"), length.out = nrow(sim)),
             cond = as.character(sim$condition), RT = sim$rt, acc = as.integer(sim$correct))
}

test_that("spot_plot() draws any data frame, alone or as a group", {
  d <- users_data()
  grDevices::pdf(NULL, width = 7, height = 3.5)
  on.exit(grDevices::dev.off())
  columns <- list(rt = "RT", correct = "acc", condition = "cond")
  one <- d[d$subject == "s1", ]
  for (type in c("all", "cdf", "caf", "delta", "qp", "rt")) {
    expect_identical(do.call(spot_plot, c(list(one, type = type), columns)), one, label = type)
  }
  for (type in c("all", "caf", "delta", "qp")) {
    expect_identical(do.call(spot_plot, c(list(d, type = type, by = "subject"), columns)), d,
                     label = paste("by", type))
  }
  expect_error(do.call(spot_plot, c(list(d, type = "cdf", by = "subject"), columns)),
               "a group figure \\(`by`\\) shows")
  expect_error(spot_plot(one), "`data` has no column \"rt\"; set `rt =`")
  expect_error(spot_plot(1:3), "`x` must be a data frame of trials or an object of quorvel")
  # Everything else goes to its plot() method, at both sizes of a paper's figure.
  grDevices::pdf(NULL, width = 12, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  pred <- spot_predict(flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1))
  expect_identical(spot_plot(pred, type = "qp"), pred)
  q <- spot_quantiles(d, rt = "RT", correct = "acc", condition = "cond", by = "subject")
  for (table in list(q, spot_average(q), spot_caf(pred), spot_delta(pred))) {
    expect_identical(spot_plot(table), table)
  }
})

test_that("figures leave the caller's graphics settings as they were", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(1, 2), mar = c(3, 3, 1, 1))
  before <- graphics::par(c("mfrow", "mar", "mgp"))
  set.seed(34)
  plot(spot_simulate(100))
  plot(spot_simulate(100), type = "rt")
  expect_identical(graphics::par(c("mfrow", "mar", "mgp")), before)
})
