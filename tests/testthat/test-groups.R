# A lab-shaped data set: RTs recorded in ms, accuracy 0/1, three string
# conditions (so a character column, not a factor), a subject column, and
# messy rows: a 0 ms RT, a missing accuracy, a row without a subject.
lab_data <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    set.seed(2024)
    weights <- c(congruent = 1, neutral = 0, incongruent = -1)
    parts <- lapply(sprintf("s%d", 1:4), function(id) {
      sim <- spot_simulate(90, drift_mean = runif(1, 0.3, 0.45),
                           nondecision = runif(1, 0.27, 0.32), flanker_weight = weights,
                           step_limit = 2000)
      data.frame(subject = id, flanker = as.character(sim$condition),
                 RT_ms = round(1000 * sim$rt), accuracy = as.integer(sim$correct))
    })
    lab <- do.call(rbind, parts)
    # Shuffled, so that the conditions are first seen in no particular order.
    lab <- lab[sample(nrow(lab)), ]
    lab$rt <- lab$RT_ms / 1000
    lab$rt[3] <- 0
    lab$accuracy[5] <- NA
    lab$subject[7] <- NA
    rownames(lab) <- NULL
    cache <<- lab
    lab
  }
})

# The responses of one subject of lab_data(), as a fit reads them.
fit_observed_lab <- function(id) {
  lab <- lab_data()
  lab <- lab[!is.na(lab$subject) & lab$subject == id, ]
  data.frame(rt = lab$rt, correct = lab$accuracy == 1, condition = lab$flanker)
}

# Group fits of lab_data() with few free parameters, so that they are fast.
lab_free <- c("boundary", "nondecision", "drift_mean", "spot_width", "shrink_rate")
lab_fits <- local({
  cache <- list()
  function(free = lab_free) {
    key <- paste(free, collapse = ",")
    if (is.null(cache[[key]])) {
      cache[[key]] <<- suppressMessages(spot_fit(
        lab_data(), by = "subject", correct = "accuracy", condition = "flanker",
        flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1), free = free,
        fixed = list(step_limit = 2000, nondecision_range = 0.08), starts = 1))
    }
    cache[[key]]
  }
})

test_that("coef(), logLik(), nobs(), AIC() and BIC() of a group fit add up its groups", {
  fits <- lab_fits()
  members <- attr(fits, "fits")
  estimates <- coef(fits)
  expect_identical(dim(estimates), c(4L, length(lab_free)))
  expect_identical(rownames(estimates), sprintf("s%d", 1:4))
  for (id in rownames(estimates)) {
    expect_identical(estimates[id, ], coef(members[[id]]), label = id)
  }
  total <- logLik(fits)
  expect_equal(as.numeric(total), sum(vapply(members, function(f) as.numeric(logLik(f)), 0)))
  expect_identical(attr(total, "df"), 4L * length(lab_free))
  expect_identical(nobs(fits), sum(fits$trials))
  expect_identical(attr(total, "nobs"), nobs(fits))
  expect_equal(AIC(fits), sum(vapply(members, AIC, 0)))
  # Each group pays the log of its own trials.
  expect_equal(BIC(fits), sum(vapply(members, BIC, 0)))
  expect_equal(fits$logLik, unname(vapply(members, function(f) f$log_lik, 0)))
})

test_that("vcov(), confint(), as.data.frame() and spot_convert() give each group's uncertainty", {
  fits <- lab_fits()
  members <- attr(fits, "fits")
  covariances <- vcov(fits)
  expect_identical(names(covariances), sprintf("s%d", 1:4))
  expect_identical(covariances[["s2"]], vcov(members[["s2"]]))

  table <- as.data.frame(fits)
  expect_identical(names(table)[1:5], c("subject", "boundary", "boundary_se", "nondecision",
                                        "nondecision_se"))
  expect_equal(table$drift_mean_se, unname(sqrt(vapply(covariances, function(v) {
    v["drift_mean", "drift_mean"]
  }, 0))))
  expect_true(all(is.na(table$boundary_se)))
  # The time to narrow, with its standard error by the delta method.
  expect_equal(table$narrowing, table$spot_width / table$shrink_rate)
  expect_equal(table$narrowing_se[2], summary(members[["s2"]])$narrowing$std_error)
  expect_true(all(table$narrowing_se > 0))

  limits <- confint(fits, c("drift_mean", "nondecision"))
  expect_identical(names(limits), c("subject", "parameter", "estimate", "lower", "upper"))
  expect_identical(nrow(limits), 8L)
  one <- confint(members[["s3"]], c("drift_mean", "nondecision"))
  rows <- limits[limits$subject == "s3", ]
  expect_equal(rows$lower, unname(one[, 1]))
  expect_equal(rows$upper, unname(one[, 2]))
  expect_true(all(limits$lower < limits$estimate & limits$estimate < limits$upper))
  expect_error(confint(fits, "drift_sd"), "`parm` must be names of free parameters")

  # The conventional scale carries the errors: v is the drift, ter the
  # non-decision time plus a quarter of its (fixed) range, a has none.
  conventional <- spot_convert(fits)
  expect_equal(conventional$v, table$drift_mean)
  expect_equal(conventional$v_se, table$drift_mean_se, tolerance = 1e-6)
  expect_equal(conventional$ter, table$nondecision + 0.08 / 4)
  expect_equal(conventional$ter_se, table$nondecision_se, tolerance = 1e-6)
  expect_equal(conventional$a, 0.1 * sqrt(table$boundary / 10))
  expect_true(all(is.na(conventional$a_se)))
  expect_equal(conventional$narrowing_se, table$narrowing_se)
  expect_identical(conventional$subject, fits$subject)
  # One fit gives the same, as a table of its own.
  single <- spot_convert(members[["s2"]], se = TRUE)
  expect_identical(single$parameter, c("a", "z", "ter", "v", "sd_a", "rd", "narrowing"))
  expect_equal(single$std_error[single$parameter == "v"], conventional$v_se[2])
  expect_error(spot_convert(c(boundary = 10), se = TRUE), "`se` can be TRUE only for a spot_fit")
})

test_that("spot_convert() puts confint() limits on the conventional scale", {
  fit <- attr(lab_fits(), "fits")[["s1"]]
  free <- c("nondecision", "nondecision_range", "drift_mean")
  wide <- spot_fit(fit_observed_lab("s1"), free = free, condition = "condition",
                   flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1),
                   fixed = list(step_limit = 2000, boundary = fit$parameters$boundary,
                                spot_width = fit$parameters$spot_width,
                                shrink_rate = fit$parameters$shrink_rate), starts = 1)
  limits <- confint(wide)
  converted <- spot_convert(limits)
  expect_identical(rownames(converted), c("ter", "st", "v"))
  expect_equal(converted["v", ], limits["drift_mean", ])
  expect_equal(converted["st", ], limits["nondecision_range", ] / 2)
  # ter = nondecision + nondecision_range / 4 has a Wald interval from the
  # two parameters' covariance.
  v <- vcov(wide)[c("nondecision", "nondecision_range"), c("nondecision", "nondecision_range")]
  se <- sqrt(drop(t(c(1, 0.25)) %*% v %*% c(1, 0.25)))
  centre <- coef(wide)[["nondecision"]] + coef(wide)[["nondecision_range"]] / 4
  expect_equal(unname(converted["ter", ]), centre + c(-1, 1) * qnorm(0.975) * se,
               tolerance = 1e-6)
  # The boundary's lattice interval converts by the formula for a.
  boundary <- confint(fit, "boundary")
  expect_equal(unname(spot_convert(boundary)["a", ]), 0.1 * sqrt(unname(boundary[1, ]) / 10))
})

test_that("anova() of group fits sums the per-group tests", {
  fits <- lab_fits()
  smaller <- lab_fits(c("boundary", "nondecision", "drift_mean"))
  test <- anova(smaller, fits)
  groups <- attr(test, "groups")
  expect_identical(groups$subject, sprintf("s%d", 1:4))
  for (id in groups$subject) {
    one <- anova(attr(smaller, "fits")[[id]], attr(fits, "fits")[[id]])
    expect_equal(groups$Chisq[groups$subject == id], one$Chisq[2], label = id)
  }
  expect_equal(test$Chisq[2], sum(groups$Chisq))
  expect_identical(test$`Chi Df`[2], 8L)
  expect_equal(test$logLik, c(as.numeric(logLik(smaller)), as.numeric(logLik(fits))))
  expect_equal(test$`Pr(>Chisq)`[2], pchisq(test$Chisq[2], 8, lower.tail = FALSE))
  expect_output(print(test), "Per subject:")
  # The same groups are needed in every set.
  expect_error(anova(smaller[smaller$subject != "s4", ], fits), "s4 has a fit in only some")
  expect_error(anova(fits), "compares two or more spot_fits")
})

test_that("fitted() and residuals() stack the groups' G2 cells", {
  fits <- lab_fits()
  cells <- fitted(fits)
  expect_identical(names(cells)[1], "subject")
  one <- fitted(attr(fits, "fits")[["s2"]])
  block <- cells[cells$subject == "s2", -1]
  rownames(block) <- NULL
  expect_equal(block, one)
  expect_equal(residuals(fits, type = "response"), cells$observed - cells$expected)
})

test_that("update() refits a group fit, and a fit taken from one refits its own group", {
  fits <- lab_fits()
  # update() evaluates the call where it is made, as for lm(): here, a
  # call with every argument spelt out.
  lab <- lab_data()
  first <- suppressMessages(spot_fit(lab, by = "subject", correct = "accuracy",
                                     condition = "flanker",
                                     flanker_weight = c(congruent = 1, neutral = 0,
                                                        incongruent = -1),
                                     free = c("boundary", "nondecision", "drift_mean"),
                                     fixed = list(step_limit = 2000, nondecision_range = 0.08),
                                     starts = 1))
  expect_identical(getCall(first)$by, "subject")
  member <- attr(first, "fits")[["s3"]]
  alone <- suppressMessages(update(member))
  expect_identical(coef(alone), coef(member))
  expect_identical(alone$nobs, member$nobs)
  again <- suppressMessages(update(first, free = lab_free))
  expect_s3_class(again, "spot_fits")
  expect_identical(getCall(again)$free, quote(lab_free))
  expect_identical(coef(again), coef(fits))
})

# What the lab's data say of the two subjects without a congruent error.
sparse_cells <- 'subject s1, s3: no trials for error responses in "congruent"; their quantiles are NA'

test_that("a subset of a group fit holds only its own groups everywhere", {
  fits <- lab_fits()
  kept <- fits[fits$subject != "s4", ]
  expect_identical(rownames(coef(kept)), sprintf("s%d", 1:3))
  expect_identical(levels(spot_quantiles(kept)$subject), sprintf("s%d", 1:3))
  expect_identical(unique(as.character(spot_caf(kept, which = "observed")$subject)),
                   sprintf("s%d", 1:3))
  expect_equal(as.numeric(logLik(kept)), sum(fits$logLik[1:3]))
  expect_identical(nobs(kept), sum(fits$trials[1:3]))
  # The group figure averages the kept groups only.
  # Two of the subjects made no errors on congruent trials, which is said.
  expect_warning(averaged <- quorvel:::average_quantiles(spot_quantiles(kept, which = "observed")),
                 sparse_cells)
  expect_warning(everyone <- quorvel:::average_quantiles(spot_quantiles(fits, which = "observed")),
                 sparse_cells)
  expect_warning(drawn <- record_plot(plot(kept, type = "qp")), sparse_cells)
  expect_warning(all_drawn <- record_plot(plot(fits, type = "qp")), sparse_cells)
  points_of <- function(d) unlist(lapply(d$series, function(s) if (s$type == "p") s$y))
  drawn_at <- function(values, d) {
    vapply(values, function(v) any(abs(points_of(d) - v) < 1e-9, na.rm = TRUE), NA)
  }
  expect_false(identical(points_of(drawn), points_of(all_drawn)))
  expect_true(all(drawn_at(averaged$rt[!is.na(averaged$rt)], drawn)))
  expect_false(all(drawn_at(everyone$rt[!is.na(everyone$rt)], drawn)))
  # The estimates figure shows the kept groups only.
  estimates <- record_plot(plot(kept))
  expect_length(estimates$series[[1]]$y, 3L)
})

test_that("statistics, figures and fits read messy data by one rule, in one order", {
  lab <- lab_data()
  one <- lab[!is.na(lab$subject) & lab$subject %in% c("s1", "s2", "s3", "s4"), ]
  # The value of f(), with the messages it gave.
  read <- function(f) {
    value <- NULL
    messages <- capture_messages(value <- f())
    list(value = value, messages = messages)
  }
  rule <- "left out 2 rows without a response \\(a missing RT or correctness, or an RT of 0 ms\\)"
  caf <- read(function() spot_caf(one, correct = "accuracy", condition = "flanker"))
  expect_identical(sum(grepl(rule, caf$messages)), 1L)
  expect_warning(quantiles <- read(function() {
    spot_quantiles(one, correct = "accuracy", condition = "flanker", by = "subject")
  }), sparse_cells)
  expect_identical(sum(grepl(rule, quantiles$messages)), 1L)
  figure <- read(function() record_plot(spot_plot(one, correct = "accuracy",
                                                  condition = "flanker")))
  expect_identical(sum(grepl(rule, figure$messages)), 1L)
  # No 0 s response anywhere: the first CAF bin is as without the row.
  clean <- one[one$rt > 0 & !is.na(one$accuracy), ]
  expect_equal(caf$value$rt, suppressMessages(spot_caf(clean, correct = "accuracy",
                                                       condition = "flanker"))$rt)
  expect_gt(min(caf$value$rt), 0.2)
  # The fit leaves out the same rows.
  fits <- lab_fits()
  expect_identical(sum(fits$trials), nrow(clean[!is.na(clean$subject), ]))

  # Conditions in the order of their weights everywhere, although the
  # column is character and first seen in another order.
  order <- c("congruent", "neutral", "incongruent")
  expect_false(identical(unique(one$flanker), order))
  expect_identical(levels(caf$value$condition), order)
  expect_identical(levels(quantiles$value$condition), order)
  expect_identical(levels(spot_quantiles(fits)$condition), order)
  legend_of <- function(d) d$texts[d$texts %in% order]
  expect_warning(by_data <- record_plot(suppressMessages(spot_plot(
    one, correct = "accuracy", condition = "flanker", by = "subject"))), sparse_cells)
  expect_warning(by_fit <- record_plot(plot(fits, type = "all")), sparse_cells)
  expect_identical(legend_of(by_data), order)
  expect_identical(legend_of(by_fit), order)
  # The same colour for a condition in both figures: the CAF's lines.
  colours <- function(d) {
    used <- unique(unlist(lapply(d$series, function(s) s$col)))
    used[startsWith(used, "#")]
  }
  expect_identical(colours(by_data)[1:3], colours(by_fit)[1:3])
  # Weights that the labels do not say set the order when given.
  coded <- one
  coded$flanker <- c(congruent = "C", neutral = "N", incongruent = "I")[coded$flanker]
  given <- c(I = -1, N = 0, C = 1)
  levels_of <- suppressMessages(spot_caf(coded, correct = "accuracy", condition = "flanker",
                                         flanker_weight = given))$condition
  expect_identical(levels(levels_of), c("C", "N", "I"))
  unknown <- suppressMessages(spot_caf(coded, correct = "accuracy", condition = "flanker"))
  expect_identical(levels(unknown$condition), unique(coded$flanker))
})

test_that("group figures label their quantities, name outlying groups and hide sparse cells", {
  fits <- lab_fits()
  estimates <- record_plot(plot(fits))
  expect_identical(estimates$titles, c("Boundary", "Non-decision", "Drift", "Spotlight SD",
                                       "Shrink rate", "Time to narrow"))
  expect_true(all(c("Boundary (walk units)", "Non-decision time (s)", "Time to narrow (ms)")
                  %in% estimates$ylabs))
  # A group far from the others is named in its panel.
  odd <- fits[c(1:4, 1:4), ]
  odd$subject <- sprintf("s%d", 1:8)
  odd$drift_mean[2] <- 5
  marked <- record_plot(plot(odd))
  expect_true("s2" %in% marked$texts)
  expect_false("s2" %in% estimates$texts)

  # Few errors on congruent trials: that cell is left out, and said so.
  expect_warning(qp <- record_plot(plot(fits, type = "qp")), sparse_cells)
  note <- grep("^not shown: ", qp$texts, value = TRUE)
  expect_match(note, "errors in congruent")
  expect_warning(observed <- quorvel:::average_quantiles(spot_quantiles(fits, which = "observed")),
                 sparse_cells)
  hidden <- observed$condition == "congruent" & observed$outcome == "error"
  expect_true(all(is.na(observed$rt[hidden])))
  expect_true(all(!is.na(observed$rt[observed$outcome == "correct"])))
  # Lines are drawn whole, not broken around their points.
  single <- record_plot(plot(spot_caf(fit_observed_lab("s1"))))
  expect_true("o" %in% vapply(single$series, `[[`, "", "type"))
  expect_false("b" %in% vapply(single$series, `[[`, "", "type"))
})
