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
#' @param cluster A cluster made with the parallel package, in place of
#'   `cores`: for a group that outgrows one machine, for instance
#'   `parallel::makePSOCKcluster(c("node1", "node2"))` across hosts, or an
#'   MPI cluster. Every worker needs the same version of quorvel. The
#'   participants are spread over the workers by the cost of their
#'   likelihoods, and each iteration sends a worker only its participants'
#'   points and takes back their log-likelihoods. The draws are those of a
#'   run on one machine. The cluster is left running; a worker that dies
#'   stops the run, which keeps its draws so far, and [spot_resume()] goes
#'   on with a new cluster. Make a socket cluster after
#'   `options(socketOptions = "no-delay")`: each iteration exchanges small
#'   messages, which the sockets' default delays by up to 40 ms.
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
                      prior = spot_prior(model = model), chains = NULL,
                      iter = if (hierarchical) 8000 else 14000, warmup = floor(iter / 4),
                      thin = 1, by = NULL, hierarchical = !is.null(by), vary = NULL,
                      rt = "rt", correct = "correct", condition = "condition",
                      contaminant = 0.001, starts = 5, cores = 1L, cluster = NULL,
                      control = list(), max_iter = 4 * iter, max_time = Inf,
                      model = "ssp") {
  started <- Sys.time()
  if (!inherits(prior, "spot_prior")) stop_arg("prior", "priors from spot_prior()", prior)
  if (!identical(attr(prior, "model") %||% "ssp", model_of(model)$name)) {
    stop(sprintf(paste("`prior` holds the priors of model \"%s\", not of `model` = \"%s\";",
                       "give spot_prior(model = \"%s\")"), attr(prior, "model") %||% "ssp",
                 model_of(model)$name, model_of(model)$name), call. = FALSE)
  }
  hierarchical <- check_flag(hierarchical, "hierarchical")
  settings <- check_mcmc_settings(chains, iter, warmup, thin, max_iter, max_time)
  cores <- check_whole(cores, "cores", min = 1, max = 1024)
  check_cluster(cluster, cores)
  if (hierarchical && is.null(by)) {
    stop("`hierarchical = TRUE` needs the participants: name their column in `by`",
         call. = FALSE)
  }
  args <- model_fit_arguments(model, data, if (!missing(free)) free, fixed,
                              if (!missing(flanker_weight)) flanker_weight, vary, condition)
  setup <- fit_setup(args$free, args$fixed, args$flanker_weight, starts, NULL, contaminant,
                     control, args$vary, method = "ml", model = args$model)
  check_mcmc_priors(prior, setup$free)
  groups <- mcmc_groups(data, by, hierarchical)
  trials <- lapply(groups, function(group) {
    fit_data(group, rt, correct, condition, setup$weights, setup$vary)
  })

  # The optima the chains start around: spot_fit()'s, with its refusals
  # and warnings about what a participant's data cannot identify. With
  # workers, they fit the participants too.
  cores <- min(cores, length(trials))
  if (!is.null(cluster)) {
    restore <- use_cluster(cluster)
    on.exit(restore(), add = TRUE)
  } else if (cores > 1L) {
    cluster <- start_workers(cores)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
  }
  optima <- mcmc_optima(trials, setup, cluster, by, names(groups))
  models <- lapply(optima, mcmc_model, prior = prior)
  if (!is.null(by)) {
    for (i in seq_along(models)) models[[i]]$label <- sprintf("%s %s", by, names(groups)[i])
  }
  coefficient_sets <- lapply(models, `[[`, "names")
  if (length(unique(coefficient_sets)) > 1L) {
    stop("the participants' data give different coefficients (their design cells differ); ",
         "a group fit needs the same ones for every participant", call. = FALSE)
  }
  if (length(models[[1]]$names) == 0L) stop("`free` leaves no parameter to sample", call. = FALSE)
  if (is.null(settings$chains)) settings$chains <- mcmc_default_chains
  run <- sampler_run(models, optima, prior, settings, hierarchical, cores, cluster = cluster)
  out <- new_spot_mcmc(run, models, optima, trials, names(groups), by, hierarchical, prior,
                       settings, match.call(), warn = FALSE)
  run_until_converged(out, started, cluster)
}

# The run's lengths, checked: list(chains, iter, warmup, thin, asked,
# max_iter, max_time), chains NULL for the default.
check_mcmc_settings <- function(chains, iter, warmup, thin, max_iter, max_time) {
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
  list(chains = chains, iter = iter, warmup = warmup, thin = thin, asked = iter,
       max_iter = max_iter, max_time = max_time)
}

# The data of each participant (one set without `by`).
mcmc_groups <- function(data, by, hierarchical) {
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
  groups
}

# Each participant's optimum, on the workers when there are any; a
# participant's error stops the run, and its warnings are passed on, each
# prefixed with the participant.
mcmc_optima <- function(trials, setup, cluster, by, labels) {
  optima <- if (is.null(cluster)) {
    lapply(trials, mcmc_optimum, setup = setup)
  } else {
    parallel::clusterApply(cluster, trials, mcmc_optimum, setup = setup)
  }
  for (i in seq_along(optima)) {
    prefix <- if (is.null(by)) "" else sprintf("%s %s: ", by, labels[i])
    if (inherits(optima[[i]], "error")) {
      stop(prefix, conditionMessage(optima[[i]]), call. = FALSE)
    }
    for (message in optima[[i]]$warnings) warning(prefix, message, call. = FALSE)
  }
  optima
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
