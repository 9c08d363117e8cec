# The sampler's moves. Each proposes points for every chain of every
# participant (or for the group) and accepts them by Metropolis-Hastings.

# Proposals for every chain: along the difference of two archived states,
# with a jitter. After warm-up the archive is fixed, so each move is a
# Metropolis step with a symmetric proposal and keeps the posterior
# exactly. A tenth of the moves are snooker moves (see snooker_step());
# half of the others (chosen at random) keep the phase of the non-decision
# time's ripple (see ripple_jumps()): the two ends of the non-decision
# times' spread move by whole periods, the difference's share rounded, so
# that a chain at a peak of the ripple proposes another peak. Such a move
# is a translation of the two ends, whose inverse is the opposite
# translation; its log Jacobian on the sampler's coordinates is returned
# with the points. The three archived states of a row are distinct,
# uniformly among those in use.
propose <- function(state, t, ripple) {
  x <- state$x
  rows <- nrow(x)
  d <- ncol(x)
  gamma <- if (t %% de_settings$jump_every == 0L) {
    rep(1, rows)
  } else {
    state$scale[state$block] * state$gamma
  }
  span <- state$size - state$from + 1L
  kind <- stats::runif(rows)
  first <- ceiling(stats::runif(rows) * span)
  second <- ceiling(stats::runif(rows) * (span - 1L))
  second <- second + (second >= first)
  third <- ceiling(stats::runif(rows) * (span - 2L))
  low <- pmin(first, second)
  third <- third + (third >= low)
  third <- third + (third >= pmax(first, second))
  a <- archived(state, first)
  b <- archived(state, second)
  jitter <- matrix(stats::runif(rows * d, -de_settings$jitter, de_settings$jitter), rows, d,
                   byrow = TRUE)
  out <- x + gamma * (a - b) + jitter
  log_jacobian <- numeric(rows)
  snooker <- kind < de_settings$snooker
  if (any(snooker)) {
    step <- snooker_step(x[snooker, , drop = FALSE], a[snooker, , drop = FALSE],
                         b[snooker, , drop = FALSE],
                         archived(state, third)[snooker, , drop = FALSE])
    out[snooker, ] <- step$x
    log_jacobian[snooker] <- step$log_jacobian
  }
  phased <- !snooker & !is.na(ripple[1]) & kind >= (1 + de_settings$snooker) / 2
  if (any(phased)) {
    step <- phase_step(x[phased, , drop = FALSE], a[phased, , drop = FALSE],
                       b[phased, , drop = FALSE], gamma[phased], ripple)
    out[phased, ripple[!is.na(ripple)]] <- step$x
    log_jacobian[phased] <- step$log_jacobian
  }
  out[is.na(log_jacobian), ] <- NA_real_
  log_jacobian[is.na(log_jacobian)] <- 0
  list(points = out, log_jacobian = log_jacobian)
}

# The snooker move (ter Braak & Vrugt, 2008): along the line through the
# state and an archived state z, by the difference of two other archived
# states projected onto that line, scaled by a factor uniform on 1.2 to
# 2.2. It reaches along skewed and curved posteriors where parallel moves
# are refused; with z independent of the state, its Metropolis-Hastings
# ratio has the factor (|x' - z| / |x - z|)^(d - 1). One state a row; a
# row whose move is undefined gets an NA log Jacobian.
snooker_step <- function(x, z, one, other) {
  direction <- x - z
  length2 <- rowSums(direction^2)
  project <- function(v) rowSums(v * direction) / length2 * direction
  gamma <- stats::runif(nrow(x), 1.2, 2.2)
  moved <- x + gamma * (project(one) - project(other))
  after2 <- rowSums((moved - z)^2)
  log_jacobian <- (ncol(x) - 1) / 2 * (log(after2) - log(length2))
  log_jacobian[!(length2 > 0) | !(after2 > 0)] <- NA_real_
  list(x = moved, log_jacobian = log_jacobian)
}

# The ends of the non-decision times' spread of states in rows, in
# seconds: the lower end, and with a spread the upper one.
spread_ends <- function(x, ripple) {
  lower <- exp(x[, ripple[1]])
  if (is.na(ripple[2])) return(cbind(lower))
  cbind(lower, lower + exp(x[, ripple[2]]) / 2)
}

# The coordinates of the ends of spreads (rows), and the log of the
# Jacobian of the ends with respect to the coordinates.
spread_coordinates <- function(ends) {
  if (ncol(ends) == 1L) return(list(x = log(ends), log_jacobian = log(ends[, 1])))
  width <- 2 * (ends[, 2] - ends[, 1])
  list(x = cbind(log(ends[, 1]), log(width)), log_jacobian = log(ends[, 1]) + log(width / 2))
}

phase_step <- function(x, a, b, gamma, ripple) {
  period <- de_settings$ripple_period
  ends <- spread_ends(x, ripple)
  shift <- period * round(gamma * (spread_ends(a, ripple) - spread_ends(b, ripple)) / period)
  moved <- ends + shift
  valid <- moved[, 1] > 0
  if (ncol(moved) == 2L) valid <- valid & moved[, 2] > moved[, 1]
  moved[!valid, ] <- ends[!valid, ]
  before <- spread_coordinates(ends)
  after <- spread_coordinates(moved)
  log_jacobian <- before$log_jacobian - after$log_jacobian
  log_jacobian[!valid] <- NA_real_
  list(x = after$x, log_jacobian = log_jacobian)
}

# The Metropolis rule for the state's `rows` (every row by default), the
# proposals given for those rows: the log ratio of the likelihoods plus
# that of the priors. `prior` may carry a proposal's log Hastings term,
# which `jacobian` then takes out again from the state's prior term. With
# `units` (each row's unit), a unit's rows are accepted or refused
# together, on the sum of their log ratios and the unit's own log Hastings
# term `hastings`, with one uniform in `u` a unit. `moved` counts each
# participant's accepted rows, and `taken` marks them.
accept <- function(state, points, lik, prior, u, jacobian = 0, rows = NULL, units = NULL,
                   hastings = 0) {
  if (is.null(rows)) rows <- seq_len(nrow(state$x))
  ratio <- (lik - state$lik[rows]) + (prior - state$prior[rows])
  better <- if (is.null(units)) {
    log(u) < ratio
  } else {
    joint <- as.vector(rowsum(ratio, units, reorder = TRUE)) + hastings
    (is.finite(joint) & log(u) < joint)[units]
  }
  better[is.na(better)] <- FALSE
  state$x[rows[better], ] <- points[better, ]
  state$lik[rows[better]] <- lik[better]
  state$prior[rows[better]] <- (prior - jacobian)[better]
  state$moved <- tabulate(state$block[rows[better]], length(state$scale))
  state$taken <- rows[better]
  state
}

# Moves between the boundary's lattice cells. Within a cell l, boundaries
# from ((l - 0.5) / 5)^2 to ((l + 0.5) / 5)^2 give one walk, so the
# likelihood changes in steps, and the other parameters' posterior sits
# elsewhere in each cell: a move of the boundary alone is nearly always
# refused. This one maps the boundary affinely from its cell onto a
# neighbouring one (up or down, each with probability 1/2), and shifts the
# other coordinates from one cell's centre to the other's: by the
# difference of the optima that spot_fit() found at the two lattice points
# during warm-up (none where it did not explore one), and from the end of
# warm-up on with the archived states' means and SDs where both cells hold
# enough of them (see archived_cells()), x' = centre' + (x - centre) *
# scale' / scale. The loose optima of the fit can sit in another trough of
# the non-decision time's ripple than the posterior, so the states' own
# centres are accepted far more often. The map from l to l +/- 1 and the
# one back are each other's inverse, so the Metropolis-Hastings ratio is
# the posterior ratio times the map's Jacobian.
lattice_jumps <- function(state, lattice) {
  x <- state$x
  rows <- nrow(x)
  direction <- ifelse(stats::runif(rows) < 0.5, -1L, 1L)
  boundary <- exp(x[, lattice])
  l <- lattice_steps(boundary)
  to <- l + direction
  # A cell's lower edge and width.
  lower <- function(l) lattice_boundary(l - 0.5)
  width <- function(l) lattice_boundary(l + 0.5) - lattice_boundary(l - 0.5)
  moved <- lower(to) + (boundary - lower(l)) * width(to) / width(l)
  ok <- which(l >= fit_steps_range[1] & l <= fit_steps_range[2] &
                to >= fit_steps_range[1] & to <= fit_steps_range[2])
  ok <- ok[lattice_steps(moved[ok]) == to[ok]]
  points <- matrix(NA_real_, rows, ncol(x))
  log_jacobian <- numeric(rows)
  if (length(ok) == 0L) return(list(points = points, log_jacobian = log_jacobian))
  here <- cell_row(state$block[ok], l[ok])
  there <- cell_row(state$block[ok], to[ok])
  ratio <- state$cell_scales[there, , drop = FALSE] / state$cell_scales[here, , drop = FALSE]
  archived <- !apply(is.na(ratio), 1L, any)
  ratio[!archived, ] <- 1
  ratio[, lattice] <- 1
  from_centre <- state$cells[here, , drop = FALSE]
  to_centre <- state$cells[there, , drop = FALSE]
  from_centre[archived, ] <- state$archived_cells[here[archived], , drop = FALSE]
  to_centre[archived, ] <- state$archived_cells[there[archived], , drop = FALSE]
  proposal <- to_centre + (x[ok, , drop = FALSE] - from_centre) * ratio
  unknown <- apply(is.na(from_centre) | is.na(to_centre), 1L, any)
  proposal[unknown, ] <- x[ok[unknown], , drop = FALSE]
  proposal[, lattice] <- log(moved[ok])
  points[ok, ] <- proposal
  log_jacobian[ok] <- log(width(to[ok]) / width(l[ok])) + x[ok, lattice] - log(moved[ok]) +
    rowSums(log(ratio))
  list(points = points, log_jacobian = log_jacobian)
}

# Where the range of base times is below a few ms, the walk's 1-ms steps
# cannot tell ranges apart: the likelihood is flat there, and the
# posterior of the log range has the prior's long tail towards 0, over
# several units, while the moves that follow the other parameters step by
# hundredths. A participant whose archive has a median range in that
# region moves it alone as well, by a random walk with steps of 2.4 times
# the archive's SD of the log range (the scale of the best univariate
# random walk), at least 2.4 times `wide_range`; the others' rows get none
# (NULL when no participant needs one), and their runs are as without the
# move. Only there: from a range the data pin down, steps this long would
# mostly propose ranges of seconds, whose likelihoods are the costliest
# there are, only to refuse them. Set from the archive in the middle and
# at the end of warm-up, and fixed from then on.
range_walk_steps <- function(state, column, from = state$from) {
  steps <- vapply(seq_along(state$scale), function(i) {
    values <- participant_archive(state, i, from)[, column]
    spread <- stats::sd(values)
    if (!is.finite(spread) || !(stats::median(values) < log(de_settings$tiny_range))) {
      return(NA_real_)
    }
    2.4 * max(spread, de_settings$wide_range)
  }, 0)
  if (all(is.na(steps))) NULL else steps
}

# A symmetric random walk on the log range, so with no Jacobian; rows of
# participants without a step are left out (NA, not evaluated).
range_walk <- function(state, column, steps) {
  points <- state$x
  step <- steps[state$block]
  points[, column] <- points[, column] + stats::rnorm(nrow(points)) * step
  points[is.na(step), ] <- NA_real_
  list(points = points, log_jacobian = numeric(nrow(points)))
}

# Moves between the troughs of the likelihood's ripple. Base times are
# whole walk steps and a walk's first passages keep the parity of its
# steps, so the likelihood ripples along the non-decision time with a
# period of two steps, and a posterior often has several narrow peaks two
# steps apart. This move shifts one end of the non-decision times' spread,
# or both, by one period up or down (each of the six with probability
# 1/6): the lower end is `nondecision`, the upper one nondecision +
# nondecision_range / 2. Each move's inverse is the opposite one, so the
# Metropolis-Hastings ratio is the posterior ratio times the Jacobian of
# the logs.
ripple_jumps <- function(state, ripple) {
  x <- state$x
  rows <- nrow(x)
  kind <- sample.int(3L, rows, replace = TRUE)
  direction <- ifelse(stats::runif(rows) < 0.5, -1, 1)
  has_range <- !is.na(ripple[2])
  if (!has_range) kind[] <- 3L
  shift <- direction * de_settings$ripple_period
  lower <- exp(x[, ripple[1]])
  width <- if (has_range) exp(x[, ripple[2]]) / 2 else numeric(rows)
  new_lower <- lower + ifelse(kind == 2L, 0, shift)
  new_width <- width + ifelse(kind == 1L, -shift, ifelse(kind == 2L, shift, 0))
  # A shift past zero has no coordinate: its row is refused, with no log
  # taken of it.
  invalid <- !(new_lower > 0) | (has_range & !(new_width > 0))
  new_lower[invalid] <- lower[invalid]
  new_width[invalid] <- width[invalid]
  points <- x
  points[, ripple[1]] <- log(new_lower)
  log_jacobian <- x[, ripple[1]] - points[, ripple[1]]
  if (has_range) {
    points[, ripple[2]] <- log(2 * new_width)
    log_jacobian <- log_jacobian + x[, ripple[2]] - points[, ripple[2]]
  }
  points[invalid, ] <- NA_real_
  log_jacobian[invalid] <- 0
  list(points = points, log_jacobian = log_jacobian)
}

# Warm-up: in a participant chosen with probability `migration`, states
# passed along a random cycle of its chains, each accepted by the
# Metropolis rule for the chain that receives it. The proposals are the
# states before the migration, so all are valued at once.
migrate <- function(state, prior_rows, likelihoods) {
  n <- length(state$scale)
  chains <- nrow(state$x) / n
  d <- ncol(state$x)
  targets <- sources <- integer(0)
  for (i in which(stats::runif(n) < de_settings$migration)) {
    count <- sample.int(chains, 1L)
    cycle <- sample.int(chains, count)
    if (count < 2L) next
    rows <- (i - 1L) * chains + cycle
    targets <- c(targets, rows)
    sources <- c(sources, rows[c(count, seq_len(count - 1L))])
  }
  if (length(targets) == 0L) return(state)
  proposals <- state$x[sources, , drop = FALSE] +
    matrix(stats::runif(length(targets) * d, -de_settings$jitter, de_settings$jitter),
           ncol = d, byrow = TRUE)
  prior <- prior_rows(state, proposals, targets)
  valued <- proposals
  valued[!is.finite(prior), ] <- NA_real_
  lik <- likelihoods(valued, state$block[targets])
  accept(state, proposals, lik, prior, stats::runif(length(targets)), rows = targets)
}

# Independence proposals, one per participant: a multivariate t with
# independence_df degrees of freedom and the mean and covariance of the
# participant's archived states from `from` on, conditional on the
# coordinates `held`, which the moves leave where they are (the
# non-decision time, whose ripple's narrow peaks would refuse nearly any
# new value). A participant whose archive gives no covariance gets NULL.
independence_proposals <- function(state, held, from = state$from) {
  n <- length(state$scale)
  d <- ncol(state$x)
  fixed <- held[!is.na(held)]
  free <- setdiff(seq_len(d), fixed)
  if (length(free) == 0L) return(NULL)
  lapply(seq_len(n), function(i) {
    rows <- participant_archive(state, i, from)
    if (nrow(rows) < 5L * d) return(NULL)
    centre <- colMeans(rows)
    covariance <- stats::cov(rows)
    slope <- matrix(0, length(free), length(fixed))
    spread <- covariance[free, free, drop = FALSE]
    if (length(fixed) > 0L) {
      inner <- tryCatch(solve(covariance[fixed, fixed, drop = FALSE]), error = function(e) NULL)
      if (is.null(inner)) return(NULL)
      slope <- covariance[free, fixed, drop = FALSE] %*% inner
      spread <- spread - slope %*% covariance[fixed, free, drop = FALSE]
    }
    root <- tryCatch(chol(spread), error = function(e) NULL)
    if (is.null(root)) return(NULL)
    list(centre = centre, slope = slope, root = root, free = free, fixed = fixed)
  })
}

# For a group, every other iteration from the middle of warm-up on, each chain
# draws its participant's coordinates but the held ones afresh from the
# participant's independence proposal, in place of a differential-evolution
# move. Differential evolution moves a chain by steps of the posterior's scale
# and takes tens of iterations to forget where it was; where the posterior is
# close to its proposal, an accepted independence move forgets at once. It
# matters most for a group: a parameter that the participants' data say little
# about (often the spotlight's width) has participants that follow the group
# and a group that follows them, and the group's parameters mixed as slowly as
# the participants. After warm-up the proposals are fixed, and the log of q(x)
# / q(x') goes in the log Jacobian's slot, so that the Metropolis-Hastings
# ratio is the posterior's ratio times the proposals' ratio.
independence_moves <- function(state, proposals, df = de_settings$independence_df) {
  rows <- nrow(state$x)
  points <- state$x
  log_jacobian <- numeric(rows)
  first <- proposals[!vapply(proposals, is.null, NA)]
  if (length(first) == 0L) {
    points[] <- NA_real_
    return(list(points = points, log_jacobian = log_jacobian))
  }
  free <- first[[1]]$free
  fixed <- first[[1]]$fixed
  k <- length(free)
  z <- matrix(stats::rnorm(rows * k), rows, k)
  w <- stats::rchisq(rows, df) / df
  for (i in seq_along(proposals)) {
    r <- which(state$block == i)
    p <- proposals[[i]]
    if (is.null(p)) {
      points[r, ] <- NA_real_
      next
    }
    centre <- matrix(p$centre[free], length(r), k, byrow = TRUE)
    if (length(fixed) > 0L) {
      offset <- state$x[r, fixed, drop = FALSE] -
        matrix(p$centre[fixed], length(r), length(fixed), byrow = TRUE)
      centre <- centre + offset %*% t(p$slope)
    }
    points[r, free] <- centre + (z[r, , drop = FALSE] %*% p$root) / sqrt(w[r])
    new_form <- rowSums(z[r, , drop = FALSE]^2) / w[r]
    old_form <- colSums(forwardsolve(t(p$root), t(state$x[r, free, drop = FALSE] - centre))^2)
    log_jacobian[r] <- -(df + k) / 2 * (log1p(old_form / df) - log1p(new_form / df))
  }
  list(points = points, log_jacobian = log_jacobian)
}

# Moves of the group parameters together with the participants. For each
# chain one coordinate j is drawn at random; a "scale" move multiplies the
# group SD by r = exp(e), e ~ N(0, step_j), and moves every participant's
# coordinate j to mu_j + r (x_j - mu_j); a "shift" move adds e ~ N(0,
# step_j) to the group mean and to every participant's coordinate j. The
# participants' normal densities change by r^-n, which the map's Jacobian
# r^n cancels (a shift changes neither), so the Metropolis-Hastings ratio
# is the likelihoods' ratio times that of the group prior: the normal
# prior of the mean, or the inverse-gamma prior of the variance with r^2
# for the move on the log scale. Where the support is bounded, a move that
# takes a participant outside it is refused, and the ratio has the
# truncation's masses (see truncation_gain()). The chain's rows are
# accepted together by accept(). `state` needs `x`, `lik`, `prior` and the
# rows' `chain` and `block`.
group_moves <- function(kind, state, mu, sigma, steps, hyper, likelihoods) {
  chains <- nrow(sigma)
  d <- ncol(sigma)
  coordinate <- sample.int(d, chains, replace = TRUE)
  e <- stats::rnorm(chains, 0, steps[coordinate])
  u <- stats::runif(chains)
  r <- if (kind == "scale") exp(e) else rep(1, chains)
  shift <- if (kind == "shift") e else numeric(chains)
  rows <- cbind(seq_len(chains), coordinate)
  k <- state$chain
  cells <- cbind(seq_along(k), coordinate[k])
  centre <- mu[rows][k]
  points <- state$x
  points[cells] <- centre + shift[k] + r[k] * (points[cells] - centre)
  outside <- outside_support(points, hyper)
  points[outside, ] <- NA_real_
  liks <- likelihoods(points, state$block)
  liks[outside] <- -Inf
  # A participant moved outside the support refuses its chain's move; the
  # truncation's mass changes with the group's parameters. The
  # participants' prior terms cancel with the map's Jacobian, so they are
  # the state's own.
  hastings <- truncation_gain(hyper, nrow(points) / chains, coordinate, mu[rows], sigma[rows],
                              mu[rows] + shift, sigma[rows] * r)
  hastings <- if (kind == "scale") {
    before <- sigma[rows]^2
    after <- before * r^2
    log_prior <- function(v) -(hyper$shape + 1) * log(v) - hyper$scale[coordinate] / v
    hastings + log_prior(after) - log_prior(before) + 2 * e
  } else {
    mean_centre <- hyper$mean[coordinate]
    spread <- hyper$mean_sd[coordinate]
    hastings + stats::dnorm(mu[rows] + shift, mean_centre, spread, log = TRUE) -
      stats::dnorm(mu[rows], mean_centre, spread, log = TRUE)
  }
  state <- accept(state, points, liks, state$prior, u, units = k, hastings = hastings)
  accepted <- tabulate(state$chain[state$taken], chains) > 0L
  chosen <- rows[accepted, , drop = FALSE]
  if (kind == "scale") sigma[chosen] <- sigma[chosen] * r[accepted]
  if (kind == "shift") mu[chosen] <- mu[chosen] + shift[accepted]
  list(state = state, mu = mu, sigma = sigma, coordinate = coordinate, accepted = accepted)
}
