#' Resume or extend a Bayesian fit
#'
#' `spot_resume()` goes on with a run of [spot_mcmc()]: one that an error
#' stopped (a worker process that died, say), from the start of the
#' iteration that failed, or one that finished, for more iterations after
#' those it made. The chains carry on as they were, with the same
#' archive, adapted steps and proposals; warm-up is not repeated.
#'
#' A stopped run resumes with R's generator put back as it was when the
#' failed iteration began, so that its draws are those the run would have
#' made had nothing failed. A finished run goes on from the generator as it
#' is, so that, when nothing else drew from it in between, extending a run
#' from `iter` to `iter + k` iterations gives the draws of one run of
#' `iter + k` with the same warm-up.
#'
#' @param x A `spot_mcmc` from [spot_mcmc()] or from `spot_resume()`.
#' @param iter The iterations per chain in all, warm-up included: by
#'   default those `x` was asked for (a stopped run then finishes them); for
#'   a finished run, more than it made.
#' @param cores Worker processes over which the participants' likelihoods
#'   are spread, as in [spot_mcmc()]; the draws are the same for any
#'   number.
#' @param cluster A cluster made with the parallel package, in place of
#'   `cores`, as in [spot_mcmc()]: a run stopped by a worker that died goes
#'   on with a new one.
#' @return A `spot_mcmc` with the draws of `x` and those that followed.
#' @seealso [spot_mcmc()]
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- suppressWarnings(spot_mcmc(p01, iter = 400, warmup = 200, max_iter = 400))
#' longer <- suppressWarnings(spot_resume(post, iter = 800))
#' dim(longer$draws)
#' }
#' @export
spot_resume <- function(x, iter = NULL, cores = 1L, cluster = NULL) {
  if (!inherits(x, "spot_mcmc")) stop_arg("x", "a result of spot_mcmc()", x)
  if (is.null(x$sampler)) {
    stop("`x` keeps no sampler state to resume from (it was made by an older quorvel)",
         call. = FALSE)
  }
  settings <- x$settings
  if (is.null(iter)) {
    iter <- settings$iter
    if (is.null(x$stopped)) {
      stop(sprintf(paste("`x` made all its %d iterations; give a larger `iter` to extend",
                         "it"), settings$iter), call. = FALSE)
    }
  } else {
    least <- if (is.null(x$stopped)) settings$iter + 1 else settings$iter
    iter <- check_whole(iter, "iter", min = least, max = 1e7)
  }
  cores <- check_whole(cores, "cores", min = 1, max = 1024)
  check_cluster(cluster, cores)
  if (!is.null(cluster)) {
    restore <- use_cluster(cluster)
    on.exit(restore(), add = TRUE)
  }
  settings$iter <- iter
  # Resumed by hand, a run goes as far as it is told.
  settings$max_iter <- NULL
  settings$out_of_time <- NULL
  continue_run(x, settings, cores, cluster = cluster)
}

# A run `x` taken on to `settings`' iterations from where it stopped or
# ended, as a spot_mcmc, with the participants' adapters built again from
# what the run keeps.
continue_run <- function(x, settings, cores = 1L, cluster = NULL, warn = TRUE,
                         models = mcmc_models(x)) {
  run <- sampler_run(models, x$optima, x$prior, settings, x$hierarchical, cores,
                     resume = x$sampler, cluster = cluster)
  new_spot_mcmc(run, models, x$optima, x$trials, names(x$optima), x$by, x$hierarchical,
                x$prior, settings, x$call, warn = warn)
}

# Runs the chains of `models` (made from `optima`) with `settings`, from
# the start or from `resume`, with the likelihoods computed here or on
# `cores` worker processes.
sampler_run <- function(models, optima, prior, settings, hierarchical, cores,
                        resume = NULL, cluster = NULL) {
  cores <- min(cores, length(models))
  if (is.null(cluster) && cores > 1L) {
    cluster <- start_workers(cores)
    on.exit(parallel::stopCluster(cluster), add = TRUE)
  }
  likelihoods <- if (!is.null(cluster)) {
    worker_likelihoods(cluster, optima, prior)
  } else {
    local_likelihoods(models)
  }
  run_chains(models, prior, settings$chains, settings$iter, settings$warmup,
             mcmc_kept(settings), hierarchical, likelihoods, resume = resume)
}
