# Passes when `actual` is within `tolerance` of `expected`, on the data's
# own scale.
expect_near <- function(actual, expected, tolerance) {
  expect_lt(abs(actual - expected), tolerance)
}

package_block <- c(boundary = 12.1, nondecision = 0.3, nondecision_range = 0.08,
                   drift_mean = 0.3, spot_width = 1.68, shrink_rate = 0.017,
                   start_range = 2, drift_sd = 0.1)

test_that("parameters go to the conventional scale and back unchanged", {
  cases <- list(
    list(s = 0.1, shares = FALSE),
    list(s = 0.1, shares = TRUE),
    list(s = 1, shares = FALSE),
    list(s = 0.25, shares = TRUE)
  )
  for (case in cases) {
    conventional <- spot_convert(package_block, s = case$s, shares = case$shares)
    expect_named(conventional, c("a", "z", "sz", "ter", "st", "v", "sd_a", "rd", "eta"),
                 ignore.order = TRUE)
    back <- spot_convert(conventional, to = "package", s = case$s, shares = case$shares)
    expect_equal(back[names(package_block)], package_block, tolerance = 1e-12)
  }
})

test_that("the conversion gives the published scale's values", {
  out <- spot_convert(package_block)
  expect_equal(out[["a"]], 0.11)
  expect_equal(out[["z"]], 0.055)
  expect_equal(out[["sz"]], 0.11 * 2 / 12.1)
  expect_equal(out[["ter"]], 0.3 + 0.08 / 4)
  expect_equal(out[["st"]], 0.04)
  expect_equal(out[["v"]], 0.3)
  expect_equal(out[["eta"]], 0.1)
  expect_equal(spot_convert(package_block, shares = TRUE)[c("z", "sz")],
               c(z = 0.5, sz = 2 / 12.1))
  # At s = 1 the drifts, their spread and the separation are ten times as
  # large; the spotlight does not depend on s.
  expect_equal(spot_convert(package_block, s = 1)[c("a", "v", "eta", "sd_a")],
               c(a = 1.1, v = 3, eta = 1, sd_a = 1.68))
  expect_equal(spot_convert(c(a = 0.5, eta = 0.5), to = "package", s = 0.25)[["drift_sd"]],
               0.2)
  # z must be the middle to the last digits, not roughly.
  expect_error(spot_convert(c(a = 0.1, z = 0.05 + 1e-4), to = "package"), "must be the middle")
  expect_equal(spot_convert(c(a = 0.1, z = 0.05 + 1e-12), to = "package")[["boundary"]], 10)
  # The literature's `p` is the drift.
  published <- spot_convert(c(a = 0.11, ter = 0.33, p = 0.38, sd_a = 1.68, rd = 0.017),
                            to = "package")
  expect_equal(published, c(boundary = 12.1, nondecision = 0.33, nondecision_range = 0,
                            drift_mean = 0.38, spot_width = 1.68, shrink_rate = 0.017))
})

test_that("lists and data frames keep their kind and their other columns", {
  table <- flanker_parameters[1:3, ]
  conventional <- spot_convert(table)
  expect_s3_class(conventional, "data.frame")
  expect_identical(conventional$participant, table$participant)
  expect_identical(conventional$step_limit, table$step_limit)
  expect_identical(names(conventional)[1], "participant")
  back <- spot_convert(conventional, to = "package")
  expect_equal(back[names(table)], table, tolerance = 1e-12, ignore_attr = TRUE)

  listed <- spot_convert(list(boundary = 10, nondecision = 0.3, label = "a"))
  expect_type(listed, "list")
  expect_identical(listed$label, "a")
  expect_equal(listed$st, 0)
  expect_equal(listed$ter, 0.3)
})

test_that("a fit converts its estimates and fixed values", {
  set.seed(41)
  data <- spot_simulate(150, boundary = 10, nondecision = 0.3, drift_mean = 0.4,
                        nondecision_range = 0.06, step_limit = 2000)
  fit <- spot_fit(data, free = c("nondecision", "drift_mean"), starts = 1,
                  fixed = list(boundary = 10, nondecision_range = 0.06, step_limit = 2000))
  out <- spot_convert(fit)
  expect_equal(out[["a"]], 0.1)
  expect_equal(out[["v"]], coef(fit)[["drift_mean"]])
  expect_equal(out[["ter"]], coef(fit)[["nondecision"]] + 0.06 / 4)
  expect_equal(out[["step_limit"]], 2000)
})

test_that("conversions that cannot be made are refused with the reason", {
  cases <- list(
    list(x = c(a = 0.1, z = 0.03), to = "package", "`x\\$z` must be the middle .* not 0.03"),
    list(x = c(a = 0.1, z = 0.4), to = "package", shares = TRUE, "middle .*\\(0.5\\)"),
    list(x = c(a = 0.1, boundary = 10), to = "package", "package's own parameters .*boundary"),
    list(x = c(boundary = 10, a = 0.1), to = "conventional", "conventional parameters .*\"a\""),
    list(x = c(sz = 0.02), to = "package", "must give `a`"),
    list(x = c(start_range = 1), to = "conventional", "must give `boundary`"),
    list(x = c(nondecision_range = 0.1), to = "conventional", "must give `nondecision`"),
    list(x = c(st = 0.1), to = "package", "must give `ter`"),
    list(x = c(p = 0.3, v = 0.3), to = "package", "drift twice"),
    list(x = c(a = -0.1), to = "package", "`x\\$a` must be greater than 0, not -0.1"),
    list(x = c(boundary = Inf), to = "conventional", "`x\\$boundary` must be finite"),
    list(x = c(foo = 1), to = "conventional", "names none of the model's parameters"),
    list(x = c(foo = 1), to = "package", "names none of the conventional parameters"),
    list(x = 1:3, to = "conventional", "`x` must be a named numeric vector"),
    list(x = "a", to = "conventional", "`x` must be a named numeric vector"),
    list(x = c(a = 0.1), to = "pkg", "`to` must be one of")
  )
  for (case in cases) {
    args <- case[names(case) != ""]
    expect_error(do.call(spot_convert, args), case[[which(names(case) == "")]])
  }
  expect_error(spot_convert(c(a = 0.1), to = "package", s = 0), "`s` must be")
  expect_error(spot_convert(c(a = 0.1), to = "package", shares = NA), "`shares` must be")
})

# With the spotlight on the target from the first step the walk is an
# ordinary diffusion, whose accuracy and mean decision time are known in
# closed form on the conventional scale. A boundary on the lattice
# (l = 16 steps to either side) makes the walk's separation exactly `a`.
test_that("simulated trials behave as the conventional parameters say", {
  s <- 0.1
  conventional <- c(a = 2 * 16 * s * sqrt(0.001), ter = 0.3, v = 0.3, sd_a = 1e-4, rd = 0)
  block <- spot_convert(conventional, to = "package")
  expect_equal(block[["boundary"]], 10.24)
  set.seed(42)
  n <- 20000
  sim <- do.call(spot_simulate, c(list(n = n, flanker_weight = c(target = 1),
                                       step_limit = 5000), as.list(block)))
  expect_false(anyNA(sim$rt))
  a <- conventional[["a"]]
  v <- conventional[["v"]]
  accuracy <- 1 / (1 + exp(-v * a / s^2))
  expect_near(mean(sim$correct), accuracy, 4 * sqrt(accuracy * (1 - accuracy) / n))
  decision <- sim$rt - conventional[["ter"]]
  mean_decision <- a / (2 * v) * tanh(v * a / (2 * s^2))
  expect_near(mean(decision), mean_decision, 4 * sd(decision) / sqrt(n))
  # The same accuracy at s = 1, where every number is ten times as large.
  expect_equal(spot_convert(conventional * c(10, 1, 10, 1, 1), to = "package", s = 1),
               block)
})

test_that("the non-decision time is centred on ter with full width st", {
  conventional <- c(a = 0.1, ter = 0.35, st = 0.2, v = 0.3, sd_a = 1.68, rd = 0.017)
  block <- as.list(spot_convert(conventional, to = "package"))
  # Every trial makes the same draws whatever the spread, so with one seed
  # the two runs walk alike and differ only by the non-decision time.
  run <- function(range) {
    set.seed(43)
    do.call(spot_simulate, utils::modifyList(block, list(n = 5000, nondecision_range = range)))
  }
  spread <- run(block$nondecision_range)
  fixed <- run(0)
  expect_identical(spread$correct, fixed$correct)
  nondecision <- spread$rt - fixed$rt + block$nondecision
  st <- conventional[["st"]]
  ter <- conventional[["ter"]]
  expect_near(mean(nondecision), ter, 0.002)
  expect_gte(min(nondecision), ter - st / 2 - 0.0005)
  expect_lte(max(nondecision), ter + st / 2 + 0.0005)
  expect_equal(var(nondecision), st^2 / 12, tolerance = 0.05)
})

test_that("the starting point's spread sz averages accuracy over its width", {
  s <- 0.1
  a <- 2 * 16 * s * sqrt(0.001)
  conventional <- c(a = a, z = a / 2, sz = 0.8 * a, ter = 0.3, v = 0.3, sd_a = 1e-4, rd = 0)
  block <- spot_convert(conventional, to = "package")
  set.seed(44)
  n <- 20000
  sim <- do.call(spot_simulate, c(list(n = n, flanker_weight = c(target = 1),
                                       step_limit = 5000), as.list(block)))
  v <- conventional[["v"]]
  upper <- function(z) (1 - exp(-2 * v * z / s^2)) / (1 - exp(-2 * v * a / s^2))
  sz <- conventional[["sz"]]
  accuracy <- integrate(upper, a / 2 - sz / 2, a / 2 + sz / 2)$value / sz
  expect_near(mean(sim$correct), accuracy, 4 * sqrt(accuracy * (1 - accuracy) / n))
  # Without the spread accuracy is clearly higher, so the test can tell.
  expect_gt(upper(a / 2) - accuracy, 8 * sqrt(accuracy * (1 - accuracy) / n))
})

test_that("the defaults are a realistic flanker block", {
  pred <- spot_predict()
  summary <- summary(pred)
  accuracy <- setNames(summary$p_correct, summary$condition)
  expect_gt(accuracy[["congruent"]], 0.93)
  expect_lt(accuracy[["congruent"]], 0.98)
  expect_gt(accuracy[["incongruent"]], 0.8)
  expect_lt(accuracy[["incongruent"]], 0.9)
  rt <- setNames(summary$mean_rt_correct, summary$condition)
  expect_true(all(rt > 0.4 & rt < 0.6))
  expect_gt(rt[["incongruent"]], rt[["congruent"]])
})

test_that("a parameter's name misspelt is refused, and an assumed spread is said", {
  cases <- list(
    list(x = c(a = 0.11, Ter = 0.33, p = 0.38), to = "package", "\"Ter\"; did you mean \"ter\""),
    list(x = c(bondary = 10, nondecision = 0.3), to = "conventional",
         "\"bondary\"; did you mean \"boundary\""),
    list(x = list(boundary = 10, Nondecision = 0.3), to = "conventional",
         "\"Nondecision\"; did you mean \"nondecision\""),
    list(x = data.frame(id = 1, a = 0.1, ter = 0.3, SD_A = 1.5), to = "package",
         "\"SD_A\"; did you mean \"sd_a\""))
  for (case in cases) {
    args <- case[names(case) != ""]
    expect_error(do.call(spot_convert, args), case[[which(names(case) == "")]],
                 label = paste(names(case$x), collapse = ","))
  }
  # Other names pass through, as ids and labels do.
  expect_identical(suppressMessages(spot_convert(c(a = 0.1, ter = 0.3, st = 0.1, trial = 4),
                                                 to = "package"))[["trial"]], 4)
  expect_message(back <- spot_convert(c(a = 0.1, ter = 0.3), to = "package"),
                 "gives no `st`: took st = 0, so that nondecision = ter")
  expect_equal(back[["nondecision"]], 0.3)
  expect_message(spot_convert(c(nondecision = 0.3)), "took it as 0, so that ter = nondecision")
  expect_silent(spot_convert(c(a = 0.1, ter = 0.3, st = 0.1), to = "package"))
})
