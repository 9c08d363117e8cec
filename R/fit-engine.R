# One fit: the objective as a function of the optimiser's coordinates, the
# search over the boundary's lattice and the continuous parameters, and the
# result.
#
# The search, for a free boundary, in nine stages (one function each):
#  1. screen_starts(): each starting point is optimised loosely at its own l;
#  2. profile_lattice(): every l of the lattice is optimised loosely, each
#     from the optimum of its neighbour (and from any start at that l), so
#     that no l is passed over; a direction stops only once the profile has
#     been far below the best for several l in a row;
#  3. refine_best(): the best few l, and the best with each spread near 0,
#     with a spotlight that never narrows and with its range of base times
#     in the other mode, are optimised more tightly with few drift nodes,
#     then the neighbours of the best (from its optimum and from theirs)
#     while that moves it;
#  4. settle_run(): the best is restarted while restarts still gain;
#  5. polish_best(): settled again with all drift nodes;
#  6. search_troughs(): the neighbouring troughs of the ripple in the
#     first and the last base time are searched;
#  7. settle_neighbours(): the neighbouring l of the settled best are
#     optimised tightly from it, and one that is deeper is settled;
#  8. spread_range(): a range of base times near 0 is also tried spread
#     out, where the likelihood often has a second, deeper mode;
#  9. widen_start(): a start range that spreads over the walk is also
#     tried at half the boundary.
# With a varying drift, stages 2 to 9 (search_from()) run again with the
# end among the starts while that gains (search_again()), so that a fit
# ends where its own restart would. With the boundary fixed the same steps
# run at its one l. A fit that frees more than the default parameters also
# refines from the default fit's optimum, with the added parameters at
# their fixed values, so it can never end below that nested fit.

# The search's tuning. Objective values, and the gains and gaps below, are
# in the objective's units: minus the log-likelihood for ml fits, G2 (twice
# the log-likelihood scale) for G2 fits. Relative tolerances are the
# optimiser's; iteration limits count optimiser iterations.
fit_search <- list(
  # Screening: each start optimised loosely at its own lattice point.
  screen_reltol = 1e-4, screen_maxit = 300,
  # Profile: each lattice point optimised more loosely still; a direction
  # stops after `profile_patience` points in a row more than
  # `profile_give_up` units below the best, or `spread_give_up` units once
  # the drift varies over trials (see profile_give_up()).
  profile_reltol = 1e-3, profile_maxit = 120,
  profile_give_up = 50, spread_give_up = 10, profile_patience = 4,
  # Refinement: the best `refine_count` lattice points, more tightly, then
  # up to `neighbour_rounds` rounds over the best's neighbours.
  refine_count = 3, refine_reltol = 1e-6, neighbour_rounds = 3,
  # The settled best's neighbours: each optimised to this tolerance.
  neighbour_reltol = 1e-7,
  # Variants of the best profile point (spreads near 0, a spotlight that
  # never narrows) are refined when a loose optimisation ends within
  # `variant_margin` units of the best.
  variant_margin = 2,
  # Settling: up to `refine_restarts` restarts, until one gains no more
  # than `refine_gain` units (a restart that gains less rarely leads to a
  # larger gain later; on the bench's sets, 0.01 costs 10% fewer
  # evaluations than 1e-7 and reaches the same optima); odd restarts open
  # with a simplex `settle_spread` times the usual one. The same gain moves
  # refinement on to the best's neighbours.
  refine_restarts = 4, refine_gain = 0.01, settle_spread = 3,
  # Troughs of the ripple in the first and last base time: the shift
  # between neighbouring profiles of the non-decision time (s, half the
  # ripple's period: the kinks of whole base-time steps also move the
  # troughs; the range's profiles take twice it), how many a direction may
  # go on to, and how far behind the deepest it may fall before it ends.
  trough_step = 0.001, trough_reach = 4, trough_give_up = 1,
  # A spread that can reach 0 is also tried at this coordinate (a spread
  # of about 0.002: the optimiser's coordinates of spreads are square roots).
  near_zero = sqrt(0.002),
  # The start range is also tried at this coordinate: half the boundary
  # (its coordinate x gives start_range = boundary * sin(x)^2).
  wide_start = pi / 4,
  # A fit's final start range is tried there as well once it spreads
  # over more than this share of the boundary.
  spread_share = 0.1,
  # A range of base times below `collapsed_range` (s) is also tried at each
  # of `spread_ranges`.
  collapsed_range = 0.03, spread_ranges = c(0.04, 0.08),
  # Drift nodes of the loose stages (the polish uses all of them).
  screen_nodes = 5,
  # The spotlight that never narrows, tried in refinement: its time to
  # narrow, in multiples of the window of RTs.
  never_narrowing = 100,
  # The narrow and the wide range of base times (s) tried in refinement.
  range_modes = c(0.05, 0.4),
  # Starting points: the lattice points (walk steps from the middle to a
  # boundary) they spread over, and the range of estimated flanker weights.
  start_steps = c(4, 25), start_weights = c(-0.6, 0.6),
  # The gaps above that say how far behind the best a point may be and
  # still count (the give-ups and `variant_margin`) hold for up to
  # `gap_trials` trials; with more, they grow in proportion, as the
  # distances between the likelihood's modes and troughs do (see
  # search_gap()). The gains that end restarts do not: they are the
  # precision asked of the end.
  gap_trials = 1000,
  # With a varying drift, the search runs again from its end up to this
  # many times, while a pass gains more than `refine_gain`.
  end_passes = 2)

# A gap of the search for this fit's trials.
search_gap <- function(search, name) fit_search[[name]] * search$gap_scale

fit_trials <- function(trials, setup) {
  setup <- expand_design(setup, trials)
  check_identifiable(trials, setup)
  weight_names <- estimated_weights(setup$weights)
  if (is.null(setup$nested) && !is.null(setup$vary)) {
    setup <- refit_setup(setup, nested = unvaried_optimum(trials, setup))
  } else if (is.null(setup$nested) && is.null(setup$vary) &&
             all(default_free %in% setup$free) &&
             length(setdiff(setup$free, weight_names)) > length(default_free)) {
    setup <- refit_setup(setup, nested = nested_optimum(trials, setup))
  } else if (is.null(setup$nested) && is.null(setup$vary) && length(weight_names) > 0L &&
             length(setdiff(setup$free, weight_names)) > 0L) {
    setup <- refit_setup(setup, nested = fixed_weight_optimum(trials, setup))
  }
  # The fixed weights' optimum is a floor, not a start of the search: the
  # search runs as it would without it, and ends there only if it ends
  # below it.
  floor_only <- isTRUE(setup$nested$floor)
  search <- new_search(trials, setup)
  screened <- screen_starts(search, trials)
  # The optimum without the added or varied parameters, valued by this
  # fit's own objective (a G2 fit's bins are those of the design cells).
  nested <- NULL
  if (!is.null(setup$nested)) {
    nested <- list(par = search$pack(setup$nested$parameters), l = setup$nested$l)
    if (is.null(setup$nested$value)) {
      setup <- refit_setup(setup, nested = c(
        setup$nested[c("parameters", "l")],
        list(value = search$value_at(nested$par, nested$l, search$full_nodes))))
    }
  }
  found <- search_from(search, screened, if (!floor_only) nested)
  found <- search_again(search, screened, found, if (!floor_only) nested)
  best <- found$best
  # The nested optimum, whose value does not depend on the drift nodes, is
  # never given up for a worse point; a floor below the search's end is
  # polished from there, since the added coefficients can improve on it.
  if (!is.null(nested) && setup$nested$value < best$value) {
    best <- utils::modifyList(best, list(par = nested$par, l = nested$l,
                                         value = setup$nested$value))
    if (floor_only) {
      polished <- polish_best(search, best)
      if (polished$value < best$value) best <- polished
    }
  }

  params <- search$unpack(best$par, best$l)
  pred <- predict_cells(params, setup, search$full_nodes)
  objective <- switch(setup$method,
                      ml = ml_objective(trials, setup$contaminant),
                      g2 = g2_objective(trials, setup$contaminant))
  fit <- new_spot_fit(trials, setup, params, pred, objective, best, screened,
                      search$evaluations(),
                      lattice_optima(c(found$runs, list(best)), search$unpack, setup$free),
                      other_mode(best, search$unpack, setup$free))
  diagnose_fit(fit, params)
  fit
}

# Stages 2 to 9 from the screened starts: the end, and every run whose
# optimum goes into the fit's table of lattice points.
search_from <- function(search, screened, nested) {
  profile <- profile_lattice(search, screened)
  refined <- refine_best(search, profile, nested)
  best <- search_troughs(search, polish_best(search, refined$best))
  neighbours <- settle_neighbours(search, best)
  list(best = widen_start(search, spread_range(search, neighbours$best)),
       runs = c(Filter(Negate(is.null), profile), refined$runs, neighbours$runs))
}

# With a varying drift the stages can end at a point from which they
# would go on: a profile walked out from the end meets modes that the one
# from the best start passed by, and the end's variants differ from the
# best start's. So the search runs again with its end among the starts,
# while that gains. The whole pass runs: a profile from the end alone
# misses the gains that come from the end's variants and neighbours.
search_again <- function(search, screened, found, nested) {
  if (!search$drift_varies || !search$search_boundary) return(found)
  for (pass in seq_len(fit_search$end_passes)) {
    again <- search_from(search, c(screened, list(found$best)), nested)
    again$runs <- c(found$runs, again$runs)
    gained <- found$best$value - again$best$value
    if (gained > 0) found <- again else found$runs <- again$runs
    if (!(gained > fit_search$refine_gain)) break
  }
  found
}

# What every stage of one fit's search shares: the objective at the
# optimiser's coordinates x and the boundary's lattice point l, with a
# count of its evaluations, and the optimiser run from a point.
new_search <- function(trials, setup, compiled = TRUE) {
  base <- setup$base
  base$step_limit <- fit_step_limit(trials, setup)
  search_boundary <- "boundary" %in% setup$free
  continuous <- continuous_of(setup$free)
  max_upper <- if (search_boundary) 2 * fit_steps_range[2] else walk_geometry(base$boundary)$upper
  evaluate <- make_evaluator(trials, setup, base$step_limit, max_upper)
  map <- coordinate_map(base, continuous, search_boundary)
  steps <- vapply(fit_coordinates(continuous), `[[`, 0, "step")
  count <- new.env(parent = emptyenv())
  count$evaluations <- 0L
  full_nodes <- setup$control$drift_nodes
  drift_varies <- base$drift_sd > 0 || any(parameter_of(continuous) == "drift_sd")
  # Nelder-Mead runs in compiled code over the same objective: the same
  # points, values and counts as optim() over value_at(), without a call
  # into R at each. It builds the drift's rule itself, from the
  # Gauss-Hermite rules made here.
  minimiser <- attr(evaluate, "minimiser")
  minimiser <- if (compiled && !is.null(minimiser)) minimiser(map)
  if (!is.null(minimiser)) hermite_rules_for(full_nodes)

  # Fewer drift nodes than the fit's own (the loose stages') also take the
  # coarse composite rule for wide spreads.
  worst <- native_contract()$worst
  value_at <- function(x, l, nodes) {
    count$evaluations <- count$evaluations + 1L
    value <- evaluate(map$unpack(x, l), nodes, coarse = nodes < full_nodes, refused = Inf)
    if (is.finite(value)) value else worst
  }
  # With `hold`, those coordinates stay where x has them.
  optimise_at <- function(x, l, nodes, reltol, maxit, spread = 1, hold = integer(0)) {
    moving <- setdiff(seq_along(x), hold)
    at <- function(y) {
      x[moving] <- y
      value_at(x, l, nodes)
    }
    minimise <- if (!is.null(minimiser)) {
      function(scale, control) {
        res <- minimiser(x, moving, scale, control$reltol, control$maxit, l, nodes,
                         nodes < full_nodes)
        count$evaluations <- count$evaluations + res$calls
        res
      }
    }
    run <- run_optimizer(setup$optimizer, x[moving], spread * steps[moving], at,
                         list(reltol = reltol, maxit = maxit), minimise)
    x[moving] <- run$par
    run$par <- x
    run$l <- l
    run
  }
  list(setup = setup, base = base, search_boundary = search_boundary,
       continuous = continuous,
       lattice = if (search_boundary) {
         seq(fit_steps_range[1], fit_steps_range[2])
       } else {
         boundary_steps(base$boundary)
       },
       pack = map$pack, unpack = map$unpack,
       full_nodes = full_nodes, screen_nodes = min(full_nodes, fit_search$screen_nodes),
       drift_varies = drift_varies,
       gap_scale = max(1, sum(trials$trials) / fit_search$gap_trials),
       value_at = value_at, optimise_at = optimise_at,
       # From a run's point, with the fit's own tolerance by default.
       optimise_from = function(start, nodes, reltol = setup$control$reltol, spread = 1) {
         optimise_at(start$par, start$l, nodes, reltol, setup$control$maxit, spread)
       },
       evaluations = function() count$evaluations)
}

# 1. Screen: each starting point valued with all drift nodes (its initial
# value), then optimised loosely at its own lattice point.
screen_starts <- function(search, trials) {
  starts <- fit_starting_points(trials, search$setup, search$continuous,
                                search$search_boundary, search$base)
  lapply(seq_len(nrow(starts)), function(i) {
    params <- utils::modifyList(search$base, as.list(starts[i, search$continuous, drop = FALSE]))
    l <- if (search$search_boundary) starts$l[i] else search$lattice
    if (search$search_boundary) params$boundary <- lattice_boundary(l)
    x <- search$pack(params)
    initial <- search$value_at(x, l, search$full_nodes)
    run <- search$optimise_at(x, l, search$screen_nodes, fit_search$screen_reltol,
                              fit_search$screen_maxit)
    run$initial <- initial
    run
  })
}

# 2. Profile: the best run at each lattice point, walking outwards from
# the best start in both directions, each point from its neighbour's
# optimum or its own screened start, whichever is better there (and, with
# a varying drift, a point far behind again from the best point's
# values). A list named by the lattice points, NULL where none was
# explored.
profile_lattice <- function(search, screened) {
  profile <- vector("list", length(search$lattice))
  names(profile) <- search$lattice
  keep_best <- function(profile, run) {
    key <- as.character(run$l)
    if (is.null(profile[[key]]) || run$value < profile[[key]]$value) profile[[key]] <- run
    profile
  }
  for (run in screened) profile <- keep_best(profile, run)
  if (!search$search_boundary) return(profile)
  best_start <- screened[[which.min(vapply(screened, `[[`, 0, "value"))]]
  give_up <- profile_give_up(search)
  for (direction in c(-1, 1)) {
    from <- best_start
    behind <- 0L
    l <- best_start$l + direction
    while (l >= fit_steps_range[1] && l <= fit_steps_range[2]) {
      known <- profile[[as.character(l)]]
      x <- if (!is.null(known) &&
               known$value < search$value_at(from$par, l, search$screen_nodes)) {
        known$par
      } else {
        from$par
      }
      run <- search$optimise_at(x, l, search$screen_nodes, fit_search$profile_reltol,
                                fit_search$profile_maxit)
      profile <- keep_best(profile, run)
      from <- profile[[as.character(l)]]
      explored <- Filter(Negate(is.null), profile)
      best <- explored[[which.min(vapply(explored, `[[`, 0, "value"))]]
      if (from$value > best$value + give_up && isTRUE(search$drift_varies) &&
          !identical(best$par, x)) {
        # With a varying drift a neighbour's optimum may have jumped to
        # another mode (a drift spread near 0, say), which the points
        # after it would inherit: a point far behind is tried again from
        # the best point's values before it counts as far.
        again <- search$optimise_at(best$par, l, search$screen_nodes,
                                    fit_search$profile_reltol, fit_search$profile_maxit)
        profile <- keep_best(profile, again)
        from <- profile[[as.character(l)]]
      }
      behind <- if (from$value > best$value + give_up) behind + 1L else 0L
      if (behind >= fit_search$profile_patience) break
      l <- l + direction
    }
  }
  profile
}

# How far behind the best a lattice point of the profile counts as far.
# Once the drift varies over trials, the points far out are the costliest
# of the whole search (long walks, and spreads the optimiser widens there,
# which need many drift nodes), and with a free start range the profile
# flattens out there instead of falling away (the range grows with the
# boundary and the walk stays alike): a loose profile of real-data-shaped
# sets ran on to the lattice's edge 30 to 40 units behind the best. Over
# the bench's 37 sets, a give-up of 10 units in place of 50 ended every
# wider fit at the same optimum, with 23% fewer drift-node walks on the
# real-data-shaped sets.
profile_give_up <- function(search) {
  search_gap(search, if (isTRUE(search$drift_varies)) "spread_give_up" else "profile_give_up")
}

# 3. Refine: the best few lattice points of the profile, the nested
# optimum, and the variants of the best profile point that come near it:
# each spread that can reach 0 nearly at 0 (the likelihood often has a
# second mode there), a free start range at half the boundary, a
# spotlight that never narrows, and the range of base times in its other
# mode; moderately tightly
# with few drift nodes; then the neighbours of the best, from its
# own optimum and from theirs, for as long as that moves the best (each
# loosely first, and more tightly only if that ends near the best). The
# best, and every run made on the way.
refine_best <- function(search, profile, nested) {
  explored <- Filter(Negate(is.null), profile)
  ranked <- explored[order(vapply(explored, `[[`, 0, "value"))]
  candidates <- utils::head(ranked, fit_search$refine_count)
  spreads <- intersect(c("nondecision_range", "drift_sd", "start_range"), search$continuous)
  variants <- c(
    lapply(spreads, moved_to, search = search, run = ranked[[1]], x = fit_search$near_zero),
    # A start range of half the boundary: the starting point's spread has
    # a second, wide mode that the optimiser rarely crosses to from a
    # narrow one.
    if ("start_range" %in% spreads) {
      list(moved_to(search, ranked[[1]], "start_range", fit_search$wide_start))
    },
    spotlight_modes(search, ranked[[1]]),
    range_modes(search, ranked[[1]]))
  # Each variant is first optimised loosely, and refined only if that
  # brings it near the best.
  loose <- lapply(variants, function(variant) {
    search$optimise_from(variant, search$screen_nodes, fit_search$screen_reltol)
  })
  loose_values <- vapply(loose, `[[`, 0, "value")
  near <- loose_values < min(ranked[[1]]$value, loose_values) + search_gap(search, "variant_margin")
  candidates <- c(candidates, loose[near])
  if (!is.null(nested)) candidates <- c(candidates, list(nested))
  refined <- c(lapply(candidates, search$optimise_from, nodes = search$screen_nodes,
                      reltol = fit_search$refine_reltol), loose[!near])
  best <- refined[[which.min(vapply(refined, `[[`, 0, "value"))]]
  if (!search$search_boundary) return(list(best = best, runs = refined))
  # Lattice points whose profile run has been refined already.
  done <- vapply(candidates, `[[`, 0, "l")
  for (round in seq_len(fit_search$neighbour_rounds)) {
    moved <- FALSE
    centre <- best
    for (l in lattice_neighbours(centre$l)) {
      starts_at_l <- list(list(par = centre$par, l = l))
      known <- profile[[as.character(l)]]
      if (!is.null(known) && !l %in% done) {
        starts_at_l <- c(starts_at_l, list(known))
        done <- c(done, l)
      }
      for (start in starts_at_l) {
        # Loosely first: a neighbour that ends far behind the best is left there.
        run <- search$optimise_from(start, search$screen_nodes, fit_search$screen_reltol)
        if (run$value < best$value + search_gap(search, "variant_margin")) {
          run <- search$optimise_from(run, search$screen_nodes, fit_search$refine_reltol)
        }
        refined <- c(refined, list(run))
        if (run$value < best$value - fit_search$refine_gain) {
          best <- run
          moved <- TRUE
        }
      }
    }
    if (!moved) break
  }
  list(best = best, runs = refined)
}

# The lattice points next to l that lie on the lattice.
lattice_neighbours <- function(l) {
  steps <- l + c(-1, 1)
  steps[steps >= fit_steps_range[1] & steps <= fit_steps_range[2]]
}

# The best profile point with a spotlight that never narrows within the
# window of RTs, a mode real data show and the optimiser rarely crosses to
# from a narrowing one (it lies far out on the time to narrow). Modes with
# a narrow, slowly narrowing spotlight or a wide, fast one were tried as
# well; on simulated sets they led the search astray about as often as
# they helped, so they are left out.
spotlight_modes <- function(search, run) {
  if (!"shrink_rate" %in% search$continuous) return(list())
  params <- search$unpack(run$par, run$l)
  params$shrink_rate <- params$spot_width /
    (fit_search$never_narrowing * search$base$step_limit)
  list(never = list(par = search$pack(params), l = run$l))
}

# The best profile point with its base times moved to the other of two
# modes that real data show: a narrow range, or a wide one whose first base
# time comes early enough to take in fast guesses. The optimiser rarely
# crosses between them, and the profile follows whichever mode its
# neighbours found: of 108 real-data-shaped sets, 5 ended 3.9 to 88 units
# behind an exhaustive search in the other one. A range narrower than half
# the wide one is tried wide, a wider one narrow, with the non-decision
# time moved by a quarter of the change against it, so that the mean base
# time stays. Not with starting points spread over the walk: a fit that
# frees them starts from the default fit's optimum, which tried it, and
# on the bench's wider fits it cost 4% more drift-node walks and ended one
# 0.3 units lower.
range_modes <- function(search, run) {
  if (!"nondecision_range" %in% search$continuous || spread_start(search)) return(list())
  params <- search$unpack(run$par, run$l)
  from <- params$nondecision_range
  narrow <- fit_search$range_modes[1]
  wide <- fit_search$range_modes[2]
  moved <- with_range(search, params, if (from < wide / 2) wide else narrow)
  list(range = list(par = search$pack(moved), l = run$l))
}

# `params` with the range of base times at `range` and, where it is free,
# the non-decision time moved by a quarter of the change against it (so
# that the mean base time stays), to no less than half of it.
with_range <- function(search, params, range) {
  moved <- params
  moved$nondecision_range <- range
  if ("nondecision" %in% search$continuous) {
    moved$nondecision <- max(params$nondecision - (range - params$nondecision_range) / 4,
                             params$nondecision / 2)
  }
  moved
}

# 4. Settle a run by restarts at its lattice point, while they still gain.
# Restarts alternate a wide first simplex, which steps over the kinks that
# whole-step base times put into the objective, with the usual one.
settle_run <- function(search, run, nodes) {
  for (restart in seq_len(fit_search$refine_restarts)) {
    spread <- if (restart %% 2L == 1L) fit_search$settle_spread else 1
    again <- search$optimise_from(run, nodes, spread = spread)
    gained <- run$value - again$value
    if (again$value <= run$value) run <- again
    # A restart that stopped short of its tolerance is restarted even if
    # it gained little.
    if (!(gained > fit_search$refine_gain) && isTRUE(again$converged)) break
  }
  run
}

# 5. Polish: settle the best with the loose stages' drift nodes, then,
# when the drift varies over trials (so that the nodes matter), again from
# an optimisation with all of them.
polish_best <- function(search, best) {
  best <- settle_run(search, best, search$screen_nodes)
  if (nodes_matter(search)) {
    best <- settle_run(search, search$optimise_from(best, search$full_nodes), search$full_nodes)
  }
  best
}

# Whether the loose stages' drift nodes value points differently from all
# of them: fewer of them, and a drift that varies over trials.
nodes_matter <- function(search) {
  search$screen_nodes < search$full_nodes && search$drift_varies
}

# 6. Troughs: every passage of the walk from a common start takes a number
# of steps of one parity, so the likelihood ripples in the non-decision
# time with a period of two steps, and in the last base time (the
# non-decision time plus half the range) as well; the optimiser settles in
# whichever trough it reaches. The non-decision time is profiled (held, the
# rest optimised from the point before) a step at a time on either side,
# up to `trough_reach` steps unless a direction falls far behind, and then
# the range, from the deepest point, two steps at a time (moving the last
# base time by one); the deepest point found, if deeper than the best, is
# then settled freely.
search_troughs <- function(search, best) {
  if (!"nondecision" %in% search$continuous || spread_start(search)) return(best)
  deepest <- profile_troughs(search, best, "nondecision", fit_search$trough_step)
  # The last base time ripples as well: a step of its range moves it by
  # half a step.
  if ("nondecision_range" %in% search$continuous) {
    deepest <- profile_troughs(search, deepest, "nondecision_range", 2 * fit_search$trough_step)
  }
  if (identical(deepest, best)) return(best)
  settled <- settle_run(search, deepest, search$full_nodes)
  if (settled$value < best$value) settled else best
}

# 7. Neighbours, settled: refinement moves to a neighbouring lattice point
# only when a loose run there ends near the best, and a loose run from a
# point not yet settled can stop short of what the settled best reaches
# there. From the settled best, each neighbour is optimised tightly (to
# `neighbour_reltol`); the deeper, if it gains more than `refine_gain`, is
# settled and its troughs searched, for up to `neighbour_rounds` rounds.
# Over 108 real-data-shaped sets (the default model) this cost 10% more
# evaluations and ended 2 fits 0.8 and 4.6 units deeper, at the optimum of
# an exhaustive search. Not where the drift varies over trials: each run
# there needs all drift nodes, and over the bench's 37 wider fits it cost
# 39% more drift-node walks for gains of at most 0.34 units, on 2 of them.
# The best, and the neighbours' runs.
settle_neighbours <- function(search, best) {
  runs <- list()
  if (!search$search_boundary || search$drift_varies) return(list(best = best, runs = runs))
  for (round in seq_len(fit_search$neighbour_rounds)) {
    deeper <- NULL
    for (l in lattice_neighbours(best$l)) {
      run <- search$optimise_from(list(par = best$par, l = l), search$full_nodes,
                                  fit_search$neighbour_reltol)
      runs <- c(runs, list(run))
      if (run$value < best$value - fit_search$refine_gain &&
          (is.null(deeper) || run$value < deeper$value)) {
        deeper <- run
      }
    }
    if (is.null(deeper)) break
    best <- search_troughs(search, settle_run(search, deeper, search$full_nodes))
    runs <- c(runs, list(best))
  }
  list(best = best, runs = runs)
}

# 8. A collapsed range: with few base times, how evenly they split between
# the two parities of the walk's passages weighs more in the likelihood
# than where they lie, which gives it a sharp mode at a range near 0. The
# likelihood often has a deeper one with the base times spread out, which
# the optimiser does not cross to. Each of the spread_ranges is tried from
# the best, with the non-decision time moved down by a quarter of the
# change (so that the mean base time stays); the best of those, if deeper,
# is settled and its troughs searched. The shallower mode is kept with
# the result as its `other_mode`. Not for a range or non-decision
# time varied over design cells, nor with starting points spread over the
# walk, which mix the parities.
spread_range <- function(search, best) {
  if (!"nondecision_range" %in% search$continuous || spread_start(search)) return(best)
  params <- search$unpack(best$par, best$l)
  if (!(params$nondecision_range < fit_search$collapsed_range)) return(best)
  runs <- lapply(fit_search$spread_ranges, function(range) {
    search$optimise_from(list(par = search$pack(with_range(search, params, range)), l = best$l),
                         search$full_nodes, fit_search$refine_reltol)
  })
  found <- runs[[which.min(vapply(runs, `[[`, 0, "value"))]]
  if (found$value < best$value) {
    found <- search_troughs(search, settle_run(search, found, search$full_nodes))
  }
  # The shallower of the two modes goes with the deeper one: the intervals
  # need to know of a second mode within their reach.
  if (found$value < best$value) {
    found$other_mode <- best[c("par", "l", "value")]
    found
  } else {
    best$other_mode <- found[c("par", "l", "value")]
    best
  }
}

# 9. A spread-out start: once the starting points spread over a good part
# of the walk, the likelihood along their range is flat and holds more than
# one mode, and the wide one that refinement tried at the best profile
# point may lie at the best's own lattice point instead. From the best,
# the start range is moved to half the boundary and optimised loosely;
# if that comes within the loose tolerance of the best (valued alike), it
# is optimised with all drift nodes and, if deeper, settled. Where the
# drift varies (so that the nodes matter), it is first optimised tightly
# with the loose stages' nodes, and goes on to all of them only if that
# ends within `refine_gain` of the best (valued alike). Over the bench's
# 37 sets the tight run spared the full-node runs of 3 of the 6 fits that
# had made them (37%, 30% and 3% of those fits' drift-node walks); the
# three whose full-node runs now start from the tight one moved by at
# most 0.006 units.
widen_start <- function(search, best) {
  at <- match("start_range", search$continuous)
  if (is.na(at)) return(best)
  params <- search$unpack(best$par, best$l)
  if (!(params$start_range > fit_search$spread_share * params$boundary) ||
      !(best$par[at] < fit_search$wide_start)) return(best)
  loose <- search$optimise_from(moved_to(search, best, "start_range", fit_search$wide_start),
                                search$screen_nodes, fit_search$screen_reltol)
  against <- search$value_at(best$par, best$l, search$screen_nodes)
  if (!(loose$value < against + fit_search$screen_reltol * abs(against))) return(best)
  from <- loose
  if (nodes_matter(search)) {
    from <- search$optimise_from(loose, search$screen_nodes, fit_search$refine_reltol)
    if (!(from$value < against + fit_search$refine_gain)) return(best)
  }
  found <- search$optimise_from(from, search$full_nodes)
  if (!(found$value < best$value)) return(best)
  found <- settle_run(search, found, search$full_nodes)
  if (found$value < best$value) found else best
}

# A run with one coordinate of its point moved to x.
moved_to <- function(search, run, name, x) {
  run$par[match(name, search$continuous)] <- x
  run
}

# Whether a search's starting points spread over the walk: they mix the
# parities of its passages, and the ripple fades.
spread_start <- function(search) {
  search$base$start_range > 0 || any(parameter_of(search$continuous) == "start_range")
}

# The profile of one coordinate over the troughs on either side of `run`
# (held at shifts of `step`, the rest optimised from the point before): the
# deepest point found, or `run`.
profile_troughs <- function(search, run, name, step) {
  at <- match(name, search$continuous)
  centre <- search$unpack(run$par, run$l)[[name]]
  deepest <- run
  for (direction in c(-1, 1)) {
    previous <- run
    for (k in seq_len(fit_search$trough_reach)) {
      shifted <- centre + direction * k * step
      if (!(shifted > 0)) break
      params <- search$unpack(previous$par, run$l)
      params[[name]] <- shifted
      profiled <- search$optimise_at(search$pack(params), run$l, search$full_nodes,
                                     fit_search$refine_reltol, search$setup$control$maxit,
                                     hold = at)
      if (profiled$value > deepest$value + search_gap(search, "trough_give_up")) break
      previous <- profiled
      if (profiled$value < deepest$value) deepest <- profiled
    }
  }
  deepest
}

# The best optimum found at each explored lattice point of the boundary
# by any stage: its number of steps, objective and coefficients (loosely
# optimised away from the best; the Bayesian sampler's moves between
# lattice cells start from them).
lattice_optima <- function(runs, unpack, free) {
  values <- vapply(runs, `[[`, 0, "value")
  steps <- vapply(runs, `[[`, 0, "l")
  runs <- runs[order(steps, values)]
  runs <- runs[!duplicated(vapply(runs, `[[`, 0, "l"))]
  rows <- lapply(runs, function(run) {
    params <- unpack(run$par, run$l)
    c(l = run$l, value = run$value, vapply(free, function(name) params[[name]], 0))
  })
  out <- as.data.frame(do.call(rbind, rows))
  out[order(out$l), , drop = FALSE]
}

# The optimum of the default free parameters, with the others at their
# fixed values, as a starting point of a fit that frees more.
nested_optimum <- function(trials, setup) {
  free <- c(default_free, estimated_weights(setup$weights))
  user_starts <- setup$user_starts
  if (nrow(user_starts) > 0L) user_starts <- user_starts[free]
  inner <- refit_setup(setup, free = free, user_starts = user_starts)
  fit <- withCallingHandlers(fit_trials(trials, inner),
                             warning = function(w) invokeRestart("muffleWarning"))
  list(parameters = c(fit$parameters[model_parameter_names],
                      as.list(coef(fit)[estimated_weights(setup$weights)])),
       l = boundary_steps(fit$parameters$boundary), value = fit$objective)
}

# The optimum with every estimated weight fixed at the one its label says
# (a neutral condition's 0), or 0 where the label says none: the fit that
# estimates the weights contains it, so it never ends below it. Its value
# is left for the caller to compute.
fixed_weight_optimum <- function(trials, setup) {
  estimated <- names(setup$weights)[is.na(setup$weights)]
  said <- labelled_weights(estimated)
  values <- ifelse(is.na(said) | abs(said) > 1, 0, said)
  weights <- setup$weights
  weights[estimated] <- values
  weight_names <- paste0(weight_prefix, estimated)
  user_starts <- setup$user_starts
  if (nrow(user_starts) > 0L) user_starts <- user_starts[setdiff(names(user_starts), weight_names)]
  inner <- refit_setup(setup, free = setdiff(setup$free, weight_names), weights = weights,
                       user_starts = user_starts)
  fit <- withCallingHandlers(fit_trials(trials, inner),
                             warning = function(w) invokeRestart("muffleWarning"))
  list(parameters = c(fit$parameters[model_parameter_names],
                      stats::setNames(as.list(values), weight_names)),
       l = boundary_steps(fit$parameters$boundary), value = NULL, floor = TRUE)
}

# The optimum of the same model without `vary`, every varied parameter
# shared by its levels, as a starting point of the fit with it: the fit
# with `vary` contains it, so it must never end below it. Its value is
# left for the caller to compute with its own objective.
unvaried_optimum <- function(trials, setup) {
  cells <- setup$cells
  plain <- trials[c("rt", "correct", "condition", "trials", "unanswered")]
  conditions <- cells$condition[match(as.character(trials$condition), cells$cell)]
  plain$condition <- factor(conditions, levels = condition_order(names(setup$weights),
                                                                 setup$weights))
  counts <- tapply(as.vector(trials$trials), cells$condition[match(names(trials$trials),
                                                                   cells$cell)], sum)
  plain$trials <- as.table(counts[levels(plain$condition)])
  inner <- refit_setup(setup, vary = NULL, cells = NULL, nested = NULL, start = NULL,
                       free = unique(ifelse(startsWith(setup$free, weight_prefix), setup$free,
                                            parameter_of(setup$free))),
                       user_starts = data.frame(), starts = max(setup$starts, 1L))
  fit <- withCallingHandlers(fit_trials(plain, inner),
                             warning = function(w) invokeRestart("muffleWarning"))
  parameters <- c(fit$parameters[model_parameter_names],
                  as.list(coef(fit)[estimated_weights(setup$weights)]))
  for (name in setup$free) {
    if (!startsWith(name, weight_prefix) && name != parameter_of(name)) {
      parameters[[name]] <- fit$parameters[[parameter_of(name)]]
    }
  }
  list(parameters = parameters, l = boundary_steps(fit$parameters$boundary), value = NULL)
}

# The step limit of a fit: the user's, or one that covers the slowest RT,
# which no non-decision time can make unreachable.
fit_step_limit <- function(trials, setup) {
  if (isTRUE(setup$step_limit_given)) return(setup$base$step_limit)
  warn_far_rts(trials$rt)
  as.integer(max(1, max(rt_steps(trials$rt))))
}

# RTs recorded at an even resolution (2, 10 or 20 ms, say) all fall on
# whole milliseconds of one parity, and so do the passages of a walk from
# a common start: the fit can then collapse the range of base times onto
# that parity, which moves the other estimates as well. RTs on a grid of
# 15 ms or more (such as frames at 60 Hz) do the same whatever their
# parity. Spreading each RT over its recording interval undoes it.
warn_coarse_rts <- function(rts, params) {
  if (length(rts) < 50L || !isTRUE(params$start_range == 0)) return(invisible())
  ms <- round(rts * 1000)
  even <- mean(ms %% 2 == 0)
  one_parity <- even <= 0.01 || even >= 0.99
  grid <- rt_grid_step(ms)
  if (!one_parity && !isTRUE(grid >= 15)) return(invisible())
  step <- if (one_parity) {
    # The recording's resolution: the coarsest that almost every RT keeps to.
    resolutions <- c(20L, 16L, 10L, 8L, 6L, 4L, 2L)
    keeps <- vapply(resolutions, function(r) {
      max(tabulate(as.integer(ms %% r) + 1L, r)) >= 0.99 * length(ms)
    }, NA)
    resolutions[which(keeps)[1]]
  } else {
    round(grid, 1)
  }
  range <- params$nondecision_range
  warning(sprintf(paste(
    "%s: the fit can collapse the range of base times onto them%s, which moves the other",
    "estimates too; spread each RT over its %s ms before fitting, such as",
    "`data$rt <- data$rt + runif(nrow(data), -%s, %s)`"),
    if (one_parity) {
      sprintf(paste("every RT falls on a whole number of milliseconds that is %s (as RTs",
                    "recorded in steps of %d ms do), and so does every passage of the walk",
                    "from a common start"),
              if (even >= 0.99) "even" else "odd", step)
    } else {
      sprintf(paste("the RTs lie on a grid about %s ms apart (as RTs recorded in steps of",
                    "that size do), which the model's RTs, on every millisecond, are not"),
              format(step))
    },
    if (is.numeric(range) && length(range) == 1L && !is.na(range)) {
      sprintf(" (nondecision_range %s s here)", format(signif(range, 2)))
    } else "",
    format(step), format(signif(step / 2000, 2)), format(signif(step / 2000, 2))),
    call. = FALSE)
}

# The spacing (ms) of the grid that the central 90% of the RTs (in whole
# ms) lie on: their span over the number of grid steps it holds, a gap
# between neighbouring values counting as so many median gaps; NA when
# the RTs are too few to fill single milliseconds, so that their gaps
# would say nothing of the recording.
rt_grid_step <- function(ms) {
  ends <- stats::quantile(ms, c(0.05, 0.95), names = FALSE)
  central <- ms[ms >= ends[1] & ms <= ends[2]]
  if (length(central) < max(100, ends[2] - ends[1])) return(NA_real_)
  gaps <- diff(sort(unique(central)))
  if (length(gaps) == 0L) return(NA_real_)
  sum(gaps) / sum(pmax(1, round(gaps / stats::median(gaps))))
}

# Fast guesses (RTs below about 0.2 s, at chance) are more than the small
# default share of contaminants can take in: a fit then starts its base
# times early enough to produce them and spreads them over the RTs of the
# real responses, which moves every other estimate as well (on simulated
# sets with 4% to 8% guesses, non-decision times of 0.08 s spread over
# 0.6 s, from true ones of 0.25 to 0.35 s). A free non-decision time that
# ends below `guess_nondecision` with such RTs in the data is the mark of
# it.
warn_fast_guesses <- function(rts, setup, params) {
  free <- setup$free[parameter_of(setup$free) == "nondecision"]
  if (length(free) == 0L) return(invisible())
  earliest <- min(vapply(free, function(name) params[[name]], 0))
  fast <- sum(rts < guess_rt)
  if (!(earliest < guess_nondecision) || fast < max(5, 0.01 * length(rts))) {
    return(invisible())
  }
  warning(sprintf(paste(
    "the fitted non-decision time, %s s, lets the model produce the %d RTs faster than",
    "%s s (%.1f%% of the trials); RTs that fast are usually guesses, and fitting them",
    "distorts every estimate: exclude them before fitting (such as `data[data$rt >= %s, ]`), or",
    "give a larger `contaminant` share than %s%s, and compare the fits"),
    format(signif(earliest, 2)), fast, format(guess_rt), 100 * fast / length(rts),
    format(guess_rt), format(setup$contaminant),
    if (setup$contaminant < 0.05) " (such as 0.05)" else ""), call. = FALSE)
  invisible()
}

# RTs faster than this (s) are taken as possible guesses, and a fitted
# non-decision time below `guess_nondecision` (s) as one that makes room
# for them: manual responses in choice tasks rarely come earlier.
guess_rt <- 0.2
guess_nondecision <- 0.15

# A window that follows the slowest RT should not follow one absurd RT:
# say so when the slowest lies far beyond the rest. The rest are the
# fastest 95%: a few timeouts (3 of 180 trials, say) are more than 1% of
# a participant's trials, and would hide among a 99% quantile.
warn_far_rts <- function(rts) {
  if (length(rts) < 20L) return(invisible())
  typical <- stats::quantile(rts, 0.95, names = FALSE)
  cut_off <- max(4 * typical, typical + 3)
  slowest <- max(rts)
  if (slowest > cut_off) {
    far <- sum(rts > cut_off)
    warning(sprintf(paste("the slowest RT, %s s, is far beyond the rest (95%% are below %s s),",
                          "and the fit's window of response times runs to it: exclude the",
                          "%d RT%s beyond a cut-off before fitting (such as",
                          "`data[data$rt < %s, ]`), or give `fixed = list(step_limit = ...)`"),
                    format(signif(slowest, 4)), format(signif(typical, 3)), far,
                    if (far == 1L) "" else "s", format(signif(cut_off, 2))),
            call. = FALSE)
  }
  invisible()
}

fit_starting_points <- function(trials, setup, continuous, search_boundary, base) {
  box <- start_box(stats::quantile(trials$rt, c(0.01, 0.05), names = FALSE))
  dims <- length(continuous) + search_boundary
  points <- if (setup$starts > 0L && dims > 0L) {
    matrix(halton(setup$starts, dims), setup$starts, dims)
  } else {
    matrix(0.5, max(setup$starts, 0L), dims)
  }
  # The boundary, which matters most, takes the first and most even column.
  starts <- data.frame(row.names = seq_len(nrow(points)))
  for (i in seq_along(continuous)) {
    name <- continuous[i]
    range <- if (startsWith(name, weight_prefix)) {
      fit_search$start_weights
    } else {
      box[[parameter_of(name)]]
    }
    starts[[name]] <- range[1] + points[, i + search_boundary] * diff(range)
  }
  if (search_boundary) {
    lowest <- fit_search$start_steps[1]
    starts$l <- round(lowest + points[, 1] * (fit_search$start_steps[2] - lowest))
  }

  spreads <- continuous[parameter_of(continuous) == "start_range"]
  user <- setup$user_starts
  if (nrow(user) > 0L) {
    user_rows <- user[continuous]
    if (search_boundary) user_rows$l <- vapply(user$boundary, boundary_steps, 0)
    for (name in spreads) {
      # The box holds start_range as a share of the boundary.
      boundary <- if (search_boundary) lattice_boundary(user_rows$l) else base$boundary
      user_rows[[name]] <- pmin(user[[name]], boundary) / boundary
    }
    starts <- rbind(starts, user_rows)
  }
  for (name in spreads) {
    boundary <- if (search_boundary) lattice_boundary(starts$l) else base$boundary
    starts[[name]] <- starts[[name]] * boundary
  }
  starts
}

# Optimiser adapters: each minimises f from x, on coordinates scaled so
# that the first steps are `steps`, and returns par, value, evaluations,
# code, message, converged and the optimiser that ran, so the fitting code
# has one path. A single coordinate goes to nlminb, Nelder-Mead being
# unreliable in one dimension. `minimise`, if given, runs Nelder-Mead over
# f in compiled code: from the scale of the coordinates and the control
# list, what optim() would return.
run_optimizer <- function(optimizer, x, steps, f, control, minimise = NULL) {
  if (length(x) == 0L) {
    return(list(par = x, value = f(x), evaluations = 1L, code = 0L,
                message = "nothing to optimise", converged = TRUE,
                optimizer = "none"))
  }
  scale <- 10 * steps
  g <- function(z) f(x + z * scale)
  if (optimizer == "nlminb" || length(x) == 1L) {
    res <- stats::nlminb(numeric(length(x)), g,
                         control = list(iter.max = control$maxit,
                                        eval.max = 2 * control$maxit,
                                        rel.tol = control$reltol))
    return(list(par = x + res$par * scale, value = res$objective,
                evaluations = unname(res$evaluations[["function"]]),
                code = res$convergence, message = res$message,
                converged = res$convergence == 0L, optimizer = "nlminb"))
  }
  res <- if (is.null(minimise) || !(control$maxit >= 1)) {
    stats::optim(numeric(length(x)), g, method = "Nelder-Mead",
                 control = list(maxit = control$maxit, reltol = control$reltol))
  } else {
    minimise(scale, control)
  }
  message <- switch(as.character(res$convergence),
                    "0" = "relative tolerance reached",
                    "1" = "iteration limit reached",
                    "10" = "the simplex degenerated",
                    paste("optim code", res$convergence))
  list(par = x + res$par * scale, value = res$value,
       evaluations = unname(res$counts[["function"]]), code = res$convergence,
       message = message, converged = res$convergence == 0L,
       optimizer = "Nelder-Mead")
}

new_spot_fit <- function(trials, setup, params, pred, objective, best, runs,
                         evaluations, lattice = NULL, other_mode = NULL) {
  estimates <- vapply(setup$free, function(name) params[[name]], 0)
  free_count <- length(setup$free)
  # A G2 fit reports the trial-level log-likelihood at its estimates, so
  # that logLik(), AIC() and BIC() compare it with maximum-likelihood fits.
  log_lik <- ml_objective(trials, setup$contaminant)$log_lik(pred)
  impossible <- objective$impossible(pred)
  initial <- vapply(runs, `[[`, 0, "initial")
  structure(list(
    coefficients = estimates,
    nested = setup$nested,
    parameters = c(replace(params[model_parameter_names], names(setup$vary), NA_real_),
                   list(flanker_weight = cell_weights(setup, params))),
    free = setup$free, method = setup$method, objective = best$value,
    statistic = objective$statistic, log_lik = log_lik,
    df = free_count, nobs = length(trials$rt),
    convergence = list(code = best$code, message = best$message,
                       converged = best$converged, evaluations = evaluations,
                       optimizer = best$optimizer),
    starts = data.frame(boundary = lattice_boundary(vapply(runs, `[[`, 0, "l")),
                        initial = initial,
                        final = vapply(runs, `[[`, 0, "value"),
                        code = vapply(runs, `[[`, 0L, "code")),
    impossible = impossible, contaminant = setup$contaminant,
    trials = trials, prediction = pred, setup = setup, lattice = lattice,
    other_mode = other_mode), class = "spot_fit")
}

# A second, shallower mode of the likelihood that the search found at the
# best's lattice point: its free parameters and objective, or NULL.
other_mode <- function(best, unpack, free) {
  other <- best$other_mode
  # A refused point (valued as the worst) is no mode.
  if (is.null(other) || !(other$value < native_contract()$worst)) return(NULL)
  params <- unpack(other$par, other$l)
  list(estimates = vapply(free, function(name) params[[name]], 0), objective = other$value)
}

# The warnings a fit deserves: a flat objective, trials beyond the model's
# window, data the model calls impossible, parameters at the edges of
# their ranges, thin conditions, responses that look reversed, and an
# optimiser that did not converge. `params` holds every value the fit
# used, varied ones included.
diagnose_fit <- function(fit, params) {
  trials <- fit$trials
  setup <- fit$setup
  pred <- fit$prediction
  impossible <- fit$impossible
  best <- list(value = fit$objective, converged = fit$convergence$converged,
               message = fit$convergence$message)
  flat <- length(setup$free) > 0L &&
    all(abs(fit$starts$initial - best$value) < 1e-9 * max(1, abs(best$value)))
  if (flat) {
    warning("the objective is flat: no starting point improved on its start, ",
            "so the estimates say nothing about the data; check that the data ",
            "vary in RT and accuracy and that the free parameters matter",
            call. = FALSE)
  }
  beyond <- sum(rt_steps(trials$rt) > pred$first_step + length(pred$rt) - 1)
  if (beyond > 0L) {
    warning(sprintf(paste(
      "%d trial%s slower than the fitted model can respond (nondecision +",
      "nondecision_range / 2 + step_limit = %s s) and count only as",
      "contaminants; raise `step_limit`, or leave it out so that the fit",
      "chooses one that covers the data"),
      beyond, if (beyond == 1L) " is" else "s are",
      format(max(pred$rt))), call. = FALSE)
  }
  if (impossible > 0.1) {
    warning(sprintf(paste(
      "%.0f%% of the data have probability 0 under the fitted model and are",
      "explained only as contaminants (RTs faster than the non-decision time,",
      "later than step_limit, or of the wrong parity when nondecision_range",
      "and start_range are both 0); the estimates are not trustworthy.%s"),
      100 * impossible,
      if (!"nondecision_range" %in% setup$free && setup$base$nondecision_range == 0) {
        " Free `nondecision_range` to let RTs of both parities occur."
      } else ""), call. = FALSE)
  }
  warn_coarse_rts(trials$rt, params)
  warn_fast_guesses(trials$rt, setup, params)
  if ("spot_width" %in% setup$free && params$spot_width > 0.99 * max_spot_width) {
    warning(sprintf(paste(
      "spot_width ran to the edge of its range (%s item widths): the data do not",
      "tell a wide spotlight that shrinks fast from a narrower one that shrinks",
      "slowly; report the time it needs to narrow, spot_width / shrink_rate = %.1f ms,",
      "or fix spot_width"), format(max_spot_width),
      params$spot_width / params$shrink_rate), call. = FALSE)
  }
  # The starting points spread over the whole walk: the data cannot tell a
  # wider spread, and every interval of it ends at the edge.
  at_edge <- intersect(setup$free[parameter_of(setup$free) == "start_range"], names(params))
  at_edge <- at_edge[vapply(at_edge, function(name) {
    params[[name]] > 0.99 * params$boundary
  }, NA)]
  if (length(at_edge) > 0L) {
    warning(sprintf(paste("%s ran to the edge of its range (the boundary, %s): the starting",
                          "points spread over the whole walk, and the data may not identify",
                          "the spread; fix it, or compare the fit with start_range 0 by",
                          "anova()"), paste(at_edge, collapse = ", "),
                    format(params$boundary)), call. = FALSE)
  }
  if ("boundary" %in% setup$free &&
      boundary_steps(params$boundary) %in% fit_steps_range) {
    warning(sprintf(paste("boundary ended at the edge of its search range (%d walk steps",
                          "from the middle, boundary %s): the best fit may lie beyond it"),
                    boundary_steps(params$boundary), format(params$boundary)), call. = FALSE)
  }
  estimated <- estimated_weights(setup$weights)
  edge <- estimated[abs(vapply(estimated, function(name) params[[name]], 0)) > 0.999]
  if (length(edge) > 0L) {
    warning(sprintf(paste("%s ended at the edge of its range (-1 to 1): the condition acts",
                          "like a fully congruent or incongruent one, or the data cannot",
                          "tell its weight"), paste(edge, collapse = ", ")), call. = FALSE)
  }
  counts <- table(trials$condition)
  small <- counts[counts > 0L & counts < 10L]
  if (length(small) > 0L) {
    warning(sprintf("few trials to fit in %s; estimates from fewer than about 10 trials a condition are unreliable",
                    paste(sprintf("%s (%d)", dQuote(names(small), FALSE), small),
                          collapse = ", ")), call. = FALSE)
  }
  # Accuracy below chance in a congruent-like condition is rarely a
  # participant's: it is the mark of responses coded the wrong way round,
  # such as a block with the response keys reversed.
  accuracy <- tapply(trials$correct, trials$condition, mean)
  shown <- counts[names(accuracy)]
  weights <- cell_weights(setup, params)[names(accuracy)]
  reversed <- names(accuracy)[shown >= 20L & accuracy < 0.4 & !is.na(weights) & weights >= 0]
  if (length(reversed) > 0L) {
    warning(sprintf(paste("accuracy is below chance in %s, where the flankers do not oppose",
                          "the target: check that the responses are coded the right way round",
                          "(a block with the response keys reversed?), and drop or recode",
                          "such trials before fitting"),
                    paste(sprintf("%s (%.2f)", dQuote(reversed, FALSE), accuracy[reversed]),
                          collapse = ", ")), call. = FALSE)
  }
  warn_chance_accuracy(accuracy, shown, weights)
  warn_no_errors(trials$correct, shown, weights)
  if (length(reversed) == 0L) warn_accuracy_order(trials, setup, params, counts, accuracy)
  if (!best$converged) {
    warning("the optimiser did not converge: ", best$message, call. = FALSE)
  }
  invisible()
}

# Where the flankers do not oppose the target, accuracy not clearly above
# chance (less than 2 standard errors of a coin's above 0.5, from 20 trials
# on; below 0.4 the responses look reversed instead) is the mark of a
# `correct` column that codes the key pressed rather than whether it was
# right, or of a participant who responded at random: either way the data
# say nothing of the drift. `accuracy`, `counts` and `weights` are by
# condition, in the same order.
warn_chance_accuracy <- function(accuracy, counts, weights) {
  counts <- as.vector(counts)
  above_chance <- (accuracy - 0.5) / sqrt(0.25 / counts)
  chance <- counts >= 20L & accuracy >= 0.4 & above_chance < 2 & !is.na(weights) &
    weights >= 0
  chance[is.na(chance)] <- FALSE
  if (any(chance)) {
    warning(sprintf(paste("accuracy is at chance in %s, where the flankers do not oppose the",
                          "target: check that `correct` says whether each response was",
                          "correct (not which key was pressed), and whether the participant",
                          "responded at random; such data say nothing of the drift"),
                    paste(sprintf("%s (%.2f of %d trials)", dQuote(names(accuracy)[chance], FALSE),
                                  accuracy[chance], counts[chance]), collapse = ", ")),
            call. = FALSE)
  }
  invisible()
}

# Data without a single error, though 100 or more of their trials had
# flankers that oppose the target, are most often data whose error trials
# were removed (as for an analysis of correct RTs): the model fits both
# responses together, and without the errors it puts the boundary far out.
# A participant 97% correct there makes no error in 100 such trials once in
# 20. `counts` and `weights` are by condition, in the same order.
warn_no_errors <- function(correct, counts, weights) {
  opposing <- sum(as.vector(counts)[!is.na(weights) & weights < 0])
  if (!all(correct) || opposing < 100) return(invisible())
  warning(sprintf(paste("no response in the data is an error (%d trials, %d of them where the",
                        "flankers oppose the target): if error trials were removed (as for",
                        "an analysis of correct RTs), put them back; the model fits correct",
                        "and error responses together, and without the errors its estimates",
                        "are distorted"), length(correct), as.integer(opposing)), call. = FALSE)
  invisible()
}

# The model makes a condition at least as accurate as any whose flankers
# favour the target less (all else equal, as within one set of varied
# levels). Data that are clearly less accurate where the flankers favour
# the target more cannot be fitted: a block with the response keys
# reversed, or swapped labels or weights, are the usual causes.
warn_accuracy_order <- function(trials, setup, params, counts, accuracy) {
  weights <- cell_weights(setup, params)
  groups <- if (is.null(setup$cells)) {
    list(names(accuracy))
  } else {
    lapply(cell_groups(setup$cells, setup$vary), function(rows) setup$cells$cell[rows])
  }
  correct <- tapply(trials$correct, trials$condition, sum)
  found <- character(0)
  for (cells in groups) {
    cells <- cells[counts[cells] >= 20L & !is.na(weights[cells])]
    for (high in cells) {
      for (low in cells[weights[cells] <= weights[[high]] & cells != high]) {
        n <- c(counts[[high]], counts[[low]])
        pooled <- (correct[[high]] + correct[[low]]) / sum(n)
        gap <- accuracy[[low]] - accuracy[[high]]
        z <- gap / sqrt(pooled * (1 - pooled) * sum(1 / n))
        if (is.finite(z) && z > 3.5) {
          found <- c(found, sprintf("%s (%.2f, weight %s) below %s (%.2f, weight %s)",
                                    dQuote(high, FALSE), accuracy[[high]],
                                    format(signif(weights[[high]], 3)), dQuote(low, FALSE),
                                    accuracy[[low]], format(signif(weights[[low]], 3))))
        }
      }
    }
  }
  if (length(found) > 0L) {
    warning(sprintf(paste("accuracy is lower where the flankers favour the target more, which",
                          "the model cannot fit: %s; check for a block with the response keys",
                          "reversed, or for swapped condition labels or weights"),
                    paste(found, collapse = "; ")), call. = FALSE)
  }
  invisible()
}

# The spotlight's width and shrink rate act only through the difference
# between conditions' flanker weights: with one condition, or weights all
# alike, the data cannot tell them apart.
check_identifiable <- function(trials, setup) {
  spotlight <- intersect(c("spot_width", "shrink_rate"), parameter_of(setup$free))
  if (length(spotlight) == 0L) return(invisible())
  present <- levels(droplevels(trials$condition))
  if (!is.null(setup$cells)) {
    present <- unique(setup$cells$condition[match(present, setup$cells$cell)])
  }
  weights <- unique(unname(setup$weights[present]))
  if (length(weights) < 2L) {
    stop(sprintf(paste(
      "the data cannot identify %s: they have %s, and the spotlight matters only",
      "through the difference between conditions' flanker weights; fix %s, for",
      "instance `fixed = list(spot_width = 0.001, shrink_rate = 0)` for a",
      "spotlight on the target from the start (an ordinary diffusion model)"),
      paste(spotlight, collapse = " and "),
      if (length(present) == 1L) sprintf("one condition (%s)", dQuote(present, FALSE))
      else sprintf("conditions whose flanker weights are all %s", format(weights)),
      if (length(spotlight) == 1L) "it" else "them"), call. = FALSE)
  }
  invisible()
}
