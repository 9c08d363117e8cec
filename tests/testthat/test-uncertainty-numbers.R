# The numbers behind standard errors and intervals, checked against what
# they must equal, so that a wrong factor anywhere shows.
fixed_block <- list(boundary = 12.96, spot_width = 1.68, shrink_rate = 0.017, step_limit = 2000)
block_data <- function(seed) {
  set.seed(seed)
  as.data.frame(spot_simulate(600, step_limit = 2000))[c("condition", "rt", "correct")]
}

test_that("a 95% Wald interval is the estimate plus or minus 1.96 standard errors", {
  fit <- spot_fit(block_data(3), free = c("nondecision", "drift_mean"), fixed = fixed_block,
                  starts = 2)
  se <- sqrt(vcov(fit)["drift_mean", "drift_mean"])
  for (level in c(0.95, 0.8)) {
    limits <- confint(fit, "drift_mean", level = level)
    expect_equal(unname(limits[1, ]),
                 coef(fit)[["drift_mean"]] + c(-1, 1) * qnorm((1 + level) / 2) * se,
                 tolerance = 1e-6, label = paste("level", level))
  }
})

test_that("the non-decision time's Wald interval is formed on the log of its distance below the fastest RTs", {
  data <- block_data(3)
  fit <- spot_fit(data, free = c("nondecision", "drift_mean"), fixed = fixed_block, starts = 2)
  estimate <- coef(fit)[["nondecision"]]
  se <- sqrt(vcov(fit)["nondecision", "nondecision"])
  bound <- stats::quantile(fit$trials$rt, 0.01, names = FALSE)
  expect_gt(bound - estimate, 0.01)
  z <- qnorm(0.975)
  # The delta method carries the error to log(bound - nondecision).
  spread <- z * se / (bound - estimate)
  expect_equal(unname(confint(fit, "nondecision")[1, ]),
               bound - (bound - estimate) * exp(c(spread, -spread)), tolerance = 1e-6)
  limits <- confint(fit, "nondecision")
  expect_gt(estimate - limits[1, 1], limits[1, 2] - estimate)
  # An estimate within 10 ms of the fastest RTs keeps the log scale.
  close <- fit
  close$trials$rt <- pmin(close$trials$rt, estimate + 0.005)
  expect_equal(unname(quorvel:::interval_scale("nondecision", close)$to(0.3)), log(0.3))
  expect_equal(unname(quorvel:::interval_scale("nondecision")$to(0.3)), log(0.3))
})

test_that("a G2 fit's errors and intervals are on the likelihood's scale, as half of G2", {
  data <- block_data(3)
  free <- c("nondecision", "nondecision_range", "drift_mean")
  ml <- spot_fit(data, free = free, fixed = fixed_block, starts = 2)
  g2 <- spot_fit(data, free = free, fixed = fixed_block, starts = 2, method = "g2")
  # G2 is twice a log-likelihood ratio over its bins: its curvature, halved,
  # gives errors a little larger than the trial-level likelihood's (it
  # uses less of the data), never the 1 / sqrt(2) of an unhalved one.
  ratio <- sqrt(vcov(g2)["drift_mean", "drift_mean"] / vcov(ml)["drift_mean", "drift_mean"])
  expect_gt(ratio, 0.9)
  expect_lt(ratio, 1.3)
  # Its profile interval crosses the same quantile of half G2.
  wald <- confint(g2, "drift_mean")
  profile <- confint(g2, "drift_mean", method = "profile")
  widths <- diff(profile[1, ]) / diff(wald[1, ])
  expect_gt(widths, 0.9)
  expect_lt(widths, 1.3)
})

test_that("the likelihood averaged for errors has no ripple left at either end of the base times", {
  block <- list(boundary = 11.56, spot_width = 2, shrink_rate = 0.02, step_limit = 2000)
  fit_range <- function(seed) {
    set.seed(seed)
    sim <- do.call(spot_simulate, c(list(n = 500, nondecision = 0.3, nondecision_range = 0.025,
                                         drift_mean = 0.45), block))
    spot_fit(sim, free = c("nondecision", "nondecision_range", "drift_mean"), starts = 2,
             fixed = block)
  }
  fit <- fit_range(1)
  expect_gt(fit$parameters$nondecision_range, 0.02)
  surface <- quorvel:::fit_surface(fit)
  # The surface along one parameter, moved in `offsets` (s) from the fit's
  # estimate, the others held: what a parabola does not explain is the
  # ripple.
  along <- function(f, name, offsets) {
    i <- match(name, surface$names)
    values <- vapply(offsets, function(offset) {
      x <- surface$x
      params <- surface$unpack(x, NULL)
      params[[name]] <- params[[name]] + offset
      x[i] <- surface$pack(params)[i]
      f(x)
    }, 0)
    stats::sd(stats::residuals(stats::lm(values ~ stats::poly(offsets, 2))))
  }
  # The first base time: the non-decision time moves both ends.
  first <- seq(-3, 3, by = 0.25) / 1000
  expect_lt(along(surface$value, "nondecision", first),
            0.2 * along(surface$unaveraged, "nondecision", first))
  expect_lt(along(surface$smooth, "nondecision", first),
            0.2 * along(surface$unaveraged, "nondecision", first))
  # The last base time alone: the range moves it by half as much. Averaging
  # over the first end leaves its ripple; the errors' surface removes it.
  last <- seq(-6, 6, by = 0.5) / 1000
  expect_lt(along(surface$smooth, "nondecision_range", last),
            0.5 * along(surface$value, "nondecision_range", last))
  # A range of a few base times is not moved: the pairs of shifts would
  # mix ranges whose base times split between the parities very unevenly.
  collapsed <- fit_range(2)
  expect_lt(collapsed$parameters$nondecision_range, 0.012)
  surface <- quorvel:::fit_surface(collapsed)
  expect_identical(surface$smooth(surface$x), surface$value(surface$x))
  expect_gt(abs(surface$value(surface$x) - surface$unaveraged(surface$x)), 0.01)
})

test_that("design cells come in the order of the weights, then of each varied level", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  set.seed(2)
  p01$difficulty <- sample(c("hard", "easy"), nrow(p01), TRUE)
  p01 <- p01[order(p01$difficulty != "hard", p01$condition == "congruent"), ]
  expect_identical(p01$difficulty[1], "hard")
  expect_identical(as.character(p01$condition[1]), "incongruent")
  fit <- suppressWarnings(spot_fit(p01, starts = 1, vary = list(drift_mean = "difficulty"),
                                   free = c("boundary", "nondecision", "drift_mean"),
                                   fixed = list(step_limit = 2000)))
  expect_identical(levels(fit$trials$condition),
                   c("congruent:easy", "congruent:hard", "incongruent:easy",
                     "incongruent:hard"))
  expect_identical(names(coef(fit))[3:4], c("drift_mean.easy", "drift_mean.hard"))
})

test_that("a start spread that runs to the boundary is said, and summary() keeps coef()'s order", {
  set.seed(5)
  sim <- spot_simulate(400, start_range = 12.1, step_limit = 2000)
  data <- as.data.frame(sim)[c("condition", "rt", "correct")]
  free <- c("nondecision", "drift_mean", "start_range")
  expect_warning(fit <- spot_fit(data, free = free, starts = 2,
                                 fixed = list(boundary = 12.1, step_limit = 2000)),
                 "start_range ran to the edge of its range \\(the boundary, 12.1\\)")
  table <- suppressWarnings(summary(fit))$estimates
  expect_identical(table$parameter[table$free], names(coef(fit)))
  expect_identical(table$parameter[1:3], free)
})

test_that("a weight at the end of its range gets a one-sided profile interval", {
  set.seed(3)
  sim <- spot_simulate(300, flanker_weight = c(congruent = 1, neutral = 1, incongruent = -1),
                       step_limit = 2000)
  data <- as.data.frame(sim)[c("condition", "rt", "correct")]
  warned <- character(0)
  fit <- withCallingHandlers(
    spot_fit(data, flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1),
             starts = 2, fixed = list(step_limit = 2000)),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_match(warned, "flanker_weight.neutral ended at the edge of its range", all = FALSE)
  expect_match(warned, "flanker_weight.neutral is at the end of its range", all = FALSE)
  expect_gt(coef(fit)[["flanker_weight.neutral"]], 1 - 1e-6)
  expect_no_warning(wald <- confint(fit, "flanker_weight.neutral", method = "wald"))
  expect_true(all(is.na(wald)))
  profile <- suppressWarnings(confint(fit, "flanker_weight.neutral", method = "profile"))
  expect_identical(profile[1, 2], 1)
  expect_gt(profile[1, 1], 0)
  expect_lt(profile[1, 1], 0.95)
  # By default a weight gets its profile interval, the others Wald ones.
  default <- suppressWarnings(confint(fit))
  expect_identical(unclass(default)["flanker_weight.neutral", ], profile[1, ])
  wald_all <- suppressWarnings(confint(fit, method = "wald"))
  others <- setdiff(rownames(default), "flanker_weight.neutral")
  expect_identical(unclass(default)[others, ], unclass(wald_all)[others, ])
  # The other parameters keep their errors, conditional on the weight.
  se <- sqrt(diag(suppressWarnings(vcov(fit))))
  expect_true(all(is.finite(se[c("nondecision", "drift_mean")])))
  # On the conventional scale too the weight has no standard error, and
  # the others keep theirs.
  converted <- suppressWarnings(spot_convert(fit, se = TRUE))
  converted_se <- stats::setNames(converted$std_error, converted$parameter)
  expect_true(is.na(converted_se[["flanker_weight.neutral"]]))
  expect_equal(converted_se[["v"]], se[["drift_mean"]])
  # ter = nondecision + nondecision_range / 4.
  block <- suppressWarnings(vcov(fit))[c("nondecision", "nondecision_range"),
                                       c("nondecision", "nondecision_range")]
  expect_equal(converted_se[["ter"]], sqrt(sum(block * outer(c(1, 0.25), c(1, 0.25)))))
  # So in a table of fits by group, whose note on the group says it once;
  # the methods of the table do not warn again.
  fits <- spot_fit(cbind(data, id = "p1"), by = "id", starts = 2,
                   flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1),
                   fixed = list(step_limit = 2000))
  expect_match(fits$message, "the Hessian at the estimates is singular")
  expect_output(print(fits), "id p1: [^[]*the Hessian at the estimates is\\s+singular")
  expect_no_warning(table <- spot_convert(fits))
  expect_true(is.na(table$flanker_weight.neutral_se))
  expect_equal(table$v_se, converted_se[["v"]])
  expect_no_warning(covariances <- vcov(fits))
  expect_identical(names(covariances), "p1")
  expect_no_warning(limits <- confint(fits, "drift_mean", method = "wald"))
  expect_identical(limits$lower, suppressWarnings(confint(fit, "drift_mean", method = "wald"))[, 1],
                   ignore_attr = TRUE)
})

test_that("a second mode of the likelihood inside the region is searched from, not left out", {
  # Data whose likelihood at this boundary has two modes 0.11 units apart:
  # base times spread over 46 ms, and collapsed to 4 ms.
  set.seed(715593)
  sim <- spot_simulate(400, boundary = 13.20609039, nondecision = 0.2730056956,
                       nondecision_range = 0.07233328341, drift_mean = 0.3353528972,
                       spot_width = 1.650998186, shrink_rate = 0.01939954206,
                       flanker_weight = c(congruent = 1, neutral = 0.3, incongruent = -1),
                       step_limit = 3000)
  fit <- suppressWarnings(spot_fit(
    sim, flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1),
    free = c("nondecision", "nondecision_range", "drift_mean", "spot_width", "shrink_rate"),
    fixed = list(step_limit = 3000, boundary = 12.96), starts = 3))
  other <- fit$other_mode
  expect_false(is.null(other))
  expect_gt(other$objective, fit$objective)
  expect_lt(other$objective - fit$objective, qchisq(0.95, 1) / 2)
  expect_gt(coef(fit)[["nondecision_range"]], 0.03)
  expect_lt(other$estimates[["nondecision_range"]], 0.01)
  parm <- c("nondecision", "nondecision_range", "drift_mean")
  inside <- function(limits, values) limits[, 1] <= values & values <= limits[, 2]

  # Wald intervals formed at the best alone leave the other mode out; so
  # they span the Wald intervals at both modes, and say so.
  at_best <- quorvel:::wald_limits(fit, quorvel:::fit_surface(fit), parm, 0.95)
  expect_identical(unname(inside(at_best, other$estimates[parm])), c(FALSE, FALSE, TRUE))
  expect_message(wald <- confint(fit, parm, method = "wald"),
                 "second mode 0.11 log-likelihood units below the best, inside the 95% region, with nondecision 0.288, nondecision_range 0.00419; their Wald intervals span those at both modes")
  expect_true(all(inside(wald, other$estimates[parm])))
  expect_true(all(wald[, 1] <= at_best[, 1] & at_best[, 2] <= wald[, 2]))
  # The covariance the fit keeps is that of its own point: the other
  # mode's limits come from the other mode's curvature, as for a fit that
  # keeps none.
  fresh <- fit
  fresh$covariance <- NULL
  expect_identical(suppressMessages(confint(fresh, parm, method = "wald")), wald)
  # The collapsed mode's own interval reaches below its estimate, and the
  # spread mode's upper limits stay.
  expect_lt(wald["nondecision_range", 1], other$estimates[["nondecision_range"]])
  expect_equal(wald["nondecision_range", 2], at_best["nondecision_range", 2], ignore_attr = TRUE)
  # Where the curvature at the other mode does not identify them, the
  # intervals cannot reach it, and a warning says so.
  unidentified <- at_best
  unidentified[] <- NA_real_
  expect_warning(quorvel:::outside_other_mode(fit, quorvel:::fit_surface(fit), at_best, 0.95,
                                              "wald", unidentified),
                 "outside their Wald intervals, and the curvature there does not identify them")
  # The default gives those two profile intervals, searched from the other
  # mode, which reach past it; the others keep their Wald intervals.
  expect_message(auto <- confint(fit, parm), "their intervals are profile intervals")
  expect_true(all(inside(auto, other$estimates[parm])))
  expect_true(all(inside(auto, coef(fit)[parm])))
  expect_equal(auto["drift_mean", ], wald["drift_mean", ])
  expect_lt(auto["nondecision_range", 1], other$estimates[["nondecision_range"]])
  # Fits by group say which group's likelihood it is.
  fits <- suppressWarnings(spot_fit(
    cbind(sim, id = "p1"), by = "id",
    flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1),
    free = c("nondecision", "nondecision_range", "drift_mean", "spot_width", "shrink_rate"),
    fixed = list(step_limit = 3000, boundary = 12.96), starts = 3))
  expect_message(by_group <- confint(fits, parm, method = "wald"),
                 "^id p1: the likelihood has a second mode 0.11 log-likelihood units")
  expect_equal(by_group$upper, unname(wald[, 2]))
  # method = "profile" searches from it as well, without a word.
  expect_no_condition(profile <- confint(fit, parm[1:2], method = "profile"))
  expect_equal(unclass(profile)[, ], unclass(auto)[parm[1:2], ], tolerance = 1e-6)
  # A mode outside a narrower region changes nothing.
  expect_no_condition(narrow <- confint(fit, parm, level = 0.1, method = "wald"))
  expect_false(any(inside(narrow, other$estimates[parm])[1:2]))
  # The summary's standard errors are this mode's, and it says so.
  s <- summary(fit)
  expect_equal(s$other_mode$gap, other$objective - fit$objective)
  said <- paste("second mode 0.11 log-likelihood units below this one \\(nondecision 0.288,",
                "nondecision_range 0.00419\\): the standard errors describe this mode alone")
  expect_output(print(s), gsub(" ", "\\\\s+", said))
})
