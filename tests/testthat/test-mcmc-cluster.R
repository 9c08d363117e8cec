# spot_mcmc() and spot_resume() on a cluster the user made with the
# parallel package. A PSOCK cluster on this machine stands in for one of
# hosts: the run only sends it points and takes back log-likelihoods.

# Three participants of 100 trials each.
cluster_group <- function() {
  do.call(rbind, lapply(1:3, function(i) {
    set.seed(40 + i)
    transform(as.data.frame(spot_simulate(50, boundary = 10 + i)), participant = paste0("p", i))
  }))
}

# A PSOCK cluster of `n` workers that load quorvel from this session's
# libraries.
loopback_cluster <- function(n) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
}

run_group <- function(data, ...) {
  set.seed(11)
  suppressWarnings(spot_mcmc(data, by = "participant", iter = 160, warmup = 80, max_iter = 160,
                             starts = 1, ...))
}

test_that("a run on the user's cluster draws what a run on one machine draws", {
  skip_on_cran()
  data <- cluster_group()
  alone <- run_group(data)
  cl <- loopback_cluster(2)
  on.exit(parallel::stopCluster(cl))
  spread <- run_group(data, cluster = cl)
  expect_identical(spread$draws, alone$draws)
  expect_identical(spread$group, alone$group)
  expect_identical(spread$log_posterior, alone$log_posterior)
  # The cluster is still the user's: running, its options as they were.
  expect_identical(parallel::clusterCall(cl, getOption, "quorvel.threads"), list(NULL, NULL))
  # A finished run goes on with the cluster too.
  set.seed(3)
  longer <- suppressWarnings(spot_resume(spread, iter = 200, cluster = cl))
  set.seed(3)
  longer_alone <- suppressWarnings(spot_resume(alone, iter = 200))
  expect_identical(longer$draws, longer_alone$draws)
})

test_that("a worker that dies stops the run, which keeps its draws and resumes on a new cluster", {
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix", "a worker is ended with a signal")
  data <- cluster_group()
  unbroken <- run_group(data)
  cl <- loopback_cluster(2)
  # The dead worker's node cannot be told to stop: each node is stopped on
  # its own, and its connection closed.
  on.exit(for (node in cl) {
    try(parallel::stopCluster(structure(list(node), class = class(cl))), silent = TRUE)
    try(close(node$con), silent = TRUE)
  })
  # Once the sampler has built its participants, the second worker ends
  # its own process at its 300th likelihood.
  parallel::clusterCall(cl[2], function() {
    ns <- asNamespace("quorvel")
    calls <- 0
    die <- function() {
      calls <<- calls + 1
      if (calls == 300) tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    # The tracers hold the functions themselves, not their names.
    arm <- function() suppressMessages(trace("drift_quadrature", tracer = bquote(.(die)()),
                                             where = ns, print = FALSE))
    suppressMessages(trace("mcmc_model", tracer = bquote(.(arm)()), where = ns, print = FALSE))
    invisible()
  })
  set.seed(11)
  stopped <- NULL
  broken <- withCallingHandlers(
    spot_mcmc(data, by = "participant", iter = 160, warmup = 80, max_iter = 160, starts = 1,
              cluster = cl),
    warning = function(w) {
      if (grepl("the run stopped", conditionMessage(w))) stopped <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  expect_match(stopped, "the run stopped at iteration [0-9]+ of 160")
  expect_match(stopped, "spot_resume()", fixed = TRUE)
  at <- broken$stopped$iteration
  expect_gt(at, 1L)
  expect_lt(at, 160L)
  # The draws before it are the unbroken run's.
  kept <- seq_len(max(0L, at - 1L - 80L))
  expect_identical(broken$draws[kept, , , , drop = FALSE],
                   unbroken$draws[kept, , , , drop = FALSE])
  fresh <- loopback_cluster(2)
  on.exit(parallel::stopCluster(fresh), add = TRUE)
  resumed <- suppressWarnings(spot_resume(broken, cluster = fresh))
  expect_null(resumed$stopped)
  expect_identical(resumed$draws, unbroken$draws)
})

test_that("a cluster is checked before the run", {
  data <- cluster_group()
  expect_error(spot_mcmc(data, by = "participant", cluster = "node1"),
               "`cluster` must be a cluster made with the parallel package")
  expect_error(spot_mcmc(data, by = "participant", cluster = list()),
               "`cluster` must be a cluster made with the parallel package")
  fake <- structure(list(1), class = "cluster")
  expect_error(spot_mcmc(data, by = "participant", cluster = fake, cores = 2),
               "give `cores` or `cluster`, not both (`cores` = 2)", fixed = TRUE)
})

test_that("participants are spread over the workers by the cost of their likelihoods", {
  shares <- quorvel:::balanced_shares(c(5, 1, 1, 4, 2, 2), 2)
  expect_identical(shares, list(c(1L, 3L, 6L), c(2L, 4L, 5L)))
  expect_identical(vapply(shares, function(s) sum(c(5, 1, 1, 4, 2, 2)[s]), 0), c(8, 7))
  # More workers than participants leave some without a share.
  expect_identical(quorvel:::balanced_shares(c(1, 1), 3), list(1L, 2L, integer(0)))
})
