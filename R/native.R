# Every call of the package's compiled routines.

# The codes the routines end with and the constants both sides use, as the
# compiled code defines them (src/contract/contract.h), read once a session.
native_contract <- function() {
  if (is.null(quorvel_state$contract)) quorvel_state$contract <- .Call(C_native_contract)
  quorvel_state$contract
}

native_status <- function() native_contract()$status

# The compiled library's threads wait inside it, so they are ended before
# it is unloaded: the namespace may be unloaded and loaded again in one
# session.
.onUnload <- function(libpath) {
  .C(C_stop_threads)
  library.dynam.unload("quorvel", libpath)
}

# The compiled simulator. `params` is a checked
# list of doubles (and integer `step_limit`). The output arrays are
# pre-filled with NA, which stands for "no response", and .C refuses an NA
# in any argument unless NAOK is set.
run_spotdiffusion <- function(params, flanker_weight, n) {
  out <- .C(C_spotdiffusion,
            boundary = params$boundary,
            nondecision = params$nondecision,
            drift_mean = params$drift_mean,
            spot_width = params$spot_width,
            shrink_rate = params$shrink_rate,
            nondecision_range = params$nondecision_range,
            start_range = params$start_range,
            drift_sd = params$drift_sd,
            flanker_weight = as.double(flanker_weight),
            trial_count = as.integer(n),
            step_limit = params$step_limit,
            lower_times = rep(NA_real_, n + 1),
            upper_times = rep(NA_real_, n + 1),
            NAOK = TRUE)
  # Element 0 is not a trial's; collect_trials() skips it.
  list(lower = out$lower_times, upper = out$upper_times)
}

# The spotlight's schedule over `steps` steps (element 0 is step 0).
run_attention_schedule <- function(spot_width, shrink_rate, steps) {
  .C(C_attention_schedule, spot_width = spot_width, shrink_rate = shrink_rate,
     steps = steps, spot_sd = double(steps + 1), target = double(steps + 1),
     inner = double(steps + 1), outer = double(steps + 1))
}

# The walk's lattice and window of response times. The routine lays out
# any double, NaN included (R's checks decide what to refuse), hence NAOK.
run_walk_layout <- function(boundary, nondecision, nondecision_range, step_limit) {
  out <- .C(C_walk_layout,
            boundary = as.double(boundary), nondecision = as.double(nondecision),
            nondecision_range = as.double(nondecision_range),
            step_limit = as.integer(step_limit), step_unit = 0, half_steps = 0,
            upper = 0, first_time = 0, last_time = 0, NAOK = TRUE)
  out[c("step_unit", "half_steps", "upper", "first_time", "last_time")]
}

# The number the compiled code knows the drift schedule `schedule` by
# ("spotlight" or "constant", src/walk/schedule.h).
drift_kind <- function(schedule) native_contract()$drift_kind[[schedule]]

# The exact distribution of every condition at times first_time onwards,
# with the walk's drift filled by `schedule`.
run_spot_distribution <- function(params, weights, drift, first_time, time_count,
                                  schedule = "spotlight") {
  k <- length(weights)
  .C(C_spot_distribution,
     boundary = params$boundary, nondecision = params$nondecision,
     spot_width = params$spot_width, shrink_rate = params$shrink_rate,
     nondecision_range = params$nondecision_range,
     start_range = params$start_range, condition_count = k,
     flanker_weights = unname(weights), step_limit = params$step_limit,
     node_count = length(drift$value), drift_values = drift$value,
     drift_weights = drift$weight,
     first_time = as.integer(first_time),
     time_count = as.integer(time_count),
     upper = double(time_count * k), lower = double(time_count * k),
     no_response = double(k), drift_kind = drift_kind(schedule), status = 0L)
}

# The parameter list `slots` with the fit's coordinates x mapped into it
# (src/fit/coordinates.h); it runs at every evaluation of a fit in R.
run_fit_unpack <- function(slots, x, at, kinds, links, constants, boundary) {
  .Call(C_fit_unpack, slots, x, at, kinds, links, constants, boundary)
}

# The drift rule's nodes and weights (src/fit/drift_rule.h), or the
# number of the Gauss-Hermite rule that R must add to its tables first.
run_drift_rule <- function(drift_mean, drift_sd, nodes, upper, steps, reach, coarse) {
  .Call(C_drift_rule, as.double(drift_mean), as.double(drift_sd), as.integer(nodes),
        as.double(upper), as.double(steps), as.double(reach), coarse, drift_rule_tables())
}

# A simulation's columns from the walks' times at each boundary.
run_collect_trials <- function(lower, upper, step_seconds) {
  .Call(C_collect_trials, lower, upper, step_seconds)
}

# The doubles of workspace a fit's objective needs with its conditions and
# drift nodes walked on `threads` threads (negative when more than can be
# addressed).
run_fit_workspace <- function(max_upper, step_limit, data, threads = 1L) {
  .C(C_fit_workspace, max_upper = as.double(max_upper),
     step_limit = as.integer(step_limit), max_step = data$max_step,
     method = data$method, conditions = as.integer((length(data$offsets) - 1L) %/% 2L),
     threads = as.integer(threads), doubles = 0)$doubles
}

# The fit's objective on `data` as a function of `params`, the weights and
# the drift's nodes, written into `workspace` in place, with the
# conditions and nodes walked on `threads` threads where that pays:
# c(value, status, threads used). The data's parts are bound once here,
# not looked up at every evaluation.
fit_objective_caller <- function(step_limit, data, workspace, threads = 1L,
                                 schedule = "spotlight") {
  threads <- as.integer(threads)
  kind <- drift_kind(schedule)
  method <- data$method
  offsets <- data$offsets
  points <- data$points
  observed <- data$observed
  guess <- data$guess
  totals <- data$totals
  contaminant <- data$contaminant
  max_step <- data$max_step
  function(params, weights, drift) {
    .Call(C_fit_objective,
          c(params$boundary, params$nondecision, params$spot_width,
            params$shrink_rate, params$nondecision_range, params$start_range),
          step_limit, weights, drift$value, drift$weight, method, offsets, points,
          observed, guess, totals, contaminant, max_step, kind, workspace, threads)
  }
}

# The objective's arguments, as compiled code that values points itself
# takes them (src/fit/minimise.h).
fit_objective_arguments <- function(step_limit, data, workspace, weights, threads = 1L,
                                    schedule = "spotlight") {
  list(step_limit = step_limit, flanker_weights = weights, method = data$method,
       offsets = data$offsets, points = data$points, observed = data$observed,
       guess = data$guess, totals = data$totals, contaminant = data$contaminant,
       max_step = data$max_step, drift_kind = drift_kind(schedule), workspace = workspace,
       threads = as.integer(threads))
}

# Nelder-Mead in compiled code over the sum of objectives (`parts`, each
# list(wiring, objective): the slots it reads its parameters from, and its
# arguments) (src/fit/minimise.h): from the coordinates `start`, moving
# those at `moving` by z * scale, mapped by `map`, the drift integrated with
# at most `nodes` Gauss-Hermite nodes (the `coarse` rule or not); `summed`
# adds the parts to 0 as R does. What optim() returns: par (z), value,
# counts and convergence, and the calls of the objective made.
run_fit_minimise <- function(start, moving, scale, reltol, maxit, map, parts, summed, nodes,
                             coarse) {
  out <- .Call(C_fit_minimise, start, moving, scale, c(reltol, maxit, nodes, coarse), map,
               parts, summed, drift_rule_tables())
  if (out$status == native_status()[["no_rule"]]) {
    stop("internal error: the drift rule's tables lack a Gauss-Hermite rule of at most ",
         nodes, " nodes", call. = FALSE)
  }
  if (out$status != native_status()[["ok"]]) stop_no_room(out$status)
  list(par = out$par, value = out$value, counts = c("function" = out$evaluations),
       convergence = out$fail, calls = out$calls)
}

# A fit's workspace, sized from the largest computation its search can
# ask for, was too small: a fault of the package, not of the data.
stop_no_room <- function(status) {
  stop("internal error: the fit's workspace is too small (status ", status, ")",
       call. = FALSE)
}
