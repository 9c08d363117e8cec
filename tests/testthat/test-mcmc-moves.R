# Each of the sampler's moves, on its own, must leave its target exactly
# where it is. Many chains start from exact draws of a known target (a
# normal on the sampler's coordinates, its log density the likelihood and a
# flat prior), every chain applies one move a few hundred times through the
# sampler's own Metropolis step, and the chains' states must still have the
# target's means and SDs. A Jacobian left out or of the wrong sign, or a
# prior term stored with the proposal's Jacobian in it, moves the means by
# many of their standard errors.

# The target: independent normals on the coordinates.
move_target <- function(mean, sd) {
  list(mean = mean, sd = sd, d = length(mean),
       log_density = function(x) {
         rowSums(stats::dnorm(x, matrix(mean, nrow(x), length(mean), byrow = TRUE),
                              matrix(sd, nrow(x), length(sd), byrow = TRUE), log = TRUE))
       },
       draw = function(n) {
         matrix(stats::rnorm(n * length(mean), rep(mean, each = n), rep(sd, each = n)), n)
       })
}

# Chains of one participant at exact draws of the target, with an archive of
# other exact draws.
move_state <- function(target, chains) {
  list(x = target$draw(chains), lik = numeric(chains), prior = numeric(chains),
       block = rep(1L, chains), chain = seq_len(chains), scale = 1,
       archive = target$draw(2000), archive_rows = 2000L, from = 1L, size = 2000L)
}

# One Metropolis step of every chain for the proposals of `move(state)`, as
# the sampler takes it: the prior carries the proposal's log Jacobian, which
# the state's prior term must not keep.
metropolis_step <- function(state, move, target) {
  points <- move$points
  lik <- rep(-Inf, nrow(points))
  valued <- !apply(is.na(points), 1L, any)
  lik[valued] <- target$log_density(points[valued, , drop = FALSE])
  prior <- numeric(nrow(points))
  quorvel:::accept(state, points, lik, prior + move$log_jacobian, stats::runif(nrow(points)),
                   jacobian = move$log_jacobian)
}

# Runs `moves` steps of `move` from exact draws and gives the final states'
# mean and SD of each coordinate, with the standard errors of the means.
after_moves <- function(target, move, moves = 300L, chains = 4000L, seed = 1) {
  set.seed(seed)
  state <- move_state(target, chains)
  state$lik <- target$log_density(state$x)
  accepted <- 0
  for (t in seq_len(moves)) {
    state <- metropolis_step(state, move(state), target)
    accepted <- accepted + sum(state$moved)
  }
  list(mean = colMeans(state$x), sd = apply(state$x, 2, stats::sd),
       se = apply(state$x, 2, stats::sd) / sqrt(chains),
       acceptance = accepted / (moves * chains))
}

expect_target_kept <- function(result, target, label) {
  z <- (result$mean - target$mean) / result$se
  expect_true(all(abs(z) < 4.5), label = sprintf("%s: means off by %s SE", label,
                                                 paste(round(z, 1), collapse = ", ")))
  ratio <- result$sd / target$sd
  expect_true(all(abs(ratio - 1) < 0.06),
              label = sprintf("%s: SDs %s of the target's", label,
                              paste(round(ratio, 3), collapse = ", ")))
  expect_gt(result$acceptance, 0.02)
}

# Three distinct archived states a row, as propose() draws them.
archived_three <- function(state) {
  n <- nrow(state$x)
  picks <- t(vapply(seq_len(n), function(i) sample.int(state$size, 3L), integer(3)))
  lapply(1:3, function(k) state$archive[picks[, k], , drop = FALSE])
}

# The non-decision time's coordinates where the ripple's moves matter: the
# lower end near 20 ms and the spread near 20 ms, so that a 2 ms shift is a
# real step on the log scale.
ripple_target <- move_target(c(log(0.02), log(0.02), 0.3), c(0.3, 0.3, 0.2))

# A move whose step is undefined for some rows (NA Jacobian) proposes
# nothing there.
undefined_refused <- function(points, log_jacobian) {
  points[is.na(log_jacobian), ] <- NA_real_
  log_jacobian[is.na(log_jacobian)] <- 0
  list(points = points, log_jacobian = log_jacobian)
}

# The snooker move; `exponent_fault` adds that much to the exponent of its
# Jacobian's factor.
snooker_move <- function(state, exponent_fault = 0) {
  ab <- archived_three(state)
  step <- quorvel:::snooker_step(state$x, ab[[3]], ab[[1]], ab[[2]])
  step$log_jacobian <- step$log_jacobian + exponent_fault *
    (log(rowSums((step$x - ab[[3]])^2)) - log(rowSums((state$x - ab[[3]])^2)))
  undefined_refused(step$x, step$log_jacobian)
}

# The phase-keeping step of the non-decision time's ends; `sign = -1`
# reverses its Jacobian.
phase_move <- function(state, sign = 1) {
  ab <- archived_three(state)
  step <- quorvel:::phase_step(state$x, ab[[1]], ab[[2]], rep(0.8, nrow(state$x)), 1:2)
  points <- state$x
  points[, 1:2] <- step$x
  undefined_refused(points, sign * step$log_jacobian)
}

test_that("every move alone keeps a normal target", {
  skip_on_cran()
  lattice_target <- move_target(c(log(12), 0.3, -1), c(0.25, 0.1, 0.4))
  cells <- matrix(NA_real_, 60, 3)
  scales <- matrix(NA_real_, 60, 3)
  for (l in 2:59) {
    cells[l, ] <- c(log((l / 5)^2), 0.3 + 0.01 * (l - 17), -1 - 0.02 * (l - 17))
    scales[l, ] <- c(0.25, 0.1 * (1 + 0.01 * (l - 17)), 0.4 * (1 - 0.01 * (l - 17)))
  }
  moves <- list(
    differential_evolution = list(target = ripple_target, move = function(state) {
      ab <- archived_three(state)
      jitter <- matrix(stats::runif(length(state$x), -0.001, 0.001), nrow(state$x))
      list(points = state$x + 0.8 * (ab[[1]] - ab[[2]]) + jitter,
           log_jacobian = numeric(nrow(state$x)))
    }),
    snooker = list(target = ripple_target, move = snooker_move),
    phase = list(target = ripple_target, move = phase_move),
    ripple = list(target = ripple_target, move = function(state) {
      quorvel:::ripple_jumps(state, 1:2)
    }),
    lattice_fit_centres = list(target = lattice_target, move = function(state) {
      state$cells <- cells
      state$cell_scales <- state$archived_cells <- cells * NA_real_
      quorvel:::lattice_jumps(state, 1L)
    }),
    lattice_archived_cells = list(target = lattice_target, move = function(state) {
      state$cells <- cells
      state$archived_cells <- cells
      state$cell_scales <- scales
      quorvel:::lattice_jumps(state, 1L)
    }),
    independence = list(target = ripple_target, move = function(state) {
      proposals <- quorvel:::independence_proposals(state, held = 1L)
      quorvel:::independence_moves(state, proposals, df = 4)
    }),
    # A range of base times of about 2 ms, whose log spreads over units.
    range_walk = list(target = move_target(c(log(0.3), log(0.002), 0.3), c(0.1, 1.2, 0.2)),
                      move = function(state) {
      quorvel:::range_walk(state, 2L, quorvel:::range_walk_steps(state, 2L))
    }))
  for (name in names(moves)) {
    case <- moves[[name]]
    expect_target_kept(after_moves(case$target, case$move), case$target, name)
  }
})

test_that("the move tests see a Jacobian left out, reversed or kept in the prior", {
  skip_on_cran()
  # Each fault of this list, put into a move, is seen by the check above.
  ripple_reversed <- function(state) {
    move <- quorvel:::ripple_jumps(state, 1:2)
    move$log_jacobian <- -move$log_jacobian
    move
  }
  # The snooker's exponent d / 2 in place of (d - 1) / 2.
  snooker_one_more <- function(state) snooker_move(state, exponent_fault = 0.5)
  phase_reversed <- function(state) phase_move(state, sign = -1)
  # A fault moves the means by many standard errors, or widens the SDs.
  off <- function(means, sds) {
    max(abs(means - ripple_target$mean) / (ripple_target$sd / sqrt(4000))) > 8 ||
      max(abs(sds / ripple_target$sd - 1)) > 0.1
  }
  faults <- list(ripple_reversed = ripple_reversed, snooker_one_more = snooker_one_more,
                 phase_reversed = phase_reversed)
  for (name in names(faults)) {
    result <- after_moves(ripple_target, faults[[name]])
    expect_true(off(result$mean, result$sd), label = name)
  }
  # A prior term stored with the proposal's Jacobian in it (here that of
  # the independence move, the ratio of its proposal's densities).
  set.seed(1)
  state <- move_state(ripple_target, 4000L)
  state$lik <- ripple_target$log_density(state$x)
  for (t in 1:300) {
    move <- quorvel:::independence_moves(state, quorvel:::independence_proposals(state, 1L))
    points <- move$points
    lik <- ripple_target$log_density(points)
    state <- quorvel:::accept(state, points, lik, move$log_jacobian,
                              stats::runif(nrow(points)), jacobian = 0)
  }
  expect_true(off(colMeans(state$x), apply(state$x, 2, stats::sd)))
})

test_that("warm-up's adaptation moves the step towards the target acceptance rate", {
  # A step that is accepted more often than the target grows, and one
  # accepted less often shrinks, within the bounds.
  expect_gt(quorvel:::adapt_scale(1, 0.6, 4), 1)
  expect_lt(quorvel:::adapt_scale(1, 0.05, 4), 1)
  expect_identical(quorvel:::adapt_scale(1, 0.25, 4), 1)
  expect_identical(quorvel:::adapt_scale(2.9, 1, 1), 3)
  expect_identical(quorvel:::adapt_scale(0.11, 0, 1), 0.1)
  # On a normal target, the adapted scale of differential evolution ends
  # where about a quarter of the moves are accepted.
  set.seed(5)
  target <- move_target(c(0, 0, 0), c(1, 1, 1))
  state <- move_state(target, 200L)
  state$lik <- target$log_density(state$x)
  scale <- 0.1
  rates <- numeric(0)
  for (t in 1:600) {
    ab <- archived_three(state)
    move <- list(points = state$x + scale * quorvel:::de_gamma(3) * (ab[[1]] - ab[[2]]),
                 log_jacobian = numeric(200))
    state <- metropolis_step(state, move, target)
    rate <- sum(state$moved) / 200
    scale <- quorvel:::adapt_scale(scale, rate, t)
    if (t > 400) rates <- c(rates, rate)
  }
  expect_lt(abs(mean(rates) - 0.25), 0.05)
})

test_that("a range of base times too small for the walk's steps to tell mixes", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  # Below a few ms the likelihood is flat in the range, and the posterior
  # of its log has the prior's long tail: without a move of its own on that
  # scale, this run's bulk ESS of the range was 40 (R-hat 1.08).
  set.seed(4)
  sim <- spot_simulate(300, nondecision_range = 0.001)
  post <- suppressWarnings(spot_mcmc(sim, max_iter = 14000))
  s <- summary(post)
  range <- s[s$parameter == "nondecision_range", ]
  expect_gt(range$ess_bulk, 400)
  expect_lt(range$rhat, 1.02)
  draws <- log(post$draws[, , 1, "nondecision_range"])
  expect_gt(stats::sd(draws), 0.8)
})

test_that("the range's own walk is set only for participants whose range is tiny", {
  state <- move_state(move_target(c(log(0.3), log(0.06), 0.3), c(0.1, 0.15, 0.2)), 4L)
  expect_null(quorvel:::range_walk_steps(state, 2L))
  # A range the data leave spread, but around 60 ms, has no walk: its long
  # steps would propose ranges of seconds.
  spread <- move_state(move_target(c(log(0.3), log(0.06), 0.3), c(0.1, 0.9, 0.2)), 4L)
  expect_null(quorvel:::range_walk_steps(spread, 2L))
  tiny <- move_state(move_target(c(log(0.3), log(0.002), 0.3), c(0.1, 0.2, 0.2)), 4L)
  expect_equal(quorvel:::range_walk_steps(tiny, 2L), 2.4 * 0.5)
  wide <- move_state(move_target(c(log(0.3), log(0.002), 0.3), c(0.1, 1.3, 0.2)), 4L)
  expect_equal(quorvel:::range_walk_steps(wide, 2L), 2.4 * stats::sd(wide$archive[, 2]))
  # Rows of participants without a step are not proposed.
  two <- state
  two$block <- c(1L, 1L, 2L, 2L)
  moved <- quorvel:::range_walk(two, 2L, c(NA, 1))
  expect_true(all(is.na(moved$points[1:2, ])))
  expect_identical(moved$points[3:4, -2], two$x[3:4, -2])
  expect_false(any(moved$points[3:4, 2] == two$x[3:4, 2]))
})
