# The two fitting objectives. The trials are reduced once per fit to what
# the compiled objective reads (fit_objective_data()), and every evaluation
# is one call of compiled code (compiled_objective()). ml_objective() and
# g2_objective() compute the same statistics in R from a spot_pred: the
# reported log-likelihood and the share of impossible data come from them,
# and they are what the compiled values are checked against.

# Responses are mixed with a contaminant process: with probability
# `contaminant` a trial is a guess, uniform over the observed RT range and
# equally likely to be either response. This keeps responses the model
# cannot produce (faster than the non-decision time, later than the step
# limit, of the wrong parity) from making the likelihood zero.
contaminant_share <- function(steps) 0.5 / (max(steps) - min(steps) + 1)

ml_objective <- function(trials, contaminant) {
  steps <- rt_steps(trials$rt)
  column <- as.integer(trials$condition)
  upper <- trials$correct
  guess <- contaminant * contaminant_share(steps)
  model <- function(pred) response_probability(pred, steps, column, upper)
  log_lik <- function(pred) sum(log((1 - contaminant) * model(pred) + guess))
  list(value = function(pred) -log_lik(pred), log_lik = log_lik,
       impossible = function(pred) mean(model(pred) == 0),
       statistic = "log-likelihood")
}

g2_probs <- c(0.1, 0.3, 0.5, 0.7, 0.9)

# The bins of G^2: per condition, the correct and the error RTs (in steps)
# are cut at their observed .1, .3, .5, .7 and .9 quantiles (a response
# with fewer than 10 trials is one bin). A bin holds the RTs above its lower
# edge up to its upper one; `guess` is the contaminant's share of it.
g2_cells <- function(trials, span = range(rt_steps(trials$rt))) {
  steps <- rt_steps(trials$rt)
  lowest <- span[1] - 0.5
  span <- span[2] - span[1] + 1
  cells <- list()
  for (c in seq_len(nlevels(trials$condition))) {
    here <- as.integer(trials$condition) == c
    for (upper in c(TRUE, FALSE)) {
      s <- steps[here & trials$correct == upper]
      edges <- if (length(s) >= 10L) {
        unname(stats::quantile(s, g2_probs, names = FALSE))
      } else {
        numeric(0)
      }
      observed <- tabulate(findInterval(s, edges, left.open = TRUE) + 1L,
                           nbins = length(edges) + 1L)
      cuts <- c(lowest, pmin(pmax(edges, lowest), lowest + span), lowest + span)
      cells[[length(cells) + 1L]] <- list(
        column = c, upper = upper, edges = edges, observed = observed,
        total = sum(here), guess = 0.5 * diff(cuts) / span)
    }
  }
  cells
}

# G^2 over those bins: observed counts against the counts the model predicts
# in the same bins.
g2_objective <- function(trials, contaminant) {
  cells <- g2_cells(trials)
  expected <- function(pred, eps = contaminant) {
    grid <- pred$first_step + seq_along(pred$rt) - 1
    lapply(cells, function(cell) {
      mass <- if (cell$upper) pred$upper[, cell$column] else pred$lower[, cell$column]
      below <- c(0, cumsum(mass))[findInterval(cell$edges, grid) + 1L]
      model <- diff(c(0, below, sum(mass)))
      cell$total * ((1 - eps) * model + eps * cell$guess)
    })
  }
  observed <- unlist(lapply(cells, `[[`, "observed"))
  totals <- unlist(lapply(cells, function(cell) rep(cell$total, length(cell$observed))))
  seen <- observed > 0
  g2 <- function(pred) {
    e <- unlist(expected(pred))
    2 * sum(observed[seen] * log(observed[seen] / e[seen]))
  }
  list(value = g2,
       log_lik = function(pred) {
         e <- unlist(expected(pred))
         sum(observed[seen] * log(e[seen] / totals[seen]))
       },
       impossible = function(pred) {
         model <- unlist(expected(pred, eps = 0))
         sum(observed[model == 0]) / sum(observed)
       },
       statistic = "G2", cells = cells, expected = expected)
}

# The trials as the compiled objective reads them: 2 groups per condition
# (its correct, then its error responses), with the RTs in steps and their
# counts (ml), or the bin edges, counts and contaminant shares (G2).
# `span` is the range of RT steps over which contaminants are spread: the
# data's own, or that of the whole data set when `trials` are some of its
# design cells.
fit_objective_data <- function(trials, method, contaminant,
                               span = range(rt_steps(trials$rt))) {
  steps <- rt_steps(trials$rt)
  k <- nlevels(trials$condition)
  column <- as.integer(trials$condition)
  if (method == "ml") {
    points <- counts <- vector("list", 2L * k)
    for (g in seq_len(2L * k)) {
      here <- column == (g + 1L) %/% 2L & trials$correct == (g %% 2L == 1L)
      tab <- table(steps[here])
      points[[g]] <- as.double(names(tab))
      counts[[g]] <- as.double(tab)
    }
    guess <- contaminant * contaminant_share(span)
    totals <- double(0)
  } else {
    cells <- g2_cells(trials, span)
    points <- lapply(cells, `[[`, "edges")
    counts <- lapply(cells, function(cell) as.double(cell$observed))
    guess <- unlist(lapply(cells, `[[`, "guess"))
    totals <- as.double(vapply(cells[c(TRUE, FALSE)], `[[`, 0L, "total"))
  }
  list(method = if (method == "ml") 0L else 1L,
       offsets = as.integer(cumsum(c(0L, lengths(points)))),
       points = as.double(unlist(points)), observed = as.double(unlist(counts)),
       guess = as.double(guess), totals = totals, contaminant = as.double(contaminant),
       max_step = as.double(max(steps)))
}

# Condition raised for parameters the compiled objective cannot compute
# (for instance a non-decision time beyond 32 bits of steps); the fit
# treats them as infinitely bad. Any other error stops the fit.
refusal <- function(params) {
  structure(class = c("quorvel_refusal", "error", "condition"),
            list(message = "the exact distribution cannot be computed at these parameters",
                 call = NULL, parameters = params))
}

# The objective as a function of a parameter list and a number of drift
# nodes, for walks of at most `max_upper` positions whose drift `schedule`
# fills, with the nodes walked on `threads` threads. Its workspace is
# allocated here, once, and written in place by every evaluation.
compiled_objective <- function(data, weights, step_limit, max_upper,
                               fill = estimated_weights(weights), threads = fit_threads(),
                               schedule = "spotlight") {
  size <- run_fit_workspace(max_upper, step_limit, data, threads)
  what <- sprintf("A fit up to `step_limit` = %s (ms) with RTs up to %s s",
                  format(step_limit), format(data$max_step * step_seconds))
  remedy <- "give a smaller `step_limit` in `fixed`, or exclude the slowest RTs"
  if (size < 0) {
    stop(what, " needs more memory than a fit can address; ", remedy, call. = FALSE)
  }
  check_memory(size, what, remedy)
  workspace <- double(size)
  estimated <- which(is.na(weights))
  estimated_names <- fill
  status <- native_status()
  weights <- as.double(unname(weights))
  step_limit <- as.integer(step_limit)
  run <- fit_objective_caller(step_limit, data, workspace, threads, schedule)
  arguments <- fit_objective_arguments(step_limit, data, workspace, weights, threads, schedule)
  # The walk's positions at the boundary last evaluated: a search stays at
  # one lattice point for many evaluations.
  boundary_at <- NULL
  upper_at <- NULL
  # With `refused` given, a refused point returns it instead of signalling
  # the condition: a search, which evaluates thousands of points, spares
  # itself a handler around each.
  evaluate <- function(params, nodes, coarse = FALSE, refused = NULL) {
    if (length(estimated) > 0L) weights[estimated] <- unlist(params[estimated_names])
    if (is.null(upper_at) || !identical(params$boundary, boundary_at)) {
      upper_at <<- walk_geometry(params$boundary)$upper
      boundary_at <<- params$boundary
    }
    drift <- drift_quadrature(params$drift_mean, params$drift_sd, nodes, upper_at,
                              step_limit, max(1, abs(weights)), coarse)
    # A drift spread no rule reaches is refused as the compiled code's own.
    out <- if (is.null(drift)) c(NA, status[["refused"]]) else
      run(params, weights, drift)
    if (out[2] == status[["ok"]]) return(out[1])
    if (out[2] == status[["refused"]]) {
      if (is.null(refused)) stop(refusal(params)) else return(refused)
    }
    stop_no_room(out[2])
  }
  # This objective for compiled code that values points itself, at the
  # coordinates of `map` (see coordinate_map()), for the cells whose
  # varied parameters are at `levels` (see group_parameters()): the slots
  # it reads and its arguments, or NULL when a slot it reads is not a
  # single number.
  attr(evaluate, "part") <- function(map, levels = list()) {
    read <- c("boundary", "nondecision", "spot_width", "shrink_rate", "nondecision_range",
              "start_range", "drift_mean", "drift_sd")
    for (name in intersect(names(levels), read)) {
      read[read == name] <- paste0(name, ".", levels[[name]])
    }
    if (!all(c(read, estimated_names) %in% map$scalar_slots)) return(NULL)
    weight_slots <- integer(length(weights))
    weight_slots[estimated] <- match(estimated_names, map$slot_names)
    list(wiring = c(match(read, map$slot_names), weight_slots), objective = arguments)
  }
  evaluate
}

# Threads on which a fit walks its conditions and drift nodes: the option
# quorvel.threads, or half the CPUs this process may run on, at most 8 (2
# under R CMD check, which limits packages to 2), and no more than the CPUs
# that other work leaves idle: a parallel step waits for its slowest
# thread, and a thread that must share its CPU makes every step wait. Each
# walk is its own, and their first passages are added up in one order, so
# the threads change no value of the objective, only the time it takes.
fit_threads <- function() {
  threads <- getOption("quorvel.threads")
  if (!is.null(threads)) {
    return(check_whole(threads, "getOption(\"quorvel.threads\")", min = 1, max = max_threads))
  }
  most <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else default_threads
  # The load counts this process's own threads of the fits before, which
  # must not make the next fit take fewer.
  own <- quorvel_state$threads_taken %||% 0
  threads <- threads_for(usable_cpus(), max(0, load_average() - own), most)
  quorvel_state$threads_taken <- threads
  threads
}

# Half the CPUs, at most `most`, and no more than those the load leaves.
threads_for <- function(cpus, load, most) {
  idle <- floor(cpus - load + 0.5)
  as.integer(max(1L, min(most, cpus %/% 2L, idle)))
}

# The CPUs this process may run on: those of its affinity mask and of its
# control group's quota where the system tells them (Linux), else all the
# machine's.
usable_cpus <- function() {
  cores <- suppressWarnings(parallel::detectCores())
  if (is.na(cores) || cores < 1L) cores <- 1L
  read <- function(path) {
    if (!file.exists(path)) return(character(0))
    tryCatch(readLines(path, warn = FALSE), error = function(e) character(0))
  }
  status <- read("/proc/self/status")
  allowed <- cpu_list_size(sub("^Cpus_allowed_list:\\s*", "",
                               grep("^Cpus_allowed_list:", status, value = TRUE)))
  quota <- min(cgroup_quota(read("/sys/fs/cgroup/cpu.max")),
               cgroup_quota(c(read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                              read("/sys/fs/cgroup/cpu/cpu.cfs_period_us")), v1 = TRUE))
  as.integer(max(1, min(cores, allowed, ceiling(quota))))
}

# The number of CPUs in a list such as "0-3,8,10-11" (Inf when it cannot be
# read).
cpu_list_size <- function(text) {
  if (length(text) != 1L || !nzchar(trimws(text))) return(Inf)
  parts <- strsplit(strsplit(trimws(text), ",", fixed = TRUE)[[1]], "-", fixed = TRUE)
  counts <- vapply(parts, function(range) {
    ends <- suppressWarnings(as.numeric(range))
    if (length(ends) < 1L || length(ends) > 2L || anyNA(ends)) return(NA_real_)
    ends[length(ends)] - ends[1] + 1
  }, 0)
  if (anyNA(counts) || any(counts < 1)) Inf else sum(counts)
}

# The CPUs a control group's quota allows: "quota period" (version 2's
# cpu.max, "max" for none), or the quota and period files of version 1
# (-1 for none). Inf where there is no quota or it cannot be read.
cgroup_quota <- function(lines, v1 = FALSE) {
  fields <- if (v1) lines else strsplit(trimws(lines[1]), "\\s+")[[1]]
  if (length(fields) != 2L) return(Inf)
  numbers <- suppressWarnings(as.numeric(fields))
  if (anyNA(numbers) || numbers[1] <= 0 || numbers[2] <= 0) return(Inf)
  numbers[1] / numbers[2]
}

# The system's load averaged over the last minute, 0 where it is not told.
load_average <- function() {
  text <- if (file.exists("/proc/loadavg")) {
    tryCatch(readLines("/proc/loadavg", n = 1L, warn = FALSE), error = function(e) "")
  } else {
    ""
  }
  load <- suppressWarnings(as.numeric(strsplit(text, " ", fixed = TRUE)[[1]][1]))
  if (length(load) != 1L || is.na(load) || load < 0) 0 else load
}

# The most threads a fit takes by default.
default_threads <- 8L

# The most threads a fit walks its drift nodes on (as the compiled code's
# own limit).
max_threads <- 64L
