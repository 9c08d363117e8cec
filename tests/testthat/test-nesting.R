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

test_that("a fit that estimates a weight never ends below the fit with it fixed at its label's", {
  # Twelve participants with a neutral condition; the twelfth ended 0.009
  # below the fit with the neutral weight fixed at 0 when the estimate did
  # not start from that fit.
  set.seed(11)
  sets <- lapply(1:12, function(i) {
    as.data.frame(spot_simulate(120, drift_mean = runif(1, 0.25, 0.45),
                                nondecision = runif(1, 0.26, 0.33),
                                spot_width = runif(1, 1.2, 2.5),
                                flanker_weight = c(congruent = 1, neutral = runif(1, -0.4, 0.4),
                                                   incongruent = -1)))
  })
  for (i in c(4, 11, 12)) {
    fixed <- suppressWarnings(spot_fit(sets[[i]], flanker_weight = c(congruent = 1, neutral = 0,
                                                                     incongruent = -1)))
    free <- suppressWarnings(spot_fit(sets[[i]], flanker_weight = c(congruent = 1, neutral = NA,
                                                                    incongruent = -1)))
    expect_gte(free$log_lik, fixed$log_lik - 1e-9, label = sprintf("set %d", i))
    test <- expect_silent(anova(fixed, free))
    expect_identical(test$`Chi Df`[2], 1L)
  }
})
