# Long calls must answer an interrupt at once, give their memory back and
# leave the generator where it was. Each case runs in a child R process,
# which is sent SIGINT a second into the call. The tests check the
# behaviour; bench/bench-interrupt.R measures how soon the answer comes.

# Runs `call` (R code, as text) in a child process that then evaluates
# `again` (R code giving one line) to show that the session still works;
# `setup` runs before the clock starts, and the signal comes `delay`
# seconds into the call, or `delay` seconds after `until(dir)` first holds,
# where `dir` is the child's temporary directory (polled for up to three
# minutes).
# Returns the child's report: the outcome, the seconds between the signal
# and the end of the call, whether .Random.seed was untouched, the growth of
# the heap in cells, and the value of `again`.
interrupt_child <- function(call, again, setup = character(0), delay = 1, until = NULL) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  report <- file.path(dir, "report")
  ready <- file.path(dir, "ready")
  writeLines(c(
    "library(quorvel)",
    "set.seed(7)",
    "before <- .Random.seed",
    "heap <- function() sum(gc()[, 'used'])",
    setup,
    "baseline <- heap()",
    sprintf("writeLines(tempdir(), %s)", deparse(ready)),
    "outcome <- tryCatch({",
    call,
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "at <- as.double(Sys.time())",
    "after <- heap()",
    "unchanged <- identical(before, .Random.seed)",
    sprintf("again <- {%s}", again),
    sprintf("writeLines(c(outcome, format(at, digits = 16), unchanged, after - baseline, again), %s)",
            deparse(report))
  ), script)
  child <- processx::process$new(
    file.path(R.home("bin"), "Rscript"), script,
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  on.exit(child$kill(), add = TRUE)
  waited <- 0
  while (!file.exists(ready) && waited < 60) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(ready))
  if (!is.null(until)) {
    # A busy machine can take its time to start the work; the wait ends
    # early only if the child has died.
    child_dir <- character(0)
    waited <- 0
    while (waited < 180 && child$is_alive() && (length(child_dir) == 0L || !until(child_dir))) {
      Sys.sleep(0.05)
      waited <- waited + 0.05
      child_dir <- readLines(ready, warn = FALSE)
    }
    expect_true(length(child_dir) == 1L && until(child_dir),
                info = sprintf("waited %.1f s; the child is %s", waited,
                               if (child$is_alive()) "running" else "gone"))
  }
  Sys.sleep(delay)   # well inside the call
  sent <- as.double(Sys.time())
  child$interrupt()
  child$wait(30000)
  if (!file.exists(report)) {
    return(list(outcome = "no report: the call failed before it was interrupted", delay = NA,
                seed_unchanged = NA, heap_growth = NA, again = NA))
  }
  lines <- readLines(report)
  list(outcome = lines[1], delay = as.numeric(lines[2]) - sent,
       seed_unchanged = lines[3] == "TRUE", heap_growth = as.numeric(lines[4]),
       again = lines[5])
}

interrupt_cases <- list(
  # A NaN boundary never ends a walk: every trial takes all its steps, and
  # the 10-million-step schedule holds 320 MB.
  raw_routine = list(
    call = c(
      "n <- 2000000L",
      ".C('spotdiffusion', boundary = NaN, nondecision = 0.3, drift_mean = 0.3,",
      "   spot_width = 1.8, shrink_rate = 0.01, nondecision_range = 0,",
      "   start_range = 0, drift_sd = 0, flanker_weight = -1, trial_count = n,",
      "   step_limit = 10000000L, lower_times = double(n + 1),",
      "   upper_times = double(n + 1), NAOK = TRUE, PACKAGE = 'quorvel')"),
    again = "set.seed(7); nrow(spot_simulate(5))", expected = "10"),
  # The spotlight is so wide that only the flankers count: weight 1 gives a
  # strong drift and a first condition done in milliseconds, weight 0 no
  # drift at all, so the interrupt arrives during the second condition.
  second_condition = list(
    call = c(
      "spot_simulate(200, boundary = 1e6, drift_mean = 3, spot_width = 1e6,",
      "              shrink_rate = 0, flanker_weight = c(fast = 1, stuck = 0),",
      "              step_limit = 1e7)"),
    again = "set.seed(7); nrow(spot_simulate(5))", expected = "10"),
  # 10,000 walk positions over 1,000,000 steps for 32 drift nodes and two
  # conditions: seconds of work on many threads (at 200,000 steps a fast
  # machine finished it before the signal came).
  exact_distribution = list(
    call = "spot_predict(boundary = 1e6, step_limit = 1e6, drift_sd = 0.001)",
    again = "nrow(summary(spot_predict(boundary = 6)))", expected = "2"),
  # A fit's optimiser runs in compiled code over its objective, thousands
  # of cheap evaluations without a call into R, most of a fit's time: fits
  # one after another, a minute of them, are interrupted within one.
  fit_search = list(
    call = c("for (i in 1:50) {",
             "  suppressWarnings(spot_fit(flanker_example[flanker_example$participant == 'p01', ],",
             "                            starts = 20))",
             "}"),
    again = "nrow(summary(spot_predict(boundary = 6)))", expected = "2")
)

