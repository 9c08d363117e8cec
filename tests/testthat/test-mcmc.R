# spot_mcmc(): its refusals, what a run returns, and how it reproduces.

p01 <- flanker_example[flanker_example$participant == "p01", ]

test_that("bad settings are refused before any draw", {
  set.seed(1)
  before <- .Random.seed
  cases <- list(
    list(list(iter = 100, warmup = 100), "`warmup` \\(100\\) must be below `iter` \\(100\\)"),
    list(list(iter = 0), "`iter` must be a single whole number from 1"),
    list(list(iter = 100, warmup = 50, thin = 60), "`thin` must be a single whole number from 1 to 50"),
    list(list(chains = 2), "`chains` must be at least 3: differential evolution"),
    list(list(chains = 3.5), "`chains` must be a single whole number, not 3.5"),
    list(list(prior = list()), "`prior` must be priors from spot_prior()"),
    list(list(hierarchical = TRUE), "needs the participants: name their column in `by`"),
    list(list(hierarchical = NA), "`hierarchical` must be TRUE or FALSE"),
    list(list(cores = 0), "`cores` must be a single whole number from 1"),
    list(list(iter = 100, max_iter = 50), "`max_iter` must be a single whole number from 100"),
    list(list(max_time = 0), "`max_time` must be a single positive number of seconds"),
    list(list(max_time = NA), "`max_time` must be a single positive number of seconds"),
    list(list(free = "drift"), "`free` must be distinct names"),
    list(list(prior = spot_prior(), flanker_weight = c(congruent = 1, neutral = NA,
                                                       incongruent = -1)),
         "estimate the weight of \"neutral\", but the data have no trials"))
  for (case in cases) {
    expect_error(do.call(spot_mcmc, c(list(p01), case[[1]])), case[[2]],
                 label = paste(names(case[[1]]), collapse = ", "))
  }
  expect_error(spot_mcmc(transform(p01, id = "a"), by = "id"),
               "a hierarchical fit needs at least 2 participants")
  expect_identical(.Random.seed, before)
})

test_that("data that cannot identify a parameter get spot_fit()'s refusal, per participant", {
  one_condition <- p01[p01$condition == "congruent", ]
  refusal <- tryCatch(spot_fit(one_condition), error = conditionMessage)
  expect_error(spot_mcmc(one_condition), refusal, fixed = TRUE)
  two <- rbind(transform(p01, id = "a"), transform(one_condition, id = "b"))
  expect_error(spot_mcmc(two, by = "id"), paste0("id b: ", refusal), fixed = TRUE)
})

# One short run shared by the tests below: too short to converge, which
# the warning must say.
short_run <- local({
  run <- NULL
  function() {
    if (is.null(run)) {
      set.seed(42)
      warnings <- capture_warnings(post <- spot_mcmc(p01, iter = 400, max_iter = 400, warmup = 200))
      run <<- list(post = post, warnings = warnings)
    }
    run
  }
})

test_that("a run returns the draws, their summaries and a warning that it is short", {
  skip_on_cran()
  run <- short_run()
  post <- run$post
  names <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
             "shrink_rate")
  expect_s3_class(post, "spot_mcmc")
  expect_identical(dim(post$draws), c(200L, 4L, 1L, 6L))
  expect_identical(dimnames(post$draws)[[4]], names)
  expect_match(run$warnings, "not converged well enough.*bulk ESS below 400 or unknown: boundary",
               all = FALSE)
  # Draws lie where the parameters can be.
  expect_true(all(post$draws[, , 1, "nondecision_range"] > 0))
  expect_true(all(post$draws[, , 1, "spot_width"] < 10))
  # Summaries agree with the draws.
  s <- summary(post)
  expect_identical(s$parameter, names)
  draws <- post$draws[, , 1, "drift_mean"]
  expect_equal(s$mean[s$parameter == "drift_mean"], mean(draws))
  expect_equal(s$upper[s$parameter == "drift_mean"],
               stats::quantile(draws, 0.975, names = FALSE))
  expect_equal(s$rhat[4], mcmc_rhat(draws))
  expect_equal(coef(post), apply(post$draws[, , 1, ], 3, stats::median))
  expect_equal(coef(post, statistic = "mean")[["boundary"]], mean(post$draws[, , 1, 1]))
  expect_error(coef(post, level = "group"), "needs a hierarchical fit")
  long <- as.data.frame(post)
  expect_named(long, c("draw", "chain", "participant", "parameter", "value"))
  expect_identical(nrow(long), 200L * 4L * 6L)
  expect_equal(long$value[long$parameter == "shrink_rate" & long$chain == 3],
               post$draws[, 3, 1, "shrink_rate"])
  shown <- capture.output(print(post))
  expect_identical(shown[1], "Bayesian spotlight fit (DE-MCMC), one participant")
  expect_match(shown[2], "^4 chains x 200 draws kept \\(400 iterations, 200 warm-up, thinned by 1\\)$")
  expect_true(any(grepl("^ *boundary +[0-9.]+", shown)))
  expect_true(any(grepl("2.5%.*97.5%.*rhat.*ess_bulk.*ess_tail", shown)))
  expect_match(capture.output(print(summary(post, prob = 0.5)))[2], "25%.*75%")
})

test_that("the pointwise log-likelihood adds up to the sampler's own", {
  skip_on_cran()
  post <- short_run()$post
  ll <- log_lik(post)
  trials <- sum(!is.na(p01$rt))
  expect_identical(dim(ll), c(800L, trials))
  expect_identical(attr(ll, "chain"), rep(1:4, each = 200))
  # The compiled objective's value at each draw, against trial by trial
  # probabilities computed in R from the exact prediction.
  expect_equal(rowSums(ll), as.vector(post$log_lik[, , 1]), tolerance = 1e-8)
  thinned <- log_lik(post, draws = 100)
  expect_identical(dim(thinned), c(100L, trials))
  expect_identical(attr(thinned, "chain"), rep(1:4, each = 25))
  expect_equal(thinned[26, ], ll[201, ])
})

test_that("a run is reproduced by its seed and leaves the generator's kinds alone", {
  skip_on_cran()
  kinds <- list(c("Mersenne-Twister", "Inversion"), c("Wichmann-Hill", "Box-Muller"))
  on.exit(RNGkind("default", "default", "default"), add = TRUE)
  for (kind in kinds) {
    RNGkind(kind[1], kind[2])
    set.seed(3)
    a <- suppressWarnings(spot_mcmc(p01, iter = 60, max_iter = 60, warmup = 30, starts = 1))
    set.seed(3)
    b <- suppressWarnings(spot_mcmc(p01, iter = 60, max_iter = 60, warmup = 30, starts = 1))
    expect_identical(a$draws, b$draws)
    expect_identical(RNGkind()[1:2], kind)
  }
  expect_false(identical(a$draws, suppressWarnings(
    spot_mcmc(p01, iter = 60, max_iter = 60, warmup = 30, starts = 1))$draws))
})

test_that("workers start when another session holds the port that parallel drew", {
  skip_on_cran()
  skip_on_os("windows")
  held <- NULL
  for (port in 11000L + (Sys.getpid() + 37L * seq_len(20)) %% 1000L) {
    held <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(held)) break
  }
  skip_if(is.null(held), "no free port to hold")
  on.exit(close(held), add = TRUE)
  run <- function(code) {
    suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
      stderr = TRUE,
      env = c(sprintf("R_PARALLEL_PORT=%d", port),
              sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)))))
  }
  # parallel alone fails on the port that is held...
  plain <- run("cl <- try(parallel::makeForkCluster(2L)); cat(inherits(cl, 'try-error'))")
  expect_identical(tail(plain, 1), "TRUE")
  # ...and the sampler's workers start on another.
  started <- run(paste("cl <- quorvel:::start_workers(2L);",
                       "cat(unlist(parallel::clusterEvalQ(cl, 1 + 1)));",
                       "parallel::stopCluster(cl)"))
  expect_identical(tail(started, 1), "2 2")
})

test_that("a group's run has group draws, and is the same on any number of cores", {
  skip_on_cran()
  group <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
  runs <- lapply(c(1, 2), function(cores) {
    set.seed(8)
    suppressWarnings(spot_mcmc(group, by = "participant", iter = 80, max_iter = 80, warmup = 40,
                               starts = 1, cores = cores))
  })
  expect_identical(runs[[1]]$draws, runs[[2]]$draws)
  expect_identical(runs[[1]]$group, runs[[2]]$group)
  post <- runs[[1]]
  expect_identical(dim(post$draws), c(40L, 4L, 3L, 6L))
  expect_identical(dimnames(post$draws)[[3]], c("p01", "p02", "p03"))
  expect_identical(dim(post$group$mean), c(40L, 4L, 6L))
  expect_true(all(post$group$sd > 0))
  expect_equal(coef(post, level = "group"), apply(post$group$mean, 3, stats::median))
  expect_identical(dim(coef(post)), c(3L, 6L))
  long <- as.data.frame(post)
  expect_identical(unique(long$participant), c("(group mean)", "(group sd)", "p01", "p02", "p03"))
  s <- summary(post)
  expect_identical(unique(s$level),
                   c("group mean", "group sd", "group sd, own scale", "participant"))
  shown <- capture.output(print(post))
  expect_match(shown[1], "hierarchical, 3 participants")
  expect_true(any(shown == "Group means (median participant):"))
  expect_identical(dim(log_lik(post, draws = 8)), c(8L, sum(!is.na(group$rt))))
  drawn <- record_plot(plot(post, type = "group"), width = 9, height = 6)
  titled <- function(names) vapply(names, function(n) quorvel:::parameter_title(n)[1], "",
                                   USE.NAMES = FALSE)
  expect_identical(drawn$titles, titled(dimnames(post$draws)[[4]]))
  expect_equal(drawn$series[[4]]$y, unname(apply(post$draws[, , , "drift_mean"], 3,
                                                 stats::median)))
  check <- predict(post, draws = 4)
  expect_identical(check$participant, "group")
  own <- lapply(c("p01", "p02", "p03"), function(id) {
    as.data.frame(spot_caf(group[group$participant == id, ]))$accuracy
  })
  expect_equal(check$caf$accuracy, Reduce(`+`, own) / 3)
  single <- predict(post, participant = "p02", draws = 4)
  expect_equal(single$caf$accuracy, own[[2]])
  means <- record_plot(plot(post), width = 9, height = 6)
  expect_equal(means$series[[1]]$y, post$group$mean[, 1, "boundary"])
})

test_that("with many trials and weak priors the posterior agrees with the fit", {
  skip_on_cran()
  set.seed(10)
  sim <- spot_simulate(3000, boundary = 9, nondecision = 0.28, drift_mean = 0.4,
                       spot_width = 1.7, shrink_rate = 0.02, nondecision_range = 0.05)
  data <- as.data.frame(sim)[!is.na(sim$rt), c("condition", "rt", "correct")]
  post <- suppressWarnings(spot_mcmc(data, iter = 4000, max_iter = 4000, warmup = 1000))
  fit <- post$optima[[1]]
  table <- summary(fit)$estimates
  se <- stats::setNames(table$std_error, table$parameter)
  estimates <- coef(fit)
  medians <- coef(post)
  for (name in c("drift_mean", "spot_width", "shrink_rate")) {
    expect_lt(abs(medians[[name]] - estimates[[name]]), se[[name]], label = name)
  }
  # The fit's SE of the non-decision time is the curvature of one peak of
  # the likelihood's 2 ms ripple; the posterior spans several.
  expect_lt(abs(medians[["nondecision"]] - estimates[["nondecision"]]),
            max(1.5 * se[["nondecision"]], 0.002))
  # The boundary: within the fit's lattice cell or its neighbour.
  expect_lte(abs(quorvel:::boundary_steps(medians[["boundary"]]) -
                   quorvel:::boundary_steps(estimates[["boundary"]])), 1)
})

test_that("the draws go to the posterior and loo packages", {
  skip_on_cran()
  skip_if_not_installed("posterior")
  post <- short_run()$post
  draws <- posterior::as_draws(post)
  expect_s3_class(draws, "draws_array")
  expect_identical(posterior::variables(draws), dimnames(post$draws)[[4]])
  expect_identical(posterior::niterations(draws), 200L)
  expect_identical(posterior::nchains(draws), 4L)
  expect_equal(as.vector(posterior::subset_draws(draws, "drift_mean")),
               as.vector(post$draws[, , 1, "drift_mean"]))
  skip_if_not_installed("loo")
  # A short run's Pareto k values may be high, which loo warns about.
  result <- suppressWarnings(loo::loo(post, draws = 200))
  expect_s3_class(result, "psis_loo")
  ll <- log_lik(post, draws = 200)
  attr(ll, "chain") <- NULL
  direct <- suppressWarnings(loo::loo(ll, r_eff = loo::relative_eff(
    exp(ll), chain_id = rep(1:4, each = 50))))
  expect_equal(result$estimates["elpd_loo", "Estimate"], direct$estimates["elpd_loo", "Estimate"])
  expect_lt(abs(result$estimates["elpd_loo", "Estimate"] - mean(rowSums(ll))), 50)
})

test_that("plots draw every parameter's chains, densities and the group's estimates", {
  skip_on_cran()
  post <- short_run()$post
  names <- dimnames(post$draws)[[4]]
  titles <- vapply(names, function(n) quorvel:::parameter_title(n)[1], "", USE.NAMES = FALSE)
  trace <- record_plot(plot(post), width = 9, height = 6)
  expect_identical(trace$titles, titles)
  expect_length(trace$series, 6L * 4L)
  expect_equal(trace$series[[6]]$y, post$draws[, 2, 1, "nondecision"])
  expect_identical(unique(trace$xlabs), "Iteration after warm-up")
  expect_identical(trace$ylabs, vapply(names, quorvel:::parameter_label, "", USE.NAMES = FALSE))
  # A chosen few, on the page they fit.
  few <- record_plot(plot(post, parameters = c("drift_mean", "boundary")))
  expect_identical(few$titles, c("Drift", "Boundary"))
  expect_equal(few$series[[1]]$y, post$draws[, 1, 1, "drift_mean"])
  expect_error(plot(post, parameters = "drift"), "`parameters` must be names of the fit's")
  density <- record_plot(plot(post, type = "density"), width = 9, height = 6)
  expect_identical(density$titles, titles)
  window <- density$windows[[4]]$xlim
  expect_true(window[1] < min(post$draws[, , 1, "drift_mean"]) &&
                window[2] > max(post$draws[, , 1, "drift_mean"]))
  expect_error(plot(post, type = "group"), "needs a hierarchical fit")
  expect_error(plot(post, participant = "p09"), "`participant` must be one of the fit's")
})

test_that("posterior predictive checks put the data beside exact predictions at draws", {
  skip_on_cran()
  post <- short_run()$post
  # One draw per chain: the first of each.
  check <- predict(post, draws = 4)
  expect_s3_class(check, "spot_ppc")
  expect_identical(check$draws, 4L)
  observed <- as.data.frame(spot_quantiles(p01))
  q <- check$quantiles
  here <- q$condition == "incongruent" & q$outcome == "correct"
  expect_equal(q$rt[here], observed$rt[observed$condition == "incongruent" &
                                         observed$outcome == "correct"])
  predicted <- sapply(1:4, function(k) {
    v <- post$draws[1, k, 1, ]
    pred <- spot_predict(boundary = v[["boundary"]], nondecision = v[["nondecision"]],
                         nondecision_range = v[["nondecision_range"]],
                         drift_mean = v[["drift_mean"]], spot_width = v[["spot_width"]],
                         shrink_rate = v[["shrink_rate"]],
                         step_limit = post$models[[1]]$base$step_limit, drift_nodes = 16)
    d <- as.data.frame(spot_delta(pred))
    d$delta
  })
  expect_equal(check$delta$predicted, rowMeans(predicted), tolerance = 1e-10)
  expect_true(all(check$delta$lower <= check$delta$predicted &
                    check$delta$predicted <= check$delta$upper))
  expect_match(capture.output(print(check))[1],
               "Posterior predictive check of the data at 4 posterior draws, 95% predictive bands")
  drawn <- record_plot(spot_plot(post, draws = 4), width = 10, height = 4)
  expect_identical(drawn$titles, c("Quantile probability", "Conditional accuracy",
                                   "Delta plot"))
  # The quantile-probability panel shows the error quantiles too, each
  # at its proportion of responses.
  points <- unlist(lapply(Filter(function(s) identical(s$type, "p"), drawn$series), `[[`, "x"))
  errors <- check$quantiles$p_response[check$quantiles$outcome == "error"]
  expect_true(length(errors[!is.na(errors)]) > 0L && all(errors[!is.na(errors)] %in% points))
  expect_true(all(check$quantiles$predicted_p > 0 & check$quantiles$predicted_p < 1))
  expect_error(predict(post, participant = 2), "`participant` must be one of")
  expect_error(predict(post, level = 1), "`level` must be a single number between 0 and 1")
})

test_that("the draws convert to the conventional scale one by one", {
  skip_on_cran()
  post <- short_run()$post
  draws <- spot_convert(post)
  expect_identical(nrow(draws), 800L)
  expect_identical(names(draws)[1:3], c("draw", "chain", "participant"))
  expect_equal(draws$a, 0.1 * sqrt(as.vector(post$draws[, , 1, "boundary"]) / 10))
  expect_equal(draws$ter, as.vector(post$draws[, , 1, "nondecision"] +
                                      post$draws[, , 1, "nondecision_range"] / 4))
  expect_equal(draws$v[draws$chain == 2], post$draws[, 2, 1, "drift_mean"])
  expect_error(spot_convert(post, to = "package"), "convert them with `to = \"conventional\"`")
})

test_that("estimated weights, varied parameters and separate participants are sampled", {
  skip_on_cran()
  set.seed(12)
  sim <- spot_simulate(600, flanker_weight = c(congruent = 1, neutral = 0.3, incongruent = -1),
                       boundary = 9, drift_mean = 0.4)
  data <- as.data.frame(sim)[c("condition", "rt", "correct")]
  data$block <- rep(c("early", "late"), length.out = nrow(data))
  post <- suppressWarnings(spot_mcmc(data, flanker_weight = c(congruent = 1, neutral = NA,
                                                              incongruent = -1),
                                     vary = list(drift_mean = "block"),
                                     iter = 200, max_iter = 200, warmup = 100, starts = 1))
  expect_identical(dimnames(post$draws)[[4]],
                   c("boundary", "nondecision", "nondecision_range", "drift_mean.early",
                     "drift_mean.late", "spot_width", "shrink_rate",
                     "flanker_weight.neutral"))
  weights <- post$draws[, , 1, "flanker_weight.neutral"]
  expect_true(all(weights > -1 & weights < 1))
  expect_identical(dim(log_lik(post, draws = 4)), c(4L, sum(!is.na(data$rt))))
  # The posterior predictive delta functions compare the conditions within
  # each block, as those of the data do.
  check <- predict(post, draws = 4, probs = c(0.3, 0.7))
  expect_identical(unique(paste(check$delta$comparison_condition, "-",
                                check$delta$reference_condition)),
                   c("incongruent:early - congruent:early", "incongruent:late - congruent:late"))
  for (block in c("early", "late")) {
    rows <- check$delta[check$delta$reference_condition == paste0("congruent:", block), ]
    seen <- spot_delta(data[data$block == block, ], probs = c(0.3, 0.7))
    expect_equal(rows$delta, seen$delta, label = block)
    expect_true(all(rows$lower <= rows$predicted & rows$predicted <= rows$upper))
  }
  # Conditions under a lab's own labels take their weights from the fit.
  labelled <- data[data$condition != "neutral", c("condition", "rt", "correct")]
  labelled$condition <- ifelse(labelled$condition == "congruent", "C", "I")
  short <- suppressWarnings(spot_mcmc(labelled, flanker_weight = c(I = -1, C = 1), iter = 60,
                                      max_iter = 60,
                                      warmup = 30, starts = 1))
  delta <- predict(short, draws = 2, probs = 0.5)$delta
  expect_identical(c(delta$reference_condition, delta$comparison_condition), c("C", "I"))
  expect_equal(delta$delta, spot_delta(labelled, probs = 0.5,
                                       flanker_weight = c(C = 1, I = -1))$delta)
  # Each participant on its own: no group, each with the priors.
  two <- flanker_example[flanker_example$participant %in% c("p01", "p02"), ]
  apart <- suppressWarnings(spot_mcmc(two, by = "participant", hierarchical = FALSE,
                                      iter = 60, max_iter = 60, warmup = 30, starts = 1))
  expect_null(apart$group)
  expect_identical(dimnames(apart$draws)[[3]], c("p01", "p02"))
  expect_match(capture.output(print(apart))[1], "2 participants, each on its own")
})

test_that("the sampler's refusals and zero-posterior message name what to change", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  two <- flanker_example[flanker_example$participant %in% c("p01", "p02"), ]
  cases <- list(
    list(call = quote(spot_mcmc(p01, iter = 5, warmup = 2)),
         message = "`iter` = 5 with `warmup` = 2 and `thin` = 1 keeps 3 draws per chain"),
    list(call = quote(spot_mcmc(p01, iter = 1, warmup = 0)),
         message = "keeps 1 draws per chain; R-hat and the effective sample sizes need at least 4"),
    list(call = quote(spot_mcmc(p01, iter = 40, warmup = 20, thin = 6)),
         message = "and `thin` = 6 keeps 3 draws"),
    list(call = quote(spot_prior(group_sd = c(bondary = 0.3))),
         message = "`group_sd` has no parameter \"bondary\"; the model's are \"boundary\""),
    list(call = quote(spot_mcmc(p01, iter = 40, warmup = 20, starts = 1,
                                prior = spot_prior(nondecision = prior_uniform(0.5, 0.6)))),
         message = paste("the posterior is zero at the optimum the chains start from:",
                         "nondecision = 0.2[0-9]+ under its prior uniform\\(0.5, 0.6\\).",
                         "Give the prior of \"nondecision\"")),
    list(call = quote(spot_mcmc(two, by = "participant", hierarchical = FALSE, iter = 40,
                                warmup = 20, starts = 1,
                                prior = spot_prior(drift_mean = prior_uniform(-1, 0)))),
         message = "start from \\(participant p01\\): drift_mean = 0.[0-9]+ under its prior"))
  for (case in cases) {
    expect_error(suppressWarnings(eval(case$call)), case$message, label = deparse(case$call))
  }
  # Names that the model has, weights' and varied coefficients' among them,
  # are taken.
  taken <- spot_prior(group_sd = c(boundary = 0.3, flanker_weight.neutral = 0.2,
                                   drift_mean.easy = 0.1))
  expect_identical(names(attr(taken, "group_sd")),
                   c("boundary", "flanker_weight.neutral", "drift_mean.easy"))
})

test_that("log_lik() gives as many draws as asked for, shared over the chains", {
  skip_on_cran()
  set.seed(1)
  post <- suppressWarnings(spot_mcmc(p01, iter = 100, max_iter = 100, warmup = 50, starts = 1))
  trials <- sum(!is.na(p01$rt))
  everything <- log_lik(post, draws = 1e6)
  expect_identical(dim(everything), c(200L, trials))
  for (draws in c(1, 3, 10, 13, 50)) {
    ll <- log_lik(post, draws = draws)
    expect_identical(dim(ll), c(as.integer(draws), trials), label = draws)
    counts <- tabulate(attr(ll, "chain"), 4)
    expect_identical(sum(counts), as.integer(draws))
    expect_lte(max(counts) - min(counts), 1L)
  }
  # Ten draws: 3, 3, 2 and 2 from the chains, spread over each.
  ten <- log_lik(post, draws = 10)
  expect_identical(attr(ten, "chain"), rep(1:4, c(3, 3, 2, 2)))
  expect_equal(ten[2, ], everything[round(seq(1, 50, length.out = 3))[2], ])
  expect_equal(ten[10, ], everything[150 + 50, ])
})

test_that("a diagnostic that cannot be computed is not taken for convergence", {
  skip_on_cran()
  set.seed(5)
  post <- suppressWarnings(spot_mcmc(p01, iter = 400, max_iter = 400, warmup = 200, starts = 1))
  # A parameter whose draws never moved has no R-hat or ESS.
  post$draws[, , 1, "spot_width"] <- 1.5
  message <- tryCatch(quorvel:::warn_convergence(post), warning = conditionMessage)
  expect_match(message, "R-hat above 1.01 or unknown: [^;]*spot_width")
  expect_match(message, "bulk ESS below 400 or unknown: [^;]*spot_width")
  expect_match(message, "tail ESS below 400 or unknown: [^;]*spot_width")
})

test_that("a ripple move past zero is refused without a bare warning", {
  # Lower ends 1 ms and spreads 1 ms wide: a 2 ms shift down takes each
  # below zero.
  x <- cbind(log(c(0.001, 0.3, 0.001)), log(c(0.002, 0.05, 0.002)))
  state <- list(x = x)
  set.seed(2)
  expect_no_warning(for (i in 1:20) move <- quorvel:::ripple_jumps(state, c(1L, 2L)))
  set.seed(2)
  for (i in 1:20) {
    move <- quorvel:::ripple_jumps(state, c(1L, 2L))
    refused <- is.na(move$points[, 1])
    expect_true(all(is.finite(move$log_jacobian)))
    expect_true(all(move$log_jacobian[refused] == 0))
    expect_false(refused[2])
  }
})

test_that("the predictive check's bands hold the sampling noise of the data's size", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  set.seed(3)
  data <- as.data.frame(spot_simulate(200))
  post <- suppressWarnings(spot_mcmc(data, iter = 600, warmup = 300, max_iter = 600,
                                     starts = 1))
  set.seed(1)
  check <- predict(post, draws = 100)
  set.seed(1)
  expect_identical(predict(post, draws = 100), check)
  # Data of the model itself: about 5% of the values lie outside a 95%
  # predictive band. The band of the exact predictions alone missed 12 of
  # these 35.
  values <- c(check$quantiles$rt, check$caf$accuracy, check$delta$delta)
  lower <- c(check$quantiles$lower, check$caf$lower, check$delta$lower)
  upper <- c(check$quantiles$upper, check$caf$upper, check$delta$upper)
  known <- !is.na(values)
  expect_lte(sum(values[known] < lower[known] | values[known] > upper[known]), 4)
  exact_outside <- c(check$quantiles$rt < check$quantiles$exact_lower |
                       check$quantiles$rt > check$quantiles$exact_upper)
  expect_gte(sum(exact_outside, na.rm = TRUE), 5)
  # The predictive band is the wider: the exact prediction's band plus a
  # data set's noise, widest for the few errors.
  width <- check$quantiles$upper - check$quantiles$lower
  exact_width <- check$quantiles$exact_upper - check$quantiles$exact_lower
  expect_true(all(width > exact_width))
  errors <- check$quantiles$outcome == "error"
  expect_gt(mean(width[errors]), 2 * mean(width[!errors]))
  expect_output(print(check), "95% predictive bands")
  # A replicate has the data's number of responses in each condition.
  model <- post$models[[1]]
  pred <- spot_predict(step_limit = 3000)
  drawn <- quorvel:::replicate_trials(pred, model$trials)
  expect_identical(table(drawn$condition), table(model$trials$condition))
  expect_true(all(drawn$rt %in% pred$rt))
})
