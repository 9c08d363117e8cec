# An exhaustive search for the maximum-likelihood optimum of a fit, against
# which bench-fit.R measures spot_fit(). It values points with the
# package's own objective (the same compiled code and drift integral as
# spot_fit(), through the fit's search object), so the two are compared on
# one function, but it searches in its own, far slower way:
#  1. at every boundary step l of the lattice, `scout` starting points
#     spread over the whole starting box, each optimised moderately, then
#     a sweep up and a sweep down the lattice, each l also optimised from
#     its neighbour's optimum;
#  2. at every l whose scouted optimum lies within `near` log-likelihood
#     units of the best, `starts` points over the box, the same points
#     with a spotlight that never narrows and with one that is narrow and
#     slow, and the scout's optimum, each optimised tightly and restarted
#     from its optimum;
#  3. at the best `troughs` lattice points, a profile of the non-decision
#     time over the neighbouring troughs of its ripple (1 ms steps,
#     +-`reach` ms), each point with the rest re-optimised, and a free
#     optimisation from the best of them.
# Far too slow for the package; it lives here.

exhaustive_optimum <- function(data, free = c("boundary", "nondecision", "nondecision_range",
                                              "drift_mean", "spot_width", "shrink_rate"),
                               flanker_weight = c(congruent = 1, incongruent = -1),
                               scout = 4, starts = 10, near = 6, troughs = 3, reach = 8,
                               reltol = 1e-10, maxit = 5000) {
  q <- asNamespace("quorvel")
  setup <- q$fit_setup(free, list(), flanker_weight, starts = starts, start = NULL,
                       contaminant = 0.001, control = list(), method = "ml")
  trials <- suppressMessages(q$fit_data(data, "rt", "correct", "condition", setup$weights))
  search <- suppressWarnings(q$new_search(trials, setup))
  continuous <- search$continuous
  steps <- vapply(q$fit_coordinates(continuous), `[[`, 0, "step")
  nodes <- search$full_nodes
  optimise <- function(x, l, tol, iterations, scale = 10 * steps, fixed = integer(0)) {
    moving <- setdiff(seq_along(x), fixed)
    f <- function(z) {
      y <- x
      y[moving] <- x[moving] + z * scale[moving]
      search$value_at(y, l, nodes)
    }
    res <- stats::optim(numeric(length(moving)), f, method = "Nelder-Mead",
                        control = list(reltol = tol, maxit = iterations))
    x[moving] <- x[moving] + res$par * scale[moving]
    list(par = x, value = res$value, l = l)
  }
  tight <- function(x, l, fixed = integer(0)) {
    run <- optimise(x, l, reltol, maxit, fixed = fixed)
    optimise(run$par, l, reltol, maxit, fixed = fixed)
  }
  better <- function(a, b) if (is.null(a) || b$value < a$value) b else a

  # Starting points over the box at each l (the box of start_range is a
  # share of the boundary, as the fit's).
  box_points <- function(n, l) {
    inner <- q$refit_setup(setup, starts = n, user_starts = data.frame())
    points <- q$fit_starting_points(trials, inner, continuous, FALSE,
                                    utils::modifyList(search$base,
                                                      list(boundary = q$lattice_boundary(l))))
    lapply(seq_len(nrow(points)), function(i) {
      params <- utils::modifyList(search$base, as.list(points[i, continuous, drop = FALSE]))
      params$boundary <- q$lattice_boundary(l)
      search$pack(params)
    })
  }
  # The same point with a spotlight that never narrows within the window,
  # and with a narrow one that narrows slowly.
  spotlight_modes <- function(x) {
    rate <- match("shrink_rate", continuous)
    width <- match("spot_width", continuous)
    if (is.na(rate) || is.na(width)) return(list())
    never <- x
    never[rate] <- log(100 * search$base$step_limit)
    narrow <- x
    narrow[width] <- stats::qlogis(0.5 / q$max_spot_width)
    narrow[rate] <- log(400)
    list(never, narrow)
  }

  lattice <- search$lattice
  scouted <- lapply(lattice, function(l) {
    best <- NULL
    for (x in box_points(scout, l)) best <- better(best, optimise(x, l, 1e-6, 1000))
    best
  })
  for (direction in c(1L, -1L)) {
    sweep <- seq_along(lattice)[-1]
    if (direction < 0L) sweep <- rev(seq_along(lattice))[-1]
    for (k in sweep) {
      from <- scouted[[k - direction]]
      scouted[[k]] <- better(scouted[[k]], optimise(from$par, lattice[k], 1e-6, 1000))
    }
  }
  values <- vapply(scouted, `[[`, 0, "value")
  close <- which(values < min(values) + near)
  runs <- lapply(close, function(k) {
    l <- lattice[k]
    best <- tight(scouted[[k]]$par, l)
    for (x in box_points(starts, l)) {
      for (y in c(list(x), spotlight_modes(x))) best <- better(best, tight(y, l))
    }
    best
  })
  values[close] <- vapply(runs, `[[`, 0, "value")

  # The ripple of the non-decision time: its neighbouring troughs.
  nd <- match("nondecision", continuous)
  if (!is.na(nd)) {
    order_close <- order(values[close])[seq_len(min(troughs, length(close)))]
    for (k in order_close) {
      run <- runs[[k]]
      centre <- search$unpack(run$par, run$l)
      for (shift in setdiff(seq(-reach, reach), 0) / 1000) {
        if (!(centre$nondecision + shift > 0)) next
        shifted <- centre
        shifted$nondecision <- centre$nondecision + shift
        x <- search$pack(shifted)
        profiled <- tight(x, run$l, fixed = nd)
        freed <- optimise(profiled$par, run$l, reltol, maxit, scale = steps)
        runs[[k]] <- better(runs[[k]], freed)
      }
      values[close[k]] <- runs[[k]]$value
    }
  }
  best <- runs[[which.min(vapply(runs, `[[`, 0, "value"))]]
  list(value = best$value, l = best$l, parameters = search$unpack(best$par, best$l),
       profile = stats::setNames(values, lattice))
}
