# Standard errors and intervals: vcov(), Wald and profile confint(), and
# parameters the data cannot identify.

test_that("vcov() is the inverse curvature of the log-likelihood, on the reported scale", {
  data <- simulated_trials(300, seed = 81)
  fixed <- fixed_except("drift_mean")
  fit <- spot_fit(data, free = "drift_mean", fixed = fixed, starts = 1)
  # The curvature by hand, from the prediction's own log-likelihood.
  loss <- function(d) {
    pred <- do.call(spot_predict, c(utils::modifyList(fixed, list(drift_mean = d)),
                                    list(drift_nodes = 16)))
    -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
  }
  d <- coef(fit)[["drift_mean"]]
  h <- 0.005
  curvature <- (loss(d + h) - 2 * loss(d) + loss(d - h)) / h^2
  expect_equal(vcov(fit)[["drift_mean", "drift_mean"]], 1 / curvature, tolerance = 0.02)

  two <- spot_fit(data, free = c("boundary", "nondecision", "drift_mean"),
                  fixed = fixed_except(c("boundary", "nondecision", "drift_mean")), starts = 2)
  v <- vcov(two)
  expect_identical(dimnames(v), list(names(coef(two)), names(coef(two))))
  expect_true(all(is.na(v["boundary", ])))
  inner <- v[-1, -1]
  expect_equal(inner, t(inner))
  expect_true(all(eigen(inner)$values > 0))
  expect_output(print(summary(two)), "std_error")
})

test_that("confint() brackets every estimate and narrows with the level", {
  data <- simulated_trials(250, seed = 82)
  fit <- spot_fit(data, fixed = list(step_limit = 1500), starts = 2)
  wide <- confint(fit)
  narrow <- confint(fit, level = 0.5)
  expect_identical(rownames(wide), names(coef(fit)))
  expect_identical(colnames(wide), c("2.5 %", "97.5 %"))
  expect_true(all(wide[, 1] <= coef(fit) & coef(fit) <= wide[, 2]))
  expect_true(all(wide[, 1] <= narrow[, 1] & narrow[, 2] <= wide[, 2]))
  # Intervals keep to each parameter's range.
  expect_gt(wide["nondecision", 1], 0)
  expect_gte(wide["nondecision_range", 1], 0)
  # The boundary's interval runs over whole lattice points.
  steps <- 5 * sqrt(wide["boundary", ]) + c(0.5, -0.5)
  expect_equal(steps, round(steps))
  expect_identical(confint(fit, "drift_mean")[1, ], wide["drift_mean", ])
  expect_identical(dim(confint(fit, "drift_mean")), c(1L, 2L))
  expect_error(confint(fit, "start_range"), "`parm` must be names of free parameters")
  expect_error(confint(fit, level = 1), "`level` must be a single number between 0 and 1")
  expect_output(print(summary(fit)), "time for the spotlight to narrow")
})

test_that("a parameter the data cannot identify gets a warning and NA errors", {
  data <- simulated_trials(150, seed = 83)
  fixed <- utils::modifyList(fixed_except(c("drift_mean", "shrink_rate")),
                             list(spot_width = 0.001))
  # With the spotlight on the target from the start, its shrink rate does
  # nothing.
  # The fit warns once, and the methods that read its standard errors
  # after it do not repeat the warning.
  expect_warning(fit <- spot_fit(data, free = c("drift_mean", "shrink_rate"), fixed = fixed,
                                 starts = 1),
                 "singular: the data do not identify shrink_rate; its")
  expect_no_warning(v <- vcov(fit))
  # Only the unidentified parameter loses its errors; the drift's is the
  # one it has with the shrink rate held at its estimate, and vcov(),
  # summary() and confint() all say so.
  expect_true(all(is.na(v["shrink_rate", ])) && all(is.na(v[, "shrink_rate"])))
  held <- spot_fit(data, free = "drift_mean", starts = 0,
                   start = list(drift_mean = coef(fit)[["drift_mean"]]),
                   fixed = utils::modifyList(fixed, list(shrink_rate = coef(fit)[["shrink_rate"]])))
  expect_equal(coef(held)[["drift_mean"]], coef(fit)[["drift_mean"]], tolerance = 1e-3)
  expect_equal(v["drift_mean", "drift_mean"], vcov(held)[["drift_mean", "drift_mean"]],
               tolerance = 0.02)
  expect_no_warning(table <- summary(fit)$estimates)
  expect_identical(is.na(table$std_error[match(c("drift_mean", "shrink_rate"), table$parameter)]),
                   c(FALSE, TRUE))
  expect_no_warning(ci <- confint(fit, method = "wald"))
  expect_true(all(is.na(ci["shrink_rate", ])))
  expect_true(ci["drift_mean", 1] < coef(fit)[["drift_mean"]] &&
                coef(fit)[["drift_mean"]] < ci["drift_mean", 2])
  # The default gives it its profile interval, which never rises: it runs
  # over the whole range, and the drift keeps its Wald interval.
  expect_message(auto <- confint(fit),
                 paste("the curvature does not identify shrink_rate at the estimates; its",
                       "limits there come from the profile likelihood"))
  expect_identical(unname(auto["shrink_rate", ]), c(0, Inf))
  expect_identical(auto["drift_mean", ], ci["drift_mean", ])
  # On the conventional scale the unbounded side stays unbounded.
  conventional <- spot_convert(auto)
  expect_identical(unname(conventional["rd", ]), c(0, Inf))
  expect_identical(conventional["v", ], spot_convert(ci)["v", ])
  profile <- confint(fit, "shrink_rate", method = "profile")
  expect_identical(unname(profile[1, ]), c(0, Inf))
})

test_that("a lattice point whose curvature gives a parameter no limits takes its profile's", {
  data <- simulated_trials(250, seed = 82)
  free <- c("boundary", "nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  ns <- asNamespace("quorvel")
  plain <- ns$wald_limits
  # The curvature at every lattice point but the estimate's own gives the
  # drift no limits (`everywhere`: at that one too).
  put <- function(limits) {
    unlockBinding("wald_limits", ns)
    assign("wald_limits", limits, envir = ns)
    lockBinding("wald_limits", ns)
  }
  swap <- function(everywhere) {
    put(function(fit_at, surface, names, level, quiet = FALSE) {
      out <- plain(fit_at, surface, names, level, quiet)
      if (everywhere || fit_at$parameters$boundary != fit$parameters$boundary) {
        out["drift_mean", ] <- NA_real_
      }
      out
    })
  }
  restore <- function() put(plain)
  wald <- confint(fit, method = "wald")
  profile <- confint(fit, method = "profile")
  own <- plain(fit, ns$fit_surface(fit), "drift_mean", 0.95)
  inside <- vapply(ns$boundary_profile(fit, 0.95)$fits, function(f) f$parameters$boundary, 0)
  others <- setdiff(inside, fit$parameters$boundary)
  expect_gt(length(others), 0)
  messages <- character(0)
  mixed <- tryCatch({
    swap(FALSE)
    withCallingHandlers(confint(fit, method = "wald"), message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  }, finally = restore())
  # One message naming those lattice points; an interval, not NA, that
  # holds the estimate's own Wald interval and stays within the Wald and
  # the profile intervals' span.
  expect_length(messages, 1L)
  expect_match(messages, sprintf("does not identify drift_mean at boundary %s inside",
                                 paste(format(signif(others, 4)), collapse = ", ")), fixed = TRUE)
  limits <- mixed["drift_mean", ]
  expect_false(anyNA(limits))
  expect_true(limits[1] <= own[1, 1] && own[1, 2] <= limits[2])
  span <- range(wald["drift_mean", ], profile["drift_mean", ])
  expect_true(span[1] - 1e-9 <= limits[1] && limits[2] <= span[2] + 1e-9)
  expect_identical(mixed[c("boundary", "nondecision"), ], wald[c("boundary", "nondecision"), ])
  # With no limits from the curvature anywhere, the default's interval is
  # the profile interval (its searches start elsewhere, so the rippled
  # profile's crossings can come out a little apart).
  auto <- tryCatch({
    swap(TRUE)
    suppressMessages(confint(fit))
  }, finally = restore())
  expect_equal(auto["drift_mean", ], profile["drift_mean", ], tolerance = 0.01)
  expect_identical(ns$wald_limits, plain)
})

test_that("profile intervals are where the profile likelihood crosses the chi-squared limit", {
  data <- simulated_trials(200, seed = 111)
  free <- c("nondecision", "drift_mean")
  fixed <- fixed_except(free)
  fit <- spot_fit(data, free = free, fixed = fixed, starts = 1)
  profile <- confint(fit, method = "profile")
  wald <- confint(fit)
  expect_true(all(profile[, 1] < coef(fit) & coef(fit) < profile[, 2]))
  # Within a few per cent of the Wald interval for these well-behaved
  # parameters, but not the same numbers.
  expect_equal(profile, wald, tolerance = 0.05)
  expect_false(isTRUE(all.equal(profile, wald, tolerance = 1e-6)))
  # At the drift's limit, the best nondecision gives a log-likelihood
  # qchisq(0.95, 1) / 2 below the one at the estimates, both averaged over
  # shifts of the nondecision time by -0.75, -0.25, 0.25 and 0.75 ms.
  averaged_loss <- function(nondecision, drift_mean) {
    mean(vapply(c(-0.75, -0.25, 0.25, 0.75) / 1000, function(shift) {
      params <- utils::modifyList(fixed, list(nondecision = nondecision + shift,
                                              drift_mean = drift_mean))
      pred <- do.call(spot_predict, c(params, list(drift_nodes = 16)))
      -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
    }, 0))
  }
  estimate <- coef(fit)
  bottom <- averaged_loss(estimate[["nondecision"]], estimate[["drift_mean"]])
  limit <- profile["drift_mean", 2]
  at_limit <- stats::optimize(function(t) averaged_loss(t, limit),
                              estimate[["nondecision"]] + c(-0.02, 0.02))$objective
  expect_equal(at_limit - bottom, qchisq(0.95, 1) / 2, tolerance = 0.01)
})

test_that("the nondecision time's variance comes from the ripple-averaged likelihood", {
  # The walk's passage times share one parity, so the likelihood ripples in
  # the nondecision time with a 2 ms period, and an estimate that sits in a
  # trough (here at a half millisecond, where base times round the other
  # way) curves far more steeply than the likelihood around it.
  truth <- list(boundary = 12.1, nondecision = 0.3, nondecision_range = 0.08,
                drift_mean = 0.3, spot_width = 1.68, shrink_rate = 0.017, step_limit = 3000)
  set.seed(4)
  sim <- do.call(spot_simulate, c(list(n = 300), truth))
  fit <- spot_fit(sim, free = "nondecision", fixed = truth[-2], starts = 1)
  loss <- function(nondecision, shifts) {
    mean(vapply(shifts, function(shift) {
      pred <- do.call(spot_predict, utils::modifyList(truth, list(nondecision = nondecision + shift)))
      -quorvel:::ml_objective(fit$trials, fit$contaminant)$log_lik(pred)
    }, 0))
  }
  # Curvature on the log scale the optimiser uses, carried back.
  variance <- function(shifts) {
    t <- coef(fit)[["nondecision"]]
    h <- 0.01
    curvature <- (loss(t * exp(h), shifts) - 2 * loss(t, shifts) + loss(t * exp(-h), shifts)) / h^2
    t^2 / curvature
  }
  averaged <- variance(c(-0.75, -0.25, 0.25, 0.75) / 1000)
  expect_equal(vcov(fit)[[1, 1]], averaged, tolerance = 0.02)
  expect_lt(variance(0), 0.85 * averaged)
})

test_that("intervals at levels near 0 shrink to the estimate, and a repeated name is shown twice", {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  fit <- spot_fit(p01, starts = 1)
  names <- c("nondecision", "drift_mean", "nondecision_range")
  estimates <- coef(fit)[names]
  for (level in c(1e-6, 1e-3, 0.01)) {
    for (method in c("profile", "auto", "wald")) {
      limits <- confint(fit, names, level = level, method = method)
      label <- sprintf("%s at %g", method, level)
      expect_true(all(is.finite(limits)), label = label)
      expect_true(all(limits[, 1] <= estimates & estimates <= limits[, 2]), label = label)
      # Within a hundredth of the 95% interval's width of the estimate.
      wide <- confint(fit, names, method = "wald")
      expect_true(all(limits[, 2] - limits[, 1] < 0.01 * (wide[, 2] - wide[, 1])),
                  label = label)
    }
  }
  twice <- confint(fit, c("drift_mean", "nondecision", "drift_mean"))
  expect_identical(rownames(twice), c("drift_mean", "nondecision", "drift_mean"))
  expect_identical(twice[1, ], twice[3, ])
  expect_false(anyNA(twice))
})

test_that("the Hessian's remembered objective gives each point its own value", {
  remembered <- asNamespace("quorvel")$remembered
  calls <- 0
  f <- remembered(function(x) {
    calls <<- calls + 1
    sum(x * c(1, 10))
  })
  expect_identical(f(c(a = 1, b = 2)), 21)
  expect_identical(f(c(a = 1, b = 2)), 21)
  expect_identical(calls, 1)
  # A point one bit away is another point.
  near <- c(a = 1, b = 2 + 2 * .Machine$double.eps)
  expect_identical(f(near), sum(near * c(1, 10)))
  expect_identical(calls, 2)
  expect_identical(f(c(a = 1, b = 2)), 21)
  expect_identical(calls, 2)
})
