# A run that never loses its draws: a hierarchical group's support and its
# truncation, a run that an error stops, and runs resumed or extended.

p01 <- flanker_example[flanker_example$participant == "p01", ]

test_that("hierarchical runs on groups drawn from the hyper-priors all finish", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  # Seed 11 proposed a boundary of about 4000 and ended the run with "the
  # fit's workspace is too small".
  for (seed in 9:14) {
    group <- hyperprior_group(6, 60, seed)
    post <- suppressWarnings(spot_mcmc(group, by = "participant", iter = 400, max_iter = 400,
                                       warmup = 200, starts = 1))
    expect_null(post$stopped, label = sprintf("the run of seed %d stopped", seed))
    expect_identical(dim(post$draws)[1], 200L)
    expect_false(anyNA(post$draws))
    # Every participant's boundary is on the lattice the walk has.
    expect_true(all(post$draws[, , , "boundary"] >= 0.09 &
                      post$draws[, , , "boundary"] <= 146.41))
  }
})

test_that("a point outside a parameter's support has no density at either level", {
  skip_on_cran()
  set.seed(1)
  post <- suppressWarnings(spot_mcmc(p01, iter = 30, max_iter = 30, warmup = 10, starts = 1))
  model <- quorvel:::mcmc_models(post)[[1]]
  far <- model$centre
  cases <- c(off_above = log(4318), off_below = log(0.05), edge_inside = log(146.3))
  for (case in names(cases)) {
    far[1] <- cases[[case]]
    expected <- if (case == "edge_inside") "finite" else "-Inf"
    got <- model$log_lik(far)
    expect_identical(if (is.finite(got)) "finite" else format(got), expected, label = case)
  }
  hyper <- quorvel:::group_hyperpriors(model, spot_prior())
  expect_equal(unname(hyper$lower[1]), log(0.09))
  expect_equal(unname(hyper$upper[1]), log(146.41))
  expect_true(all(is.infinite(hyper$lower[-1]) & is.infinite(hyper$upper[-1])))
  points <- rbind(model$centre, replace(model$centre, 1, log(4318)),
                  replace(model$centre, 1, log(0.05)))
  expect_identical(quorvel:::outside_support(points, hyper), c(FALSE, TRUE, TRUE))
})

test_that("the truncated normal's mass is right in either tail and between", {
  lower <- c(-1, -1, -1, -Inf, 2, -Inf)
  upper <- c(1, 1, 1, Inf, Inf, -40)
  mu <- c(0, 30, -30, 0, 0, 0)
  got <- quorvel:::log_normal_mass(lower, upper, mu, rep(1, 6))
  # Far in a tail the plain difference underflows; the tails keep it.
  expected <- c(log(diff(stats::pnorm(c(-1, 1)))),
                log(stats::pnorm(-29) - stats::pnorm(-31)),
                log(stats::pnorm(-29) - stats::pnorm(-31)), 0,
                stats::pnorm(2, lower.tail = FALSE, log.p = TRUE),
                stats::pnorm(-40, log.p = TRUE))
  expect_equal(got, expected, tolerance = 1e-10)
  expect_true(all(is.finite(got)))
})

test_that("a group truncated to its support keeps its hyper-prior under every group update", {
  # With a flat likelihood the group's mean and variance must follow their
  # hyper-prior whatever the truncation: the participants' truncated
  # normal integrates to 1 for every mean and SD. A Gibbs step that drops
  # the truncation's mass, or a move of the group that ignores it, pulls
  # the mean into the support and the SD down.
  hyper <- list(mean = 0.3, mean_sd = 0.3, shape = 2, scale = 0.16, lower = -0.3, upper = 0.9)
  chains <- 4L
  n <- 5L
  flat <- function(points, block) rep(0, nrow(points))
  # Exact draws of the participants from their truncated normal, from the
  # tail that holds the support, so that no digits are lost.
  draw_participants <- function(mu, sigma) {
    mu <- rep(mu, n)
    sigma <- rep(sigma, n)
    u <- stats::runif(length(mu))
    flip <- ifelse(mu < (hyper$lower + hyper$upper) / 2, -1, 1)
    low <- ifelse(flip > 0, hyper$lower, -hyper$upper)
    high <- ifelse(flip > 0, hyper$upper, -hyper$lower)
    a <- stats::pnorm(low, flip * mu, sigma)
    b <- stats::pnorm(high, flip * mu, sigma)
    matrix(flip * stats::qnorm(a + u * (b - a), flip * mu, sigma), ncol = 1)
  }
  set.seed(12)
  mu <- matrix(hyper$mean, chains, 1)
  sigma <- matrix(sqrt(hyper$scale), chains, 1)
  state <- list(x = draw_participants(mu, sigma), lik = rep(0, chains * n),
                prior = rep(0, chains * n), chain = rep(seq_len(chains), n),
                block = rep(seq_len(n), each = chains))
  iterations <- 12000L
  mean_draws <- log_var <- matrix(NA_real_, iterations, chains)
  for (t in seq_len(iterations)) {
    sums <- rowsum(state$x, state$chain, reorder = TRUE)
    precision <- 1 / hyper$mean_sd^2 + n / sigma^2
    centre <- (hyper$mean / hyper$mean_sd^2 + sums / sigma^2) / precision
    proposed <- stats::rnorm(chains, centre, 1 / sqrt(precision))
    mu <- quorvel:::truncated_update(hyper, n, mu, sigma, proposed, sigma)$mu
    squares <- rowsum((state$x - mu[state$chain])^2, state$chain, reorder = TRUE)
    proposed <- sqrt(1 / stats::rgamma(chains, hyper$shape + n / 2,
                                       rate = hyper$scale + squares / 2))
    sigma <- quorvel:::truncated_update(hyper, n, mu, sigma, mu, proposed)$sigma
    for (kind in c("scale", "shift")) {
      moved <- quorvel:::group_moves(kind, state, mu, sigma, 0.5, hyper, flat)
      state <- moved$state
      mu <- moved$mu
      sigma <- moved$sigma
    }
    state$x <- draw_participants(mu[state$chain[seq_len(chains)]], sigma[seq_len(chains)])
    mean_draws[t, ] <- mu
    log_var[t, ] <- log(sigma^2)
  }
  expect_true(all(state$x >= hyper$lower & state$x <= hyper$upper))
  expect_lt(abs(mean(mean_draws) - hyper$mean), 0.06 * hyper$mean_sd)
  expect_lt(abs(stats::sd(as.vector(mean_draws)) - hyper$mean_sd), 0.06 * hyper$mean_sd)
  expect_lt(abs(mean(log_var) - (log(hyper$scale) - digamma(hyper$shape))), 0.08)
  expect_lt(abs(stats::sd(as.vector(log_var)) - sqrt(trigamma(hyper$shape))), 0.08)
})

test_that("without bounds the group's updates draw no extra numbers", {
  hyper <- list(mean = 0, mean_sd = 1, shape = 2, scale = 1, lower = -Inf, upper = Inf)
  set.seed(4)
  before <- .Random.seed
  out <- quorvel:::truncated_update(hyper, 3, matrix(0, 2, 1), matrix(1, 2, 1), c(0.5, 2),
                                    c(1, 1))
  expect_identical(.Random.seed, before)
  expect_identical(out$mu, matrix(c(0.5, 2), 2, 1))
})

# A toy target for the engine: a correlated normal in two coordinates,
# whose likelihoods cost nothing.
toy_engine <- function() {
  names <- c("boundary", "drift_mean")
  prior <- spot_prior(boundary = prior_lognormal(log(10), 1, lower = 0.09, upper = 146))
  model <- list(names = names, centre = c(log(10), 0.3), cells = matrix(NA_real_, 60, 2),
                log_lik = function(x) -sum(((x - c(log(10), 0.3)) / c(0.2, 0.1))^2) / 2,
                log_prior = function(x) stats::dnorm(x[2], 0, 10, log = TRUE))
  list(model = model, prior = prior)
}

run_toy <- function(toy, iter, likelihoods = quorvel:::local_likelihoods(list(toy$model)),
                    resume = NULL) {
  quorvel:::run_chains(list(toy$model), toy$prior, chains = 4L, iter = iter, warmup = 40L,
                       kept = 41:iter, hierarchical = FALSE, likelihoods = likelihoods,
                       resume = resume)
}

test_that("a run that an error stops keeps its draws and resumes to the unbroken run's", {
  toy <- toy_engine()
  set.seed(21)
  unbroken <- run_toy(toy, 120L)
  expect_null(unbroken$stopped)
  expect_identical(unbroken$done, 120L)
  # The likelihoods fail once, at their 80th call (iteration 65 or so).
  calls <- 0
  good <- quorvel:::local_likelihoods(list(toy$model))
  failing <- function(points, block) {
    calls <<- calls + 1
    if (calls == 80) stop("a worker process died")
    good(points, block)
  }
  set.seed(21)
  broken <- run_toy(toy, 120L, likelihoods = failing)
  expect_identical(conditionMessage(broken$stopped), "a worker process died")
  expect_gt(broken$done, 40L)
  expect_lt(broken$done, 120L)
  reached <- seq_len(broken$done - 40L)
  expect_identical(broken$draws[reached, , , ], unbroken$draws[reached, , , ])
  expect_true(all(is.na(broken$draws[-reached, , , ])))
  # The generator has moved on since; resuming puts it back as it was at
  # the failed iteration's start.
  stats::runif(5)
  resumed <- run_toy(toy, 120L, resume = broken$resume)
  expect_null(resumed$stopped)
  expect_identical(resumed$draws, unbroken$draws)
  expect_identical(resumed$log_lik, unbroken$log_lik)
  expect_identical(.Random.seed, {
    set.seed(21)
    run_toy(toy, 120L)
    .Random.seed
  })
})

test_that("spot_resume() finishes a stopped run and extends a finished one", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  set.seed(2)
  long <- suppressWarnings(spot_mcmc(p01, iter = 90, max_iter = 90, warmup = 30, starts = 1))
  set.seed(2)
  short <- suppressWarnings(spot_mcmc(p01, iter = 60, max_iter = 60, warmup = 30, starts = 1))
  # Extending 60 iterations to 90 gives the draws of one run of 90.
  extended <- suppressWarnings(spot_resume(short, iter = 90))
  expect_identical(extended$draws, long$draws)
  expect_identical(extended$log_lik, long$log_lik)
  expect_equal(extended$settings$iter, 90)
  # A likelihood that fails in the extension stops it, with the draws made
  # so far and a message that says how to go on.
  models <- quorvel:::mcmc_models(short)
  calls <- 0
  log_lik <- models[[1]]$log_lik
  models[[1]]$log_lik <- function(x) {
    calls <<- calls + 1
    if (calls == 50) stop("the workspace went away")
    log_lik(x)
  }
  set.seed(2)
  invisible(suppressWarnings(spot_mcmc(p01, iter = 60, max_iter = 60, warmup = 30, starts = 1)))
  settings <- short$settings
  settings$iter <- 90
  settings$max_iter <- NULL
  expect_warning(stopped <- quorvel:::continue_run(short, settings, models = models),
                 "the run stopped at iteration [0-9]+ of 90: the workspace went away.*spot_resume")
  at <- stopped$stopped$iteration
  expect_gt(at, 60)
  expect_identical(dim(stopped$draws)[1], at - 31L)
  expect_identical(stopped$draws, long$draws[seq_len(at - 31L), , , , drop = FALSE])
  shown <- capture.output(print(stopped))
  expect_true(any(grepl("Stopped by an error at iteration", shown)))
  # A result keeps no functions, and so none of their workspaces; its
  # adapters are built again, mended, when it goes on to the unbroken
  # run's draws.
  expect_false(any(rapply(stopped$models, is.function, how = "unlist")))
  expect_lt(as.numeric(object.size(stopped$models)), 2e5)
  stats::runif(3)
  finished <- suppressWarnings(spot_resume(stopped))
  expect_null(finished$stopped)
  expect_identical(finished$draws, long$draws)
  expect_error(spot_resume(long), "made all its 90 iterations; give a larger `iter`")
  expect_error(spot_resume(long, iter = 50), "`iter` must be")
  expect_error(spot_resume(list()), "`x` must be a result of spot_mcmc()")
})

test_that("the sampler's progress reaches its end", {
  skip_on_cran()
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE, quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  amounts <- numeric(0)
  finished <- FALSE
  withCallingHandlers(
    suppressWarnings(spot_mcmc(p01, iter = 120, max_iter = 120, warmup = 60, starts = 1)),
    progression = function(p) {
      if (identical(p$type, "update") && !finished) amounts <<- c(amounts, p$amount)
      if (identical(p$type, "finish")) finished <<- TRUE
    })
  expect_identical(sum(amounts), 120)
})

test_that("a run goes on in blocks until its draws can be trusted, or as far as it may", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  # Far too short to converge: it goes on, 40 iterations at a time, to the
  # most that max_iter allows, and then says how to go on.
  set.seed(6)
  expect_warning(
    grown <- spot_mcmc(p01, iter = 60, warmup = 20, max_iter = 150, starts = 1),
    "went on from 60 to 150 iterations, the most `max_iter` allows; go on with spot_resume")
  expect_equal(grown$settings$iter, 150)
  expect_identical(dim(grown$draws)[1], 130L)
  # The blocks make the draws of one run of that length with that warm-up.
  set.seed(6)
  whole <- suppressWarnings(spot_mcmc(p01, iter = 150, warmup = 20, max_iter = 150, starts = 1))
  expect_identical(grown$draws, whole$draws)
  # Out of time after the first block.
  set.seed(6)
  expect_warning(timed <- spot_mcmc(p01, iter = 60, warmup = 20, max_time = 1e-6, starts = 1),
                 "stopped at 60 iterations, when `max_time` ran out")
  expect_identical(dim(timed$draws)[1], 40L)
  # A model whose draws meet every target at `iter` stops there, silently.
  set.seed(6)
  fixed <- list(nondecision_range = 0.1, spot_width = 1.8, shrink_rate = 0.02, boundary = 11.56)
  expect_no_warning(easy <- spot_mcmc(p01, free = c("nondecision", "drift_mean"), fixed = fixed,
                                      iter = 2000, warmup = 500, starts = 1))
  expect_equal(easy$settings$iter, 2000)
  table <- summary(easy)
  expect_true(all(table$rhat <= 1.01 & table$ess_bulk >= 400 & table$ess_tail >= 400))
})

test_that("a run whose range of base times walks on its own extends as one run", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  set.seed(4)
  tiny <- as.data.frame(spot_simulate(150, nondecision_range = 0.001))
  run <- function(iter) {
    set.seed(3)
    suppressWarnings(spot_mcmc(tiny, iter = iter, max_iter = iter, warmup = 120, starts = 1))
  }
  long <- run(200)
  # The range's own walk is in the run (rows other moves leave alone).
  expect_false(is.null(long$sampler$state$range_steps))
  extended <- suppressWarnings(spot_resume(run(160), iter = 200))
  expect_identical(extended$draws, long$draws)
})

test_that("the moves take their turns in the cycle, and a malformed state is refused", {
  cycle <- function(hierarchical, lattice, ripple, range_steps) {
    run <- list(hierarchical = hierarchical, lattice = if (lattice) 1L else NA_integer_,
                ripple = if (ripple) c(2L, 3L) else c(NA_integer_, NA_integer_))
    state <- list(range_steps = if (range_steps) 0.1)
    vapply(1:8, function(t) quorvel:::cycle_turn(run, state, t), "")
  }
  # Iterations 1 to 8, phases 1, 2, 3, 0 of the four-iteration cycle.
  expect_identical(cycle(FALSE, TRUE, TRUE, TRUE),
                   rep(c("range_walk", "ripple", NA, "lattice"), 2))
  expect_identical(cycle(FALSE, TRUE, TRUE, FALSE), rep(c(NA, "ripple", NA, "lattice"), 2))
  expect_identical(cycle(TRUE, TRUE, TRUE, TRUE), rep(c("group", "ripple", "group", "lattice"), 2))
  expect_identical(cycle(TRUE, FALSE, FALSE, FALSE), rep("group", 8))

  toy <- toy_engine()
  state <- quorvel:::new_sampler_state(list(toy$model), chains = 4L, warmup = 40L,
                                       hierarchical = FALSE)
  expect_identical(state$done, 0L)
  expect_error(quorvel:::validate_sampler_state(state, hierarchical = TRUE),
               "malformed (it lacks mu, sigma, group_steps, group_counts)", fixed = TRUE)
  state$lik <- state$lik[-1]
  expect_error(quorvel:::validate_sampler_state(state, hierarchical = FALSE), "malformed")
})

test_that("a run saved with its group values beside its state resumes as it would have", {
  toy <- toy_engine()
  calls <- 0
  good <- quorvel:::local_likelihoods(list(toy$model))
  failing <- function(points, block) {
    calls <<- calls + 1
    if (calls == 90) stop("a worker process died")
    good(points, block)
  }
  set.seed(8)
  broken <- run_toy(toy, 120L, likelihoods = failing)
  expect_false(is.null(broken$stopped))
  # The layout of runs saved by earlier versions: the values a run
  # carries lay beside the state.
  old <- broken$resume
  loose <- c("mu", "sigma", "group_steps", "group_counts", "proposals", "range_steps", "done")
  for (name in loose) old[name] <- list(old$state[[name]])
  old$state[loose] <- NULL
  expect_identical(run_toy(toy, 120L, resume = old)$draws,
                   run_toy(toy, 120L, resume = broken$resume)$draws)
})
