# Trials simulated from known parameters, shared by the fitting tests.
fit_truth <- list(boundary = 6.76, nondecision = 0.28, drift_mean = 0.5,
                  spot_width = 1.6, shrink_rate = 0.02,
                  nondecision_range = 0.05, step_limit = 1500)
simulated_trials <- function(n, seed, ...) {
  set.seed(seed)
  args <- utils::modifyList(fit_truth, list(...))
  sim <- do.call(spot_simulate, c(list(n = n), args))
  as.data.frame(sim)[c("condition", "rt", "correct")]
}
fixed_except <- function(free) fit_truth[setdiff(names(fit_truth), free)]
# Fits the groups of column "id" with two free parameters, in parallel
# through future.apply or one after another.
fit_groups_of <- function(data, parallel) {
  free <- c("nondecision", "drift_mean")
  setup <- quorvel:::fit_setup(free, fixed_except(free), c(congruent = 1, incongruent = -1),
                               starts = 1, start = NULL, contaminant = 0.001,
                               control = list())
  setup$method <- "ml"
  setup$optimizer <- "Nelder-Mead"
  quorvel:::fit_groups(data, "id", setup, "rt", "correct", "condition",
                       parallel = parallel)
}
# The messages that evaluating `expr` gives, muffled.
messages_of <- function(expr) {
  seen <- character(0)
  withCallingHandlers(expr, message = function(m) {
    seen <<- c(seen, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  seen
}
# A spot_fits table without the fits it keeps, for comparing two of them.
plain_table <- function(fits) {
  attr(fits, "fits") <- NULL
  fits
}

test_that("a fit recovers known parameters", {
  data <- simulated_trials(1000, seed = 41)
  free <- c("nondecision", "nondecision_range", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  est <- coef(fit)
  expect_named(est, free)
  expect_lt(abs(est[["nondecision"]] - 0.28), 0.01)
  expect_lt(abs(est[["nondecision_range"]] - 0.05), 0.015)
  expect_lt(abs(est[["drift_mean"]] - 0.5), 0.04)
  expect_true(fit$convergence$converged)
})

test_that("the boundary is searched over whole numbers of walk steps", {
  data <- simulated_trials(500, seed = 42)
  free <- c("boundary", "nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  l <- 5 * sqrt(coef(fit)[["boundary"]])
  expect_equal(l, round(l))                     # reported at the lattice point
  expect_lte(abs(l - 13), 2)                    # truth: boundary 6.76, l = 13
  expect_identical(fit$parameters$boundary, coef(fit)[["boundary"]])
})

test_that("ml and g2 fits give the usual fit methods", {
  data <- simulated_trials(300, seed = 43)
  free <- c("nondecision", "drift_mean")
  for (method in c("ml", "g2")) {
    fit <- spot_fit(data, free = free, fixed = fixed_except(free), method = method,
                    starts = 1)
    expect_s3_class(fit, "spot_fit")
    ll <- logLik(fit)
    expect_s3_class(ll, "logLik")
    expect_identical(attr(ll, "df"), 2L)
    expect_identical(nobs(fit), 600L)
    expect_equal(AIC(fit), -2 * as.numeric(ll) + 4)
    expect_equal(BIC(fit), -2 * as.numeric(ll) + 2 * log(600))
    pred <- predict(fit)
    expect_s3_class(pred, "spot_pred")
    expect_equal(pred$parameters$drift_mean, coef(fit)[["drift_mean"]])
    expect_output(print(fit), if (method == "ml") "maximum-likelihood" else "G2")
    expect_output(print(summary(fit)), "Starting points")
    grDevices::pdf(NULL)
    expect_identical(plot(fit), fit)
    grDevices::dev.off()
  }
  # `fit` is the G2 fit now.
  expect_identical(fit$statistic, "G2")
  expect_gte(fit$objective, 0)
})

test_that("the ml objective prefers the true parameters", {
  data <- simulated_trials(500, seed = 44)
  trials <- quorvel:::fit_data(data, "rt", "correct", "condition",
                               c(congruent = 1, incongruent = -1))
  objective <- quorvel:::ml_objective(trials, 0.001)
  at <- function(...) {
    args <- utils::modifyList(fit_truth, list(...))
    objective$value(do.call(spot_predict, args))
  }
  truth <- at()
  expect_lt(truth, at(drift_mean = 0.35))
  expect_lt(truth, at(nondecision = 0.25))
  expect_lt(truth, at(boundary = 4))
})

test_that("responses the model cannot produce do not break a fit", {
  data <- simulated_trials(200, seed = 45)
  data$rt[1:3] <- c(0.05, 0.06, 3)   # faster than any non-decision time, past the limit
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  expect_true(is.finite(fit$log_lik))
  expect_lt(fit$impossible, 0.05)
})

test_that("a lattice that cannot produce the data ends with a warning", {
  # Without any spread every RT of a block has one parity; real data have
  # both, so half of them are impossible.
  data <- simulated_trials(300, seed = 46)
  fixed <- utils::modifyList(fixed_except(c("nondecision", "drift_mean")),
                             list(nondecision_range = 0))
  expect_warning(
    fit <- spot_fit(data, free = c("nondecision", "drift_mean"), fixed = fixed,
                    starts = 1),
    "probability 0 under the fitted model.*Free `nondecision_range`")
  expect_gt(fit$impossible, 0.3)
})

test_that("spot_fit() checks its data and arguments", {
  data <- simulated_trials(50, seed = 47)
  expect_error(spot_fit(data[-2]), "`data` has no column \"rt\"")
  expect_error(spot_fit(transform(data, rt = rt * 1000)), "looks like milliseconds")
  relabelled <- transform(data, condition = as.character(condition))
  relabelled$condition[1] <- "neutral"
  expect_error(spot_fit(relabelled), "conditions that `conditions` gives no weight: \"neutral\"")
  with_na <- data
  with_na$rt[1:2] <- NA
  free <- c("nondecision", "drift_mean")
  expect_message(spot_fit(with_na, free = free, fixed = fixed_except(free), starts = 1),
                 "dropped 2 rows with a missing RT or correctness")
  expect_error(spot_fit(data, free = "speed"), "`free` must be distinct names from")
  expect_error(spot_fit(data, free = "drift_mean", fixed = list(drift_mean = 1)),
               "both free and fixed: \"drift_mean\"")
  expect_error(spot_fit(data, fixed = list(gain = 1)), "does not have: \"gain\"")
  expect_error(spot_fit(data, fixed = list(step_limit = 0)), "`step_limit` must be")
  expect_error(spot_fit(data, fixed = c(step_limit = 0)), "`step_limit` must be .*, not 0")
  expect_error(spot_fit(data, starts = 0), "at least 1 when no `start`")
  expect_error(spot_fit(data, contaminant = 0.6), "`contaminant` must be a single number from 0 to 0.5")
  expect_error(spot_fit(data, free = free, start = list(drift_mean = 1)),
               "`start` must give a value for each free parameter")
  expect_error(spot_fit(data, method = "ls"), "`method` must be one of \"ml\", \"g2\", not \"ls\"")
  expect_error(spot_fit(data, optimizer = "BFGS"),
               "`optimizer` must be one of \"Nelder-Mead\", \"nlminb\", not \"BFGS\"")
  bad <- list(
    list(control = list(maxit = 0), "`control\\$maxit` must be a single whole number from 1 to 1000000, not 0"),
    list(control = list(maxit = -1), "`control\\$maxit` .* not -1"),
    list(control = list(maxiter = 10), "`control` has elements the fit does not know: \"maxiter\" \\(known: \"maxit\", \"reltol\", \"drift_nodes\"\\)"),
    list(control = list(drift_nodes = 0), "`control\\$drift_nodes` must be a single whole number from 1 to 200, not 0"),
    list(control = list(drift_nodes = "a"), "`control\\$drift_nodes` .* not \"a\""),
    list(control = list(drift_nodes = 1e6), "`control\\$drift_nodes` .* not 1e\\+06"),
    list(control = list(reltol = -1), "`control\\$reltol` must be a single positive number, not -1"),
    list(control = list(10), "`control` must be a named list"),
    list(free = c("boundary", "boundary"), "`free` must name each parameter once, but \"boundary\" appears twice"),
    list(free = c("boundary", "speed"), "`free` must be distinct names from .*, not \"speed\""),
    list(free = c("boundary", "drift_mean"),
         start = list(boundary = 1e-300, drift_mean = 0.5),
         "`start\\$boundary` must be a boundary of 2 to 60 walk steps from the middle \\(about 0.16 to 144\\), not 1e-300"),
    list(free = "drift_mean", fixed = list(nondecision = 280),
         "`nondecision` must be at most 10 seconds, not 280")
  )
  for (case in bad) {
    pattern <- case[[length(case)]]
    expect_error(do.call(spot_fit, c(list(data), case[-length(case)])), pattern,
                 label = pattern)
  }
})

test_that("RTs of 0 ms are dropped with a message, and a fit of nothing free prints", {
  data <- simulated_trials(100, seed = 54)
  data$rt[1:3] <- 0
  free <- c("nondecision", "drift_mean")
  expect_message(fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1),
                 "dropped 3 rows with an RT of 0 ms")
  expect_identical(nobs(fit), 197L)
  expect_true(all(is.finite(coef(fit))))
  none <- spot_fit(data[-(1:3), ], free = character(0), fixed = fit_truth)
  expect_identical(coef(none), stats::setNames(numeric(0), character(0)))
  expect_output(print(none), "no free parameters")
  expect_equal(logLik(none)[[1]], sum(log(0.999 * dspot(
    data$rt[-(1:3)], data$correct[-(1:3)], data$condition[-(1:3)],
    boundary = fit_truth$boundary, nondecision = fit_truth$nondecision,
    drift_mean = fit_truth$drift_mean, spot_width = fit_truth$spot_width,
    shrink_rate = fit_truth$shrink_rate, nondecision_range = fit_truth$nondecision_range,
    step_limit = fit_truth$step_limit) + 0.001 * quorvel:::contaminant_share(
      quorvel:::rt_steps(data$rt[-(1:3)])))))
})

test_that("a fit is deterministic and leaves the random stream alone", {
  data <- simulated_trials(200, seed = 48)
  free <- c("nondecision", "drift_mean", "nondecision_range")
  set.seed(1)
  before <- .Random.seed
  first <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  expect_identical(.Random.seed, before)
  second <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 2)
  expect_identical(coef(first), coef(second))
})

test_that("groups are fitted one by one, and a failing group gets a row", {
  data <- rbind(cbind(simulated_trials(150, seed = 49), id = "a"),
                cbind(simulated_trials(150, seed = 50, drift_mean = 0.7), id = "b"),
                cbind(simulated_trials(20, seed = 51), id = "c"))
  data$condition <- as.character(data$condition)
  data$condition[data$id == "c"] <- "neutral"
  free <- c("nondecision", "drift_mean")
  fits <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  expect_s3_class(fits, "spot_fits")
  expect_identical(fits$id, c("a", "b", "c"))
  expect_named(fits, c("id", free, "logLik", "AIC", "BIC", "trials", "converged", "message"))
  expect_gt(fits$drift_mean[2], fits$drift_mean[1])
  expect_match(fits$message[3], "no weight: \"neutral\"")
  expect_true(is.na(fits$drift_mean[3]))
  expect_s3_class(attr(fits, "fits")$a, "spot_fit")
  expect_output(print(fits), "3 groups fitted, 1 failed")
  expect_error(spot_fit(data, by = "subject"), "`by` must be the name of a column")
})

test_that("group fits leave the generator exactly as it was, in parallel or not", {
  data <- rbind(cbind(simulated_trials(100, seed = 52), id = "a"),
                cbind(simulated_trials(100, seed = 53), id = "b"))
  fit_with <- function(parallel) fit_groups_of(data, parallel)
  paths <- c(sequential = FALSE, if (requireNamespace("future.apply", quietly = TRUE)) {
    c(future = TRUE)
  })
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  results <- list()
  for (path in names(paths)) {
    # A session that has drawn before: the same seed afterwards.
    set.seed(3)
    before <- .Random.seed
    results[[path]] <- suppressMessages(fit_with(paths[[path]]))
    expect_identical(.Random.seed, before, label = path)
    # A session that has not: still no seed, and the default kinds.
    RNGkind("default", "default", "default")
    rm(".Random.seed", envir = globalenv())
    kinds <- RNGkind()
    suppressMessages(fit_with(paths[[path]]))
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE), label = path)
    expect_identical(RNGkind(), kinds, label = path)
  }
  if (length(results) == 2L) {
    expect_identical(plain_table(results$future), plain_table(results$sequential))
  }
})

test_that("without the future framework groups are fitted in turn, with one hint", {
  data <- rbind(cbind(simulated_trials(60, seed = 55), id = "a"),
                cbind(simulated_trials(60, seed = 56), id = "b"))
  data$id[1:10] <- NA
  state <- quorvel:::quorvel_state
  state$parallel_hint_given <- NULL
  messages <- messages_of(fits <- fit_groups_of(data, parallel = FALSE))
  expect_true(any(grepl("dropped 10 rows without a group \\(NA in column \"id\"\\)", messages)))
  expect_true(any(grepl("install the packages future.apply and progressr", messages)))
  expect_identical(fits$id, c("a", "b"))
  expect_identical(fits$trials, c(110L, 120L))
  # The hint is given once a session.
  again <- messages_of(fit_groups_of(data, parallel = FALSE))
  expect_false(any(grepl("future.apply", again)))
})

test_that("group fits give the same answer on parallel workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
  data <- rbind(cbind(simulated_trials(100, seed = 52), id = "a"),
                cbind(simulated_trials(100, seed = 53), id = "b"))
  free <- c("nondecision", "drift_mean")
  sequential <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  expect_equal(parallel$drift_mean, sequential$drift_mean)
})
