# A fit that frees more contains the smaller model, so it may never end
# below it; a comparison that finds it below says so.
varied_data <- function() {
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  set.seed(1)
  p01$difficulty <- sample(c("easy", "hard"), nrow(p01), TRUE)
  p01
}

test_that("a fit with vary= starts from the fit without it and never ends below it", {
  data <- varied_data()
  plain <- spot_fit(data, starts = 2)
  varied <- suppressWarnings(spot_fit(data, starts = 2, vary = list(drift_mean = "difficulty")))
  expect_gte(varied$log_lik, plain$log_lik - 1e-9)
  test <- anova(plain, varied)
  expect_gte(test$Chisq[2], 0)
  expect_identical(test$`Chi Df`[2], 1L)
  # The nested pair is accepted also with the smaller fit varied.
  both <- suppressWarnings(spot_fit(data, starts = 2,
                                    vary = list(drift_mean = "difficulty",
                                                nondecision = "difficulty")))
  expect_gte(both$log_lik, varied$log_lik - 1e-9)
  expect_identical(anova(varied, both)$`Chi Df`[2], 1L)
})

test_that("anova() says when the larger fit is below the smaller one", {
  data <- flanker_example[flanker_example$participant == "p02", ]
  fixed <- list(boundary = 11.56, nondecision_range = 0.15, spot_width = 1.6,
                shrink_rate = 0.022, step_limit = 2000)
  small <- spot_fit(data, free = c("nondecision", "drift_mean"), fixed = fixed, starts = 2)
  # A larger fit stopped far from its optimum.
  stuck <- suppressWarnings(
    spot_fit(data, free = c("nondecision", "drift_mean", "spot_width"),
             fixed = fixed[names(fixed) != "spot_width"], starts = 0,
             start = list(nondecision = 0.2, drift_mean = 0.2, spot_width = 5),
             control = list(maxit = 5)))
  expect_lt(stuck$log_lik, small$log_lik)
  expect_warning(test <- anova(small, stuck), "Model 2's log-likelihood is .* below that of Model 1")
  expect_identical(test$Chisq[2], 0)
  expect_identical(test$`Pr(>Chisq)`[2], 1)
})
