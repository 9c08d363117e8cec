# spot_boot(): parametric bootstrap refits.

test_that("spot_boot() refits simulated copies, reproducibly and leaving the stream as R would", {
  data <- simulated_trials(150, seed = 95)
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  set.seed(96)
  boot <- spot_boot(fit, R = 6)
  after <- .Random.seed
  set.seed(96)
  seeds <- sample.int(.Machine$integer.max, 6)
  expect_identical(.Random.seed, after)
  expect_identical(boot$seeds, seeds)
  set.seed(96)
  expect_identical(spot_boot(fit, R = 6)$replicates, boot$replicates)

  expect_s3_class(boot, "spot_boot")
  expect_identical(dim(boot$replicates), c(6L, 2L))
  expect_identical(colnames(boot$replicates), free)
  expect_true(all(is.na(boot$messages)))
  # Each replicate is the fit of the data set that simulate() makes under
  # its seed.
  sim <- simulate(fit, seed = seeds[2])
  refit <- spot_fit(sim, free = free, fixed = c(fixed_except(free)), starts = 0,
                    start = coef(fit))
  expect_equal(boot$replicates[2, ], coef(refit), tolerance = 1e-6)

  s <- summary(boot)
  expect_named(s, c("estimate", "mean", "bias", "std_error", "lower", "upper"))
  expect_equal(s$std_error, apply(boot$replicates, 2, sd), ignore_attr = TRUE)
  ci <- confint(boot, "drift_mean", level = 0.5)
  expect_equal(unname(ci[1, ]), unname(quantile(boot$replicates[, "drift_mean"], c(0.25, 0.75))))
  expect_output(print(boot), "<spot_boot: 6 parametric bootstrap refits>")
  drawn <- record_plot(expect_identical(plot(boot), boot))
  # A histogram a parameter, with the fit's estimate as a line over it.
  expect_identical(drawn$titles, c("Non-decision", "Drift"))
  expect_identical(drawn$xlabs, vapply(colnames(boot$replicates), quorvel:::parameter_label, "",
                                       USE.NAMES = FALSE))
  expect_identical(drawn$ylabs, rep("Simulated data sets", ncol(boot$replicates)))
  expect_error(spot_boot(data), "`fit` must be a spot_fit")
  expect_error(spot_boot(fit, R = 0), "`R` must be a single whole number from 1")
})

test_that("spot_boot() gives the same refits on parallel workers", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_on_cran()
  data <- simulated_trials(100, seed = 97)
  free <- c("nondecision", "drift_mean")
  fit <- spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)
  set.seed(98)
  sequential <- spot_boot(fit, R = 4)
  state <- .Random.seed
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(98)
  parallel <- spot_boot(fit, R = 4)
  expect_identical(parallel$replicates, sequential$replicates)
  expect_identical(.Random.seed, state)
})
