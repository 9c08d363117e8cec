# Tables for a paper: tidy() and glance() of fits and sets of fits, the
# summary of a set, and how a set and its data frame print.

spotlight_free <- c("nondecision", "drift_mean", "spot_width", "shrink_rate")

# Two groups whose fits work and one ("c") whose fit fails, with the
# spotlight's parameters free so that the narrowing time has a row.
tables_fixture <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      data <- rbind(cbind(simulated_trials(300, seed = 401), id = "a"),
                    cbind(simulated_trials(300, seed = 402, drift_mean = 0.7), id = "b"),
                    cbind(simulated_trials(20, seed = 403), id = "c"))
      data$rt[data$id == "c"] <- NA
      fits <<- suppressMessages(spot_fit(data, by = "id", free = spotlight_free,
                                         fixed = fixed_except(spotlight_free), starts = 1))
    }
    fits
  }
})

test_that("tidy() and glance() of a fit give its estimates, errors, intervals and statistics", {
  skip_if_not_installed("generics")
  fit <- attr(tables_fixture(), "fits")$a
  plain <- generics::tidy(fit)
  expect_identical(names(plain), c("term", "estimate", "std.error"))
  expect_identical(plain$term, c(spotlight_free, "narrowing"))
  narrowing <- summary(fit)$narrowing
  expect_identical(plain$estimate, unname(c(coef(fit), narrowing$estimate)))
  expect_identical(plain$std.error,
                   unname(c(sqrt(diag(vcov(fit))), narrowing$std_error)))

  wide <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  limits <- confint(fit, level = 0.9)
  expect_identical(as.matrix(wide[seq_along(spotlight_free), c("conf.low", "conf.high")]),
                   unclass(limits)[spotlight_free, ], ignore_attr = TRUE)
  # The narrowing time's interval: Wald on the log scale, around it.
  half <- qnorm(0.95) * narrowing$std_error / narrowing$estimate
  expect_equal(unlist(wide[5, c("conf.low", "conf.high")]),
               narrowing$estimate * exp(c(-half, half)), ignore_attr = TRUE)

  # The conventional scale: the estimates and errors of spot_convert(),
  # the converted intervals.
  conventional <- generics::tidy(fit, conf.int = TRUE, scale = "conventional")
  converted <- spot_convert(fit, se = TRUE)
  shared <- intersect(converted$parameter, conventional$term)
  expect_setequal(shared, c("ter", "v", "sd_a", "rd", "narrowing"))
  expect_false("z" %in% conventional$term)
  at <- match(shared, converted$parameter)
  expect_equal(conventional$estimate[match(shared, conventional$term)], converted$value[at])
  expect_equal(conventional$std.error[match(shared, conventional$term)],
               converted$std_error[at])
  limits <- spot_convert(confint(fit))
  expect_identical(rownames(limits), c("ter", "v", "sd_a", "rd"))
  expect_identical(conventional$conf.low[match(rownames(limits), conventional$term)],
                   unname(limits[, 1]))

  statistics <- generics::glance(fit)
  expect_identical(nrow(statistics), 1L)
  expect_equal(unlist(statistics[c("logLik", "AIC", "BIC", "deviance", "df", "nobs")]),
               c(logLik = fit$log_lik, AIC = AIC(fit), BIC = BIC(fit),
                 deviance = -2 * fit$log_lik, df = 4, nobs = 600))
  expect_true(is.na(statistics$G2) && statistics$converged)

  bad <- list(conf.int = NA, conf.level = 1, scale = "natural", s = 0, method = "exact")
  for (name in names(bad)) {
    expect_error(do.call(generics::tidy, c(list(fit), bad[name])), sprintf("`%s` must be", name),
                 label = name)
  }
})

test_that("a set's tidy() stacks its groups, and glance() gives a failed group an NA row", {
  skip_if_not_installed("generics")
  fits <- tables_fixture()
  kept <- attr(fits, "fits")
  stacked <- generics::tidy(fits, conf.int = TRUE, scale = "conventional")
  expect_identical(names(stacked)[1:2], c("id", "term"))
  expect_identical(levels(stacked$id), c("a", "b"))
  for (id in c("a", "b")) {
    own <- suppressMessages(generics::tidy(kept[[id]], conf.int = TRUE, scale = "conventional"))
    expect_identical(stacked[stacked$id == id, -1], own, ignore_attr = TRUE, label = id)
  }
  rows <- generics::glance(fits)
  expect_identical(as.character(rows$id), c("a", "b", "c"))
  expect_equal(rows$logLik[1:2], fits$logLik[1:2])
  expect_true(all(is.na(unlist(rows[3, -1]))))
  expect_identical(rows$method[1:2], c("ml", "ml"))
  expect_error(generics::tidy(fits[3, ]), "`x` has no successful fits")
})

test_that("summary() of a set gives each group's and the mean's estimates, errors and intervals", {
  fits <- tables_fixture()
  s <- suppressMessages(summary(fits))
  expect_identical(s$scale, "conventional")
  p <- s$participants
  expect_identical(names(p), c("id", "parameter", "estimate", "std_error", "lower", "upper"))
  if (requireNamespace("generics", quietly = TRUE)) {
    same <- suppressMessages(generics::tidy(fits, conf.int = TRUE, scale = "conventional"))
    expect_identical(p$estimate, same$estimate)
    expect_identical(p$upper, same$conf.high)
  }
  # The across-groups rows describe the converted estimates.
  v <- p$estimate[p$parameter == "v"]
  row <- s$estimates[s$estimates$parameter == "v", ]
  expect_equal(c(row$mean, row$sd), c(mean(v), sd(v)))
  expect_equal(v, fits$drift_mean[1:2])

  old <- options(width = 80)
  on.exit(options(old))
  out <- capture.output(print(s))
  expect_true(all(nchar(out) <= 80))
  expect_true(any(grepl("on the conventional scale (s = 0.1)", out, fixed = TRUE)))
  # The table's rows: the groups and the mean, "estimate (SE)" cells.
  v_cell <- function(estimate, se) {
    sprintf("%s (%s)", formatC(estimate, digits = 3, format = "g"),
            formatC(se, digits = 3, format = "g"))
  }
  a <- p[p$id == "a" & p$parameter == "v", ]
  shows <- function(start, cell) any(startsWith(out, start) & grepl(cell, out, fixed = TRUE))
  expect_true(shows("a ", v_cell(a$estimate, a$std_error)))
  expect_true(shows("mean ", v_cell(row$mean, row$se)))
  expect_true(any(grepl("^\\[1\\] id c: `data` has no trials with a response", out)))

  package <- suppressMessages(summary(fits, scale = "package", level = 0.9))
  expect_identical(unique(as.character(package$participants$parameter)),
                   c(spotlight_free, "narrowing"))
  expect_identical(package$participants$lower[1:4],
                   unname(confint(attr(fits, "fits")$a, level = 0.9)[, 1]))
})

test_that("a set and its data frame print within the console's width, fits as tags", {
  fits <- tables_fixture()
  table <- as.data.frame(fits)
  out <- capture.output(print(table))
  expect_true(any(grepl("<spot_fit: 600 trials>", out, fixed = TRUE)))
  expect_true(any(grepl("<failed>", out, fixed = TRUE)))
  expect_lt(sum(nchar(out)), 6000)
  # A subset of the rows keeps its fits, in the subset's order.
  swapped <- table[2:1, ]
  expect_s3_class(swapped$fit, "spot_fit_list")
  expect_identical(swapped$fit[[1]], attr(fits, "fits")$b)

  # A long grouping column's name: the statistics go before the table
  # wraps, and the print says so.
  long <- fits
  names(long)[1] <- "participant_identifier"
  attr(long, "by") <- "participant_identifier"
  old <- options(width = 60)
  on.exit(options(old))
  out <- capture.output(print(long))
  expect_match(out[1], "<spot_fits: 3 fits by participant_identifier, 1 failed>",
               fixed = TRUE)
  expect_true(all(nchar(out) <= 60))
  expect_true(any(grepl("left out for the width", out)))
})

test_that("predict() and simulate() of a set go group by group", {
  fits <- tables_fixture()
  kept <- attr(fits, "fits")
  predictions <- predict(fits)
  expect_named(predictions, c("a", "b"))
  expect_identical(predictions$b, predict(kept$b))
  neutral <- predict(fits, flanker_weight = c(neutral = 0))
  expect_identical(neutral$a, predict(kept$a, flanker_weight = c(neutral = 0)))
  expect_error(predict(fits, newdata = fits), "`newdata` is not used")

  set.seed(9)
  before <- .Random.seed
  sims <- simulate(fits, nsim = 2, seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(names(sims)[1:2], c("id", "sim"))
  expect_identical(levels(sims$id), c("a", "b"))
  counts <- table(sims$id, sims$condition)
  expect_identical(as.vector(counts["a", ]), 2L * as.vector(table(kept$a$trials$condition)))
  # The first group's sets are those its own fit draws from the same seed,
  # and the same seed gives the same sets.
  own <- simulate(kept$a, nsim = 2, seed = 5)
  a <- sims[sims$id == "a", -1]
  rownames(a) <- NULL
  expect_identical(a, quorvel:::plain_data_frame(own), ignore_attr = TRUE)
  expect_identical(simulate(fits, nsim = 2, seed = 5), sims)
  expect_error(simulate(fits, nsim = 0), "`nsim` must be a single whole number")
})

test_that("a set's intervals are the same on parallel workers as in the session", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  fits <- tables_fixture()
  here <- summary(fits)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  spread <- summary(fits)
  expect_identical(spread$participants, here$participants)
  expect_identical(spread$estimates, here$estimates)
})
