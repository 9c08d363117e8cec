# A fit's objective with its conditions and drift nodes walked on several
# threads: the same double as on one, whatever the walk's shape, and the
# fallbacks to one thread where threads cannot or need not be used.

# Trials of three conditions, the neutral one taken from the others.
three_conditions <- function(seed) {
  data <- simulated_trials(240, seed = seed)
  set.seed(seed)
  neutral <- sample(nrow(data), nrow(data) %/% 3)
  data$condition <- as.character(data$condition)
  data$condition[neutral] <- "neutral"
  data
}
thread_weights <- c(congruent = 1, neutral = 0.3, incongruent = -1)

# The objective's data and a caller with a workspace sized for `sized_for`
# threads that asks for `threads`: c(value, status, threads used).
threaded_caller <- function(data, method, threads, sized_for = threads,
                            weights = thread_weights, step_limit = 1500L) {
  trials <- quorvel:::fit_data(data, "rt", "correct", "condition", weights)
  objective_data <- quorvel:::fit_objective_data(trials, method, 0.001)
  size <- quorvel:::run_fit_workspace(120, step_limit, objective_data, sized_for)
  run <- quorvel:::fit_objective_caller(step_limit, objective_data, double(size), threads)
  function(params, nodes, coarse = FALSE) {
    params <- utils::modifyList(c(fit_truth, list(drift_sd = 0, start_range = 0)), params)
    upper <- quorvel:::walk_geometry(params$boundary)$upper
    drift <- quorvel:::drift_quadrature(params$drift_mean, params$drift_sd, nodes, upper,
                                        step_limit, 1, coarse)
    run(params, unname(weights), drift)
  }
}
test_that("the objective on several threads is the same double as on one", {
  data <- three_conditions(71)
  # Walks that end in closed form from one start and from a spread of
  # starts, a spotlight that never narrows (stepped to the end), a drift
  # spread wide enough for several batches of nodes, and the loose stages'
  # coarse rule.
  cases <- list(
    list(params = list(shrink_rate = 2e-4), nodes = 16),
    list(params = list(drift_sd = 0.05), nodes = 16),
    list(params = list(drift_sd = 0.45), nodes = 16),
    list(params = list(drift_sd = 0.45, start_range = 1.2), nodes = 16),
    list(params = list(drift_sd = 0.3, start_range = 0.6, shrink_rate = 0), nodes = 16),
    list(params = list(drift_sd = 0.25, shrink_rate = 2e-5, nondecision_range = 0.12),
         nodes = 5, coarse = TRUE),
    list(params = list(drift_sd = 0.35, spot_width = 4, shrink_rate = 0.2), nodes = 5)
  )
  for (method in c("ml", "g2")) {
    one <- threaded_caller(data, method, 1L)
    many <- lapply(c(2L, 3L, 5L), function(threads) threaded_caller(data, method, threads))
    for (case in cases) {
      alone <- one(case$params, case$nodes, isTRUE(case$coarse))
      expect_equal(alone[2:3], c(0, 1))
      expect_true(is.finite(alone[1]))
      for (threads in seq_along(many)) {
        spread <- many[[threads]](case$params, case$nodes, isTRUE(case$coarse))
        info <- sprintf("%s, %s, %d threads", method, deparse(case$params), c(2, 3, 5)[threads])
        expect_identical(spread[1], alone[1], info = info)
        expect_equal(spread[3], c(2, 3, 5)[threads], info = info)
      }
    }
  }
})

test_that("short walks, or a workspace without room, or many conditions, walk on one thread", {
  data <- three_conditions(72)
  spread <- list(drift_sd = 0.2, start_range = 0.4)
  alone <- threaded_caller(data, "ml", 1L)(spread, 16)
  # A fixed drift whose spotlight narrows within 80 steps: each walk is
  # over in a few microseconds. One that narrows over 8,000 steps (past the
  # window) is walked on the threads.
  narrowing <- threaded_caller(data, "ml", 4L)(list(), 16)
  expect_equal(narrowing[2:3], c(0, 1))
  expect_identical(narrowing[1], threaded_caller(data, "ml", 1L)(list(), 16)[1])
  slow <- list(shrink_rate = 2e-4)
  expect_equal(threaded_caller(data, "ml", 4L)(slow, 16)[2:3], c(0, 4))
  # One condition with a fixed drift: one walk, nothing to share out.
  congruent <- data[data$condition == "congruent", ]
  single <- c(congruent = 1)
  fixed <- threaded_caller(congruent, "ml", 4L, weights = single)(list(), 16)
  expect_equal(fixed[2:3], c(0, 1))
  expect_identical(fixed[1],
                   threaded_caller(congruent, "ml", 1L, weights = single)(list(), 16)[1])
  # A workspace sized for one thread.
  cramped <- threaded_caller(data, "ml", 4L, sized_for = 1L)(spread, 16)
  expect_equal(cramped[2:3], c(0, 1))
  expect_identical(cramped[1], alone[1])
  # More conditions than the threads take at once (17): relabelled trials.
  many <- data
  many$condition <- paste0("c", (seq_len(nrow(many)) %% 17) + 1)
  weights <- stats::setNames(seq(-1, 1, length.out = 17), paste0("c", 1:17))
  spread_out <- threaded_caller(many, "ml", 4L, weights = weights)(spread, 16)
  expect_equal(spread_out[2:3], c(0, 1))
  expect_identical(spread_out[1], threaded_caller(many, "ml", 1L, weights = weights)(spread, 16)[1])
})

test_that("a forked child after the parent used its threads computes alone, not for ever", {
  skip_on_os("windows")
  data <- three_conditions(73)
  evaluate <- threaded_caller(data, "ml", 3L)
  spread <- list(drift_sd = 0.3, start_range = 0.5)
  parent <- evaluate(spread, 16)
  expect_equal(parent[3], 3)
  job <- parallel::mcparallel(evaluate(spread, 16), silent = TRUE)
  child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(child)) tools::pskill(job$pid)
  expect_false(is.null(child))
  child <- child[[1]]
  expect_identical(child[1], parent[1])
  expect_equal(child[3], 1)
})

test_that("fits reach the same optimum after the same evaluations on any threads", {
  data <- simulated_trials(300, seed = 74, drift_sd = 0.2)
  fit_on <- function(threads, ...) {
    old <- options(quorvel.threads = threads)
    on.exit(options(old))
    suppressWarnings(spot_fit(data, ...))
  }
  # The default fit, whose Nelder-Mead runs in compiled code, and one with
  # a drift spread, whose search runs in R.
  fits <- list(list(starts = 2),
               list(free = c("nondecision", "drift_mean", "drift_sd"),
                    fixed = fixed_except(c("nondecision", "drift_mean"))))
  for (args in fits) {
    alone <- do.call(fit_on, c(list(1L), args))
    spread <- do.call(fit_on, c(list(3L), args))
    expect_identical(coef(spread), coef(alone))
    expect_identical(spread$objective, alone$objective)
    expect_identical(spread$convergence$evaluations, alone$convergence$evaluations)
    expect_identical(vcov(spread), vcov(alone))
  }
})

test_that("the number of threads comes from the option, or from the machine within limits", {
  threads_with <- function(option, limit = "") {
    old <- options(quorvel.threads = option)
    old_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
    on.exit({
      options(old)
      if (is.na(old_limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
        Sys.setenv("_R_CHECK_LIMIT_CORES_" = old_limit)
    })
    if (nzchar(limit)) Sys.setenv("_R_CHECK_LIMIT_CORES_" = limit) else
      Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    quorvel:::fit_threads()
  }
  expect_identical(threads_with(3), 3L)
  expect_identical(threads_with(1L), 1L)
  cores <- quorvel:::usable_cpus()
  by_machine <- threads_with(NULL)
  expect_true(by_machine >= 1L && by_machine <= max(1L, min(8L, cores %/% 2L)))
  expect_lte(threads_with(NULL, limit = "TRUE"), 2L)
  for (bad in list(0, 1.5, "2", c(2, 3), NA, 65)) {
    expect_error(threads_with(bad), "`getOption(\"quorvel.threads\")` must be a single whole number from 1 to 64",
                 fixed = TRUE)
  }
})

test_that("the default threads follow the CPUs the process may use and the idle ones", {
  cases <- list(
    list(text = "0-3,8,10-11", cpus = 7), list(text = "5", cpus = 1),
    list(text = "0-63", cpus = 64), list(text = "", cpus = Inf),
    list(text = "3-1", cpus = Inf), list(text = "a-b", cpus = Inf))
  for (case in cases) {
    expect_identical(quorvel:::cpu_list_size(case$text), case$cpus, label = case$text)
  }
  quotas <- list(
    list(lines = "200000 100000", v1 = FALSE, cpus = 2),
    list(lines = "150000 100000", v1 = FALSE, cpus = 1.5),
    list(lines = "max 100000", v1 = FALSE, cpus = Inf),
    list(lines = c("-1", "100000"), v1 = TRUE, cpus = Inf),
    list(lines = c("400000", "100000"), v1 = TRUE, cpus = 4),
    list(lines = character(0), v1 = TRUE, cpus = Inf))
  for (case in quotas) {
    expect_identical(quorvel:::cgroup_quota(case$lines, v1 = case$v1), case$cpus,
                     label = paste(case$lines, collapse = " "))
  }
  # Half the CPUs, at most 8, and no more than the load leaves idle.
  rules <- list(
    list(cpus = 16, load = 0, most = 8L, threads = 8L),
    list(cpus = 8, load = 0.3, most = 8L, threads = 4L),
    list(cpus = 8, load = 5.2, most = 8L, threads = 3L),
    list(cpus = 8, load = 7.9, most = 8L, threads = 1L),
    list(cpus = 8, load = 30, most = 8L, threads = 1L),
    list(cpus = 1, load = 0, most = 8L, threads = 1L),
    list(cpus = 16, load = 0, most = 2L, threads = 2L))
  for (rule in rules) {
    expect_identical(quorvel:::threads_for(rule$cpus, rule$load, rule$most), rule$threads,
                     label = paste(unlist(rule[1:3]), collapse = ", "))
  }
  cpus <- quorvel:::usable_cpus()
  expect_true(cpus >= 1L && cpus <= parallel::detectCores())
  expect_gte(quorvel:::load_average(), 0)
  old <- options(quorvel.threads = NULL)
  on.exit(options(old), add = TRUE)
  threads <- quorvel:::fit_threads()
  expect_true(threads >= 1L && threads <= max(1L, cpus %/% 2L))
  # Under an affinity mask of one CPU a child process takes one thread.
  skip_on_cran()
  skip_if(Sys.which("taskset") == "", "no taskset")
  code <- "cat(quorvel:::usable_cpus(), quorvel:::fit_threads())"
  out <- suppressWarnings(system2("taskset", c("-c", "0", file.path(R.home("bin"), "Rscript"),
                                               "-e", shQuote(code)),
                                  stdout = TRUE, stderr = FALSE,
                                  env = sprintf("R_LIBS=%s", paste(.libPaths(),
                                                                   collapse = .Platform$path.sep))))
  expect_identical(tail(out, 1), "1 1")
})

test_that("threads waiting for the next walks sleep instead of taking CPU", {
  skip_on_os("windows")
  evaluate <- threaded_caller(three_conditions(75), "ml", 4L)
  spread <- list(drift_sd = 0.3, start_range = 0.5)
  expect_equal(evaluate(spread, 16)[3], 4)
  busy <- function() sum(proc.time()[c("user.self", "sys.self")])
  Sys.sleep(0.1)  # the threads' brief wait for more work ends
  before <- busy()
  Sys.sleep(0.6)
  # Three threads spinning would take 1.8 s of CPU in this time.
  expect_lt(busy() - before, 0.15)
})

test_that("the package unloads and loads again after its threads have run", {
  skip_if_not(file.exists("/proc/self/status"))
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "options(quorvel.threads = 4)",
    "set.seed(1)",
    "d <- quorvel::spot_simulate(200, drift_sd = 0.2)",
    "fit <- function() suppressWarnings(quorvel::spot_fit(d, free = c('nondecision', 'drift_sd'),",
    "  starts = 1))$objective",
    "threads <- function() {",
    "  status <- readLines('/proc/self/status')",
    "  as.integer(sub('^Threads:[[:space:]]*', '', grep('^Threads:', status, value = TRUE)))",
    "}",
    "alone <- threads()",
    "a <- fit()",
    "with_team <- threads()",
    "unloadNamespace('quorvel')",
    "stopifnot(!'quorvel' %in% loadedNamespaces())",
    "after <- threads()",
    "b <- fit()",
    "cat(with_team - alone, after - alone, identical(a, b), '\\n')"),
    script)
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", libraries)))
  expect_null(attr(out, "status"))
  # Three threads joined the process and left it with the library.
  expect_identical(utils::tail(out, 1), "3 0 TRUE ")
})
