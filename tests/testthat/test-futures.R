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

# A child session runs a long bootstrap under plan(multisession) with two
# workers and is interrupted; it then reports whether the workers it had
# are gone, whether the next call got fresh ones, and its messages.
interrupt_boot <- function(delay, until = NULL) {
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
    "      any(grepl('stopped [12] future workers? that the unfinished call', messages)),",
    "      any(grepl('workers were started afresh', messages)))")
  interrupt_child(call, paste(again, collapse = "\n"), setup, delay = delay, until = until)
}

test_that("interrupting a bootstrap under multisession stops the workers still refitting", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("processx")
  # Both workers have noted themselves: they are refitting (2000 refits
  # take minutes).
  both_refitting <- function(dir) {
    log <- list.files(dir, "^quorvel-workers-", full.names = TRUE)
    length(log) == 1L && length(unique(readLines(log, warn = FALSE))) == 2L
  }
  result <- interrupt_boot(delay = 1, until = both_refitting)
  expect_identical(result$outcome, "interrupted")
  expect_identical(result$again, "TRUE TRUE TRUE TRUE")
})

test_that("interrupting a bootstrap while it hands out the work leaves the next call fresh workers", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("processx")
  # A tenth of a second in, the bootstrap is sending the workers their
  # pieces. A worker left holding half a message used to put the next
  # call's channel out of step, which ended that session with an error.
  result <- interrupt_boot(delay = 0.1)
  # The next call ran: the report was written.
  expect_identical(result$outcome, "interrupted")
  reported <- as.logical(strsplit(result$again, " ")[[1]])
  names(reported) <- c("stopped", "fresh", "named", "afresh")
  # Once the work was being handed out, the workers were started afresh,
  # whether or not one had begun its piece; on a machine so busy that the
  # signal came before that, the idle workers were kept.
  if (reported[["afresh"]]) {
    expect_true(reported[["stopped"]] && reported[["fresh"]])
  } else {
    expect_false(reported[["stopped"]] || reported[["fresh"]])
  }
})

test_that("a call that ends before its workers note themselves still starts them afresh", {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self"), "no /proc to read processes' states from")
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  pids <- worker_pids()
  # The piece notes itself only after the call has ended; the worker then
  # stops, instead of computing on for a call that no longer exists.
  expect_message(
    ended <- tryCatch(quorvel:::run_futures(function(note) {
      future::future({
        Sys.sleep(1.5)
        note()
        Sys.sleep(120)
      }, globals = list(note = note))
      stop("the caller gave up")
    }), error = function(e) conditionMessage(e)),
    "ended while it handed out its work; the plan's future workers were started afresh")
  expect_identical(ended, "the caller gave up")
  expect_length(intersect(worker_pids(), pids), 0L)
  waited <- 0
  while (waited < 20 && !all(vapply(pids, process_state, "") %in% c("gone", "Z"))) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  expect_true(all(vapply(pids, process_state, "") %in% c("gone", "Z")))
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

test_that("fits by participant and a bootstrap run on a PSOCK cluster plan as they run alone", {
  # The recipe for a cluster of hosts (README): plan(cluster) over a PSOCK
  # cluster, here one of this machine's processes.
  skip_on_cran()
  skip_if_not_installed("future.apply")
  data <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
  alone <- suppressWarnings(spot_fit(data, by = "participant", starts = 1))
  set.seed(4)
  boot_alone <- suppressWarnings(spot_boot(quorvel:::group_fits(alone)[[1]], R = 4))
  cluster <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  parallel::clusterCall(cluster, function(paths) invisible(.libPaths(paths)), .libPaths())
  old <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  spread <- suppressWarnings(spot_fit(data, by = "participant", starts = 1))
  expect_identical(coef(spread), coef(alone))
  expect_identical(logLik(spread), logLik(alone))
  set.seed(4)
  boot_spread <- suppressWarnings(spot_boot(quorvel:::group_fits(spread)[[1]], R = 4))
  expect_identical(boot_spread$replicates, boot_alone$replicates)
})

test_that("a plan of socket workers made without no-delay is remarked on once a session", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  cluster <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  state <- quorvel:::quorvel_state
  given <- state$no_delay_hint_given
  on.exit(state$no_delay_hint_given <- given, add = TRUE)
  run <- function() quorvel:::run_futures(function(note) future.apply::future_lapply(1:2, identity))
  withr_options <- options(socketOptions = NULL)
  on.exit(options(withr_options), add = TRUE)
  state$no_delay_hint_given <- NULL
  expect_message(run(), "socketOptions = \"no-delay\"", fixed = TRUE)
  expect_silent(run())
  # With the option set, nothing is said.
  state$no_delay_hint_given <- NULL
  options(socketOptions = "no-delay")
  expect_silent(run())
})
