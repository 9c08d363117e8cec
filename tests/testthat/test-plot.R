test_that("every plot type draws its panels, with the data's numbers", {
  set.seed(31)
  sim <- spot_simulate(300)
  for (type in names(panel_titles)) {
    drawn <- record_plot(expect_identical(plot(sim, type = type), sim))
    expect_identical(drawn$titles, panel_titles[[type]], label = type)
    # The legend names the conditions' colours, except over a delta plot
    # alone, whose one line is black.
    expect_identical(all(c("congruent", "incongruent") %in% drawn$texts), type != "delta",
                     label = type)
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
    # In the order of the conditions' weights (none over a delta plot
    # alone, in black).
    expect_identical(drawn$texts[drawn$texts %in% c("congruent", "neutral", "incongruent")],
                     if (type == "delta") NULL else c("congruent", "neutral", "incongruent"),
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

# One of each kind of figure, small enough to build quickly.
figure_kinds <- local({
  kinds <- NULL
  function() {
    if (is.null(kinds)) {
      set.seed(35)
      sim <- spot_simulate(300, flanker_weight = c(congruent = 1, neutral = 0,
                                                   incongruent = -1))
      data <- as.data.frame(sim)[c("condition", "rt", "correct")]
      weights <- c(congruent = 1, neutral = 0, incongruent = -1)
      fit <- spot_fit(data, flanker_weight = weights, starts = 1)
      two <- rbind(cbind(data, id = "s1"), cbind(data[sample(nrow(data)), ], id = "s2"))
      fits <- suppressWarnings(spot_fit(two, by = "id", flanker_weight = weights, starts = 1))
      boot <- suppressWarnings(spot_boot(fit, R = 3))
      post <- suppressWarnings(spot_mcmc(data, flanker_weight = weights, iter = 30,
                                         max_iter = 30, warmup = 10, starts = 1))
      group <- suppressWarnings(spot_mcmc(two, by = "id", flanker_weight = weights, iter = 30,
                                          max_iter = 30, warmup = 10, starts = 1))
      kinds <<- list(
        simulation = function() plot(sim), histograms = function() plot(sim, "rt"),
        fit = function() plot(fit), fit_qp = function() plot(fit, type = "qp"),
        estimates = function() plot(fits), group_views = function() plot(fits, type = "all"),
        bootstrap = function() plot(boot), traces = function() plot(post, ask = FALSE),
        densities = function() plot(post, type = "density"),
        group_estimates = function() plot(group, type = "group"),
        data = function() spot_plot(data, flanker_weight = weights),
        predictive = function() spot_plot(post, draws = 4),
        walk = function() plot(spot_traces(2)),
        attention = function() plot(spot_attention()))
      attr(kinds, "fit") <<- fit
    }
    kinds
  }
})

test_that("every figure kind fits a page and a journal column, its text readable", {
  sizes <- list(page = c(7, 3.5), column = c(3.5, 3.5))
  for (kind in names(figure_kinds())) {
    for (size in names(sizes)) {
      label <- paste(kind, size)
      drawn <- drawn_text(figure_kinds()[[kind]](), sizes[[size]][1], sizes[[size]][2])
      text <- drawn$labels
      # No title or label is wider than its region, or smaller than 6.5
      # points; titles stay at 7 points or more.
      expect_true(all(text$width <= 1.001 * text$room), label = label)
      expect_true(all(text$points >= 6.5), label = label)
      expect_true(all(text$points[text$kind == "main"] >= 7), label = label)
      # Titles are the readable words, not the code's names.
      expect_false(any(grepl("_", text$text[text$kind == "main"])), label = label)
      # A legend stays within its region.
      if (!is.null(drawn$legends)) {
        expect_true(all(drawn$legends$left >= -0.01 & drawn$legends$right <= 1.01),
                    label = label)
      }
    }
    # The caller's settings are as they were afterwards.
    grDevices::pdf(NULL, width = 7, height = 3.5)
    graphics::par(mar = c(3, 3, 1, 1), cex = 0.9, tcl = -0.2)
    settings <- c("mfrow", "mar", "mgp", "cex", "las", "tcl", "oma")
    before <- graphics::par(settings)
    figure_kinds()[[kind]]()
    expect_identical(graphics::par(settings), before, label = kind)
    grDevices::dev.off()
  }
})

test_that("three panels stand in a row on a page and stack in a column, with one legend", {
  rows <- function(size) {
    text <- drawn_text(figure_kinds()$fit(), size[1], size[2])$labels
    titles <- text[text$kind == "main", ]
    list(rows = length(unique(round(titles$row, 3))), titles = titles$text)
  }
  page <- rows(c(7, 3.5))
  expect_identical(page$rows, 1L)
  expect_identical(page$titles, c("RT distributions", "Conditional accuracy", "Delta plot"))
  column <- rows(c(3.5, 3.5))
  expect_identical(column$rows, 2L)
  # A tall narrow device stacks them one to a row.
  expect_identical(rows(c(3.5, 7))$rows, 3L)
  # A delta plot alone draws one black line: its legend names no
  # condition's colour.
  alone <- record_plot(plot(attr(figure_kinds(), "fit"), type = "delta"))
  expect_false(any(c("congruent", "neutral", "incongruent") %in% alone$texts))
  expect_true(all(c("observed", "predicted") %in% alone$texts))
  expect_true(all(c("congruent", "neutral", "incongruent") %in%
                    record_plot(figure_kinds()$fit())$texts))
  # The histograms share one count scale.
  drawn <- record_plot(figure_kinds()$histograms())
  expect_length(unique(lapply(drawn$windows, `[[`, "ylim")), 1L)
})

test_that("traces go a few parameters to a page, tall enough to tell the chains apart", {
  pages <- function(width, height) {
    file <- tempfile(fileext = ".pdf")
    grDevices::pdf(file, width = width, height = height, compress = FALSE)
    figure_kinds()$traces()
    grDevices::dev.off()
    on.exit(unlink(file))
    sum(grepl("/Type /Page\\b(?!s)", readLines(file, warn = FALSE), perl = TRUE))
  }
  # Six parameters: four to a 7 x 3.5 in page, two to a column's, all
  # on one large page.
  expect_identical(pages(7, 3.5), 2L)
  expect_identical(pages(3.5, 3.5), 3L)
  expect_identical(pages(10, 8), 1L)
})
