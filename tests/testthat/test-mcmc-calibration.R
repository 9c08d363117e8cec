# A fast simulation-based calibration of the sampler's engine: a toy model
# whose likelihood has the features of the real one (a step function of
# the boundary's lattice cell, a ripple along the non-decision time) but
# costs nothing, so that many replications run in seconds. The real
# model's calibration is bench/bench-sbc.R.

toy_prior <- spot_prior(boundary = prior_lognormal(log(10), 1, lower = 0.09, upper = 146),
                        nondecision = prior_lognormal(log(0.3), 0.1))

# The toy's data: the boundary's lattice cell seen with noise, and the
# non-decision time through a rippled transformation.
toy_data <- function(truth) {
  l <- quorvel:::boundary_steps(truth[["boundary"]])
  ripple <- truth[["nondecision"]] + 0.0006 * sin(pi * truth[["nondecision"]] / 0.001)
  list(cell = stats::rnorm(1, l, 6), time = stats::rnorm(3, ripple, 0.01))
}

# The toy as the sampler sees a participant. `temper` multiplies the
# log-likelihood and `jacobian` says whether the prior term has the
# coordinates' Jacobians: each is a fault when it is not 1 or TRUE.
toy_model <- function(data, temper = 1, jacobian = TRUE) {
  names <- c("boundary", "nondecision")
  coordinates <- lapply(names, quorvel:::sampler_coordinate)
  priors <- lapply(names, function(name) quorvel:::prior_of(toy_prior, name))
  log_lik <- function(x) {
    boundary <- exp(x[1])
    nondecision <- exp(x[2])
    l <- quorvel:::boundary_steps(boundary)
    ripple <- nondecision + 0.0006 * sin(pi * nondecision / 0.001)
    temper * (sum(stats::dnorm(data$cell, l, 6, log = TRUE)) +
                sum(stats::dnorm(data$time, ripple, 0.01, log = TRUE)))
  }
  log_prior <- function(x) {
    total <- 0
    for (j in 1:2) {
      total <- total + priors[[j]]$log_density(coordinates[[j]]$to(x[j])) +
        if (jacobian) coordinates[[j]]$log_jacobian(x[j]) else 0
    }
    total
  }
  list(names = names, centre = c(log(10), log(0.3)), log_lik = log_lik, log_prior = log_prior,
       cells = matrix(NA_real_, 60, 2))
}

# Ranks of the truth among 19 thinned draws (0 to 19), over replications;
# uniformity is a chi-square test on 10 bins of 2 ranks. `independence`
# turns on the independence moves that a group's run makes.
toy_ranks <- function(replications, seed, ..., independence = FALSE) {
  set.seed(seed)
  ranks <- matrix(NA_real_, replications, 2)
  for (r in seq_len(replications)) {
    truth <- c(boundary = toy_prior$boundary$quantile(stats::runif(1)),
               nondecision = toy_prior$nondecision$quantile(stats::runif(1)))
    model <- toy_model(toy_data(truth), ...)
    run <- quorvel:::run_chains(list(model), toy_prior, chains = 4L, iter = 250L,
                                warmup = 100L, kept = 101:250, hierarchical = FALSE,
                                likelihoods = quorvel:::local_likelihoods(list(model)),
                                independence = independence)
    draws <- exp(matrix(run$draws, ncol = 2))
    pick <- round(seq(1, nrow(draws), length.out = 19))
    ranks[r, ] <- colSums(draws[pick, , drop = FALSE] < rep(truth, each = 19))
  }
  ranks
}

uniformity <- function(ranks) {
  apply(ranks, 2, function(rank) {
    stats::chisq.test(tabulate(floor(rank / 2) + 1L, nbins = 10))$p.value
  })
}

test_that("the sampler's ranks of the truth are uniform, and faults make them not", {
  skip_on_cran()
  right <- uniformity(toy_ranks(150, seed = 1))
  expect_true(all(right > 0.01), label = paste(signif(right, 3), collapse = ", "))
  # A likelihood three times too strong: posteriors far too narrow.
  tempered <- uniformity(toy_ranks(150, seed = 1, temper = 3))
  expect_lt(min(tempered), 1e-3)
  # An acceptance ratio without the coordinates' Jacobians: the boundary's
  # posterior leans towards small values.
  unjacobian <- uniformity(toy_ranks(150, seed = 1, jacobian = FALSE))
  expect_lt(min(unjacobian), 1e-3)
  # With the independence moves of a group's run among the moves.
  independent <- uniformity(toy_ranks(150, seed = 2, independence = TRUE))
  expect_true(all(independent > 0.01), label = paste(signif(independent, 3), collapse = ", "))
  tempered <- uniformity(toy_ranks(150, seed = 2, temper = 3, independence = TRUE))
  expect_lt(min(tempered), 1e-3)
})

test_that("a move between lattice cells and the move back are each other's inverse", {
  d <- 3L
  cells <- matrix(NA_real_, 60, d)
  cells[13, ] <- c(log(6.76), -1.20, 0.40)
  cells[14, ] <- c(log(7.84), -1.25, 0.50)
  archived <- cells * NA_real_
  archived[13, ] <- c(log(6.8), -1.19, 0.47)
  archived[14, ] <- c(log(7.8), -1.23, 0.49)
  scales <- cells * NA_real_
  scales[13, ] <- c(0.04, 0.005, 0.010)
  scales[14, ] <- c(0.04, 0.008, 0.009)
  block <- list(x = matrix(c(log(7.5), -1.22, 0.48), 1), block = 1L, cells = cells,
                archived_cells = archived, cell_scales = scales)
  # Directions come from runif(): below 1/2 is down.
  jump <- function(block, direction) {
    set.seed(if (direction < 0) 1 else 4)
    stopifnot((stats::runif(1) < 0.5) == (direction < 0))
    set.seed(if (direction < 0) 1 else 4)
    quorvel:::lattice_jumps(block, 1L)
  }
  cases <- list(archived = scales, fit_shift = replace(scales, 13, NA))
  for (case in names(cases)) {
    block$cell_scales <- cases[[case]]
    down <- jump(block, -1)
    expect_identical(quorvel:::boundary_steps(exp(down$points[1, 1])), 13, info = case)
    back <- jump(replace(block, "x", list(down$points)), 1)
    expect_equal(back$points, block$x, tolerance = 1e-12, info = case)
    expect_equal(down$log_jacobian + back$log_jacobian, 0, tolerance = 1e-12, info = case)
  }
  # Between two cells with archived states the others move from one
  # centre to the other, rescaled; otherwise by the fit's shift.
  block$cell_scales <- scales
  down <- jump(block, -1)
  expected <- archived[13, 2:3] + (block$x[2:3] - archived[14, 2:3]) * scales[13, 2:3] / scales[14, 2:3]
  expect_equal(down$points[1, 2:3], expected, tolerance = 1e-12)
  # The Jacobian: the boundary's affine map on the log scale, and the
  # rescaling of the others.
  here <- quorvel:::lattice_edges(14)
  there <- quorvel:::lattice_edges(13)
  moved <- exp(down$points[1, 1])
  expect_equal(moved, there[1] + (exp(block$x[1]) - here[1]) * diff(there) / diff(here))
  expect_equal(down$log_jacobian,
               log(diff(there) / diff(here)) + block$x[1] - log(moved) +
                 sum(log(scales[13, 2:3] / scales[14, 2:3])), tolerance = 1e-12)
  block$cell_scales <- replace(scales, 13, NA)
  down <- jump(block, -1)
  expect_equal(down$points[1, 2:3], block$x[2:3] + cells[13, 2:3] - cells[14, 2:3], tolerance = 1e-12)
})

test_that("warm-up's end gives a cell its archived centre and scales only with enough states", {
  d <- 2L
  set.seed(4)
  many <- cbind(log(stats::runif(40, 7.3, 8.4)), stats::rnorm(40, 1, 0.1))
  few <- cbind(log(stats::runif(3, 6.3, 7.2)), stats::rnorm(3, 2, 0.1))
  rows <- rbind(many, few)
  block <- list(archive = rbind(matrix(0, 5, d), rows), archive_rows = 5L + nrow(rows),
                from = 6L, size = 5L + nrow(rows),
                cells = matrix(NA_real_, 60, d), archived_cells = matrix(NA_real_, 60, d),
                cell_scales = matrix(NA_real_, 60, d))
  out <- quorvel:::archived_cells(block, 1L)
  expect_equal(out$archived_cells[14, ], colMeans(many))
  expect_equal(out$cell_scales[14, ], apply(many, 2, stats::sd))
  expect_true(all(is.na(out$archived_cells[-14, ])))
  expect_true(all(is.na(out$cell_scales[13, ])))
})

test_that("the group's moves with its participants leave the group prior in place", {
  # With a flat likelihood, moves of the group SDs and means that carry the
  # participants along keep the group parameters at their prior exactly:
  # mean ~ N(m, s), variance ~ inverse gamma (shape, scale). A missing
  # Jacobian or prior ratio moves the draws away from it.
  hyper <- list(mean = c(0.5, -1), mean_sd = c(0.3, 0.6), shape = 2, scale = c(0.04, 0.25))
  flat <- function(points, block) rep(0, nrow(points))
  run_moves <- function(moves, seed) {
    set.seed(seed)
    chains <- 4L
    n <- 3L
    mu <- matrix(hyper$mean, chains, 2, byrow = TRUE)
    sigma <- matrix(sqrt(hyper$scale), chains, 2, byrow = TRUE)
    state <- list(x = do.call(rbind, lapply(seq_len(n), function(i) {
      mu + sigma * matrix(stats::rnorm(chains * 2), chains)
    })), lik = rep(0, chains * n), prior = rep(0, chains * n),
    chain = rep(seq_len(chains), n), block = rep(seq_len(n), each = chains))
    log_var <- mean_draws <- matrix(NA_real_, moves, 2 * chains)
    for (t in seq_len(moves)) {
      kind <- if (t %% 2L == 1L) "scale" else "shift"
      steps <- if (kind == "scale") c(0.5, 0.5) else 0.8 * hyper$mean_sd
      moved <- quorvel:::group_moves(kind, state, mu, sigma, steps, hyper, flat)
      state <- moved$state
      mu <- moved$mu
      sigma <- moved$sigma
      log_var[t, ] <- log(sigma^2)
      mean_draws[t, ] <- mu
    }
    list(log_var = log_var, mean = mean_draws)
  }
  draws <- run_moves(30000, seed = 8)
  # Columns are chain-major by coordinate: the first 4 are coordinate 1.
  for (j in 1:2) {
    columns <- (j - 1) * 4 + 1:4
    log_var <- as.vector(draws$log_var[, columns])
    means <- as.vector(draws$mean[, columns])
    expect_lt(abs(mean(log_var) - (log(hyper$scale[j]) - digamma(hyper$shape))), 0.06)
    expect_lt(abs(stats::sd(log_var) - sqrt(trigamma(hyper$shape))), 0.08)
    expect_lt(abs(mean(means) - hyper$mean[j]), 0.06 * hyper$mean_sd[j])
    expect_lt(abs(stats::sd(means) - hyper$mean_sd[j]), 0.06 * hyper$mean_sd[j])
  }
})

test_that("an independence move holds the non-decision time and carries its proposal's ratio", {
  # Archived states of one participant from a correlated normal; the
  # proposal is a t around their mean, conditional on the held coordinate.
  set.seed(3)
  d <- 3L
  chains <- 4L
  mixing <- matrix(c(1, 0.5, -0.3, 0, 0.8, 0.4, 0, 0, 0.6), d, d)
  rows <- matrix(stats::rnorm(200 * d), 200, d) %*% mixing + rep(c(1, -2, 0.5), each = 200)
  state <- list(x = rows[1:chains, ] + 0.1, block = rep(1L, chains), scale = 1,
                archive = rows, archive_rows = nrow(rows), from = 1L, size = nrow(rows))
  proposals <- quorvel:::independence_proposals(state, held = 2L)
  p <- proposals[[1]]
  covariance <- stats::cov(rows)
  expect_equal(p$centre, colMeans(rows))
  expect_equal(drop(p$slope), covariance[c(1, 3), 2] / covariance[2, 2])
  conditional <- covariance[c(1, 3), c(1, 3)] -
    outer(covariance[c(1, 3), 2], covariance[2, c(1, 3)]) / covariance[2, 2]
  expect_equal(crossprod(p$root), conditional, ignore_attr = TRUE)
  move <- quorvel:::independence_moves(state, proposals, df = 4)
  expect_identical(move$points[, 2], state$x[, 2])
  expect_false(any(move$points[, c(1, 3)] == state$x[, c(1, 3)]))
  # log q(x) - log q(x') of the bivariate t, computed here from its density.
  log_t <- function(x, held) {
    location <- p$centre[c(1, 3)] + drop(p$slope) * (held - p$centre[2])
    form <- drop(t(x - location) %*% solve(conditional, x - location))
    -(4 + 2) / 2 * log1p(form / 4)
  }
  expected <- vapply(seq_len(chains), function(k) {
    log_t(state$x[k, c(1, 3)], state$x[k, 2]) - log_t(move$points[k, c(1, 3)], state$x[k, 2])
  }, 0)
  expect_equal(move$log_jacobian, expected, tolerance = 1e-10)
  # Too few archived states for a covariance: no proposal, no move.
  short <- replace(state, "size", list(10L))
  expect_null(quorvel:::independence_proposals(short, held = 2L)[[1]])
  # A coordinate that never moved: no covariance to draw from.
  stuck <- state
  stuck$archive[, 3] <- 0.5
  expect_null(quorvel:::independence_proposals(stuck, held = 2L)[[1]])
  none <- quorvel:::independence_moves(state, list(NULL))
  expect_true(all(is.na(none$points)))
})
