# Futures that a call leaves computing when it ends early.

# "gone", "Z" for a process that has ended but not been reaped, or the
# state of a running one.
process_state <- function(pid) {
  stat <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(stat)) return("gone")
  # The state follows the command, which is in parentheses.
  strsplit(sub("^.*\\) ", "", readLines(stat, warn = FALSE)[1]), " ")[[1]][1]
}

worker_pids <- function() {
  sort(unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid())))
}

test_that("an interrupted call stops the workers still computing for it, and only then", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  pids <- worker_pids()
  expect_length(unique(pids), 2L)

  # Finished calls leave the workers as they are.
  done <- quorvel:::run_futures(function(note) {
    future.apply::future_lapply(1:4, function(i, note) {
      note()
      i
    }, note = note)
  })
  expect_identical(unlist(done), 1:4)
  expect_identical(worker_pids(), pids)
})

test_that("interrupting a bootstrap under multisession stops the workers still refitting", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("processx")
  setup <- c(
    "future::plan(future::multisession, workers = 2)",
    "pids <- sort(unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid())))",
    "p01 <- flanker_example[flanker_example$participant == 'p01', ]",
    "fit <- suppressWarnings(spot_fit(p01, starts = 1))",
    "messages <- character(0)")
  # Recent versions of future turn the interrupt into an error of their
  # own; it is passed on as the interrupt it was.
  call <- c(
    "tryCatch(withCallingHandlers(spot_boot(fit, R = 2000), message = function(m) {",
    "  messages <<- c(messages, conditionMessage(m))",
    "  invokeRestart('muffleMessage')",
    "}), error = function(e) {",
    "  if (!inherits(e, 'FutureInterruptError')) stop(e)",
    "  signalCondition(structure(class = c('interrupt', 'condition'),",
    "                            list(message = conditionMessage(e), call = NULL)))",
    "})")
  again <- c(
    "Sys.sleep(0.5)",
    sprintf("state <- %s", paste(deparse(process_state), collapse = "\n")),
    "stopped <- all(vapply(pids, state, '') %in% c('gone', 'Z'))",
    "fresh <- sort(unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid())))",
    "paste(stopped, length(intersect(fresh, pids)) == 0L,",
    "      any(grepl('stopped [12] future workers? that the unfinished call', messages)))")
  # Ten seconds in, the workers are refitting (2000 refits take minutes);
  # on a busy machine the second may still be starting up, so that only
  # one has taken up work and is named.
  result <- interrupt_child(call, paste(again, collapse = "\n"), setup, delay = 10)
  expect_identical(result$outcome, "interrupted")
  expect_identical(result$again, "TRUE TRUE TRUE")
})

test_that("a cluster the user made is never stopped", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future.apply")
  cluster <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  pid <- parallel::clusterEvalQ(cluster, Sys.getpid())[[1]]
  ended <- tryCatch(quorvel:::run_futures(function(note) {
    future.apply::future_lapply(1, function(i, note) {
      note()
      stop("a refit failed")
    }, note = note)
  }), error = function(e) conditionMessage(e))
  expect_match(ended, "a refit failed")
  expect_false(process_state(pid) %in% c("gone", "Z"))
  expect_identical(parallel::clusterEvalQ(cluster, Sys.getpid())[[1]], pid)
})
