# Fits by group (`by =`): a fit per group, failing groups, the generator,
# parallel workers, and the methods of a set of fits.

test_that("groups are fitted one by one, and a failing group gets a row", {
  data <- groups_with_a_failure(seed = 49)
  free <- c("nondecision", "drift_mean")
  expect_message(fits <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free),
                                  starts = 1),
                 "^id c: left out 40 rows without a response")
  expect_s3_class(fits, "spot_fits")
  expect_identical(fits$id, c("a", "b", "c"))
  expect_named(fits, c("id", free, "logLik", "AIC", "BIC", "trials", "converged", "message"))
  expect_gt(fits$drift_mean[2], fits$drift_mean[1])
  expect_match(fits$message[3], "no trials with a response to fit")
  expect_true(is.na(fits$drift_mean[3]))
  expect_s3_class(attr(fits, "fits")$a, "spot_fit")
  expect_output(print(fits), "3 fits by id, 1 failed")
  # The failed group keeps its NA row in every table made from the set, and
  # the sums leave it out, saying so.
  conventional <- spot_convert(fits)
  expect_identical(conventional$id, c("a", "b", "c"))
  expect_true(is.na(conventional$v[3]) && is.na(conventional$v_se[3]))
  expect_equal(conventional$v[1:2], fits$drift_mean[1:2])
  expect_true(all(is.na(coef(fits)["c", ])))
  expect_warning(total <- logLik(fits), "id c: the fit failed, and is left out")
  expect_equal(as.numeric(total), sum(fits$logLik[1:2]))
  expect_error(spot_fit(data, by = "subject"), "`by` must be the name of a column")
  # A condition without a weight fails the whole call at once, not every
  # group that has it.
  data$condition <- as.character(data$condition)
  data$condition[data$id == "b"] <- "neutral"
  progress <- capture_messages(expect_error(
    spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1),
    "conditions that `flanker_weight` gives no weight: \"neutral\""))
  expect_false(any(grepl("^id a:", progress)))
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
  data$rt[130:131] <- NA
  state <- quorvel:::quorvel_state
  state$parallel_hint_given <- NULL
  messages <- capture_messages(fits <- fit_groups_of(data, parallel = FALSE))
  expect_true(any(grepl("left out 10 rows without a group \\(NA in column \"id\"\\)", messages)))
  expect_true(any(grepl("install the packages future.apply and progressr", messages)))
  expect_true(any(grepl("^id b: left out 2 rows without a response \\(a missing RT", messages)))
  expect_identical(fits$id, c("a", "b"))
  expect_identical(fits$trials, c(110L, 118L))
  # The hint is given once a session.
  again <- capture_messages(fit_groups_of(data, parallel = FALSE))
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

test_that("a set of fits gives its statistics, a long table, a compact print and plots", {
  data <- groups_with_a_failure(seed = 61)
  free <- c("nondecision", "drift_mean")
  fits <- suppressMessages(spot_fit(data, by = "id", free = free, fixed = fixed_except(free),
                                    starts = 1))
  kept <- attr(fits, "fits")

  # Each group's block is the statistic of its own prediction or data; the
  # failed group has none.
  statistics <- list(
    quantiles = function(x, ...) spot_quantiles(x, probs = c(0.3, 0.7), ...),
    caf = function(x, ...) spot_caf(x, bins = 3, ...),
    delta = function(x, ...) spot_delta(x, probs = c(0.3, 0.7), ...)
  )
  for (name in names(statistics)) {
    f <- statistics[[name]]
    predicted <- f(fits)
    observed <- f(fits, which = "observed")
    expect_identical(attr(predicted, "by"), "id", label = name)
    expect_identical(unique(as.character(predicted$id)), c("a", "b"), label = name)
    for (id in c("a", "b")) {
      block <- predicted[predicted$id == id, -1]
      rownames(block) <- NULL
      expect_equal(block, f(kept[[id]]$prediction), ignore_attr = TRUE,
                   label = paste(name, id))
      seen <- observed[observed$id == id, -1]
      rownames(seen) <- NULL
      trials <- data[data$id == id, ]
      expect_equal(seen, f(trials, flanker_weight = c(congruent = 1, incongruent = -1)),
                   ignore_attr = TRUE, label = paste(name, id, "observed"))
    }
    expect_s3_class(spot_average(predicted), class(predicted)[1])
  }
  expect_error(spot_caf(fits, which = "both"), "`which` must be one of")
  # A pair named by the caller, as for one fit; arguments that a fit's
  # statistics do not take are refused, not ignored.
  swapped <- spot_delta(fits, probs = 0.5, reference = "incongruent", comparison = "congruent")
  expect_identical(unique(as.character(swapped$reference_condition)), "incongruent")
  block <- swapped[swapped$id == "a", -1]
  rownames(block) <- NULL
  expect_equal(block, spot_delta(kept$a, probs = 0.5, reference = "incongruent",
                                 comparison = "congruent"), ignore_attr = TRUE)
  expect_error(spot_delta(fits, by = "id"), "take no `by`")
  expect_error(spot_quantiles(fits, rt = "RT"), "take no `rt`")

  table <- as.data.frame(fits)
  expect_identical(class(table), "data.frame")
  expect_s3_class(table$fit[[2]], "spot_fit")
  expect_null(table$fit[[3]])
  expect_identical(table$fit[[1]], kept$a)

  old <- options(width = 80)
  out <- capture.output(print(fits))
  options(old)
  expect_match(out[1], "<spot_fits: 3 fits by id, 1 failed>", fixed = TRUE)
  expect_true(all(nchar(out) <= 80))
  expect_true(any(grepl("^\\[1\\] id c: `data` has no trials with a response", out)))

  for (type in c("estimates", "all", "qp", "caf", "delta")) {
    drawn <- record_plot(expect_identical(plot(fits, type = type), fits))
    expected <- switch(type, estimates = c("Non-decision", "Drift"),
                       all = c("Quantile probability", "Conditional accuracy", "Delta plot"),
                       panel_titles[[type]])
    expect_identical(drawn$titles, expected, label = type)
  }
})

test_that("summary() of a set of fits describes the groups' estimates as a sample", {
  data <- groups_with_a_failure(seed = 81)
  data <- rbind(data, cbind(simulated_trials(150, seed = 84, drift_mean = 0.4), id = "d"))
  free <- c("nondecision", "drift_mean")
  fits <- suppressMessages(spot_fit(data, by = "id", free = free, fixed = fixed_except(free),
                                    starts = 1))
  worked <- c("a", "b", "d")
  expect_identical(as.character(fits$id[!is.na(fits$converged)]), worked)

  s <- summary(fits, scale = "package")
  expect_identical(s$estimates$parameter, free)
  expect_identical(c(s$groups, s$failed, s$trials), c(4L, 1L, sum(fits$trials, na.rm = TRUE)))
  for (name in free) {
    values <- fits[[name]][fits$id %in% worked]
    row <- s$estimates[s$estimates$parameter == name, ]
    half <- qt(0.975, 2) * sd(values) / sqrt(3)
    expect_equal(unlist(row[c("groups", "mean", "sd", "se", "lower", "upper", "median",
                              "min", "max")]),
                 c(groups = 3, mean = mean(values), sd = sd(values), se = sd(values) / sqrt(3),
                   lower = mean(values) - half, upper = mean(values) + half,
                   median = median(values), min = min(values), max = max(values)),
                 label = name)
  }
  expect_equal(s$logLik, suppressWarnings(as.numeric(logLik(fits))))
  expect_equal(s$AIC, suppressWarnings(AIC(fits)))
  narrower <- summary(fits, level = 0.5, scale = "package")$estimates
  expect_true(all(narrower$upper - narrower$lower < s$estimates$upper - s$estimates$lower))

  out <- capture.output(print(s))
  expect_match(out[1], "fits of 4 ids, 1 failed: 900 trials", fixed = TRUE)
  expect_true(any(grepl("^ +drift_mean +3 ", out)))
  # The notes are printed, not pointed to.
  expect_true(any(grepl("^\\[1\\] id c: `data` has no trials with a response", out)))

  # A spotlight that does not narrow within the window of decision times
  # (1500 ms here) has no mean narrowing time, but a median and a range.
  for (b in c(Inf, 5000)) {
    fits$narrowing <- c(120, b, NA, 80)
    s <- summary(fits, scale = "package")
    narrowing <- s$estimates[s$estimates$parameter == "narrowing", ]
    expect_identical(unlist(narrowing[c("groups", "median", "min", "max", "beyond_window")]),
                     c(groups = 3, median = 120, min = 80, max = b, beyond_window = 1),
                     label = b)
    expect_true(all(is.na(unlist(narrowing[c("mean", "sd", "se", "lower", "upper")]))))
    expect_true(all(s$estimates$beyond_window[s$estimates$parameter != "narrowing"] == 0))
    expect_match(paste(capture.output(print(s)), collapse = " "),
                 "does not narrow within the window of decision times in 1 of the 3 ids")
  }
  # Estimates that cannot be negative (or leave [-1, 1], for a weight)
  # spread so widely that the t interval would reach past their range: the
  # interval stops at the range's end, the other end as before.
  spread_out <- fits
  spread_out$nondecision <- c(0.01, 0.6, NA, 0.02)
  spread_out$drift_mean <- c(-0.5, 2, NA, -0.4)
  spread_out$flanker_weight.neutral <- c(0.9, 0.3, NA, 0.95)
  cut <- summary(spread_out, scale = "package")$estimates
  for (name in c("nondecision", "drift_mean", "flanker_weight.neutral")) {
    values <- spread_out[[name]][!is.na(spread_out[[name]])]
    half <- qt(0.975, 2) * sd(values) / sqrt(3)
    row <- cut[cut$parameter == name, ]
    expected <- switch(name, nondecision = c(0, mean(values) + half),
                       drift_mean = mean(values) + c(-half, half),
                       flanker_weight.neutral = c(mean(values) - half, 1))
    expect_equal(c(row$lower, row$upper), expected, label = name)
  }
  expect_identical(quorvel:::estimate_range("drift_mean.easy"), c(-Inf, Inf))
  expect_identical(quorvel:::estimate_range("spot_width"), c(0, 10))
  expect_identical(quorvel:::estimate_range("start_range.hard"), c(0, Inf))

  fits$narrowing <- c(120, 1400, NA, 80)
  narrowing <- summary(fits, scale = "package")$estimates[3, ]
  expect_equal(c(narrowing$beyond_window, narrowing$mean), c(0, 1600 / 3))
  one <- summary(fits[1, ], scale = "package")$estimates
  expect_identical(one$groups, c(1L, 1L, 1L))
  expect_true(all(is.na(one$sd) & is.na(one$lower)))
  expect_equal(one$mean[1:2], unlist(fits[1, free]), ignore_attr = TRUE)

  for (level in list(1, 0, "0.9", c(0.9, 0.95))) {
    expect_error(summary(fits, level = level), "`level` must be", label = deparse(level))
  }
  bad <- list(scale = "natural", s = -1, method = "exact")
  for (name in names(bad)) {
    expect_error(do.call(summary, c(list(fits), bad[name])), sprintf("`%s` must be", name),
                 label = name)
  }
})

test_that("a subset of a set's rows or columns holds each of its groups once", {
  free <- c("nondecision", "drift_mean")
  data <- do.call(rbind, lapply(c("a", "b", "c"), function(id) {
    transform(simulated_trials(80, seed = match(id, letters) + 60), id = id)
  }))
  fits <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  one <- attr(fits, "fits")
  cases <- list(
    list(rows = c(1, 1), groups = "a"),
    list(rows = c(2, 1, 2), groups = c("b", "a")),
    list(rows = 3, groups = "c"),
    list(rows = fits$id != "b", groups = c("a", "c")))
  for (case in cases) {
    part <- fits[case$rows, ]
    label <- paste(case$groups, collapse = ",")
    expect_s3_class(part, "spot_fits")
    expect_equal(as.numeric(logLik(part)),
                 sum(vapply(one[case$groups], `[[`, 0, "log_lik")), label = label)
    expect_identical(attr(logLik(part), "df"), 2L * length(case$groups))
    expect_identical(nobs(part), sum(vapply(one[case$groups], `[[`, 0L, "nobs")))
    expect_identical(rownames(coef(part)), case$groups)
  }
  # Without some estimate columns the fits still give their coefficients;
  # without the groups' column it is a plain table.
  narrow <- fits[, c("id", "drift_mean")]
  expect_s3_class(narrow, "spot_fits")
  expect_equal(coef(narrow), coef(fits))
  expect_identical(class(fits[, c("nondecision", "drift_mean")]), "data.frame")
  expect_identical(fits[, "drift_mean"], fits$drift_mean)
  # update() refits only the groups that a subset holds.
  kept <- fits[fits$id != "b", ]
  again <- update(kept, starts = 2)
  expect_identical(again$id, c("a", "c"))
  expect_identical(names(attr(again, "fits")), c("a", "c"))
  expect_identical(update(fits[2, ], starts = 1)$drift_mean, fits$drift_mean[2])
  expect_identical(getCall(fits), attr(fits, "call"))
})

test_that("a set's BIC is one number wherever it is read: the groups' own, summed", {
  free <- c("nondecision", "drift_mean")
  data <- do.call(rbind, lapply(c("a", "b"), function(id) {
    transform(simulated_trials(c(a = 60, b = 140)[[id]], seed = match(id, letters) + 70),
              id = id)
  }))
  fits <- spot_fit(data, by = "id", free = free, fixed = fixed_except(free), starts = 1)
  one <- attr(fits, "fits")
  own <- sum(vapply(one, function(fit) -2 * fit$log_lik + 2 * log(fit$nobs), 0))
  expect_equal(BIC(fits), own)
  expect_equal(summary(fits)$BIC, own)
  expect_equal(sum(fits$BIC), own)
  # Not the BIC of one model of all the trials, whose penalty is larger.
  pooled <- -2 * as.numeric(logLik(fits)) + 4 * log(nobs(fits))
  expect_gt(pooled - BIC(fits), 1)
  expect_equal(AIC(fits), summary(fits)$AIC)
  expect_equal(BIC(fits[2, ]), BIC(one$b))
  expect_error(BIC(fits, fits), "takes one set")
})
