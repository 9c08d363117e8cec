# One fit: the objective as a function of the optimiser's coordinates, the
# search over the boundary's lattice and the continuous parameters, and the
# result.
#
# The search is described in spot_fit()'s help (its section "The
# search"). Its stages are these functions, in their order:
# screen_starts(), profile_lattice(), refine_best(), settle_run(),
# polish_best(), search_troughs(), settle_neighbours(), spread_range() and
# widen_start(); search_from() runs the second to the last, and
# search_again() runs them again from the end while that gains.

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
  # larger gain later); odd restarts open with a simplex `settle_spread`
  # times the usual one. The same gain moves refinement on to the best's
  # neighbours.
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
  map <- coordinate_map(base, continuous, search_boundary, model_name(setup))
  steps <- vapply(fit_coordinates(continuous, model_name(setup)), `[[`, 0, "step")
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
# boundary and the walk stays alike), so a direction gives up sooner
# there.
profile_give_up <- function(search) {
  search_gap(search, if (isTRUE(search$drift_varies)) "spread_give_up" else "profile_give_up")
}

# The variants of the best profile point that the model's own modes give:
# the hooks its table names (`search_variants`), each a function of the
# search and the run that returns the variants' starts.
model_variants <- function(search, run) {
  hooks <- model_of(model_name(search$setup))$search_variants
  do.call(c, unname(lapply(hooks, function(hook) search_hooks[[hook]](search, run))))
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
    model_variants(search, ranked[[1]]))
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
# frees them starts from the default fit's optimum, which tried it.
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

# The model-specific stages that models' tables can name.
search_hooks <- list(spotlight_modes = function(search, run) spotlight_modes(search, run),
                     range_modes = function(search, run) range_modes(search, run))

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
# Not where the drift varies over trials: each run there needs all drift
# nodes, which costs far more than it gains.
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
# ends within `refine_gain` of the best (valued alike), which spares most
# full-node runs that gain nothing.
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

fit_starting_points <- function(trials, setup, continuous, search_boundary, base) {
  box <- start_box(stats::quantile(trials$rt, c(0.01, 0.05), names = FALSE),
                   model_name(setup))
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
