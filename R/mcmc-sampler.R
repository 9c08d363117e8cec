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
#
# For a group the state also holds the group parameters of each chain,
# `mu` and `sigma` (chains x coefficients), with the adapted steps of the
# moves of the group's SDs and means and their counts (`group_steps`,
# `group_counts`); every run holds the independence proposals
# (`proposals`), the range walk's steps (`range_steps`) and the iterations
# done (`done`).
new_sampler_state <- function(models, chains, warmup, hierarchical) {
  state <- sampler_state(models, chains, warmup)
  d <- ncol(state$x)
  n <- length(models)
  state[c("mu", "sigma", "group_steps", "group_counts", "proposals", "range_steps")] <-
    list(NULL)
  if (hierarchical) {
    centres <- matrix(vapply(models, `[[`, numeric(d), "centre"), d, n)
    state$mu <- matrix(rowMeans(centres), chains, d, byrow = TRUE)
    state$sigma <- matrix(pmax(apply(centres, 1, stats::sd), 0.05), chains, d, byrow = TRUE)
    state$group_steps <- list(scale = rep(de_settings$group_step, d),
                              shift = rep(de_settings$group_step, d))
    state$group_counts <- list(scale = numeric(d), shift = numeric(d))
  }
  state$done <- 0L
  validate_sampler_state(state, hierarchical)
}

# The fields every state has, and those of a group's.
sampler_fields <- c("x", "lik", "prior", "chain", "block", "archive", "archive_rows", "size",
                    "from", "scale", "gamma", "cells", "archived_cells", "cell_scales",
                    "accepted", "moved", "done")
group_fields <- c("mu", "sigma", "group_steps", "group_counts")

# A state has its fields, its rows agree, and a group's has group
# parameters for each chain.
validate_sampler_state <- function(state, hierarchical) {
  missing <- setdiff(sampler_fields, names(state))
  if (hierarchical) {
    missing <- c(missing, group_fields[vapply(group_fields, function(f) is.null(state[[f]]), NA)])
  }
  rows <- nrow(state$x)
  if (length(missing) > 0L || length(state$lik) != rows || length(state$prior) != rows ||
      length(state$chain) != rows || length(state$block) != rows ||
      (hierarchical && !identical(dim(state$mu), c(max(state$chain), ncol(state$x))))) {
    stop("internal error: the sampler's state is malformed",
         if (length(missing) > 0L) paste0(" (it lacks ", paste(missing, collapse = ", "), ")"),
         call. = FALSE)
  }
  state
}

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
    prior <- prior_rows(state, points, unstarted)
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
      state$prior[lagging] <- prior_rows(state, state$x[lagging, , drop = FALSE], lagging)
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
# participants (group_moves()). An iteration is sampler_iteration(); the
# moves it makes, and when, are in sampler_cycle.
run_chains <- function(models, prior, chains, iter, warmup, kept, hierarchical,
                       likelihoods, independence = hierarchical, resume = NULL) {
  run <- sampler_context(models, prior, chains, warmup, hierarchical, likelihoods,
                         independence)
  if (is.null(resume)) {
    state <- new_sampler_state(models, chains, warmup, hierarchical)
    state <- start_states(state, models, run$prior_rows, likelihoods)
    out <- kept_arrays(length(kept), chains, length(models), ncol(state$x), hierarchical)
  } else {
    # Where a run stopped or ended: its state, its draws made room for the
    # kept iterations still to come, and the generator as it was then.
    resume <- grow_draws(resume, length(kept))
    state <- validate_sampler_state(resumed_state(resume), hierarchical)
    out <- resume[kept_values]
    if (!is.null(resume$seed)) assign(".Random.seed", resume$seed, envir = globalenv())
  }
  progress <- progress_bar(iter - state$done)
  # What resumes the run from the start of an iteration: taken before each
  # one (copies of R values are shared until one is changed, so this costs
  # next to nothing), and returned, with the error, when one fails.
  snapshot <- function(state) {
    list(state = state, seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
  }
  stopped <- NULL
  saved <- NULL
  tryCatch(for (t in seq.int(state$done + 1L, length.out = max(0L, iter - state$done))) {
    saved <- snapshot(state)
    state <- sampler_iteration(run, state, t)
    row <- match(t, kept)
    if (!is.na(row)) {
      out$draws[row, , , ] <- state$x
      out$log_lik[row, , ] <- state$lik
      if (hierarchical) {
        out$mean_draws[row, , ] <- state$mu
        out$sd_draws[row, , ] <- state$sigma
      }
    }
    if (t %% 50L == 0L || t == iter) progress(amount = min(50L, t - 50L * ((t - 1L) %/% 50L)))
    state$done <- t
  }, error = function(e) stopped <<- e)
  if (is.null(stopped)) {
    # A finished run goes on, if extended, from the generator as it is then.
    saved <- snapshot(state)
    saved$seed <- NULL
  }
  saved[kept_values] <- out[kept_values]
  list(draws = out$draws, log_lik = out$log_lik, mean = out$mean_draws, sd = out$sd_draws,
       hyper = run$hyper, done = state$done,
       acceptance = state$accepted / (chains * max(1L, state$done - warmup)),
       stopped = stopped, resume = saved)
}

# What every iteration of a run reads and does not change: the models, the
# group's hyperpriors (for a group), the prior terms of points in rows of
# the state (prior_rows(state, points, rows)), the likelihoods, and the
# coefficients that the lattice and ripple moves change.
sampler_context <- function(models, prior, chains, warmup, hierarchical, likelihoods,
                            independence) {
  n <- length(models)
  d <- length(models[[1]]$centre)
  run <- list(models = models, chains = chains, n = n, d = d, warmup = warmup,
              hierarchical = hierarchical, likelihoods = likelihoods,
              independence = independence, all_rows = seq_len(chains * n),
              lattice = match("boundary", models[[1]]$names),
              ripple = match(c("nondecision", "nondecision_range"), models[[1]]$names))
  if (hierarchical) {
    hyper <- group_hyperpriors(models[[1]], prior)
    run$hyper <- hyper
    run$hyper_mean <- matrix(hyper$mean, chains, d, byrow = TRUE)
    run$hyper_precision <- matrix(1 / hyper$mean_sd^2, chains, d, byrow = TRUE)
    run$hyper_scale <- matrix(hyper$scale, chains, d, byrow = TRUE)
    # The group's normal density of points, a row each, in the given rows
    # of the state (whose chain says which group parameters).
    run$prior_rows <- function(state, points, rows) {
      k <- state$chain[rows]
      out <- rowSums(stats::dnorm(points, state$mu[k, , drop = FALSE],
                                  state$sigma[k, , drop = FALSE], log = TRUE))
      out[is.na(out) | outside_support(points, hyper)] <- -Inf
      out
    }
  } else {
    run$prior_rows <- function(state, points, rows) {
      vapply(seq_along(rows), function(r) {
        if (anyNA(points[r, ])) -Inf else models[[state$block[rows[r]]]]$log_prior(points[r, ])
      }, 0)
    }
  }
  run
}

# The arrays of kept draws: coefficients, log-likelihoods, and for a group
# its means and SDs, by kept iteration and chain.
kept_arrays <- function(kept, chains, n, d, hierarchical) {
  group <- if (hierarchical) array(NA_real_, c(kept, chains, d))
  list(draws = array(NA_real_, c(kept, chains, n, d)),
       log_lik = array(NA_real_, c(kept, chains, n)), mean_draws = group, sd_draws = group)
}

# One iteration: a group draws its parameters, every chain makes its main
# move (differential evolution, or an independence proposal), then the
# move whose turn it is in the cycle; the middle and the end of warm-up
# build the proposals that later iterations use.
sampler_iteration <- function(run, state, t) {
  if (run$hierarchical) state <- group_gibbs(run, state)
  state <- main_move(run, state, t)
  turn <- cycle_turn(run, state, t)
  if (!is.na(turn)) state <- sampler_cycle[[turn]]$run(run, state, t)
  if (t == run$warmup || (t == run$warmup %/% 2L && run$warmup >= 100L)) {
    state <- build_proposals(run, state, t)
  }
  state
}

# The moves that take turns over the cycle of de_settings$jump_cycle
# iterations: at each iteration the first whose phase it is (any phase,
# for one without) and that applies runs. A jump between the boundary's
# lattice cells, and half a cycle later one between the peaks of the
# non-decision time's ripple; a walk of a wide range of base times for a
# participant on its own; and for a group, the moves of its SDs (phase 1)
# or means with the participants, whose steps adapt during warm-up.
sampler_cycle <- list(
  lattice = list(
    phase = 0L, applies = function(run, state) !is.na(run$lattice),
    run = function(run, state, t) {
      metropolis(run, state, lattice_jumps(state, run$lattice), t, adapt = FALSE)
    }),
  ripple = list(
    phase = de_settings$jump_cycle %/% 2L, applies = function(run, state) !is.na(run$ripple[1]),
    run = function(run, state, t) {
      metropolis(run, state, ripple_jumps(state, run$ripple), t, adapt = FALSE)
    }),
  range_walk = list(
    phase = 1L,
    applies = function(run, state) !run$hierarchical && !is.null(state$range_steps),
    run = function(run, state, t) {
      metropolis(run, state, range_walk(state, run$ripple[2], state$range_steps), t,
                 adapt = FALSE)
    }),
  group = list(
    phase = NULL, applies = function(run, state) run$hierarchical,
    run = function(run, state, t) {
      group_step(run, state, t, if (t %% de_settings$jump_cycle == 1L) "scale" else "shift")
    })
)

# The move of sampler_cycle whose turn it is at iteration t, or NA.
cycle_turn <- function(run, state, t) {
  phase <- t %% de_settings$jump_cycle
  for (name in names(sampler_cycle)) {
    move <- sampler_cycle[[name]]
    if ((is.null(move$phase) || phase == move$phase) && move$applies(run, state)) return(name)
  }
  NA_character_
}

# Proposals for every row (points with their log Jacobians), valued and
# accepted or refused; with `adapt`, warm-up adapts after the move.
metropolis <- function(run, state, move, t, adapt, tune = TRUE) {
  points <- move$points
  priors <- run$prior_rows(state, points, run$all_rows)
  u <- stats::runif(nrow(points))
  points[!is.finite(priors), ] <- NA_real_
  lik <- run$likelihoods(points, state$block)
  state <- accept(state, points, lik, priors + move$log_jacobian, u,
                  jacobian = move$log_jacobian)
  if (adapt && t <= run$warmup) {
    state <- warm_up(state, t, run$warmup, run$prior_rows, run$likelihoods, run$lattice, tune)
  } else if (adapt) {
    state$accepted <- state$accepted + state$moved
  }
  state
}

# Each chain's group means and SDs drawn from their conditional
# distribution given its participants (truncated where the support is
# bounded); the participants' prior terms follow them.
group_gibbs <- function(run, state) {
  n <- run$n
  sums <- rowsum(state$x, state$chain, reorder = TRUE)
  precision <- run$hyper_precision + n / state$sigma^2
  centre <- (run$hyper_mean * run$hyper_precision + sums / state$sigma^2) / precision
  proposed <- stats::rnorm(run$chains * run$d, centre, 1 / sqrt(precision))
  state$mu <- truncated_update(run$hyper, n, state$mu, state$sigma, proposed, state$sigma)$mu
  squares <- rowsum((state$x - state$mu[state$chain, , drop = FALSE])^2, state$chain,
                    reorder = TRUE)
  proposed <- sqrt(1 / stats::rgamma(run$chains * run$d, shape = run$hyper$shape + n / 2,
                                     rate = run$hyper_scale + squares / 2))
  state$sigma <- truncated_update(run$hyper, n, state$mu, state$sigma, state$mu,
                                  proposed)$sigma
  state$prior <- run$prior_rows(state, state$x, run$all_rows)
  state
}

# The main move: differential evolution, or every
# de_settings$independence_every iterations once the proposals exist an
# independence proposal (differential evolution for a participant without
# one); gamma's scale adapts after differential-evolution moves only.
main_move <- function(run, state, t) {
  proposals <- state$proposals
  independent <- !is.null(proposals) && t %% de_settings$independence_every == 0L
  move <- if (independent) {
    independence_moves(state, proposals)
  } else {
    propose(state, t, run$ripple)
  }
  none <- if (independent) vapply(proposals, is.null, NA)[state$block] else FALSE
  if (any(none)) {
    evolved <- propose(state, t, run$ripple)
    move$points[none, ] <- evolved$points[none, ]
    move$log_jacobian[none] <- evolved$log_jacobian[none]
  }
  metropolis(run, state, move, t, adapt = TRUE, tune = !independent)
}

# A move of the group's SDs ("scale") or means ("shift") with the
# participants; each coordinate's step adapts to the target acceptance rate
# during warm-up.
group_step <- function(run, state, t, kind) {
  moved <- group_moves(kind, state, state$mu, state$sigma, state$group_steps[[kind]],
                       run$hyper, run$likelihoods)
  state <- moved$state
  state$mu <- moved$mu
  state$sigma <- moved$sigma
  state$prior <- run$prior_rows(state, state$x, run$all_rows)
  if (t <= run$warmup) {
    for (j in unique(moved$coordinate)) {
      state$group_counts[[kind]][j] <- state$group_counts[[kind]][j] + 1
      rate <- mean(moved$accepted[moved$coordinate == j])
      state$group_steps[[kind]][j] <- adapt_scale(state$group_steps[[kind]][j], rate,
                                                  state$group_counts[[kind]][j],
                                                  bounds = c(1e-4, 2))
    }
  }
  state
}

# The proposals built from the archive at the middle of warm-up and at its
# end: each participant's independence proposal (see
# independence_moves()), and the range walk's steps.
build_proposals <- function(run, state, t) {
  from <- if (t < run$warmup) 1L else state$from
  if (run$independence) {
    proposals <- independence_proposals(state, run$ripple[1], from = from)
    state["proposals"] <- list(if (!all(vapply(proposals, is.null, NA))) proposals)
  }
  if (!run$hierarchical && !is.na(run$ripple[2])) {
    state["range_steps"] <- list(range_walk_steps(state, run$ripple[2], from))
  }
  state
}

# The state of a run to resume. A run saved before the group's parameters,
# the proposals and the iterations done joined the state kept them beside
# it.
resumed_state <- function(resume) {
  state <- resume$state
  loose <- c(group_fields, "proposals", "range_steps", "done")
  for (name in intersect(loose, setdiff(names(resume), names(state)))) {
    state[name] <- list(resume[[name]])
  }
  if (is.null(state$done)) state$done <- 0L
  state
}

# The values a run resumes from, and the draws it keeps. The draws are not
# part of the snapshot taken before each iteration: a snapshot that shared
# them would make every iteration's write copy them whole. An iteration
# writes its draws last, so those of the iterations done are all there
# when one fails.
kept_values <- c("draws", "log_lik", "mean_draws", "sd_draws")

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
