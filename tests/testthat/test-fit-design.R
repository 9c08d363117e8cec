# Designs: a parameter per level of a column (`vary =`).

# Two levels of difficulty, each with both flanker conditions: the easy
# level's drift 0.45, the hard one's 0.25.
difficulty_data <- function(n, seed) {
  set.seed(seed)
  level <- function(drift, name) {
    sim <- spot_simulate(n, boundary = 9, nondecision = 0.3, nondecision_range = 0.06,
                         drift_mean = drift, step_limit = 2000)
    transform(as.data.frame(sim)[c("condition", "rt", "correct")], difficulty = name)
  }
  rbind(level(0.45, "easy"), level(0.25, "hard"))
}

test_that("vary= gives a parameter per level and fits the design cells", {
  data <- difficulty_data(300, seed = 101)
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 9, nondecision_range = 0.06, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 2000)
  fit <- spot_fit(data, free = free, fixed = fixed, vary = list(drift_mean = "difficulty"),
                  starts = 2)
  expect_named(coef(fit), c("nondecision", "drift_mean.easy", "drift_mean.hard"))
  expect_lt(abs(coef(fit)[["drift_mean.easy"]] / 0.45 - 1), 0.1)
  expect_lt(abs(coef(fit)[["drift_mean.hard"]] / 0.25 - 1), 0.1)
  cells <- c("congruent:easy", "congruent:hard", "incongruent:easy", "incongruent:hard")
  expect_identical(levels(fit$trials$condition), cells)
  expect_identical(colnames(predict(fit)$upper), cells)
  expect_identical(unname(fit$parameters$flanker_weight), c(1, 1, -1, -1))
  conventional <- spot_convert(fit)
  expect_identical(conventional$cell, cells)
  expect_equal(conventional$v, unname(coef(fit)[rep(c("drift_mean.easy", "drift_mean.hard"), 2)]))

  # Each cell's prediction is spot_predict() at its own drift, and the
  # objective is the log-likelihood of all cells at once.
  easy <- do.call(spot_predict, c(fixed, list(nondecision = coef(fit)[["nondecision"]],
                                              drift_mean = coef(fit)[["drift_mean.easy"]],
                                              drift_nodes = 16)))
  pred <- predict(fit)
  at <- match(easy$rt, pred$rt)
  expect_equal(pred$upper[at, "incongruent:easy"], easy$upper[, "incongruent"])
  expect_equal(fit$objective, -fit$log_lik, tolerance = 1e-9)

  # The same data with one drift is the nested model.
  shared <- spot_fit(data, free = free, fixed = fixed, starts = 2)
  test <- anova(shared, fit)
  expect_identical(test[["Chi Df"]][2], 1L)
  expect_lt(test[["Pr(>Chisq)"]][2], 0.001)
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_true(all(is.finite(vcov(fit))))

  # Simulated copies keep the design's columns, so a bootstrap refits them.
  copy <- simulate(fit, seed = 1)
  expect_identical(as.vector(table(copy$condition, copy$difficulty)), rep(300L, 4))
  set.seed(102)
  boot <- spot_boot(fit, R = 2)
  expect_identical(colnames(boot$replicates), names(coef(fit)))
  expect_true(all(is.na(boot$messages)))

  # Every design cell has its own curves, named in the legend.
  drawn <- record_plot(expect_identical(plot(fit), fit))
  expect_identical(drawn$titles, panel_titles$all)
  expect_true(all(levels(fit$trials$condition) %in% drawn$texts))
  expect_output(print(summary(fit)), "drift_mean.hard")

  # The delta function compares the conditions within each level, not the
  # easy level alone, and the delta plot draws each in its comparison
  # cell's colour.
  delta <- spot_delta(fit, probs = c(0.3, 0.7))
  for (level in c("easy", "hard")) {
    pair <- paste0(c("congruent:", "incongruent:"), level)
    rows <- delta[delta$reference_condition == pair[1], ]
    rownames(rows) <- NULL
    expect_equal(rows, spot_delta(fit$prediction, probs = c(0.3, 0.7), reference = pair[1],
                                  comparison = pair[2]), ignore_attr = TRUE, label = level)
    expect_identical(rows$comparison_condition, rep(pair[2], 2), label = level)
  }
  expect_identical(nrow(spot_delta(fit, which = "observed")), 10L)
  one <- spot_delta(fit, reference = "congruent:hard", comparison = "incongruent:hard")
  expect_identical(unique(one$reference_condition), "congruent:hard")
  drawn <- record_plot(plot(fit, type = "delta", probs = c(0.3, 0.7)))
  expect_identical(drawn$ylabs, "incongruent - congruent (s)")
  colours <- quorvel:::condition_style(levels(fit$trials$condition))$col
  lines <- Filter(function(s) s$type == "l", drawn$series)
  expect_identical(vapply(lines, `[[`, "", "col"),
                   unname(colours[c("incongruent:easy", "incongruent:hard")]))
  expect_equal(lapply(lines, `[[`, "y"), unname(split(delta$delta, delta$reference_condition)))
  expect_error(predict(fit, flanker_weight = c(neutral = 0)), "vary over design cells")
})

test_that("vary= orders the levels of a factor, of numbers and of text", {
  cases <- list(
    list(values = factor(c("hard", "easy", "mid"), levels = c("easy", "mid", "hard", "unused")),
         levels = c("easy", "mid", "hard")),
    list(values = c(10, 2, 4), levels = c("2", "4", "10")),
    list(values = c(10L, 2L, 4L), levels = c("2", "4", "10")),
    list(values = c(0.5, -1, 0.25), levels = c("-1", "0.25", "0.5")),
    list(values = c("mid", "hard", "easy"), levels = c("easy", "hard", "mid"))
  )
  for (case in cases) {
    data <- data.frame(condition = "congruent", level = rep(case$values, each = 2))
    design <- quorvel:::design_cells(data, "condition", list(drift_mean = "level"))
    expect_identical(design$levels$level, case$levels, label = deparse(case$values))
    expect_setequal(unique(design$data$.quorvel_cell), paste0("congruent:", case$levels))
  }
})

test_that("vary= checks what it is given", {
  data <- difficulty_data(40, seed = 103)
  cases <- list(
    list(vary = list(drift_mean = "level"), "`data` has no column \"level\", which `vary` names"),
    list(vary = list(boundary = "difficulty"), "cannot vary `boundary`"),
    list(vary = list(drift_sd = "difficulty"), "names parameters that are not free: \"drift_sd\""),
    list(vary = list(speed = "difficulty"), "`vary` must be a named list of column names"),
    list(vary = list("difficulty"), "`vary` must be a named list")
  )
  for (case in cases) {
    expect_error(spot_fit(data, vary = case$vary, starts = 1), case[[2]])
  }
  # A parameter varied by the condition column itself adds no cells.
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 9, nondecision_range = 0.06, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 2000)
  by_condition <- spot_fit(data, free = free, fixed = fixed, starts = 1,
                           vary = list(nondecision = "condition"))
  expect_named(coef(by_condition), c("nondecision.congruent", "nondecision.incongruent",
                                     "drift_mean"))
  expect_identical(levels(by_condition$trials$condition), c("congruent", "incongruent"))
  data$difficulty[1:3] <- NA
  expect_message(spot_fit(data, free = free, fixed = fixed, starts = 1,
                          vary = list(drift_mean = "difficulty")),
                 "left out 3 rows without a value in \"difficulty\"")
})

test_that("fits by group with vary= are each group's own design fit", {
  data <- rbind(cbind(difficulty_data(150, seed = 121), id = "p1"),
                cbind(difficulty_data(150, seed = 122), id = "p2"))
  free <- c("nondecision", "drift_mean")
  fixed <- list(boundary = 9, nondecision_range = 0.06, spot_width = 1.68,
                shrink_rate = 0.017, step_limit = 2000)
  vary <- list(drift_mean = "difficulty")
  fits <- spot_fit(data, by = "id", free = free, fixed = fixed, vary = vary, starts = 1)
  one <- spot_fit(data[data$id == "p2", ], free = free, fixed = fixed, vary = vary, starts = 1)
  expect_identical(colnames(coef(fits)), c("nondecision", "drift_mean.easy", "drift_mean.hard"))
  expect_identical(coef(fits)["p2", ], coef(one))
  expect_identical(summary(fits)$estimates$parameter, colnames(coef(fits)))

  cells <- c("congruent:easy", "congruent:hard", "incongruent:easy", "incongruent:hard")
  conventional <- spot_convert(fits)
  expect_identical(as.character(conventional$id), rep(c("p1", "p2"), each = 4))
  expect_identical(conventional$cell, rep(cells, 2))
  p2 <- conventional[conventional$id == "p2", -1]
  rownames(p2) <- NULL
  expect_equal(p2, spot_convert(one), ignore_attr = TRUE)

  caf <- spot_caf(fits, bins = 2, which = "observed")
  expect_identical(unique(as.character(caf$condition)), cells)
  expect_equal(caf[caf$id == "p2", -1], spot_caf(one, bins = 2, which = "observed"),
               ignore_attr = TRUE)
})

test_that("a drift varied over the conditions themselves draws its delta function", {
  data <- simulated_trials(150, seed = 31)
  fit <- suppressWarnings(spot_fit(data, starts = 1, vary = list(drift_mean = "condition")))
  expect_named(coef(fit)[startsWith(names(coef(fit)), "drift_mean")],
               c("drift_mean.congruent", "drift_mean.incongruent"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(fit))
  delta <- quorvel:::source_delta(predict(fit), fit, c(0.1, 0.5, 0.9))
  expect_identical(as.character(unique(delta$reference_condition)), "congruent")
  expect_identical(nrow(delta), 3L)
})
