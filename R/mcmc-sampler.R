# The sampler's engine: its settings, its state, the warm-up and the run of
# the chains, which applies the moves of R/mcmc-moves.R in turn.

# Differential evolution's settings: the jitter added to every proposal,
# how often gamma is 1 (a jump between modes), the chance of a migration
# in a warm-up iteration, the acceptance rate warm-up adapts gamma to, the
# spread of the starting points around the optimum (coordinate units), the
# lag of the outlier rule in interquartile ranges, every how many
# iterations warm-up adds the chains' states to the archive, and how many
# points per parameter the archive starts with, the period of the
# non-decision time's ripple (two walk steps), and the cycle, in
# iterations, of the jumps between lattice cells and between the ripple's
# peaks (each once a cycle; more often costs more than it mixes), the
# share of snooker moves, how many archived states per coordinate a
# lattice cell needs for its own centre and scales, the first step of the
# moves of a group's SDs (on the log scale) and means, every how many
# iterations an independence move takes the place of a
# differential-evolution one, and its t proposal's degrees of freedom.
de_settings <- list(jitter = 0.001, jump_every = 10L, migration = 0.05,
                    target_acceptance = 0.25, initial_sd = 0.1, outlier_iqr = 2,
                    archive_every = 10L, archive_start = 10L,
                    ripple_period = 2 * step_seconds, jump_cycle = 4L, snooker = 0.1,
                    cell_states = 5L, group_step = 0.1, independence_every = 2L,
                    independence_df = 4, wide_range = 0.5, tiny_range = 0.005)

de_gamma <- function(d) 2.38 / sqrt(2 * d)

# Chains by default: the archive supplies the differences, so a few long
# chains do, and long chains are what R-hat needs.
mcmc_default_chains <- 4L


# Robbins-Monro on the log of a step's scale towards the target acceptance
# rate, the t-th adaptation moving by 1 / sqrt(t), within `bounds` (by
# default those of gamma's multiplier).
adapt_scale <- function(scale, rate, t, bounds = c(0.1, 3)) {
  step <- 1 / sqrt(t)
  pmin(pmax(scale * exp(step * (rate - de_settings$target_acceptance)), bounds[1]), bounds[2])
}

# How the chains are laid out. The sampler's state holds every chain of
# every participant as a row of `x` (chains x participants rows, a
# participant's chains together, coefficients in columns), with the rows'
# log-likelihoods `lik` and prior terms `prior` (the priors with the
# coordinates' Jacobians, or the group's normal density), `chain` and
# `block` (the participant) of each row, and each participant's archive
# of past states whose differences propose the moves: rows
# (i - 1) * archive_rows + 1 to i * archive_rows of `archive`, of which
# `from` to `size` are in use (the same for every participant). Each
# participant also has gamma's adapted `scale`, and the centres and scales
# of the boundary's lattice cells (`cells` rows (i - 1) * 60 + l). The
# log-likelihoods, the costly part, are computed for all rows at once by
# `likelihoods(points, block)`, which takes a matrix of points and the
# participant of each (rows with NA are skipped and get -Inf) and may
# spread the participants over worker processes. Everything random happens
# here, on whole vectors in a fixed order, so a run does not depend on the
# workers.
sampler_state <- function(models, chains, warmup) {
  n <- length(models)
  d <- length(models[[1]]$centre)
  initial <- de_settings$archive_start * d
  archive_rows <- initial + chains * (warmup %/% de_settings$archive_every + 1L)
  archive <- matrix(NA_real_, archive_rows * n, d)
  for (i in seq_len(n)) {
    archive[(i - 1L) * archive_rows + seq_len(initial), ] <-
      matrix(models[[i]]$centre, initial, d, byrow = TRUE) +
      stats::rnorm(initial * d, 0, de_settings$initial_sd)
  }
  cells <- do.call(rbind, lapply(models, `[[`, "cells"))
  list(x = matrix(NA_real_, chains * n, d), lik = rep(-Inf, chains * n),
       prior = rep(-Inf, chains * n), chain = rep(seq_len(chains), n),
       block = rep(seq_len(n), each = chains), archive = archive,
       archive_rows = archive_rows, size = initial, from = 1L, scale = rep(1, n),
       gamma = de_gamma(d), cells = cells, archived_cells = cells * NA_real_,
       cell_scales = cells * NA_real_, trace = matrix(NA_real_, max(warmup, 1L), chains * n),
       accepted = numeric(n), moved = numeric(n))
}

# The starting states: dispersed around the optimum, each with a finite
# posterior (up to 100 tries a chain, then the optimum itself).
start_states <- function(state, models, prior_rows, likelihoods) {
  d <- ncol(state$x)
  centres <- t(vapply(models, `[[`, numeric(d), "centre"))[state$block, , drop = FALSE]
  for (attempt in 1:101) {
    unstarted <- which(!is.finite(state$lik + state$prior))
    if (length(unstarted) == 0L) break
    points <- centres[unstarted, , drop = FALSE]
    if (attempt <= 100L) {
      points <- points + matrix(stats::rnorm(length(points), 0, de_settings$initial_sd),
                                ncol = d, byrow = TRUE)
    }
    prior <- prior_rows(points, unstarted)
    points[!is.finite(prior), ] <- NA_real_
    state$x[unstarted, ] <- points
    state$prior[unstarted] <- prior
    state$lik[unstarted] <- likelihoods(points, state$block[unstarted])
  }
  if (!all(is.finite(state$lik + state$prior))) {
    stop(zero_posterior(models[[state$block[which(!is.finite(state$lik + state$prior))[1]]]]),
         call. = FALSE)
  }
  state
}

# Why a participant's posterior is zero at the optimum its chains start
# from: the priors that give it no density there, or else its likelihood.
zero_posterior <- function(model) {
  values <- model$values_of(model$centre)
  zero <- which(vapply(seq_along(values), function(j) {
    !is.finite(model$priors[[j]]$log_density(values[j]))
  }, NA))
  where <- if (is.null(model$label)) "" else sprintf(" (%s)", model$label)
  if (length(zero) == 0L) {
    return(sprintf(paste("the likelihood is zero at the optimum the chains start from%s;",
                         "the data may hold an RT that no parameter value allows"), where))
  }
  shown <- vapply(zero, function(j) {
    sprintf("%s = %s under its prior %s", model$names[j], format(signif(values[j], 4)),
            format(model$priors[[j]]))
  }, "")
  sprintf(paste("the posterior is zero at the optimum the chains start from%s: %s. Give",
                "the prior of %s in spot_prior() limits that hold the optimum"), where,
          paste(shown, collapse = "; "), paste(dQuote(model$names[zero], FALSE), collapse = ", "))
}

# Participant i's archived states from row `from` of its part of the
# archive to the last one in use.
participant_archive <- function(state, i, from = state$from) {
  state$archive[(i - 1L) * state$archive_rows + seq.int(from, state$size), , drop = FALSE]
}

# The row of participant `block`'s lattice cell l in the cells' tables.
cell_row <- function(block, l) (block - 1L) * fit_steps_range[2] + l

# Archived states of the rows' participants: `pick` is the position within
# the part of each participant's archive in use.
archived <- function(state, pick) {
  state$archive[(state$block - 1L) * state$archive_rows + state$from - 1L + pick, ,
                drop = FALSE]
}

# What warm-up adapts: gamma's scale (after differential-evolution moves,
# `tune`), migration between chains, lagging
# chains moved to their participant's best (those whose mean log
# posterior lies below the lower quartile by more than twice the
# interquartile range), and the archive, which at the end of warm-up keeps
# only its second half's states.
warm_up <- function(state, t, warmup, prior_rows, likelihoods, lattice, tune = TRUE) {
  n <- length(state$scale)
  chains <- nrow(state$x) / n
  d <- ncol(state$x)
  if (tune) state$scale <- adapt_scale(state$scale, state$moved / chains, t)
  state <- migrate(state, prior_rows, likelihoods)
  state$trace[t, ] <- state$lik + state$prior
  if (t %in% round(warmup * c(0.25, 0.5, 0.75)) && t >= 4L) {
    means <- colMeans(state$trace[seq.int(ceiling(t / 2), t), , drop = FALSE])
    for (i in seq_len(n)) {
      rows <- (i - 1L) * chains + seq_len(chains)
      q <- stats::quantile(means[rows], c(0.25, 0.75), names = FALSE)
      lagging <- rows[means[rows] < q[1] - de_settings$outlier_iqr * (q[2] - q[1])]
      if (length(lagging) == 0L) next
      best <- rows[which.max(state$lik[rows] + state$prior[rows])]
      state$x[lagging, ] <- matrix(state$x[best, ], length(lagging), d, byrow = TRUE)
      state$lik[lagging] <- state$lik[best]
      state$prior[lagging] <- prior_rows(state$x[lagging, , drop = FALSE], lagging)
    }
  }
  if (t %% de_settings$archive_every == 0L) {
    state$archive[(state$block - 1L) * state$archive_rows + state$size + state$chain, ] <- state$x
    state$size <- state$size + chains
  }
  if (t == warmup) {
    second_half <- de_settings$archive_start * d +
      chains * (warmup %/% (2L * de_settings$archive_every)) + 1L
    if (state$size - second_half + 1L >= 2L * d + 2L) state$from <- second_half
    state$trace <- NULL
    if (!is.na(lattice)) state <- archived_cells(state, lattice)
  }
  state
}

# The centre and scales of each lattice cell of the boundary that holds,
# for a participant, at least `cell_states` archived states per
# coordinate: their means and SDs. A move between two cells uses them
# where both have them, and the fit's optima otherwise.
archived_cells <- function(state, lattice) {
  for (i in seq_len(nrow(state$cells) / fit_steps_range[2])) {
    rows <- participant_archive(state, i)
    cells <- lattice_steps(exp(rows[, lattice]))
    for (l in unique(cells)) {
      here <- rows[cells == l, , drop = FALSE]
      if (nrow(here) < de_settings$cell_states * ncol(rows)) next
      scales <- apply(here, 2L, stats::sd)
      if (!all(is.finite(scales) & scales > 0)) next
      state$archived_cells[cell_row(i, l), ] <- colMeans(here)
      state$cell_scales[cell_row(i, l), ] <- scales
    }
  }
  state
}

# The chains of every participant: each on its own with its priors, or
# around group parameters that each chain draws from their exact
# conditional distribution (normal means, inverse-gamma variances) before
# its participants move, and whose SDs and means also move with the
# participants (group_moves()).
run_chains <- function(models, prior, chains, iter, warmup, kept, hierarchical,
                       likelihoods, independence = hierarchical, resume = NULL) {
  n <- length(models)
  d <- length(models[[1]]$centre)
  if (is.null(resume)) state <- sampler_state(models, chains, warmup)
  if (hierarchical) {
    hyper <- group_hyperpriors(models[[1]], prior)
    centres <- matrix(vapply(models, `[[`, numeric(d), "centre"), d, n)
    mu <- matrix(rowMeans(centres), chains, d, byrow = TRUE)
    sigma <- matrix(pmax(apply(centres, 1, stats::sd), 0.05), chains, d, byrow = TRUE)
    # The group's normal density of points, a row each, in the given rows
    # of the state (whose chain says which group parameters).
    prior_rows <- function(points, rows) {
      k <- state$chain[rows]
      out <- rowSums(stats::dnorm(points, mu[k, , drop = FALSE], sigma[k, , drop = FALSE],
                                  log = TRUE))
      out[is.na(out) | outside_support(points, hyper)] <- -Inf
      out
    }
    group_steps <- list(scale = rep(de_settings$group_step, d),
                        shift = rep(de_settings$group_step, d))
    group_counts <- list(scale = numeric(d), shift = numeric(d))
    hyper_mean <- matrix(hyper$mean, chains, d, byrow = TRUE)
    hyper_precision <- matrix(1 / hyper$mean_sd^2, chains, d, byrow = TRUE)
    hyper_scale <- matrix(hyper$scale, chains, d, byrow = TRUE)
  } else {
    prior_rows <- function(points, rows) {
      vapply(seq_along(rows), function(r) {
        if (anyNA(points[r, ])) -Inf else models[[state$block[rows[r]]]]$log_prior(points[r, ])
      }, 0)
    }
  }
  all_rows <- seq_len(chains * n)
  # Proposals for every row (points with their log Jacobians), valued and
  # accepted or refused; warm-up adapts after the differential-evolution
  # moves.
  metropolis <- function(state, move, t, adapt, tune = TRUE) {
    points <- move$points
    priors <- prior_rows(points, all_rows)
    u <- stats::runif(nrow(points))
    points[!is.finite(priors), ] <- NA_real_
    lik <- likelihoods(points, state$block)
    state <- accept(state, points, lik, priors + move$log_jacobian, u,
                    jacobian = move$log_jacobian)
    if (adapt && t <= warmup) {
      state <- warm_up(state, t, warmup, prior_rows, likelihoods, lattice, tune)
    } else if (adapt) {
      state$accepted <- state$accepted + state$moved
    }
    state
  }
  lattice <- match("boundary", models[[1]]$names)
  ripple <- match(c("nondecision", "nondecision_range"), models[[1]]$names)
  if (is.null(resume)) {
    state <- start_states(state, models, prior_rows, likelihoods)
    draws <- array(NA_real_, c(length(kept), chains, n, d))
    log_lik <- array(NA_real_, c(length(kept), chains, n))
    mean_draws <- sd_draws <- if (hierarchical) array(NA_real_, c(length(kept), chains, d))
    if (!hierarchical) mu <- sigma <- group_steps <- group_counts <- NULL
    # Each participant's independence proposal (see independence_moves()):
    # from the middle of warm-up on, built from the archive so far, and
    # fixed from its end on, built from the second half's.
    proposals <- NULL
    range_steps <- NULL
    done <- 0L
  } else {
    # Where a run stopped or ended: its values, its draws made room for
    # the kept iterations still to come, and the generator as it was then.
    resume <- grow_draws(resume, length(kept))
    for (name in c(sampler_values, kept_values)) assign(name, resume[[name]])
    if (!is.null(resume$seed)) assign(".Random.seed", resume$seed, envir = globalenv())
  }
  progress <- progress_bar(iter - done)
  # What resumes the run from the start of an iteration: taken before each
  # one (copies of R values are shared until one is changed, so this costs
  # next to nothing), and returned, with the error, when one fails.
  snapshot <- function() {
    values <- mget(sampler_values, envir = parent.frame())
    values$seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    values
  }
  stopped <- NULL
  saved <- NULL
  tryCatch(for (t in seq.int(done + 1L, length.out = max(0L, iter - done))) {
    saved <- snapshot()
    if (hierarchical) {
      sums <- rowsum(state$x, state$chain, reorder = TRUE)
      precision <- hyper_precision + n / sigma^2
      centre <- (hyper_mean * hyper_precision + sums / sigma^2) / precision
      proposed <- stats::rnorm(chains * d, centre, 1 / sqrt(precision))
      mu <- truncated_update(hyper, n, mu, sigma, proposed, sigma)$mu
      squares <- rowsum((state$x - mu[state$chain, , drop = FALSE])^2, state$chain,
                        reorder = TRUE)
      proposed <- sqrt(1 / stats::rgamma(chains * d, shape = hyper$shape + n / 2,
                                         rate = hyper_scale + squares / 2))
      sigma <- truncated_update(hyper, n, mu, sigma, mu, proposed)$sigma
      # The group moved: the participants' prior terms follow it.
      state$prior <- prior_rows(state$x, all_rows)
    }
    independent <- !is.null(proposals) && t %% de_settings$independence_every == 0L
    move <- if (independent) independence_moves(state, proposals) else propose(state, t, ripple)
    none <- if (independent) vapply(proposals, is.null, NA)[state$block] else FALSE
    if (any(none)) {
      # A participant without a proposal moves by differential evolution.
      evolved <- propose(state, t, ripple)
      move$points[none, ] <- evolved$points[none, ]
      move$log_jacobian[none] <- evolved$log_jacobian[none]
    }
    state <- metropolis(state, move, t, adapt = TRUE, tune = !independent)
    # A jump between the boundary's lattice cells, and half a cycle later
    # one between the peaks of the non-decision time's ripple.
    phase <- t %% de_settings$jump_cycle
    if (phase == 0L && !is.na(lattice)) {
      state <- metropolis(state, lattice_jumps(state, lattice), t, adapt = FALSE)
    } else if (phase == de_settings$jump_cycle %/% 2L && !is.na(ripple[1])) {
      state <- metropolis(state, ripple_jumps(state, ripple), t, adapt = FALSE)
    } else if (phase == 1L && !hierarchical && !is.null(range_steps)) {
      state <- metropolis(state, range_walk(state, ripple[2], range_steps), t, adapt = FALSE)
    } else if (hierarchical) {
      # The other two phases move the group SDs, then the group means,
      # with the participants.
      kind <- if (phase == 1L) "scale" else "shift"
      moved <- group_moves(kind, state, mu, sigma, group_steps[[kind]], hyper, likelihoods)
      state <- moved$state
      mu <- moved$mu
      sigma <- moved$sigma
      state$prior <- prior_rows(state$x, all_rows)
      if (t <= warmup) {
        # Each step adapts to the target acceptance rate during warm-up.
        for (j in unique(moved$coordinate)) {
          group_counts[[kind]][j] <- group_counts[[kind]][j] + 1
          rate <- mean(moved$accepted[moved$coordinate == j])
          group_steps[[kind]][j] <- adapt_scale(group_steps[[kind]][j], rate,
                                                group_counts[[kind]][j], bounds = c(1e-4, 2))
        }
      }
    }
    if (t == warmup || (t == warmup %/% 2L && warmup >= 100L)) {
      from <- if (t < warmup) 1L else state$from
      if (independence) {
        proposals <- independence_proposals(state, ripple[1], from = from)
        if (all(vapply(proposals, is.null, NA))) proposals <- NULL
      }
      if (!hierarchical && !is.na(ripple[2])) {
        range_steps <- range_walk_steps(state, ripple[2], from)
      }
    }
    row <- match(t, kept)
    if (!is.na(row)) {
      draws[row, , , ] <- state$x
      log_lik[row, , ] <- state$lik
      if (hierarchical) {
        mean_draws[row, , ] <- mu
        sd_draws[row, , ] <- sigma
      }
    }
    if (t %% 50L == 0L || t == iter) progress(amount = min(50L, t - 50L * ((t - 1L) %/% 50L)))
    done <- t
  }, error = function(e) stopped <<- e)
  if (is.null(stopped)) {
    # A finished run goes on, if extended, from the generator as it is then.
    saved <- snapshot()
    saved$seed <- NULL
  }
  saved[kept_values] <- list(draws, log_lik, mean_draws, sd_draws)
  list(draws = draws, log_lik = log_lik, mean = mean_draws, sd = sd_draws,
       hyper = if (hierarchical) hyper, done = done,
       acceptance = state$accepted / (chains * max(1L, done - warmup)),
       stopped = stopped, resume = saved)
}

# The values a run carries from one iteration to the next, which resume it
# from where it is, and the draws it keeps. The draws are not part of the
# snapshot taken before each iteration: a snapshot that shared them would
# make every iteration's write copy them whole. An iteration writes its
# draws last, so those of the iterations done are all there when one fails.
sampler_values <- c("state", "mu", "sigma", "group_steps", "group_counts", "proposals",
                    "range_steps",
                    "done")
kept_values <- c("draws", "log_lik", "mean_draws", "sd_draws")

# A run's draws with room for `rows` kept iterations in all.
grow_draws <- function(resume, rows) {
  for (name in kept_values) {
    old <- resume[[name]]
    if (is.null(old) || dim(old)[1] >= rows) next
    grown <- array(NA_real_, c(rows, dim(old)[-1]))
    index <- c(list(seq_len(dim(old)[1])), rep(list(TRUE), length(dim(old)) - 1L))
    grown <- do.call(`[<-`, c(list(grown), index, list(value = old)))
    resume[[name]] <- grown
  }
  resume
}
