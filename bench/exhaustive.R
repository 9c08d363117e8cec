# An exhaustive search for the maximum-likelihood optimum of a fit, against
# which bench-fit.R measures spot_fit(): at every boundary step l of the
# lattice, `starts` starting points spread over the whole box, each
# optimised tightly by Nelder-Mead and restarted from its optimum. It uses
# the package's own objective (the same compiled code as spot_fit()), so
# the two are compared on one function. Far too slow for the package; it
# lives here.

exhaustive_optimum <- function(data, free = c("boundary", "nondecision", "nondecision_range",
                                              "drift_mean", "spot_width", "shrink_rate"),
                               starts = 20, reltol = 1e-10, maxit = 5000, cores = 1L) {
  q <- asNamespace("quorvel")
  setup <- q$fit_setup(free, list(), c(congruent = 1, incongruent = -1), starts = 1,
                       start = NULL, contaminant = 0.001, control = list(), method = "ml")
  trials <- suppressMessages(q$fit_data(data, "rt", "correct", "condition", setup$weights))
  base <- setup$base
  base$step_limit <- q$fit_step_limit(trials, setup)
  continuous <- setdiff(intersect(q$fittable_parameters, free), "boundary")
  coordinates <- q$fit_coordinates(continuous)
  evaluate <- q$compiled_objective(q$fit_objective_data(trials, "ml", 0.001), setup$weights,
                                   base$step_limit, 2 * q$fit_steps_range[2])
  value_at <- function(x, l) {
    params <- base
    params$boundary <- q$lattice_boundary(l)
    for (i in seq_along(coordinates)) params[[continuous[i]]] <- coordinates[[i]]$to(x[i], params)
    v <- tryCatch(evaluate(params, 16), quorvel_refusal = function(e) Inf)
    if (is.finite(v)) v else 1e300
  }
  box <- q$start_box(stats::quantile(trials$rt, 0.01, names = FALSE))
  points <- q$halton(starts, length(continuous))
  at_l <- function(l) {
    best <- list(value = Inf)
    for (s in seq_len(starts)) {
      params <- base
      params$boundary <- q$lattice_boundary(l)
      for (i in seq_along(continuous)) {
        range <- box[[continuous[i]]]
        value <- range[1] + points[s, i] * diff(range)
        if (continuous[i] == "start_range") value <- value * params$boundary
        params[[continuous[i]]] <- value
      }
      x <- vapply(seq_along(coordinates),
                  function(i) coordinates[[i]]$from(params[[continuous[i]]], params), 0)
      scale <- 10 * vapply(coordinates, `[[`, 0, "step")
      for (round in 1:2) {
        res <- stats::optim(numeric(length(x)), function(z) value_at(x + z * scale, l),
                            method = "Nelder-Mead",
                            control = list(reltol = reltol, maxit = maxit))
        x <- x + res$par * scale
      }
      if (res$value < best$value) {
        params <- base
        params$boundary <- q$lattice_boundary(l)
        for (i in seq_along(coordinates)) params[[continuous[i]]] <- coordinates[[i]]$to(x[i], params)
        best <- list(value = res$value, l = l, parameters = params)
      }
    }
    best
  }
  lattice <- seq(q$fit_steps_range[1], q$fit_steps_range[2])
  runs <- if (cores > 1L) parallel::mclapply(lattice, at_l, mc.cores = cores) else lapply(lattice, at_l)
  values <- vapply(runs, `[[`, 0, "value")
  best <- runs[[which.min(values)]]
  best$profile <- stats::setNames(values, lattice)
  best
}
