test_that("every plot type draws its panels, with the data's numbers", {
  set.seed(31)
  sim <- spot_simulate(300)
  for (type in names(panel_titles)) {
    drawn <- record_plot(expect_identical(plot(sim, type = type), sim))
    expect_identical(drawn$titles, panel_titles[[type]], label = type)
    expect_true(all(c("congruent", "incongruent") %in% drawn$texts), label = type)
  }
  # The CAF's points are the table's, condition by condition.
  caf <- spot_caf(sim)
  drawn <- record_plot(plot(sim, type = "caf"))
  lines <- Filter(function(s) s$type == "o", drawn$series)
  expect_equal(lines[[1]]$y, caf$accuracy[caf$condition == "congruent"])
  expect_equal(lines[[2]]$y, caf$accuracy[caf$condition == "incongruent"])
  expect_equal(lines[[2]]$x, caf$rt[caf$condition == "incongruent"])
  # The delta plot's line is the delta function, as given.
  delta <- spot_delta(sim, reference = "incongruent", comparison = "congruent")
  drawn <- record_plot(plot(sim, type = "delta", reference = "incongruent",
                            comparison = "congruent"))
  expect_equal(Filter(function(s) s$type == "o", drawn$series)[[1]]$y, delta$delta)
  expect_identical(drawn$ylabs, "congruent - incongruent (s)")
  # The CDFs are the sorted RTs as steps, solid for correct, one per
  # condition and outcome.
  drawn <- record_plot(plot(sim, type = "cdf"))
  steps <- Filter(function(s) s$type == "s", drawn$series)
  expect_length(steps, 4L)
  expect_equal(steps[[1]]$x, sort(sim$rt[sim$condition == "congruent" & sim$correct]))
  # A histogram per condition.
  expect_identical(record_plot(plot(sim, type = "rt"))$titles, c("congruent", "incongruent"))
  att <- spot_attention(steps = 200)
  drawn <- record_plot(expect_identical(plot(att), att))
  expect_identical(drawn$titles, "Attention spotlight")
  # A table of no steps draws empty axes instead of failing on its range.
  empty <- spot_attention(steps = 0)
  drawn <- record_plot(expect_identical(plot(empty), empty))
  expect_true("no steps tabulated" %in% drawn$texts)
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
  for (type in names(panel_titles)) {
    drawn <- record_plot(
      expect_identical(do.call(spot_plot, c(list(one, type = type), columns)), one))
    expect_identical(drawn$titles, panel_titles[[type]], label = type)
  }
  for (type in c("all", "caf", "delta", "qp")) {
    drawn <- record_plot(expect_identical(
      do.call(spot_plot, c(list(d, type = type, by = "subject"), columns)), d))
    expected <- if (type == "all") {
      c("Quantile probability", "Conditional accuracy", "Delta plot")
    } else {
      panel_titles[[type]]
    }
    expect_identical(drawn$titles, expected, label = paste("by", type))
    # In the order of the conditions' weights.
    expect_identical(drawn$texts[drawn$texts %in% c("congruent", "neutral", "incongruent")],
                     c("congruent", "neutral", "incongruent"), label = paste("by", type))
  }
  expect_error(do.call(spot_plot, c(list(d, type = "cdf", by = "subject"), columns)),
               "a group figure \\(`by`\\) shows")
  expect_error(spot_plot(one), "`data` has no column \"rt\"; set `rt =`")
  expect_error(spot_plot(1:3), "`x` must be a data frame of trials or an object of quorvel")
  # Everything else goes to its plot() method, at both sizes of a paper's figure.
  grDevices::pdf(NULL, width = 12, height = 4)
  on.exit(grDevices::dev.off(), add = TRUE)
  pred <- spot_predict(flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1))
  drawn <- record_plot(expect_identical(spot_plot(pred, type = "qp"), pred), 12, 4)
  expect_identical(drawn$titles, "Quantile probability")
  q <- spot_quantiles(d, rt = "RT", correct = "acc", condition = "cond", by = "subject")
  tables <- list(list(q, "Quantile probability"), list(spot_average(q), "Quantile probability"),
                 list(spot_caf(pred), "Conditional accuracy"), list(spot_delta(pred), "Delta plot"))
  for (case in tables) {
    drawn <- record_plot(expect_identical(spot_plot(case[[1]]), case[[1]]), 12, 4)
    expect_identical(drawn$titles, case[[2]])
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
