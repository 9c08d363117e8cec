# Bayesian fits by differential-evolution MCMC (ter Braak, 2006; Turner,
# Sederberg, Brown & Steyvers, 2013): the exact likelihood of spot_fit(),
# priors from spot_prior(), and for a group, participants drawn around
# group means.

#' Bayesian estimation by differential-evolution MCMC
#'
#' `spot_mcmc()` samples the posterior distribution of the model's
#' parameters for one participant, or for a group with a hierarchical
#' model, with the exact likelihood of [spot_fit()]. The model is specified
#' as for [spot_fit()]; the priors come from [spot_prior()].
#'
#' @section The sampler:
#' Differential-evolution MCMC proposes each chain's move along the
#' difference of two earlier states, scaled by \eqn{\gamma = 2.38 /
#' \sqrt{2d}}{gamma = 2.38 / sqrt(2 d)} for \eqn{d} parameters (1 in every
#' tenth iteration, to jump between modes), plus a uniform jitter of
#' \eqn{\pm 0.001}{+-0.001}, and accepts it by the Metropolis rule. As in
#' DE-MC with an archive (ter Braak & Vrugt, 2008), the differences come
#' from an archive of the chains' past states, so that a few long chains
#' suffice (4 by default) and each chain is a Markov chain of its own; a
#' tenth of the moves are their snooker moves, which follow skewed and
#' curved posteriors such as the spotlight's ridge of width and rate. It
#' works on an unconstrained coordinate per parameter (see [spot_prior()],
#' Groups; with both spotlight parameters free, the shrink rate's is the
#' log of the time to narrow, `spot_width / shrink_rate`, as in
#' [spot_fit()]), and the priors enter with the Jacobians of the
#' coordinates. The chains start from points dispersed around the
#' [spot_fit()] optimum (for a group, each participant's).
#'
#' For a group, from the middle of warm-up on, every other iteration replaces
#' the differential-evolution move by an independence move: each chain draws
#' all coordinates but the non-decision time's afresh from a multivariate t
#' with 4 degrees of freedom whose mean and covariance are those of the
#' participant's archived states, conditional on the chain's non-decision time
#' (whose ripple, below, would refuse nearly any new value), and accepts it by
#' the Metropolis-Hastings ratio with the proposal's densities. Where the
#' posterior is close to that proposal, an accepted move forgets where the
#' chain was at once, whereas differential evolution takes tens of iterations.
#' A group's participants follow the group means where their data say little,
#' so this is what lets those group parameters mix (one participant's
#' posterior mixes well without it, and its non-decision time, which only
#' differential evolution moves, would mix less). The proposal is rebuilt at
#' the end of warm-up from the archive's second half and is fixed from then
#' on.
#'
#' During warm-up the sampler adapts, then stops: it adds the chains'
#' states to the archive every tenth iteration, scales \eqn{\gamma} towards
#' an acceptance rate of 0.25, passes states between randomly chosen chains
#' (migration, with probability 0.05 an iteration), and at a quarter, half
#' and three quarters of the warm-up moves chains whose log posterior lags
#' far behind the others' (below the lower quartile by more than twice the
#' interquartile range) to the state of the best chain. After warm-up the
#' archive keeps the states of the warm-up's second half and is fixed, so
#' every move is a Metropolis or Metropolis-Hastings step that keeps the
#' posterior exactly. The warm-up draws are discarded.
#'
#' Two features of the exact likelihood get moves of their own.
#' * **The boundary's lattice.** The walk's boundaries lie on a lattice
#'   (see [spot_fit()]): within one lattice cell of `boundary` the walk is
#'   the same and only the start spread's unit changes, so the likelihood
#'   changes with `boundary` in steps. The sampler samples `boundary` as
#'   the continuous parameter it is, with its prior, and computes the
#'   likelihood at the boundary drawn; the posterior is then exactly the
#'   step function times the prior, and within a cell the draws follow the
#'   prior. Differential evolution needs no gradient, so the steps do it no
#'   harm, but the other parameters' posterior differs from cell to cell.
#'   Every fourth iteration each chain therefore proposes the neighbouring cell
#'   (up or down): the boundary mapped affinely from its cell onto that
#'   one, and the other coordinates mapped from the one cell's centre to
#'   the other's. During warm-up the centres are the [spot_fit()] optima at
#'   the lattice points (the best the fit reached at each) and the map is
#'   a shift; from the end of warm-up on, between two cells that each hold
#'   enough of the archived warm-up states, the centres are those states'
#'   means and each coordinate is also rescaled by the ratio of their SDs
#'   (elsewhere the map stays the fit's shift). The maps
#'   are fixed once sampling starts; the map back is the inverse, and the
#'   Metropolis-Hastings ratio includes its Jacobian.
#' * **The ripple of the non-decision time.** Base times are whole walk
#'   steps and first passages keep the parity of the walk's steps, so the
#'   likelihood ripples along `nondecision` with a period of 2 ms, and a
#'   posterior has narrow peaks 2 ms apart. Half the differential-evolution
#'   moves shift the two ends of the non-decision times' spread by whole
#'   periods only, so that a chain at a peak proposes another peak, and
#'   every fourth iteration (between the lattice moves) each chain proposes
#'   one end, or both, 2 ms up or down.
#'   Both are translations of the ends whose inverse is the opposite one,
#'   with their Jacobians in the ratio.
#' * **A range of base times below a few ms.** The walk's 1-ms steps cannot
#'   tell such ranges apart, so the likelihood is flat there and the
#'   posterior of the range's log has the prior's long tail, over several
#'   units. A participant whose warm-up states put the range there (their
#'   median below 5 ms) also moves the range alone, in the iteration after
#'   each lattice move, by a random walk on its log with steps of 2.4
#'   times the states' SD of it (at least 1.2), set in the middle and at
#'   the end of warm-up. Other participants' runs are as without it. (Not
#'   in a hierarchical fit, whose iterations there move the group.)
#'
#' `bench/bench-sbc.R` checks by simulation-based calibration that the
#' posteriors, `boundary`'s included, are calibrated.
#'
#' A group's update alternates: each chain's group means and variances are
#' drawn from their exact conditional distributions given its
#' participants (normal and inverse gamma), then each participant's
#' parameters move as above given the group. A group SD whose participants'
#' data say little about its parameter (often the spotlight's width) mixes
#' slowly under these updates alone, since the participants' values and
#' their SD hold each other in place, and so does such a group mean; so in
#' the iterations without a jump each chain also rescales one group SD,
#' drawn at random, together with every participant's distance from the
#' group mean in that parameter, or shifts one group mean together with
#' every participant's value, accepted by the Metropolis-Hastings ratio
#' with its Jacobian. The boundary's walk exists only on the lattice's
#' points from 2 to 60 steps (0.09 to 146.41), so its group normal is
#' truncated there: a participant outside has no density, and the
#' truncation's mass, which changes with the group mean and SD, enters
#' every move of those (the exact conditional draws above become
#' proposals, taken or refused by the Metropolis-Hastings ratio of the
#' masses). The participants are
#' independent given the group, so their likelihoods can be computed in
#' parallel (`cores`); every random number is drawn in the main process in
#' a fixed order, so the draws are the same for any number of cores.
#'
#' Random numbers come from R's generator only, so [set.seed()] reproduces
#' a run; the generator's kinds are left as they were. A run can be
#' interrupted at any time. A run that an error stops (a worker process
#' that died, say) is not lost: it returns the draws made so far with a
#' warning, and [spot_resume()] goes on from there, or extends a run that
#' finished.
#'
#' @inheritParams spot_fit
#' @param prior Priors, from [spot_prior()].
#' @param chains Number of chains, at least 3 (4 by default).
#' @param iter Iterations per chain, warm-up included, that the run makes
#'   before it first checks its draws (see `max_iter`). For one
#'   participant the default gives a bulk effective sample size of about
#'   400 or more for every parameter on typical data. A group's default
#'   gives an R-hat of about 1.01 or less for every group parameter of a
#'   group of 40 with 3 conditions of 240 trials; each of its iterations
#'   costs a likelihood per participant, and its group parameters borrow
#'   from every participant, so it is lower.
#' @param max_iter,max_time How far the run may go on by itself. After
#'   `iter` iterations it checks every quantity it reports (group means and
#'   SDs, each participant's parameters): while one has a split R-hat above
#'   1.01, or a bulk or tail effective sample size below 400 (or one that
#'   cannot be computed), it goes on in blocks of `iter - warmup` further
#'   iterations, with the same warm-up, until all meet those targets, it
#'   has made `max_iter` iterations (by default 4 times `iter`), or
#'   `max_time` seconds have passed since the call began (by default no
#'   limit). It warns of any quantity still short, and says how to go on.
#'   `max_iter = iter` runs exactly `iter` iterations.
#' @param warmup Warm-up iterations per chain, discarded.
#' @param thin Keep every `thin`-th draw after warm-up.
#' @param by Name of the column that identifies participants, for a group.
#' @param hierarchical With `by`, whether the participants' parameters are
#'   drawn from a group distribution (`TRUE`, the default) or each
#'   participant has the priors of `prior` on its own (`FALSE`).
#' @param starts Starting points of the optimisation that gives the
#'   chains' centre (see [spot_fit()]).
#' @param cores Worker processes over which the participants'
#'   likelihoods are spread (forked where the system can, sockets
#'   elsewhere). The draws are the same for any number.
#' @return An object of class `spot_mcmc`: `draws`, an array of the kept
#'   draws (iteration x chain x participant x parameter, on the reported
#'   scale); for a group, `group`, a list of arrays `mean` (the group means
#'   on the reported scale: the parameters of the group's median
#'   participant) and `sd` (the group SDs on the coordinate scale); the
#'   log posterior of each draw; the optimum each participant started from;
#'   the data; the settings; `stopped`, NULL for a run that finished, or
#'   the `iteration` and `message` of the error that stopped it; and the
#'   sampler's state, from which [spot_resume()] goes on. It has methods
#'   [print()][print.spot_mcmc()], `summary()`, `coef()`, `as.data.frame()`,
#'   [log_lik()] and [plot()][plot.spot_mcmc()], and `as_draws()` and
#'   `loo()` when the packages posterior and loo are installed.
#' @references ter Braak, C. J. F. (2006). A Markov chain Monte Carlo
#'   version of the genetic algorithm Differential Evolution: easy Bayesian
#'   computing for real parameter spaces. *Statistics and Computing, 16*,
#'   239--249.
#'
#'   ter Braak, C. J. F., & Vrugt, J. A. (2008). Differential Evolution
#'   Markov Chain with snooker updater and fewer chains. *Statistics and
#'   Computing, 18*, 435--446.
#'
#'   Turner, B. M., Sederberg, P. B., Brown, S. D., & Steyvers, M. (2013).
#'   A method for efficiently sampling from distributions with correlated
#'   dimensions. *Psychological Methods, 18*(3), 368--384.
#' @seealso [spot_prior()], [summary.spot_mcmc()], [spot_resume()], [spot_fit()]
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- spot_mcmc(p01, iter = 600, warmup = 300)
#' post
#' }
#' @export
spot_mcmc <- function(data,
                      free,
                      fixed = list(),
                      flanker_weight = c(congruent = 1, incongruent = -1),
                      prior = spot_prior(), chains = NULL,
                      iter = if (hierarchical) 8000 else 14000, warmup = floor(iter / 4),
                      thin = 1, by = NULL, hierarchical = !is.null(by), vary = NULL,
                      rt = "rt", correct = "correct", condition = "condition",
                      contaminant = 0.001, starts = 5, cores = 1L, control = list(),
                      max_iter = 4 * iter, max_time = Inf) {
  started <- Sys.time()
  if (!inherits(prior, "spot_prior")) stop_arg("prior", "priors from spot_prior()", prior)
  hierarchical <- check_flag(hierarchical, "hierarchical")
  iter <- check_whole(iter, "iter", min = 1, max = 1e7)
  warmup <- check_whole(warmup, "warmup", min = 0, max = 1e7)
  if (warmup >= iter) {
    stop(sprintf(paste("`warmup` (%d) must be below `iter` (%d): the warm-up draws are",
                       "discarded, and the draws after them are the sample"), warmup, iter),
         call. = FALSE)
  }
  thin <- check_whole(thin, "thin", min = 1, max = iter - warmup)
  max_iter <- check_whole(max_iter, "max_iter", min = iter, max = 1e8)
  if (!(is.numeric(max_time) && length(max_time) == 1L && !is.na(max_time) && max_time > 0)) {
    stop_arg("max_time", "a single positive number of seconds (or Inf)", max_time)
  }
  if ((iter - warmup) %/% thin < 4L) {
    stop(sprintf(paste("`iter` = %d with `warmup` = %d and `thin` = %d keeps %d draws per",
                       "chain; R-hat and the effective sample sizes need at least 4"),
                 iter, warmup, thin, (iter - warmup) %/% thin), call. = FALSE)
  }
  if (!is.null(chains)) {
    if (!is_single_number(chains) || chains != trunc(chains)) {
      stop_arg("chains", "a single whole number", chains)
    }
    if (chains < 3) {
      stop(sprintf(paste("`chains` must be at least 3: differential evolution proposes each",
                         "chain's move from two others (given %s; three times the number of",
                         "parameters is usual)"), format(chains)), call. = FALSE)
    }
    chains <- check_whole(chains, "chains", min = 3, max = 1000)
  }
  cores <- check_whole(cores, "cores", min = 1, max = 1024)
  if (hierarchical && is.null(by)) {
    stop("`hierarchical = TRUE` needs the participants: name their column in `by`",
         call. = FALSE)
  }
  if (missing(flanker_weight)) flanker_weight <- weights_from_labels(data, condition)
  if (missing(free)) free <- unfixed_defaults(fixed)
  setup <- fit_setup(free, fixed, flanker_weight, starts, NULL, contaminant, control, vary,
                     method = "ml")
  check_mcmc_priors(prior, setup$free)
  groups <- if (is.null(by)) {
    note_pooling(data, by)
    list(data)
  } else {
    split_groups(data, by)
  }
  if (length(groups) == 0L) stop("`data` has no participants to fit", call. = FALSE)
  if (hierarchical && length(groups) < 2L) {
    stop(sprintf(paste("a hierarchical fit needs at least 2 participants, but column %s has",
                       "%d; give `hierarchical = FALSE` for one"), dQuote(by, FALSE),
                 length(groups)), call. = FALSE)
  }
  trials <- lapply(groups, function(group) {
    fit_data(group, rt, correct, condition, setup$weights, setup$vary)
  })

  # The optima the chains start around: spot_fit()'s, with its refusals
  # and warnings about what a participant's data cannot identify. With
  # workers, they fit the participants too.
  cores <- min(cores, length(trials))
  cluster <- NULL
  if (cores > 1L) {
    cluster <- start_workers(cores)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
  }
  optima <- if (is.null(cluster)) {
    lapply(trials, mcmc_optimum, setup = setup)
  } else {
    parallel::clusterApply(cluster, trials, mcmc_optimum, setup = setup)
  }
  for (i in seq_along(optima)) {
    prefix <- if (is.null(by)) "" else sprintf("%s %s: ", by, names(groups)[i])
    if (inherits(optima[[i]], "error")) {
      stop(prefix, conditionMessage(optima[[i]]), call. = FALSE)
    }
    for (message in optima[[i]]$warnings) warning(prefix, message, call. = FALSE)
  }
  models <- lapply(optima, mcmc_model, prior = prior)
  if (!is.null(by)) {
    for (i in seq_along(models)) models[[i]]$label <- sprintf("%s %s", by, names(groups)[i])
  }
  coefficient_sets <- lapply(models, `[[`, "names")
  if (length(unique(coefficient_sets)) > 1L) {
    stop("the participants' data give different coefficients (their design cells differ); ",
         "a group fit needs the same ones for every participant", call. = FALSE)
  }
  d <- length(models[[1]]$names)
  if (d == 0L) stop("`free` leaves no parameter to sample", call. = FALSE)
  if (is.null(chains)) chains <- mcmc_default_chains

  settings <- list(chains = chains, iter = iter, warmup = warmup, thin = thin, asked = iter,
                   max_iter = max_iter, max_time = max_time)
  run <- sampler_run(models, optima, prior, settings, hierarchical, cores, cluster = cluster)
  out <- new_spot_mcmc(run, models, optima, trials, names(groups), by, hierarchical, prior,
                       settings, match.call(), warn = FALSE)
  run_until_converged(out, started, cluster)
}

# Extends a run in blocks of its sampling length (iter - warmup
# iterations) until every reported quantity meets the targets, the run
# reaches `max_iter` iterations, or `max_time` seconds have passed since
# `started`; then warns of what is still short.
run_until_converged <- function(out, started, cluster = NULL) {
  repeat {
    if (!is.null(out$stopped)) {
      warning(stopped_message(out), call. = FALSE)
      return(out)
    }
    problems <- convergence_problems(out)
    settings <- out$settings
    spent <- as.double(difftime(Sys.time(), started, units = "secs"))
    done <- converged(problems) || settings$iter >= settings$max_iter
    if (!done && spent >= settings$max_time) {
      out$settings$out_of_time <- TRUE
      done <- TRUE
    }
    if (done) {
      warn_convergence(out, problems)
      return(out)
    }
    settings$iter <- min(settings$max_iter, settings$iter + (settings$asked - settings$warmup))
    out <- continue_run(out, settings, cluster = cluster, warn = FALSE)
  }
}
formals(spot_mcmc)$free <- as_typed(default_free)

check_mcmc_priors <- function(prior, free) {
  for (name in free) {
    if (name == "boundary" || !is.null(prior[[name]]) || startsWith(name, weight_prefix)) {
      check_support(name, prior_of(prior, name))
    }
  }
  invisible()
}

# What the sampler needs of one participant: the coefficients, their
# coordinates and priors, and the log-likelihood at a point of the
# coordinates (the compiled objective of spot_fit(), at all drift nodes).
mcmc_model <- function(fit, prior) {
  setup <- fit$setup
  estimates <- coef(fit)
  parameter_names <- names(estimates)
  coordinates <- lapply(parameter_names, sampler_coordinate)
  priors <- lapply(parameter_names, function(name) prior_of(prior, name))
  base <- fit$parameters[model_parameter_names]
  search_boundary <- "boundary" %in% parameter_names
  max_upper <- if (search_boundary) 2 * fit_steps_range[2] else walk_geometry(base$boundary)$upper
  evaluate <- make_evaluator(fit$trials, setup, base$step_limit, max_upper)
  nodes <- setup$control$drift_nodes
  shares <- which(parameter_of(parameter_names) == "start_range")
  # The values on the priors' scale (start_range as a share of boundary).
  # With both spotlight parameters free, the shrink rate's coordinate is
  # the log of the time to narrow, spot_width / shrink_rate, which the data
  # pin down, as in spot_fit(). `x` is one point or a matrix of points in
  # rows.
  width <- match("spot_width", parameter_names)
  rate <- match("shrink_rate", parameter_names)
  narrowing <- !is.na(width) && !is.na(rate)
  values_of <- function(x) {
    v <- x
    if (is.matrix(x)) {
      for (j in seq_along(parameter_names)) v[, j] <- coordinates[[j]]$to(x[, j])
      if (narrowing) v[, rate] <- v[, width] / exp(x[, rate])
    } else {
      for (j in seq_along(x)) v[j] <- coordinates[[j]]$to(x[j])
      if (narrowing) v[rate] <- v[width] / exp(x[rate])
    }
    v
  }
  parameters_of <- function(v) {
    params <- base
    for (j in seq_along(v)) params[[parameter_names[j]]] <- v[j]
    for (j in shares) params[[parameter_names[j]]] <- v[j] * params$boundary
    params
  }
  # The support on the sampler's coordinates: finite only for the boundary,
  # whose walk exists on the lattice's points alone.
  support <- vapply(parameter_names, function(name) {
    sampler_coordinate(name)$from(parameter_support(name))
  }, c(lower = 0, upper = 0))
  if (narrowing) support[, rate] <- c(-Inf, Inf)
  log_lik <- function(x) {
    params <- parameters_of(values_of(x))
    if (search_boundary && !on_lattice(params$boundary)) return(-Inf)
    value <- evaluate(params, nodes, refused = Inf)
    if (is.finite(value)) -value else -Inf
  }
  log_prior <- function(x) {
    v <- values_of(x)
    total <- 0
    for (j in seq_along(x)) {
      total <- total + priors[[j]]$log_density(v[j]) + coordinates[[j]]$log_jacobian(x[j])
    }
    # d rate / d log(width / rate) is -rate, where the plain log gives +rate.
    if (narrowing) total <- total - x[rate] + log(v[rate])
    total
  }
  reported <- function(v) {
    if (length(shares) == 0L) return(v)
    if (!is.matrix(v)) return(drop(reported(matrix(v, 1L))))
    boundary <- if (search_boundary) v[, parameter_names == "boundary"] else base$boundary
    v[, shares] <- v[, shares] * boundary
    v
  }
  # Coefficients on the sampler's coordinates, moved off any bound where a
  # coordinate is infinite.
  coordinates_of <- function(estimates) {
    x <- vapply(seq_along(parameter_names), function(j) {
      value <- estimates[[j]]
      if (j %in% shares) {
        value <- value / (if (search_boundary) estimates[["boundary"]] else base$boundary)
      }
      range <- parameter_support(parameter_names[j])
      margin <- if (is.finite(range[2])) 0.005 * diff(range) else 1e-3
      value <- min(max(value, range[1] + margin), range[2] - margin)
      coordinates[[j]]$from(value)
    }, 0)
    if (narrowing) x[rate] <- log(estimates[["spot_width"]] / estimates[["shrink_rate"]])
    x
  }
  centre <- coordinates_of(estimates)
  # The optimum at each lattice point of the boundary that the fit
  # explored, on the sampler's coordinates, by number of steps.
  cells <- matrix(NA_real_, fit_steps_range[2], length(parameter_names))
  if (search_boundary && !is.null(fit$lattice)) {
    for (r in seq_len(nrow(fit$lattice))) {
      cells[fit$lattice$l[r], ] <- coordinates_of(unlist(fit$lattice[r, parameter_names]))
    }
  }
  list(names = parameter_names, coordinates = coordinates, priors = priors, log_lik = log_lik,
       support = support, narrowing = narrowing, width = width, rate = rate,
       log_prior = log_prior, values_of = values_of, reported = reported,
       parameters_of = parameters_of, centre = centre, cells = cells, trials = fit$trials,
       setup = setup, base = base)
}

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

# The Metropolis rule for every row. `prior` may carry a proposal's log
# Jacobian, which `jacobian` then takes out again from the state's prior
# term.
accept <- function(state, points, lik, prior, u, jacobian = 0) {
  better <- log(u) < (lik + prior) - (state$lik + state$prior)
  better[is.na(better)] <- FALSE
  state$x[better, ] <- points[better, ]
  state$lik[better] <- lik[better]
  state$prior[better] <- (prior - jacobian)[better]
  state$moved <- tabulate(state$block[better], length(state$scale))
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
  prior <- prior_rows(proposals, targets)
  valued <- proposals
  valued[!is.finite(prior), ] <- NA_real_
  lik <- likelihoods(valued, state$block[targets])
  before <- state$lik[targets] + state$prior[targets]
  better <- log(stats::runif(length(targets))) < lik + prior - before
  better[is.na(better)] <- FALSE
  state$x[targets[better], ] <- proposals[better, ]
  state$lik[targets[better]] <- lik[better]
  state$prior[targets[better]] <- prior[better]
  state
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
# truncation's masses (see truncation_gain()). `state` needs `x`, `lik`
# and the rows' `chain` and `block`.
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
  # truncation's mass changes with the group's parameters.
  gain <- as.vector(rowsum(liks - state$lik, k, reorder = TRUE)) +
    truncation_gain(hyper, nrow(points) / chains, coordinate, mu[rows], sigma[rows],
                    mu[rows] + shift, sigma[rows] * r)
  ratio <- if (kind == "scale") {
    before <- sigma[rows]^2
    after <- before * r^2
    log_prior <- function(v) -(hyper$shape + 1) * log(v) - hyper$scale[coordinate] / v
    gain + log_prior(after) - log_prior(before) + 2 * e
  } else {
    mean_centre <- hyper$mean[coordinate]
    spread <- hyper$mean_sd[coordinate]
    gain + stats::dnorm(mu[rows] + shift, mean_centre, spread, log = TRUE) -
      stats::dnorm(mu[rows], mean_centre, spread, log = TRUE)
  }
  accepted <- is.finite(ratio) & log(u) < ratio
  taken <- accepted[k]
  state$x[taken, ] <- points[taken, ]
  state$lik[taken] <- liks[taken]
  chosen <- rows[accepted, , drop = FALSE]
  if (kind == "scale") sigma[chosen] <- sigma[chosen] * r[accepted]
  if (kind == "shift") mu[chosen] <- mu[chosen] + shift[accepted]
  list(state = state, mu = mu, sigma = sigma, coordinate = coordinate, accepted = accepted)
}

# The log-likelihoods of points (rows) in the participants' models, in
# this process; -Inf for a row with NA.
local_likelihoods <- function(models) {
  function(points, block) {
    out <- rep(-Inf, nrow(points))
    for (r in seq_len(nrow(points))) {
      if (!anyNA(points[r, ])) out[r] <- models[[block[r]]]$log_lik(points[r, ])
    }
    out
  }
}

# The hyper-priors of a group on the coordinate scale (see ?spot_prior).
group_hyperpriors <- function(model, prior) {
  normals <- vapply(seq_along(model$names), function(j) {
    coordinate_normal(model$priors[[j]], model$coordinates[[j]])
  }, c(mean = 0, sd = 0))
  if (model$narrowing) {
    # The log time to narrow: the log width's prior less the log rate's.
    logs <- lapply(model$priors[c(model$width, model$rate)], coordinate_normal,
                   coordinate = list(from = log))
    normals[, model$rate] <- c(logs[[1]][["mean"]] - logs[[2]][["mean"]],
                               sqrt(logs[[1]][["sd"]]^2 + logs[[2]][["sd"]]^2))
  }
  typical <- normals["sd", ] / 2
  given <- attr(prior, "group_sd")
  for (name in intersect(names(given), model$names)) typical[model$names == name] <- given[[name]]
  list(mean = normals["mean", ], mean_sd = normals["sd", ], shape = 2, scale = typical^2,
       lower = model$support["lower", ], upper = model$support["upper", ])
}

# Worker processes for the participants' likelihoods: forked where the
# system can, else sockets that load this package from the same library.
# Every iteration sends each worker a small message and waits for a small
# answer; with Nagle's algorithm on, such exchanges can stall for the
# receiver's delayed acknowledgement (about 40 ms a round trip, measured
# with 2 and 3 workers), so the sockets are opened without delay.
# The port the workers connect back to is parallel's, drawn once a session
# from the generator's state and the clock, so two sessions that set the
# same seed and start together can draw the same one, and one of them then
# fails to open it; that one tries other ports, taken from its process ID
# so that the generator is left alone.
start_workers <- function(cores) {
  old <- options(socketOptions = "no-delay")
  on.exit(options(old), add = TRUE)
  make <- function(...) {
    if (.Platform$OS.type == "unix") {
      parallel::makeForkCluster(cores, ...)
    } else {
      parallel::makePSOCKcluster(cores, ...)
    }
  }
  cluster <- tryCatch(make(), error = function(e) e)
  for (attempt in seq_len(5L)) {
    if (!inherits(cluster, "error")) break
    if (!grepl("port", conditionMessage(cluster))) stop(cluster)
    port <- 11000L + (Sys.getpid() + 197L * attempt) %% 1000L
    cluster <- tryCatch(make(port = port), error = function(e) e)
  }
  if (inherits(cluster, "error")) {
    stop(sprintf("could not start %d worker processes for `cores`: %s", cores,
                 conditionMessage(cluster)), call. = FALSE)
  }
  # The participants are spread over the workers already: each walks its
  # drift nodes on one thread.
  parallel::clusterCall(cluster, options, quorvel.threads = 1L)
  if (.Platform$OS.type == "unix") return(cluster)
  parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths())
  parallel::clusterCall(cluster, loadNamespace, "quorvel")
  cluster
}

# The log-likelihoods of points, each worker computing those of its own
# contiguous share of the participants, from models it builds once. Only
# the workers with points to value are asked, and rows with NA stay here.
worker_likelihoods <- function(cluster, optima, prior) {
  shares <- parallel::splitIndices(length(optima), length(cluster))
  parallel::clusterApply(cluster, lapply(shares, function(share) optima[share]),
                         mcmc_worker_start, prior = prior)
  owner <- integer(length(optima))
  for (w in seq_along(shares)) owner[shares[[w]]] <- w
  offset <- vapply(shares, function(share) share[1] - 1L, 0L)
  function(points, block) {
    out <- rep(-Inf, nrow(points))
    valued <- which(rowSums(is.na(points)) == 0)
    worker <- owner[block[valued]]
    busy <- sort(unique(worker))
    if (length(busy) == 0L) return(out)
    parts <- lapply(busy, function(w) valued[worker == w])
    jobs <- lapply(seq_along(busy), function(m) {
      list(points = points[parts[[m]], , drop = FALSE],
           block = block[parts[[m]]] - offset[busy[m]])
    })
    answers <- parallel::clusterApply(cluster[busy], jobs, mcmc_worker_likelihoods)
    for (m in seq_along(busy)) out[parts[[m]]] <- answers[[m]]
    out
  }
}

# One participant's optimum, with the warnings its fit gave (or its error).
mcmc_optimum <- function(trials, setup) fit_keeping_warnings(fit_trials(trials, setup))

mcmc_worker_start <- function(optima, prior) {
  quorvel_state$mcmc_likelihoods <- local_likelihoods(lapply(optima, mcmc_model, prior = prior))
  invisible(NULL)
}

mcmc_worker_likelihoods <- function(job) quorvel_state$mcmc_likelihoods(job$points, job$block)
