# The explorer: its server's outputs at the sliders' values, against what
# the package's own functions give there.

skip_if_not_installed("shiny")

explorer_values <- list(boundary = 9, nondecision = 0.28, nondecision_range = 0.05,
                        drift_mean = 0.45, drift_sd = 0, spot_width = 1.6, shrink_rate = 0.02,
                        start_range = 0)

test_that("the explorer draws the exact prediction at the sliders' values", {
  app <- spot_explorer()
  shiny::testServer(app, {
    do.call(session$setInputs, explorer_values)
    expected <- do.call(spot_predict, c(explorer_values, list(step_limit = 3000)))
    expect_identical(output$summary,
                     paste(capture.output(print(summary(expected))), collapse = "\n"))
    # Moving a slider moves the prediction with it.
    session$setInputs(drift_mean = 0.8)
    moved <- do.call(spot_predict, c(utils::modifyList(explorer_values, list(drift_mean = 0.8)),
                                     list(step_limit = 3000)))
    expect_identical(output$summary,
                     paste(capture.output(print(summary(moved))), collapse = "\n"))
    expect_false(identical(summary(moved), summary(expected)))
    expect_identical(output$said, "")
    # What the model says of the values is shown beside the prediction.
    session$setInputs(start_range = 12)
    expect_match(output$said, "`start_range` = 12 is wider than `boundary` = 9")
    # A value it cannot take shows why, in place of the figures.
    session$setInputs(start_range = 0, boundary = -1)
    expect_error(output$summary, "`boundary` must be")
    expect_error(output$views, "`boundary` must be")
    expect_error(output$attention, "`boundary` must be")
  })
})

test_that("with data the explorer gives their log-likelihood and fits from the sliders", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  app <- spot_explorer(p01)
  shiny::testServer(app, {
    do.call(session$setInputs, explorer_values)
    # What a fit with every parameter at these values reports.
    step_limit <- max(3000L, ceiling(1000 * max(p01$rt)) + 1L)
    held <- spot_fit(p01, free = character(0), fixed = c(explorer_values,
                                                         list(step_limit = step_limit)))
    expect_match(output$log_lik, format(held$log_lik, nsmall = 1, digits = 7), fixed = TRUE)
    expect_match(output$log_lik, "^Log-likelihood of the 200 trials")
  })
})

test_that("the explorer refuses what it cannot show", {
  expect_error(spot_explorer(flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1)),
               "`flanker_weight` must be weights for every condition")
  expect_error(spot_explorer(data.frame(rt = 1:3)), "`data` has no column \"correct\"")
})

test_that("the diffusion model's explorer has a drift slider per condition and no spotlight", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  app <- spot_explorer(p01, model = "ddm")
  values <- list(boundary = 9, nondecision = 0.28, nondecision_range = 0.05,
                 drift_mean.congruent = 0.45, drift_mean.incongruent = 0.2, drift_sd = 0,
                 start_range = 0)
  step_limit <- max(3000L, ceiling(1000 * max(p01$rt)) + 1L)
  shiny::testServer(app, {
    do.call(session$setInputs, values)
    drifts <- c(congruent = 0.45, incongruent = 0.2)
    expected <- spot_predict(model = "ddm", boundary = 9, nondecision = 0.28,
                             nondecision_range = 0.05, drift_mean = drifts, drift_sd = 0,
                             start_range = 0, step_limit = step_limit)
    expect_identical(output$summary,
                     paste(capture.output(print(summary(expected))), collapse = "\n"))
    expect_false("attention" %in% names(output))
    # The data's log-likelihood is that of the prediction with both drifts,
    # as spot_fit() values it, and moves with a condition's drift.
    trials <- quorvel:::fit_data(p01, "rt", "correct", "condition",
                                 c(congruent = 1, incongruent = -1))
    valued <- quorvel:::ml_objective(trials, eval(formals(spot_fit)$contaminant))$log_lik(expected)
    expect_match(output$log_lik, format(valued, nsmall = 1, digits = 7), fixed = TRUE)
    before <- output$log_lik
    session$setInputs(drift_mean.incongruent = 0.3)
    expect_false(identical(output$log_lik, before))
  })
  ddm <- quorvel:::model_of("ddm")
  weights <- c(congruent = 1, incongruent = -1)
  sliders <- quorvel:::explore_slider_table(ddm, weights)
  expect_identical(sliders$name, c("boundary", "nondecision", "nondecision_range",
                                   "drift_mean.congruent", "drift_mean.incongruent",
                                   "drift_sd", "start_range"))
  ui <- as.character(quorvel:::explore_ui(sliders, ddm, TRUE))
  expect_match(ui, "The diffusion-model model", fixed = TRUE)
  expect_match(ui, "Drift, incongruent (s = 0.1)", fixed = TRUE)
  expect_false(grepl("Spotlight SD", ui))
  expect_error(spot_explorer(model = "wiener"), "`model` must be one of")
})

test_that("a fit from the sliders starts the model's free parameters there and holds the rest", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  weights <- c(congruent = 1, incongruent = -1)
  trials <- quorvel:::fit_data(p01, "rt", "correct", "condition", weights)
  step_limit <- max(3000L, ceiling(1000 * max(p01$rt)) + 1L)
  ddm_values <- list(boundary = 9, nondecision = 0.28, nondecision_range = 0.05,
                     drift_mean.congruent = 0.45, drift_mean.incongruent = 0.2,
                     drift_sd = 0.01, start_range = 0)
  cases <- list(
    ssp = list(values = explorer_values, start = explorer_values[quorvel:::default_free],
               held = list(drift_sd = 0, start_range = 0)),
    ddm = list(values = ddm_values, start = ddm_values[1:5],
               held = list(drift_sd = 0.01, start_range = 0)))
  for (name in names(cases)) {
    case <- cases[[name]]
    model <- quorvel:::model_of(name)
    fit <- quorvel:::explore_fit(case$values, model, weights, trials, step_limit)
    expected <- suppressWarnings(do.call(spot_fit, c(
      list(p01, model = name, start = case$start,
           fixed = c(case$held, list(step_limit = step_limit))),
      if (name == "ssp") list(flanker_weight = weights))))
    expect_identical(coef(fit), coef(expected), label = name)
    expect_identical(fit$parameters$drift_sd, case$held$drift_sd, label = name)
  }
})
