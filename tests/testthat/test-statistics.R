test_that("quantiles are taken per condition and outcome", {
  expect_message(q <- spot_quantiles(tiny_trials(), probs = c(0.25, 0.5, 0.75)),
                 "^left out 1 row without a response")
  expect_named(q, c("condition", "outcome", "n", "p_response", "prob", "rt"))
  expect_identical(levels(q$outcome), c("correct", "error"))
  cell <- function(cond, resp) q[q$condition == cond & q$outcome == resp, ]
  expect_equal(cell("a", "correct")$rt, c(0.40, 0.50, 0.55))
  expect_equal(cell("a", "error")$rt, rep(0.40, 3))
  expect_equal(cell("b", "correct")$rt, c(0.40, 0.45, 0.55))
  expect_identical(cell("a", "correct")$n, rep(3L, 3))
  expect_identical(cell("b", "error")$n, rep(1L, 3))
  expect_equal(cell("a", "correct")$p_response, rep(3 / 5, 3))
})

test_that("the CAF cuts each condition into bins of equal count", {
  caf <- muffle_left_out(spot_caf(tiny_trials(), bins = 2))
  expect_named(caf, c("condition", "bin", "n", "rt", "accuracy"))
  expect_identical(caf$n, rep(2L, 4))
  expect_equal(caf$rt, c(0.35, 0.55, 0.40, 0.60))
  expect_equal(caf$accuracy, c(0.5, 1, 1, 0.5))
  # Unequal counts differ by at most one, fastest bins first.
  set.seed(21)
  odd <- data.frame(condition = "x", rt = runif(11, 0.3, 0.8),
                    correct = rep(c(TRUE, FALSE), length.out = 11))
  caf <- spot_caf(odd, bins = 3)
  expect_identical(sum(caf$n), 11L)
  expect_lte(max(caf$n) - min(caf$n), 1L)
  expect_true(all(diff(caf$rt) > 0))
})

test_that("the delta function subtracts the reference's correct-RT quantiles", {
  d <- muffle_left_out(spot_delta(tiny_trials(), probs = c(0.25, 0.5, 0.75), reference = "a",
                                  comparison = "b"))
  expect_equal(d$reference, c(0.40, 0.50, 0.55))
  expect_equal(d$comparison, c(0.40, 0.45, 0.55))
  expect_equal(d$mean, c(0.40, 0.475, 0.55))
  expect_equal(d$delta, c(0, -0.05, 0))
  expect_identical(attr(d, "conditions"), c(reference = "a", comparison = "b"))
  expect_identical(unique(d$reference_condition), "a")
  expect_identical(unique(d$comparison_condition), "b")
  flipped <- muffle_left_out(spot_delta(tiny_trials(), probs = c(0.25, 0.5, 0.75),
                                        reference = "b", comparison = "a"))
  expect_equal(flipped$delta, -d$delta)
})

test_that("summary() counts trials, accuracy and RT moments per condition", {
  sim <- structure(tiny_trials(), class = c("spot_sim", "data.frame"))
  expect_warning(s <- summary(sim), "sd_rt_error in \"a\", \"b\"")
  expect_identical(s$trials, c(5L, 4L))
  expect_equal(s$p_correct, c(3 / 4, 3 / 4))
  expect_equal(s$p_no_response, c(1 / 5, 0))
  expect_equal(s$mean_rt_correct, c(1.4 / 3, 1.45 / 3))
  expect_equal(s$sd_rt_correct, c(sd(c(0.3, 0.5, 0.6)), sd(c(0.35, 0.45, 0.65))))
  expect_equal(s$mean_rt_error, c(0.40, 0.55))
  expect_identical(s$sd_rt_error, c(NA_real_, NA_real_))
})

test_that("bad probabilities and bin counts are refused before the data are read or drawn", {
  # The row of tiny_trials() without a response is noted only once the
  # arguments are known to be good; a plot draws no panel first.
  grouped <- rbind(transform(tiny_trials(), participant = "p1"),
                   transform(tiny_trials(), participant = "p2"))
  probs_rule <- "`probs` must be a non-empty vector of probabilities strictly between 0 and 1"
  bins_rule <- "`bins` must be a single whole number from 1 to 1000, not 0"
  cases <- list(
    list(quote(spot_quantiles(tiny_trials(), probs = c(0, 0.5))), probs_rule),
    list(quote(spot_quantiles(grouped, probs = 1, by = "participant")), probs_rule),
    list(quote(spot_delta(tiny_trials(), probs = 2, reference = "a", comparison = "b")),
         probs_rule),
    list(quote(spot_caf(tiny_trials(), bins = 0)), bins_rule),
    list(quote(spot_caf(grouped, bins = 0, by = "participant")), bins_rule),
    list(quote(spot_plot(tiny_trials(), probs = 3, flanker_weight = c(a = 1, b = -1))),
         probs_rule),
    list(quote(spot_plot(grouped, bins = 0, by = "participant",
                         flanker_weight = c(a = 1, b = -1))), bins_rule))
  for (case in cases) {
    said <- character(0)
    drawn <- record_plot(expect_error(
      withCallingHandlers(eval(case[[1]]),
                          message = function(m) {
                            said <<- c(said, conditionMessage(m))
                            invokeRestart("muffleMessage")
                          },
                          warning = function(w) {
                            said <<- c(said, conditionMessage(w))
                            invokeRestart("muffleWarning")
                          }),
      case[[2]], label = deparse(case[[1]])))
    expect_identical(said, character(0), label = deparse(case[[1]]))
    expect_length(drawn$windows, 0L)
    expect_length(drawn$series, 0L)
  }
})

test_that("cells without trials give NA and a warning, not an error", {
  no_errors <- data.frame(condition = rep(c("a", "b"), each = 3),
                          rt = c(0.3, 0.4, 0.5, 0.35, 0.45, 0.55),
                          correct = c(TRUE, TRUE, TRUE, TRUE, FALSE, TRUE))
  expect_warning(q <- spot_quantiles(no_errors), "error responses in \"a\"")
  expect_true(all(is.na(q$rt[q$condition == "a" & q$outcome == "error"])))
  # Three responses spread over five bins by rank leave bins 3 and 5 empty.
  expect_warning(caf <- spot_caf(no_errors, bins = 5), "bin 3 of \"a\", bin 5 of \"a\"")
  expect_identical(is.na(caf$rt), rep(c(FALSE, FALSE, TRUE, FALSE, TRUE), 2))
  all_wrong <- transform(no_errors, correct = condition == "a")
  expect_warning(d <- spot_delta(all_wrong, reference = "a", comparison = "b"), "no correct responses in \"b\"")
  expect_true(all(is.na(d$delta)))
})

test_that("column names can be set and correctness may be 0/1", {
  observed <- tiny_trials()
  names(observed) <- c("cond", "RT", "acc")
  observed$acc <- as.integer(observed$acc)
  muffle_left_out({
    q <- spot_quantiles(observed, probs = 0.5, rt = "RT", correct = "acc",
                        condition = "cond")
    expect_equal(q$rt, spot_quantiles(tiny_trials(), probs = 0.5)$rt)
    expect_equal(spot_caf(observed, bins = 2, rt = "RT", correct = "acc",
                          condition = "cond")$accuracy, c(0.5, 1, 1, 0.5))
  })
})

test_that("the statistics refuse data they cannot read", {
  ms <- transform(tiny_trials(), rt = rt * 1000)
  cases <- list(
    list(spot_quantiles, ms, "looks like milliseconds \\(median 475\\).*divide them by 1000"),
    list(spot_caf, ms, "looks like milliseconds"),
    list(spot_delta, ms, "looks like milliseconds"),
    list(spot_quantiles, tiny_trials()[-2], "`data` has no column \"rt\"; set `rt =`.*column$"),
    # A column under a lab's usual name is suggested.
    list(spot_caf, stats::setNames(tiny_trials(), c("cond", "RT", "correct")),
         "no column \"rt\"; set `rt =` to the name of its rt column, such as `rt = \"RT\"`$"),
    list(spot_caf, stats::setNames(tiny_trials(), c("condition", "rt", "Accuracy")),
         "no column \"correct\".*, such as `correct = \"Accuracy\"`$"),
    list(spot_delta, stats::setNames(tiny_trials(), c("flanker_type", "rt", "correct")),
         "no column \"condition\".*, such as `condition = \"flanker_type\"`$"),
    list(spot_caf, list(rt = 1), "`data` must be a data frame"),
    # Objects are named by their class, and the package's own say where
    # their statistics are.
    list(spot_caf, stats::lm(rt ~ 1, tiny_trials()),
         "`data` must be a data frame .*, not an object of class \"lm\"$"),
    list(spot_delta, structure(list(delta = data.frame()), class = "spot_ppc"),
         "posterior predictive check from predict\\(\\): its statistics are already in its"),
    list(spot_quantiles, structure(list(), class = "spot_mcmc"),
         "posterior from spot_mcmc\\(\\): predict\\(\\) gives its predicted quantiles"),
    # A matrix of trials is described as one, not as a long vector.
    list(spot_quantiles, as.matrix(tiny_trials()[c("rt", "correct")]),
         "`data` must be a data frame .*, not a numeric matrix of 9 x 2$"),
    list(spot_quantiles, transform(tiny_trials(), rt = -rt),
         "must hold finite response times >= 0 \\(in seconds\\), not -0.3, -0.5, -0.4, ... \\(8 rows, from row 1\\)"),
    list(spot_caf, transform(tiny_trials(), rt = replace(rt, 7, Inf)),
         "response times >= 0 \\(in seconds\\), not Inf \\(row 7\\)$"),
    # Rows are named as in the caller's data, here a subset of it.
    list(spot_delta, transform(tiny_trials(), rt = replace(rt, 7, -1))[6:9, ],
         "not -1 \\(row 7\\)$"),
    list(spot_quantiles, transform(tiny_trials(), correct = "yes"),
         "column \"correct\" must be logical \\(TRUE for a correct response\\) or 0/1, not \"yes\" \\(9 rows, from row 1\\)"),
    list(spot_caf, transform(tiny_trials(), correct = replace(as.numeric(correct), 3, 2)),
         "or 0/1, not 2 \\(row 3\\)$"),
    # Labels that say which response was correct get a hint to convert them.
    list(spot_caf, transform(tiny_trials(), correct = factor(ifelse(correct, "hit", "miss"))),
         "or 0/1, not \"hit\", \"miss\" \\(8 rows, from row 1\\); make it TRUE for \"hit\", such as `data\\$correct <- data\\$correct == \"hit\"`$"),
    list(function(x) spot_caf(x, correct = "my acc"),
         stats::setNames(transform(tiny_trials(), correct = ifelse(correct, "Correct", "error")),
                         c("condition", "rt", "my acc")),
         "such as `data\\[\\[\"my acc\"\\]\\] <- data\\[\\[\"my acc\"\\]\\] == \"Correct\"`$"),
    list(spot_caf, transform(tiny_trials(), correct = ifelse(correct, "A", "B")),
         "or 0/1, not \"A\", \"B\" \\(8 rows, from row 1\\)$"),
    list(spot_quantiles, transform(tiny_trials(), rt = as.character(rt)),
         "column \"rt\" must hold numeric response times")
  )
  for (case in cases) {
    expect_error(muffle_left_out(case[[1]](case[[2]])), case[[3]], label = case[[3]])
  }
  muffle_left_out({
    expect_error(spot_delta(tiny_trials(), reference = "c"),
                 "`reference` must be one of the conditions \\(\"a\", \"b\"\\), not \"c\"")
    expect_error(spot_delta(tiny_trials(), reference = "b", comparison = "b"),
                 "two different conditions")
    expect_error(spot_delta(tiny_trials()),
                 "cannot tell the flanker weights of the conditions \"a\", \"b\" .*such as c\\(a = 1, b = -1\\)")
    three <- tiny_trials()
    three$condition <- factor(rep(c("C", "N", "I"), length.out = nrow(three)), c("C", "N", "I"))
    expect_error(suppressMessages(spot_delta(three)), "such as c\\(C = 1, N = 0, I = -1\\)")
    expect_error(spot_delta(tiny_trials(), flanker_weight = c(a = 1)),
                 "`flanker_weight` has no weight for \"b\"")
    one <- tiny_trials()[tiny_trials()$condition == "a", ]
    one$condition <- droplevels(one$condition)
    expect_error(spot_delta(one), "compares two conditions, and the data have 1")
  })
})

test_that("rows without a condition are dropped with a message from every statistic", {
  labelled <- tiny_trials()
  unlabelled <- rbind(labelled, data.frame(condition = NA, rt = c(0.31, 0.32),
                                           correct = c(FALSE, FALSE)))
  statistics <- list(
    quantiles = function(d) spot_quantiles(d, probs = c(0.25, 0.5)),
    caf = function(d) spot_caf(d, bins = 2),
    delta = function(d) spot_delta(d, probs = c(0.25, 0.5), reference = "a", comparison = "b")
  )
  for (name in names(statistics)) {
    f <- statistics[[name]]
    muffle_left_out(expect_message(
      got <- f(unlabelled),
      "left out 2 rows without a condition \\(NA in column \"condition\"\\)", label = name))
    # The same numbers as without those rows: no bin counts them, and the
    # conditions' trial counts do not include them.
    expect_identical(got, muffle_left_out(f(labelled)), label = name)
  }
})

test_that("by = computes each group's statistic on its own and stacks them", {
  two <- flanker_example[flanker_example$participant %in% c("p03", "p01"), ]
  two$participant <- droplevels(two$participant)
  two$participant[1] <- NA
  statistics <- list(
    quantiles = function(d, ...) spot_quantiles(d, probs = c(0.3, 0.7), ...),
    caf = function(d, ...) spot_caf(d, bins = 3, ...),
    delta = function(d, ...) spot_delta(d, probs = c(0.3, 0.7), ...)
  )
  for (name in names(statistics)) {
    f <- statistics[[name]]
    expect_message(grouped <- f(two, by = "participant"),
                   "left out 1 row without a group \\(NA in column \"participant\"\\)",
                   label = name)
    expect_identical(names(grouped)[1], "participant", label = name)
    expect_identical(levels(grouped$participant), c("p01", "p03"), label = name)
    for (id in c("p01", "p03")) {
      alone <- f(two[!is.na(two$participant) & two$participant == id, ])
      block <- grouped[grouped$participant == id, -1]
      rownames(block) <- NULL
      attr(block, "conditions") <- attr(alone, "conditions")
      expect_equal(block, alone, label = paste(name, id))
    }
  }
  expect_identical(attr(spot_delta(two[!is.na(two$participant), ], by = "participant"),
                        "conditions"), c(reference = "congruent", comparison = "incongruent"))
  expect_error(spot_caf(two, by = "subject"), "`by` must be the name of a column of `data`")
})

test_that("spot_average() Vincentises quantiles and averages CAF and delta cells, with SEs", {
  three <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
  # A participant without congruent errors has NA quantiles there, which
  # the average leaves out.
  expect_warning(q <- spot_quantiles(three, probs = c(0.5, 0.9), by = "participant"),
                 "no trials for error responses in \"congruent\"")
  avg <- spot_average(q)
  gaps <- avg[avg$condition == "congruent" & avg$outcome == "error", ]
  seen <- q[q$condition == "congruent" & q$outcome == "error" & q$prob == 0.5, "rt"]
  expect_identical(gaps$groups, rep(sum(!is.na(seen)), 2))
  expect_lt(sum(!is.na(seen)), 3L)
  expect_equal(gaps$rt[gaps$prob == 0.5], mean(seen, na.rm = TRUE))
  expect_named(avg, c("condition", "outcome", "prob", "groups", "p_response",
                      "p_response_se", "rt", "rt_se"))
  cell <- q[q$condition == "incongruent" & q$outcome == "correct" & q$prob == 0.9, ]
  row <- avg[avg$condition == "incongruent" & avg$outcome == "correct" & avg$prob == 0.9, ]
  expect_identical(row$groups, 3L)
  expect_equal(row$rt, mean(cell$rt))
  expect_equal(row$rt_se, sd(cell$rt) / sqrt(3))
  caf <- spot_average(spot_caf(three, bins = 4, by = "participant"))
  expect_identical(nrow(caf), 8L)
  expect_true(all(c("accuracy", "accuracy_se") %in% names(caf)))
  delta <- spot_delta(three, by = "participant")
  d <- spot_average(delta)
  expect_equal(d$delta, as.vector(tapply(delta$delta, delta$prob, mean)))
  expect_identical(attr(d, "conditions"), attr(delta, "conditions"))
  expect_error(spot_average(suppressMessages(spot_caf(three))),
               "`x` must be a table from spot_quantiles")
})

# Correct RTs of 0.5 s in congruent, 0.6 s in neutral and 0.7 s in
# incongruent trials, whatever order or type the condition column has.
three_conditions <- function(type = c("character", "factor")) {
  d <- data.frame(condition = rep(c("neutral", "incongruent", "congruent"), each = 4),
                  rt = rep(c(0.6, 0.7, 0.5), each = 4) + rep(c(0, 0.01, 0.02, 0.03), 3),
                  correct = TRUE)
  if (match.arg(type) == "factor") {
    d$condition <- factor(d$condition, levels = c("congruent", "neutral", "incongruent"))
  }
  d
}

test_that("the delta function is lowest weight minus highest, whatever the column type", {
  cases <- list(
    list(data = three_conditions("character"), args = list(),
         pair = c("congruent", "incongruent"), delta = 0.2),
    list(data = three_conditions("factor"), args = list(),
         pair = c("congruent", "incongruent"), delta = 0.2),
    list(data = transform(three_conditions(), condition = toupper(condition)), args = list(),
         pair = c("CONGRUENT", "INCONGRUENT"), delta = 0.2),
    list(data = three_conditions("factor"), args = list(comparison = "neutral"),
         pair = c("congruent", "neutral"), delta = 0.1),
    list(data = three_conditions("factor"), args = list(reference = "neutral"),
         pair = c("neutral", "incongruent"), delta = 0.1),
    list(data = three_conditions("factor"),
         args = list(reference = "incongruent", comparison = "neutral"),
         pair = c("incongruent", "neutral"), delta = -0.1),
    # Weights given by the caller win over the labels.
    list(data = three_conditions("factor"),
         args = list(flanker_weight = c(congruent = 1, neutral = -1, incongruent = 0)),
         pair = c("congruent", "neutral"), delta = 0.1)
  )
  for (case in cases) {
    d <- do.call(spot_delta, c(list(case$data, probs = c(0.25, 0.75)), case$args))
    expect_identical(unname(attr(d, "conditions")), case$pair)
    expect_identical(c(d$reference_condition[1], d$comparison_condition[1]), case$pair)
    expect_equal(d$delta, rep(case$delta, 2))
  }
})

test_that("simulations and predictions order their delta by their own weights", {
  weights <- c(low = -1, mid = 0.3, high = 1)
  set.seed(51)
  sim <- spot_simulate(300, flanker_weight = weights)
  pred <- spot_predict(flanker_weight = weights)
  expected <- c(reference = "high", comparison = "low")
  expect_identical(attr(spot_delta(sim), "conditions"), expected)
  expect_identical(attr(spot_delta(pred), "conditions"), expected)
  # A congruency effect is positive: incongruent trials are slower.
  expect_true(all(spot_delta(pred)$delta > 0))
  # The plain data frame has lost the weights, and its labels do not say.
  expect_error(spot_delta(as.data.frame(sim)), "cannot tell the flanker weights")
})

test_that("per-group warnings are given once, naming the groups", {
  d <- rbind(transform(tiny_trials(), participant = "p1"),
             transform(tiny_trials(), participant = "p2", correct = TRUE))
  expect_warning(q <- muffle_left_out(spot_quantiles(d, by = "participant", probs = 0.5)),
                 "^participant p2: no trials for error responses in \"a\", error responses in \"b\"")
  expect_true(all(is.na(q$rt[q$participant == "p2" & q$outcome == "error"])))
})

test_that("pooling several participants' trials is said once, and `by` silences it", {
  two <- flanker_example[flanker_example$participant %in% c("p01", "p02"), ]
  note <- "pooling the trials of 2 groups in column \"participant\"; give `by = \"participant\"`"
  for (f in list(spot_quantiles, spot_caf, spot_delta)) {
    expect_message(f(two), note, fixed = TRUE)
    expect_no_message(suppressWarnings(f(two, by = "participant")))
  }
  expect_silent(spot_quantiles(two[two$participant == "p01", ]))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  seen <- capture_messages(spot_plot(two))
  expect_identical(sum(grepl("pooling the trials", seen)), 1L)
})

test_that("the hint for unreadable condition labels reads their first letters", {
  set.seed(4)
  sim <- as.data.frame(spot_simulate(300, flanker_weight = c(congruent = 1, neutral = 0,
                                                             incongruent = -1)))
  short <- c(congruent = "con", neutral = "neu", incongruent = "inc")
  cases <- list(
    list(order = c("inc", "neu", "con"), hint = "c(inc = -1, neu = 0, con = 1)"),
    list(order = c("con", "inc", "neu"), hint = "c(con = 1, inc = -1, neu = 0)"),
    list(order = c("neu", "con", "inc"), hint = "c(neu = 0, con = 1, inc = -1)"))
  for (case in cases) {
    data <- sim
    data$condition <- factor(short[as.character(sim$condition)], levels = case$order)
    message <- tryCatch(spot_delta(data), error = conditionMessage)
    expect_match(message, case$hint, fixed = TRUE, label = case$hint)
    # The hint, pasted in, gives the usual delta function: incongruent
    # slower than congruent.
    weights <- eval(parse(text = case$hint))
    delta <- spot_delta(data, flanker_weight = weights)
    expect_identical(c(delta$reference_condition[1], delta$comparison_condition[1]),
                     c("con", "inc"))
    expect_gt(mean(delta$delta), 0)
  }
  # Labels that say nothing: from the first condition's 1 to the last's -1.
  data <- sim
  data$condition <- factor(c(congruent = "A", neutral = "B",
                             incongruent = "C")[as.character(sim$condition)])
  expect_match(tryCatch(spot_delta(data), error = conditionMessage),
               "c(A = 1, B = 0, C = -1)", fixed = TRUE)
})
