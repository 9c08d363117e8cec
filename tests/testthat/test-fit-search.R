# The stages of one fit's search, each on its own.

search_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      data <- flanker_example[flanker_example$participant == "p01", ]
      fit <- suppressWarnings(spot_fit(data, starts = 3))
      made <<- list(fit = fit, search = quorvel:::new_search(fit$trials, fit$setup))
    }
    made
  }
})

test_that("the search counts every evaluation and refuses nothing silently", {
  search <- search_fixture()$search
  before <- search$evaluations()
  x <- search$pack(search_fixture()$fit$parameters)
  l <- quorvel:::boundary_steps(search_fixture()$fit$parameters$boundary)
  value <- search$value_at(x, l, search$full_nodes)
  expect_equal(search$evaluations(), before + 1L)
  expect_equal(value, search_fixture()$fit$objective, tolerance = 1e-9)
  # A point the walk refuses is a huge value, not an error or NaN.
  far <- x
  far[1] <- 1e6
  expect_identical(search$value_at(far, l, search$full_nodes), 1e300)
})

test_that("screening starts on the search's lattice points and never ends above a start", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  expect_length(screened, 3L)
  steps <- vapply(screened, `[[`, 0, "l")
  expect_true(all(steps >= quorvel:::fit_search$start_steps[1] &
                    steps <= quorvel:::fit_search$start_steps[2]))
  expect_true(all(vapply(screened, function(run) run$value <= run$initial, NA)))
})

test_that("the profile covers a run of lattice points around the best start", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  profile <- quorvel:::profile_lattice(search, screened)
  explored <- as.integer(names(Filter(Negate(is.null), profile)))
  best_start <- screened[[which.min(vapply(screened, `[[`, 0, "value"))]]$l
  # No lattice point between the ends is passed over.
  expect_true(best_start %in% explored)
  expect_identical(explored, seq(min(explored), max(explored)))
  # Each end is the lattice's edge or far below the best.
  best <- min(vapply(Filter(Negate(is.null), profile), `[[`, 0, "value"))
  for (end in range(explored)) {
    at_edge <- end %in% quorvel:::fit_steps_range
    far <- profile[[as.character(end)]]$value > best + quorvel:::profile_give_up(search)
    expect_true(at_edge || far, info = paste("profile ends at l =", end))
  }
  # Every screened run is kept where it is the best at its point.
  for (run in screened) {
    expect_lte(profile[[as.character(run$l)]]$value, run$value)
  }
})

test_that("a profile over a varying drift gives up on a flat far end, a fixed one walks on", {
  fs <- quorvel:::fit_search
  # Optimised values along the lattice: a trough at l = 17 and, either side,
  # a plateau 30 units behind it, as a free start range makes far out:
  # within the give-up of a fixed drift, beyond that of a varying one.
  value <- function(l) min((l - 17)^2, 30)
  lattice <- seq(quorvel:::fit_steps_range[1], quorvel:::fit_steps_range[2])
  explored <- function(drift_varies) {
    search <- list(search_boundary = TRUE, gap_scale = 1, screen_nodes = 5,
                   drift_varies = drift_varies, lattice = lattice,
                   value_at = function(x, l, nodes) value(l),
                   optimise_at = function(x, l, nodes, reltol, maxit) {
                     list(par = x, l = l, value = value(l))
                   })
    screened <- list(list(par = 0, l = 17, value = 0))
    profile <- quorvel:::profile_lattice(search, screened)
    as.integer(names(Filter(Negate(is.null), profile)))
  }
  expect_gt(30, fs$spread_give_up)
  expect_lt(30, fs$profile_give_up)
  expect_identical(explored(FALSE), lattice)
  # The first point more than the give-up behind, and patience - 1 more.
  first_far <- which((seq_len(20))^2 > fs$spread_give_up)[1]
  reach <- first_far + fs$profile_patience - 1L
  expect_identical(explored(TRUE), seq(17L - reach, 17L + reach))
})

test_that("a profile over a varying drift does not stop on a mode a neighbour jumped to", {
  # Two modes: par 0 deepens up to l = 26; par 1, 40 units behind it. An
  # optimisation at l = 20 from par 0 falls into par 1, and any from par 1
  # stays there, as the runs after a jump to a drift spread near 0 did.
  value <- function(l, par) 0.05 * (l - 26)^2 + 40 * par
  lattice <- seq(quorvel:::fit_steps_range[1], quorvel:::fit_steps_range[2])
  search <- list(search_boundary = TRUE, gap_scale = 1, screen_nodes = 5, drift_varies = TRUE,
                 lattice = lattice, value_at = function(x, l, nodes) value(l, x),
                 optimise_at = function(x, l, nodes, reltol, maxit) {
                   par <- if (l == 20) 1 else x
                   list(par = par, l = l, value = value(l, par))
                 })
  profile <- quorvel:::profile_lattice(search, list(list(par = 0, l = 17, value = value(17, 0))))
  explored <- Filter(Negate(is.null), profile)
  values <- vapply(explored, `[[`, 0, "value")
  # The profile walks on past the jump in the mode that deepens, to l = 26.
  expect_identical(as.integer(names(which.min(values))), 26L)
  expect_identical(profile[["21"]]$par, 0)
  # A fixed drift keeps walking from its neighbour, as before.
  search$drift_varies <- FALSE
  fixed <- quorvel:::profile_lattice(search, list(list(par = 0, l = 17, value = value(17, 0))))
  expect_identical(fixed[["21"]]$par, 1)
})

test_that("refining and polishing never lose ground, and the table keeps each point's best", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  profile <- quorvel:::profile_lattice(search, screened)
  refined <- quorvel:::refine_best(search, profile, NULL)
  best_profile <- min(vapply(Filter(Negate(is.null), profile), `[[`, 0, "value"))
  expect_lte(refined$best$value, best_profile)
  expect_true(all(vapply(refined$runs, `[[`, 0, "value") >= refined$best$value))
  polished <- quorvel:::settle_run(search, refined$best, search$screen_nodes)
  expect_lte(polished$value, refined$best$value)
  expect_identical(polished$l, refined$best$l)

  # Two runs at one point: the table keeps the better, whichever comes first.
  runs <- list(list(l = 12, value = 5, par = 1), list(l = 11, value = 7, par = 2),
               list(l = 12, value = 3, par = 3))
  unpack <- function(par, l) list(boundary = (l / 5)^2, drift_mean = par)
  table <- quorvel:::lattice_optima(runs, unpack, c("boundary", "drift_mean"))
  expect_identical(table$l, c(11, 12))
  expect_identical(table$value, c(7, 3))
  expect_identical(table$drift_mean, c(2, 3))
  table <- quorvel:::lattice_optima(rev(runs), unpack, c("boundary", "drift_mean"))
  expect_identical(table$drift_mean, c(2, 3))
})

test_that("refinement refines a neighbour tightly only when its loose run ends near the best", {
  fs <- quorvel:::fit_search
  # A search whose runs end at set values: at l = 10 the best (0 once
  # refined); the neighbours' loose runs end at l = 9 further behind than
  # the margin and at l = 11 within it, and both gain when refined.
  loose <- c("9" = fs$variant_margin + 3, "10" = 1, "11" = fs$variant_margin / 2)
  tight <- c("9" = fs$variant_margin + 2, "10" = 0, "11" = fs$variant_margin / 4)
  calls <- data.frame(l = integer(0), from = numeric(0), tight = logical(0))
  search <- list(continuous = "drift_mean", gap_scale = 1, search_boundary = TRUE, screen_nodes = 5,
                 optimise_from = function(start, nodes, reltol = 1e-8, spread = 1) {
                   is_tight <- reltol <= fs$refine_reltol
                   calls[nrow(calls) + 1L, ] <<- list(start$l, start$par, is_tight)
                   key <- as.character(start$l)
                   list(par = start$par, l = start$l,
                        value = if (is_tight) tight[[key]] else loose[[key]])
                 })
  profile <- lapply(9:11, function(l) list(par = l, l = l, value = loose[[as.character(l)]]))
  names(profile) <- 9:11
  refined <- quorvel:::refine_best(search, profile, NULL)
  expect_identical(refined$best$l, 10L)
  # The profile's runs are refined tightly first; then each neighbour runs
  # from the best's point (par 10), loosely, and only the near one again.
  neighbours <- calls[calls$l != 10 & calls$from == 10, ]
  expect_equal(neighbours$l, c(9, 11, 11))
  expect_identical(neighbours$tight, c(FALSE, FALSE, TRUE))
  # A far neighbour's loose run is kept among the runs, at its value.
  values <- vapply(refined$runs, `[[`, 0, "value")
  expect_true(loose[["9"]] %in% values)
})

test_that("a fit's lattice table holds its own optimum at its lattice point", {
  fit <- search_fixture()$fit
  row <- fit$lattice[fit$lattice$l == quorvel:::boundary_steps(fit$parameters$boundary), ]
  expect_equal(nrow(row), 1L)
  expect_equal(row$value, fit$objective, tolerance = 1e-9)
  expect_equal(row$drift_mean, fit$parameters$drift_mean, tolerance = 1e-9)
  expect_true(all(fit$lattice$value >= fit$objective - 1e-9))
})

test_that("the spotlight that never narrows changes only the shrink rate, and needs it free", {
  search <- search_fixture()$search
  fit <- search_fixture()$fit
  run <- list(par = search$pack(fit$parameters),
              l = quorvel:::boundary_steps(fit$parameters$boundary))
  modes <- quorvel:::spotlight_modes(search, run)
  expect_named(modes, "never")
  window <- search$base$step_limit
  params <- search$unpack(modes$never$par, modes$never$l)
  expect_equal(params$spot_width / params$shrink_rate, 100 * window, tolerance = 1e-9)
  expect_identical(modes$never$l, run$l)
  for (other in setdiff(search$continuous, "shrink_rate")) {
    expect_equal(params[[other]], fit$parameters[[other]], tolerance = 1e-12, info = other)
  }
  # With the width fixed the rate alone is moved; with the rate fixed
  # there is nothing to try.
  data <- fit$trials
  fixed_width <- quorvel:::new_search(data, quorvel:::refit_setup(
    fit$setup, free = setdiff(fit$free, "spot_width")))
  modes <- quorvel:::spotlight_modes(fixed_width, list(par = fixed_width$pack(fit$parameters),
                                                       l = run$l))
  params <- fixed_width$unpack(modes$never$par, run$l)
  expect_equal(params$spot_width / params$shrink_rate, 100 * window, tolerance = 1e-9)
  fixed_rate <- quorvel:::new_search(data, quorvel:::refit_setup(
    fit$setup, free = setdiff(fit$free, "shrink_rate")))
  expect_length(quorvel:::spotlight_modes(fixed_rate, list(par = fixed_rate$pack(fit$parameters),
                                                          l = run$l)), 0L)
})

test_that("a spotlight that never narrows has a finite coordinate and the longest narrowing", {
  map <- quorvel:::coordinate_map(list(spot_width = 1.7, shrink_rate = 0),
                                  c("spot_width", "shrink_rate"), FALSE)
  x <- map$pack(list(spot_width = 1.7, shrink_rate = 0))
  expect_identical(x[2], log(quorvel:::max_narrowing))
  expect_equal(map$unpack(x + c(0, 50), NULL)$shrink_rate, 1.7 / quorvel:::max_narrowing)
  expect_equal(map$unpack(c(x[1], log(100)), NULL)$shrink_rate, 0.017)
})

test_that("the compiled map from coordinates to parameters computes each coordinate's value", {
  base <- list(boundary = 0.1, nondecision = 0.3, drift_mean = 0.3, spot_width = 1.8,
               shrink_rate = 0.01, nondecision_range = 0, start_range = 0, drift_sd = 0,
               step_limit = 900L, flanker_weight = c(congruent = 1, incongruent = -1))
  wide <- quorvel:::max_spot_width
  longest <- log(quorvel:::max_narrowing)
  # Each row: the coordinates searched, a point, whether the boundary's
  # lattice is searched (at l = 9), and the values expected.
  cases <- list(
    list(free = c("nondecision", "nondecision_range", "drift_mean"), x = c(-1.2, 0.3, -0.7),
         boundary = FALSE, want = list(nondecision = exp(-1.2), nondecision_range = 0.09,
                                       drift_mean = -0.7)),
    # The shrink rate reads the width assigned just before it; past the
    # longest narrowing it stays there.
    list(free = c("spot_width", "shrink_rate"), x = c(0.4, longest + 3), boundary = FALSE,
         want = list(spot_width = wide * stats::plogis(0.4),
                     shrink_rate = wide * stats::plogis(0.4) / exp(longest))),
    # The start range is a share of the boundary on the lattice point.
    list(free = c("drift_sd", "start_range"), x = c(-0.5, 0.6), boundary = TRUE,
         want = list(boundary = (9 / 5)^2, drift_sd = 0.25, start_range = (9 / 5)^2 * sin(0.6)^2)),
    # Varied parameters and weights have slots of their own, added after the
    # base's; a shrink rate without a free width is on its own log scale.
    list(free = c("drift_mean.easy", "drift_mean.hard", "shrink_rate", "flanker_weight.neutral"),
         x = c(0.2, -0.1, -4, 0.8), boundary = FALSE,
         want = list(drift_mean.easy = 0.2, drift_mean.hard = -0.1, shrink_rate = exp(-4),
                     flanker_weight.neutral = tanh(0.8))),
    # NaN stays NaN through the cap on the time to narrow.
    list(free = c("spot_width", "shrink_rate"), x = c(0, NaN), boundary = FALSE,
         want = list(spot_width = wide / 2, shrink_rate = NaN)))
  for (case in cases) {
    map <- quorvel:::coordinate_map(base, case$free, case$boundary)
    kept <- base
    params <- map$unpack(case$x, if (case$boundary) 9L)
    expect_equal(params[names(case$want)], case$want, tolerance = 1e-15, info = case$free[1])
    # Every other parameter is the base's, and the base itself is untouched.
    others <- setdiff(names(base), names(case$want))
    expect_identical(params[others], base[others])
    expect_identical(base, kept)
    expect_identical(names(params), union(names(base), case$free))
  }
})

test_that("the compiled map refuses malformed arguments before it writes anything", {
  map <- quorvel:::coordinate_map(list(boundary = 1, nondecision = 0.3), "nondecision", FALSE)
  expect_error(map$unpack(integer(1), NULL), "`x` must be a double vector")
  expect_error(map$unpack(double(0), NULL), "`x` must be a double vector")
  unpack <- function(...) .Call(quorvel:::C_fit_unpack, ...)
  slots <- list(nondecision = 0.3)
  expect_error(unpack(slots, 0.1, 2L, 1L, c(0L, 0L), c(10, 16), double(0)), "no slot")
  expect_error(unpack(slots, 0.1, 1L, 7L, c(0L, 0L), c(10, 16), double(0)), "unknown kind")
  expect_error(unpack(slots, 0.1, 1L, 1L, c(0L, 0L), c(10, 16), 2), "the boundary has no slot")
  expect_error(unpack(1, 0.1, 1L, 1L, c(0L, 0L), c(10, 16), double(0)), "must be a list")
})

test_that("the trough search moves from a shallower trough of the ripple to the deepest near it", {
  search <- search_fixture()$search
  fit <- search_fixture()$fit
  l <- quorvel:::boundary_steps(fit$parameters$boundary)
  best <- list(par = search$pack(fit$parameters), l = l, value = fit$objective)
  # The optimum of a trough of the first base time 4 ms off the fit's (the
  # non-decision time held there), and of one of the last base time 4 ms
  # off (the range held 8 ms off); each coordinate's own profile finds the
  # way back.
  cases <- data.frame(name = c("nondecision", "nondecision_range"), offset = c(0.004, -0.008),
                      step = c(0.001, 0.002))
  for (i in seq_len(nrow(cases))) {
    name <- cases$name[i]
    at <- match(name, search$continuous)
    params <- fit$parameters
    params[[name]] <- params[[name]] + cases$offset[i]
    off <- search$pack(params)
    shallow <- search$optimise_at(off, l, search$full_nodes, 1e-10, 2000, hold = at)
    expect_identical(shallow$par[at], off[at], label = name)
    expect_gt(shallow$value, fit$objective + 0.01, label = name)
    profiled <- quorvel:::profile_troughs(search, shallow, name, cases$step[i])
    expect_lt(profiled$value, shallow$value - 0.01, label = name)
    expect_lt(abs(search$unpack(profiled$par, l)[[name]] - fit$parameters[[name]]),
              cases$step[i], label = name)
    # Back in the fit's trough (its optimum settled to the fit's tolerance).
    found <- quorvel:::search_troughs(search, shallow)
    expect_lte(found$value, fit$objective + 0.01, label = name)
  }
  # From the fit's own optimum it finds nothing deeper within reach.
  again <- quorvel:::search_troughs(search, best)
  expect_lte(again$value, best$value)
  expect_gt(again$value, best$value - 0.05)
})

# A fit with a free start range at boundary 9, and its search.
start_range_fit <- function(seed, trials, start_range) {
  set.seed(seed)
  sim <- spot_simulate(trials, boundary = 9, start_range = start_range, step_limit = 1500)
  fit <- suppressWarnings(spot_fit(sim, free = c("nondecision", "drift_mean", "start_range"),
                                   fixed = list(boundary = 9, step_limit = 1500), starts = 1))
  list(fit = fit, search = quorvel:::new_search(fit$trials, fit$setup))
}

test_that("refinement also tries a free start range at half the boundary", {
  made <- start_range_fit(11, 200, start_range = 1)
  fit <- made$fit
  search <- made$search
  l <- search$lattice
  best <- list(par = search$pack(quorvel:::fit_values(fit)), l = l, value = fit$objective)
  # Every start refinement optimises from, recorded.
  starts <- list()
  optimise_from <- search$optimise_from
  search$optimise_from <- function(start, ...) {
    starts[[length(starts) + 1L]] <<- search$unpack(start$par, start$l)
    optimise_from(start, ...)
  }
  profile <- stats::setNames(list(best), l)
  refined <- quorvel:::refine_best(search, profile, NULL)
  wide <- Filter(function(p) abs(p$start_range - 4.5) < 1e-9, starts)
  expect_length(wide, 1L)
  expect_equal(wide[[1]]$drift_mean, fit$parameters$drift_mean)
  expect_lt(fit$parameters$start_range, 3)
  expect_lte(refined$best$value, fit$objective + 1e-6)
})

test_that("a start range that spreads over the walk is tried at half the boundary, a narrow one is not", {
  made <- start_range_fit(12, 300, start_range = 4.5)
  fit <- made$fit
  search <- made$search
  l <- search$lattice
  values <- quorvel:::fit_values(fit)
  at <- match("start_range", search$continuous)
  held_at <- function(start_range) {
    params <- values
    params$start_range <- start_range
    search$optimise_at(search$pack(params), l, search$full_nodes, 1e-10, 2000, hold = at)
  }
  # Held at a fifth of the boundary, well short of the fit; from half the
  # boundary the stage reaches the fit's optimum.
  held <- held_at(1.8)
  expect_gt(held$value, fit$objective + 1)
  widened <- quorvel:::widen_start(search, held)
  expect_lte(widened$value, fit$objective + 0.01)
  expect_equal(search$unpack(widened$par, l)$start_range, fit$parameters$start_range,
               tolerance = 0.05)
  # A start range below a tenth of the boundary, or at half of it already,
  # is returned as it is, without an evaluation.
  for (start_range in c(0.5, 4.5, 6)) {
    run <- list(par = search$pack(utils::modifyList(values, list(start_range = start_range))),
                l = l, value = 0)
    before <- search$evaluations()
    expect_identical(quorvel:::widen_start(search, run), run, info = start_range)
    expect_identical(search$evaluations(), before, info = start_range)
  }
})

test_that("a widened start range goes on to all drift nodes only once a tight run comes near the best", {
  fs <- quorvel:::fit_search
  # A search over the start range alone, valued 100 at the best's point with
  # the loose stages' nodes. The loose run from half the boundary ends
  # within the loose tolerance, the tight one at `tight`, and a run with
  # all nodes 2 units deeper than the best.
  widen <- function(tight, drift_varies = TRUE) {
    calls <- data.frame(nodes = numeric(0), reltol = numeric(0), from = numeric(0))
    search <- list(continuous = "start_range", gap_scale = 1, screen_nodes = 5, full_nodes = 16,
                   drift_varies = drift_varies,
                   setup = list(control = list(reltol = 1e-8)),
                   unpack = function(par, l) list(start_range = 10 * sin(par)^2, boundary = 10),
                   value_at = function(par, l, nodes) 100,
                   optimise_from = function(start, nodes, reltol = 1e-8, spread = 1) {
                     calls[nrow(calls) + 1L, ] <<- list(nodes, reltol, start$par)
                     value <- if (nodes == 16) 97 else if (reltol == fs$screen_reltol) 100.005 else tight
                     list(par = start$par + 0.01, l = start$l, value = value, converged = TRUE)
                   })
    best <- list(par = 0.5, l = 12, value = 99)
    list(best = quorvel:::widen_start(search, best), calls = calls)
  }
  # Behind by more than the gain that counts: no run with all nodes.
  far <- widen(100 + 2 * fs$refine_gain)
  expect_identical(far$best$value, 99)
  expect_identical(far$calls$nodes, c(5, 5))
  expect_identical(far$calls$reltol, c(fs$screen_reltol, fs$refine_reltol))
  expect_equal(far$calls$from, c(fs$wide_start, fs$wide_start + 0.01))
  # Near it: all nodes from the tight run's point, then settled.
  near <- widen(100 + fs$refine_gain / 2)
  expect_identical(near$best$value, 97)
  expect_identical(near$calls$nodes[1:3], c(5, 5, 16))
  expect_equal(near$calls$from[3], fs$wide_start + 0.02)
  expect_true(all(near$calls$nodes[-(1:2)] == 16))
  # With a fixed drift the nodes change nothing: from the loose run
  # straight to the full-node one, whatever a tight run would end at.
  fixed <- widen(100 + 2 * fs$refine_gain, drift_varies = FALSE)
  expect_identical(fixed$best$value, 97)
  expect_identical(fixed$calls$nodes[1:2], c(5, 16))
  expect_equal(fixed$calls$from[2], fs$wide_start + 0.01)
})

# Data whose fit once ended with the range of base times collapsed near 0
# (0.012, against 0.081 in the simulation), 2.4 units short of the mode
# with the base times spread out.
collapsed_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      set.seed(255466)
      sim <- spot_simulate(400, boundary = 12.06, nondecision = 0.31, nondecision_range = 0.081,
                           drift_mean = 0.389, spot_width = 1.58, shrink_rate = 0.0167,
                           flanker_weight = c(congruent = 1, neutral = 0.3, incongruent = -1),
                           step_limit = 3000)
      fit <- suppressWarnings(spot_fit(sim, flanker_weight = c(congruent = 1, neutral = NA,
                                                               incongruent = -1),
                                       fixed = list(step_limit = 3000), starts = 3))
      made <<- list(fit = fit, search = quorvel:::new_search(fit$trials, fit$setup))
    }
    made
  }
})

test_that("a collapsed range of base times is tried spread out, where a deeper mode lies", {
  fit <- collapsed_fixture()$fit
  search <- collapsed_fixture()$search
  l <- quorvel:::boundary_steps(fit$parameters$boundary)
  values <- quorvel:::fit_values(fit)
  expect_gt(values$nondecision_range, 0.04)
  # The collapsed mode: optimised with the range held at 0.012, then freely,
  # it stays there.
  at <- match("nondecision_range", search$continuous)
  params <- values
  params$nondecision_range <- 0.012
  params$nondecision <- values$nondecision + (values$nondecision_range - 0.012) / 4
  held <- search$optimise_at(search$pack(params), l, search$full_nodes, 1e-10, 2000, hold = at)
  collapsed <- search$optimise_at(held$par, l, search$full_nodes, 1e-10, 2000)
  expect_lt(search$unpack(collapsed$par, l)$nondecision_range, 0.03)
  expect_gt(collapsed$value, fit$objective + 1)
  found <- quorvel:::spread_range(search, collapsed)
  expect_lte(found$value, fit$objective + 0.01)
  expect_gt(search$unpack(found$par, l)$nondecision_range, 0.04)
  # The collapsed mode goes with it, for the intervals.
  expect_identical(found$other_mode, collapsed[c("par", "l", "value")])
  # A range that has not collapsed is left as it is, without an evaluation.
  best <- list(par = search$pack(values), l = l, value = fit$objective)
  before <- search$evaluations()
  expect_identical(quorvel:::spread_range(search, best), best)
  expect_identical(search$evaluations(), before)
})

test_that("reports say whether the spotlight narrows within the window of decision times", {
  cases <- data.frame(left = c(0, 0.3, 0.95), estimate = c(120, 3000, 5e6),
                      pattern = c("time for the spotlight to narrow, spot_width / shrink_rate: 120 ms \\(SE 15\\)",
                                  "narrows more slowly than the window of decision times \\(2000 ms\\) lasts: it keeps 30% of its width",
                                  "does not narrow within the window of decision times \\(2000 ms\\): it keeps about 1.7 item widths"))
  for (i in seq_len(nrow(cases))) {
    text <- quorvel:::format_narrowing(list(estimate = cases$estimate[i], std_error = 15,
                                            width = 1.7, window = 2000L,
                                            left_at_end = cases$left[i]))
    expect_match(text, cases$pattern[i], info = cases$pattern[i])
  }
  # An unidentified time has no SE to show.
  text <- quorvel:::format_narrowing(list(estimate = 1e7, std_error = NA_real_, width = 1.7,
                                          window = 2000L, left_at_end = 1))
  expect_false(grepl("SE", text))

  # A fit to data whose spotlight never narrows says so.
  set.seed(41)
  sim <- spot_simulate(300, spot_width = 1.8, shrink_rate = 0, step_limit = 2000)
  fit <- suppressWarnings(spot_fit(sim, starts = 2))
  s <- suppressWarnings(summary(fit))
  expect_gt(s$narrowing$left_at_end, 0.5)
  expect_identical(s$narrowing$window, fit$parameters$step_limit)
  expect_output(print(s), "the spotlight (does not narrow|narrows more slowly)")
})

# One data set's search, built as a fit builds it: optimiser runs in
# compiled code, or through optim() over value_at() (`compiled = FALSE`).
search_of <- function(data, free, fixed = list(), weights = c(congruent = 1, incongruent = -1),
                      method = "ml", compiled = TRUE, vary = NULL) {
  setup <- quorvel:::fit_setup(free, fixed, weights, starts = 1, start = NULL,
                               contaminant = 0.001, control = list(), vary = vary,
                               method = method)
  trials <- quorvel:::fit_data(data, "rt", "correct", "condition", setup$weights, setup$vary)
  quorvel:::new_search(trials, quorvel:::expand_design(setup, trials), compiled)
}

test_that("compiled optimiser runs take optim()'s path point for point", {
  set.seed(11)
  two <- simulated_trials(150, seed = 21)
  three <- rbind(two, transform(simulated_trials(60, seed = 22), condition = "neutral"))
  three$condition[three$condition == "incongruent"][1:20] <- "neutral"
  varied <- rbind(transform(two, difficulty = "easy"),
                  transform(simulated_trials(150, seed = 25, drift_mean = 0.3),
                            difficulty = "hard"))
  start <- list(boundary = 6.76, nondecision = 0.3, drift_mean = 0.4, spot_width = 1.5,
                shrink_rate = 0.03, nondecision_range = 0.04, flanker_weight.neutral = 0.2)
  # Each case: the search, where it starts, and how the run is made
  # (held coordinates, a wider first simplex, an evaluation limit that
  # stops it short).
  cases <- list(
    list(name = "default model, lattice searched", data = two, free = quorvel:::default_free),
    list(name = "boundary fixed", data = two, free = c("nondecision", "drift_mean", "spot_width"),
         fixed = list(boundary = 6.76, shrink_rate = 0.03, nondecision_range = 0.04)),
    list(name = "an estimated weight", data = three,
         free = quorvel:::default_free,
         weights = c(congruent = 1, neutral = NA, incongruent = -1)),
    list(name = "G2", data = two, free = quorvel:::default_free, method = "g2"),
    list(name = "nondecision held, wide simplex", data = two, free = quorvel:::default_free,
         hold = 1L, spread = 3),
    list(name = "stopped by the evaluation limit", data = two, free = quorvel:::default_free,
         maxit = 40),
    # Design cells: one objective per level of difficulty, summed, each
    # reading its own drift and non-decision time.
    list(name = "varied parameters", data = varied, free = quorvel:::default_free,
         vary = list(drift_mean = "difficulty", nondecision = "difficulty"),
         at = list(drift_mean.easy = 0.5, drift_mean.hard = 0.3, nondecision.easy = 0.29,
                   nondecision.hard = 0.31)),
    # Far out, where the walk refuses points: they are valued 1e300 alike.
    list(name = "refused points", data = two, free = c("nondecision", "nondecision_range"),
         fixed = list(boundary = 6.76, drift_mean = 0.4, spot_width = 1.5, shrink_rate = 0.03),
         at = list(nondecision = 0.3, nondecision_range = 9.99)),
    # A drift that varies: the rule is built at each point, from a few
    # Gauss-Hermite nodes up to the composite rule, coarse in the loose
    # stages, its nodes kept clear of the drifts where the step
    # probabilities clip by the largest weight.
    list(name = "a narrow drift spread", data = two, free = c(quorvel:::default_free, "drift_sd"),
         at = list(drift_sd = 0.02), reltol = 1e-4),
    list(name = "a wide drift spread, coarse", data = two,
         free = c(quorvel:::default_free, "start_range", "drift_sd"),
         at = list(drift_sd = 0.7, start_range = 1), nodes = "screen", reltol = 1e-3),
    list(name = "a weight of 1.5 near the clipping drift", data = two,
         free = c("nondecision", "drift_mean", "drift_sd"),
         fixed = list(boundary = 6.76, spot_width = 1.5, shrink_rate = 0.03,
                      nondecision_range = 0.04),
         weights = c(congruent = 1.5, incongruent = -1),
         at = list(drift_mean = 1.9, drift_sd = 0.05), reltol = 1e-4),
    list(name = "a drift spread in design cells", data = varied,
         free = c(quorvel:::default_free, "drift_sd"), vary = list(drift_mean = "difficulty"),
         at = list(drift_mean.easy = 0.5, drift_mean.hard = 0.3, drift_sd = 0.3),
         reltol = 1e-3))
  for (case in cases) {
    runs <- lapply(c(TRUE, FALSE), function(compiled) {
      search <- search_of(case$data, case$free, if (is.null(case$fixed)) list() else case$fixed,
                          if (is.null(case$weights)) c(congruent = 1, incongruent = -1) else
                            case$weights,
                          if (is.null(case$method)) "ml" else case$method, compiled,
                          case$vary)
      params <- utils::modifyList(search$base, utils::modifyList(start, as.list(case$at)))
      l <- if (search$search_boundary) quorvel:::boundary_steps(params$boundary) else
        search$lattice
      nodes <- if (identical(case$nodes, "screen")) search$screen_nodes else search$full_nodes
      before <- search$evaluations()
      run <- search$optimise_at(search$pack(params), l, nodes,
                                if (is.null(case$reltol)) 1e-6 else case$reltol,
                                if (is.null(case$maxit)) 2000 else case$maxit,
                                spread = if (is.null(case$spread)) 1 else case$spread,
                                hold = if (is.null(case$hold)) integer(0) else case$hold)
      # The first simplex steps each coordinate by its step.
      first_step <- search$pack(params) + c(0, environment(search$optimise_at)$steps[-1])
      list(run = run, counted = search$evaluations() - before,
           compiled = !is.null(environment(search$optimise_at)$minimiser),
           refused_at_first_step = search$value_at(first_step, l, search$full_nodes) == 1e300)
    })
    expect_true(runs[[1]]$compiled, info = case$name)
    expect_false(runs[[2]]$compiled, info = case$name)
    expect_identical(runs[[1]]$run, runs[[2]]$run, info = case$name)
    expect_identical(runs[[1]]$counted, runs[[2]]$counted, info = case$name)
    expect_gt(runs[[1]]$counted, 10)
    expect_identical(runs[[1]]$run$converged, is.null(case$maxit), info = case$name)
    expect_identical(runs[[1]]$refused_at_first_step, case$name == "refused points",
                     info = case$name)
  }
})

test_that("every search runs its optimiser in compiled code, drift spreads and design cells alike", {
  data <- simulated_trials(100, seed = 23)
  data$difficulty <- rep(c("easy", "hard"), length.out = nrow(data))
  compiled_in <- function(...) !is.null(environment(search_of(data, ...)$optimise_at)$minimiser)
  expect_true(compiled_in(quorvel:::default_free))
  # A drift that varies over trials builds its rule in compiled code too.
  expect_true(compiled_in(c(quorvel:::default_free, "drift_sd")))
  expect_true(compiled_in(quorvel:::default_free, fixed = list(drift_sd = 0.3)))
  # Design cells sum one objective per group of cells, in compiled code too.
  expect_true(compiled_in(quorvel:::default_free, vary = list(drift_mean = "difficulty")))
  expect_true(compiled_in(c(quorvel:::default_free, "drift_sd"),
                          vary = list(drift_mean = "difficulty")))
})

test_that("the compiled optimiser refuses malformed arguments before it runs", {
  search <- search_of(simulated_trials(60, seed = 24), quorvel:::default_free)
  env <- environment(search$optimise_at)
  x <- search$pack(search$base)
  map <- env$map$compiled(20L)
  part <- environment(env$minimiser)$parts[[1]]
  wiring <- part[[1]]
  objective <- part[[2]]
  tables <- quorvel:::drift_rule_tables()
  minimise <- function(start = x, moving = 1:2, scale = c(0.1, 0.1),
                       control = c(1e-4, 50, 16, 0), map_ = map, wiring_ = wiring,
                       objective_ = objective, summed = FALSE,
                       parts = list(list(wiring = wiring_, objective = objective_)),
                       rule = tables) {
    .Call(quorvel:::C_fit_minimise, start, moving, scale, control, map_, parts, summed, rule)
  }
  expect_type(minimise()$value, "double")
  # Two copies of one objective, summed, are twice its value at the same point.
  once <- minimise(control = c(1e-4, 1, 16, 0))
  twice <- minimise(control = c(1e-4, 1, 16, 0), parts = list(part, part), summed = TRUE)
  expect_identical(twice$value, 2 * once$value)
  expect_error(minimise(moving = c(1L, 99L)), "outside `start`")
  expect_error(minimise(scale = 0.1), "malformed")
  expect_error(minimise(start = x[-1]), "a value for every coordinate")
  expect_error(minimise(start = c(x, 0)), "one value for each coordinate")
  expect_error(minimise(control = c(1e-4, 0, 16, 0)), "evaluation limit")
  expect_error(minimise(control = c(NaN, 50, 16, 0)), "tolerance")
  expect_error(minimise(control = c(1e-4, 50)), "drift nodes")
  expect_error(minimise(control = c(1e-4, 50, 0, 0)), "drift nodes")
  expect_error(minimise(control = c(1e-4, 50, 16, 0.5)), "coarse rule")
  expect_error(minimise(rule = tables[-5]), "`hermite` is missing")
  expect_error(minimise(rule = replace(tables, 1, list(1:5))),
               "`constants` must be a double vector")
  # Every list is read by its elements' names, in any order.
  expect_identical(minimise(objective_ = rev(objective), map_ = rev(map),
                            rule = rev(tables))$value, minimise()$value)
  expect_error(minimise(parts = list(list(wiring, objective))), "`wiring` is missing")
  # The kind of drift schedule is one the walk knows.
  for (kind in list(2L, -1L, NA_integer_)) {
    expect_error(minimise(objective_ = replace(objective, "drift_kind", list(kind))),
                 "is no kind of drift schedule", label = format(kind))
  }
  expect_error(minimise(objective_ = replace(objective, "drift_kind", list(1))),
               "`drift_kind` must be a integer vector")
  bad_rule <- tables
  bad_rule[[5]][3] <- list(list(x = 0, w = 1))
  expect_error(minimise(rule = bad_rule), "3-node Gauss-Hermite rule is malformed")
  # A drift spread whose Gauss-Hermite rule the tables lack ends the run
  # with its own status, which the search reports as a fault.
  spread <- search_of(simulated_trials(60, seed = 24), c(quorvel:::default_free, "drift_sd"))
  parts <- environment(environment(spread$optimise_at)$minimiser)$parts
  at <- spread$pack(utils::modifyList(spread$base, list(drift_sd = 0.01)))
  no_rules <- replace(tables, 5, list(list()))
  lacking <- .Call(quorvel:::C_fit_minimise, at, 1:2, c(0.1, 0.1), c(1e-4, 5, 16, 0),
                   environment(spread$optimise_at)$map$compiled(20L), parts, FALSE, no_rules)
  expect_identical(lacking$status, 5L)
  ran <- .Call(quorvel:::C_fit_minimise, at, 1:2, c(0.1, 0.1), c(1e-4, 5, 16, 0),
               environment(spread$optimise_at)$map$compiled(20L), parts, FALSE, tables)
  expect_identical(ran$status, 0L)
  expect_lt(ran$value, 1e300)
  expect_error(minimise(summed = NA), "`summed` must be")
  expect_error(minimise(parts = list()), "one or more objectives")
  expect_error(minimise(wiring_ = wiring[-1]), "a slot for each parameter")
  expect_error(minimise(wiring_ = replace(wiring, 1, 999L)), "outside the slots")
  expect_error(minimise(map_ = map[1:3]), "missing")
  expect_error(minimise(objective_ = replace(objective, 3, list(0.5))), "`method` must be")
})

test_that("the range of base times is tried in its other mode, the non-decision time moved against it", {
  search <- search_fixture()$search
  fit <- search_fixture()$fit
  l <- quorvel:::boundary_steps(fit$parameters$boundary)
  # From a narrow range to the wide mode and back, the mean base time
  # (nondecision + range / 4) held, down to half the non-decision time.
  cases <- data.frame(nondecision = c(0.30, 0.15, 0.30, 0.10),
                      range = c(0.04, 0.18, 0.30, 0.02),
                      moved_range = c(0.4, 0.4, 0.05, 0.4),
                      moved_nondecision = c(0.21, 0.095, 0.3625, 0.05))
  for (i in seq_len(nrow(cases))) {
    params <- utils::modifyList(fit$parameters, list(nondecision = cases$nondecision[i],
                                                     nondecision_range = cases$range[i]))
    modes <- quorvel:::range_modes(search, list(par = search$pack(params), l = l))
    expect_named(modes, "range")
    expect_identical(modes$range$l, l)
    moved <- search$unpack(modes$range$par, l)
    expect_equal(moved$nondecision_range, cases$moved_range[i], tolerance = 1e-9, info = i)
    expect_equal(moved$nondecision, cases$moved_nondecision[i], tolerance = 1e-9, info = i)
    for (other in setdiff(search$continuous, c("nondecision", "nondecision_range"))) {
      expect_equal(moved[[other]], params[[other]], tolerance = 1e-12, info = other)
    }
  }
  # A fixed non-decision time stays; a fixed range, or starting points
  # spread over the walk, leave nothing to try.
  data <- simulated_trials(60, seed = 24)
  free <- quorvel:::default_free
  fixed_time <- search_of(data, setdiff(free, "nondecision"), list(nondecision = 0.3))
  params <- utils::modifyList(fixed_time$base, list(nondecision_range = 0.04))
  moved <- fixed_time$unpack(quorvel:::range_modes(fixed_time, list(
    par = fixed_time$pack(params), l = 15L))$range$par, 15L)
  expect_equal(c(moved$nondecision, moved$nondecision_range), c(0.3, 0.4), tolerance = 1e-9)
  expect_length(quorvel:::range_modes(search_of(data, setdiff(free, "nondecision_range")),
                                      list(par = NULL, l = 15L)), 0L)
  spread <- search_of(data, c(free, "start_range"))
  expect_length(quorvel:::range_modes(spread, list(par = spread$pack(spread$base), l = 15L)), 0L)
})

test_that("a fit leaves a wide range of base times that fast guesses pull it to for the deeper narrow one", {
  # Narrow base times, a spotlight that never narrows, and 3% fast guesses
  # at either response: the profile over the boundary follows a mode whose
  # first base time comes early enough for the guesses, which the narrow
  # mode beats by about 86 log-likelihood units.
  set.seed(9)
  sim <- spot_simulate(400, boundary = 10, nondecision = 0.3, nondecision_range = 0.06,
                       drift_mean = 0.35, spot_width = 2.2, shrink_rate = 0, step_limit = 3000)
  data <- as.data.frame(sim)[c("condition", "rt", "correct")]
  guess <- sample(nrow(data), round(0.03 * nrow(data)))
  data$rt[guess] <- round(stats::runif(length(guess), 0.15, 0.25), 3)
  data$correct[guess] <- stats::runif(length(guess)) < 0.5
  fit <- suppressWarnings(spot_fit(data))
  expect_lt(fit$parameters$nondecision_range, 0.1)
  expect_gt(fit$parameters$nondecision, 0.28)
  # The wide mode is a mode of its own: optimised with the range held at
  # 0.45, then freely, it stays wide, far behind the fit.
  search <- quorvel:::new_search(fit$trials, fit$setup)
  l <- quorvel:::boundary_steps(fit$parameters$boundary)
  params <- quorvel:::fit_values(fit)
  params$nondecision_range <- 0.45
  params$nondecision <- 0.17
  held <- search$optimise_at(search$pack(params), l, search$full_nodes, 1e-8, 2000,
                             hold = match("nondecision_range", search$continuous))
  wide <- search$optimise_at(held$par, l, search$full_nodes, 1e-8, 2000)
  expect_gt(search$unpack(wide$par, l)$nondecision_range, 0.3)
  expect_gt(wide$value, fit$objective + 50)
  # From there, the other mode of the range leads back to the fit.
  back <- search$optimise_from(quorvel:::range_modes(search, wide)$range, search$full_nodes, 1e-8)
  expect_lt(back$value, fit$objective + 0.5)
  expect_lt(search$unpack(back$par, l)$nondecision_range, 0.1)
})

test_that("the settled best's neighbouring lattice points are optimised tightly, and a deeper one taken", {
  search <- search_fixture()$search
  fit <- search_fixture()$fit
  l <- quorvel:::boundary_steps(fit$parameters$boundary)
  best <- list(par = search$pack(quorvel:::fit_values(fit)), l = l, value = fit$objective)
  # From the fit's own optimum neither neighbour gains: the best stays, and
  # both neighbours' runs are kept for the lattice table.
  again <- quorvel:::settle_neighbours(search, best)
  expect_identical(again$best, best)
  expect_equal(vapply(again$runs, `[[`, 0, "l"), l + c(-1, 1))
  expect_true(all(vapply(again$runs, `[[`, 0, "value") > fit$objective))
  # Settled one lattice point off, it finds its way back to the fit.
  off <- search$optimise_at(best$par, l + 1L, search$full_nodes, 1e-10, 2000)
  expect_gt(off$value, fit$objective + 0.1)
  back <- quorvel:::settle_neighbours(search, off)
  expect_equal(back$best$l, l)
  expect_lt(back$best$value, fit$objective + 0.01)
  # Its settled run goes to the lattice table with the neighbours' runs.
  expect_true(any(vapply(back$runs, identical, TRUE, back$best)))
  # A fixed boundary has no neighbours, and where the drift varies the
  # stage is left out: nothing is evaluated.
  data <- simulated_trials(60, seed = 24)
  for (other in list(search_of(data, setdiff(quorvel:::default_free, "boundary"), list(boundary = 9)),
                     search_of(data, c(quorvel:::default_free, "drift_sd")))) {
    start <- list(par = other$pack(other$base), l = 15L, value = 1)
    before <- other$evaluations()
    expect_identical(quorvel:::settle_neighbours(other, start), list(best = start, runs = list()))
    expect_identical(other$evaluations(), before)
  }
})

test_that("the search's gaps grow with the trials, so many trials reach the few's optimum", {
  skip_on_cran()
  p01 <- flanker_example[flanker_example$participant == "p01", ]
  few <- suppressWarnings(spot_fit(p01))
  # The same trials a thousand times over: the log-likelihood is exactly a
  # thousand times theirs, and so is the distance between its modes. With
  # gaps of a fixed number of units this fit ended 148 units behind.
  many <- suppressWarnings(spot_fit(p01[rep(seq_len(nrow(p01)), 1000), ]))
  expect_lt(many$objective, 1000 * few$objective + 0.01)
  search_of <- function(data) {
    trials <- quorvel:::fit_data(data, "rt", "correct", "condition",
                                 c(congruent = 1, incongruent = -1))
    quorvel:::new_search(trials, few$setup)
  }
  # Up to the trials the gaps were set for, they stay as they are.
  expect_identical(search_of(p01)$gap_scale, 1)
  large <- search_of(p01[rep(seq_len(nrow(p01)), 12), ])
  expect_equal(large$gap_scale, 2.4)
  expect_equal(quorvel:::search_gap(large, "trough_give_up"),
               2.4 * quorvel:::fit_search$trough_give_up)
})

test_that("a fit whose drift varies ends where its own restart would", {
  skip_on_cran()
  old <- options(quorvel.threads = 1L)
  on.exit(options(old), add = TRUE)
  wider <- c(quorvel:::default_free, "start_range", "drift_sd")
  # Restarting this participant's fit from its end gained 0.89 units
  # before the search ran again from its end; p07's gained 0.45.
  for (id in c("p13", "p07")) {
    data <- flanker_example[flanker_example$participant == id, ]
    fit <- suppressWarnings(spot_fit(data, free = wider))
    restart <- suppressWarnings(spot_fit(data, free = wider, start = fit))
    expect_lt(restart$log_lik - fit$log_lik, 0.01, label = sprintf("%s's restart gain", id))
  }
})
