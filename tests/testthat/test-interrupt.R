test_that("a long simulation answers an interrupt at once and leaves R working", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("processx")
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
    "baseline <- heap()",
    sprintf("file.create(%s)", deparse(ready)),
    "n <- 2000000L",
    # A NaN boundary never ends a walk: every trial takes all its steps.
    "outcome <- tryCatch({",
    "  .C('spotdiffusion', boundary = NaN, nondecision = 0.3, drift_mean = 0.3,",
    "     spot_width = 1.8, shrink_rate = 0.01, nondecision_range = 0,",
    "     start_range = 0, drift_sd = 0, flanker_weight = -1, trial_count = n,",
    "     step_limit = 10000000L, lower_times = double(n + 1),",
    "     upper_times = double(n + 1), NAOK = TRUE, PACKAGE = 'quorvel')",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "at <- as.double(Sys.time())",
    "after <- heap()",
    "unchanged <- identical(before, .Random.seed)",
    "set.seed(7); again <- spot_simulate(5)",
    sprintf("writeLines(c(outcome, format(at, digits = 16), unchanged, after - baseline, nrow(again)), %s)",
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
  Sys.sleep(1)   # well inside the call
  sent <- as.double(Sys.time())
  child$interrupt()
  child$wait(20000)
  lines <- readLines(report)
  expect_identical(lines[1], "interrupted")
  expect_lt(as.numeric(lines[2]) - sent, 0.5)
  # The interrupted call's draws are never stored: the generator is where it
  # was before the call.
  expect_identical(lines[3], "TRUE")
  # The 10-million-step schedule (320 MB) is given back, and the session
  # goes on simulating.
  expect_lt(as.numeric(lines[4]), 1e6)
  expect_identical(lines[5], "10")
})
