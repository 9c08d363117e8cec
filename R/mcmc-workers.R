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

# `cluster` is NULL or a cluster made with the parallel package, given in
# place of `cores`.
check_cluster <- function(cluster, cores) {
  if (is.null(cluster)) return(invisible())
  if (!inherits(cluster, "cluster") || length(cluster) < 1L) {
    stop_arg("cluster", "a cluster made with the parallel package (parallel::makeCluster())",
             cluster)
  }
  if (cores != 1L) {
    stop(sprintf("give `cores` or `cluster`, not both (`cores` = %d)", cores), call. = FALSE)
  }
  invisible()
}

# A cluster the user made with the parallel package, readied for a run:
# every worker loads this version of quorvel and walks on one thread.
# Returns the function that puts the workers' thread option back; the
# cluster itself stays the user's, and is not stopped.
use_cluster <- function(cluster) {
  version <- as.character(utils::packageVersion("quorvel"))
  found <- tryCatch(parallel::clusterCall(cluster, function() {
    tryCatch(as.character(utils::packageVersion("quorvel")),
             error = function(e) paste("cannot load quorvel:", conditionMessage(e)))
  }), error = function(e) {
    stop("the workers of `cluster` did not answer: ", conditionMessage(e), call. = FALSE)
  })
  found <- unlist(found)
  wrong <- which(found != version)
  if (length(wrong) > 0L) {
    w <- wrong[1]
    stop(sprintf("worker %d of `cluster` %s; install quorvel %s on every node", w,
                 if (startsWith(found[w], "cannot")) found[w] else
                   sprintf("runs quorvel %s, where this session runs %s", found[w], version),
                 version), call. = FALSE)
  }
  parallel::clusterCall(cluster, loadNamespace, "quorvel")
  old <- parallel::clusterCall(cluster, options, quorvel.threads = 1L)
  function() {
    for (w in seq_along(old)) {
      try(parallel::clusterCall(cluster[w], options, old[[w]]), silent = TRUE)
    }
  }
}

# The participants' shares of `workers` workers, balanced by their costs:
# each participant in turn, the costliest first, goes to the worker with
# the least cost so far (the first of them on a tie). Shares are in the
# participants' order.
balanced_shares <- function(costs, workers) {
  load <- numeric(workers)
  owner <- integer(length(costs))
  for (i in order(-costs, seq_along(costs))) {
    w <- which.min(load)
    owner[i] <- w
    load[w] <- load[w] + costs[i]
  }
  lapply(seq_len(workers), function(w) which(owner == w))
}

# What one likelihood of each participant costs, in the walk's positions
# times its steps (the compiled walk's work), from the optima.
participant_costs <- function(optima) {
  vapply(optima, function(fit) {
    walk_geometry(fit$parameters$boundary)$upper * fit$parameters$step_limit
  }, 0)
}

# The log-likelihoods of points, each worker computing those of its own
# share of the participants (balanced_shares()), from models it builds
# once. Only the workers with points to value are asked, and rows with NA
# stay here.
worker_likelihoods <- function(cluster, optima, prior) {
  shares <- balanced_shares(participant_costs(optima), length(cluster))
  shares <- shares[lengths(shares) > 0L]
  cluster <- cluster[seq_along(shares)]
  parallel::clusterApply(cluster, lapply(shares, function(share) optima[share]),
                         mcmc_worker_start, prior = prior)
  owner <- local <- integer(length(optima))
  for (w in seq_along(shares)) {
    owner[shares[[w]]] <- w
    local[shares[[w]]] <- seq_along(shares[[w]])
  }
  function(points, block) {
    out <- rep(-Inf, nrow(points))
    valued <- which(rowSums(is.na(points)) == 0)
    worker <- owner[block[valued]]
    busy <- sort(unique(worker))
    if (length(busy) == 0L) return(out)
    parts <- lapply(busy, function(w) valued[worker == w])
    jobs <- lapply(seq_along(busy), function(m) {
      list(points = points[parts[[m]], , drop = FALSE], block = local[block[parts[[m]]]])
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
