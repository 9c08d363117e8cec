# The participants' likelihoods, in this process or spread over worker
# processes: only points and log-likelihoods pass between them.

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
