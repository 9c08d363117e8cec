# What the sampler needs of one participant: its coefficients, their
# sampler coordinates and priors, and the log-likelihood at a point of the
# coordinates.

# What the sampler needs of one participant: the coefficients, their
# coordinates and priors, and the log-likelihood at a point of the
# coordinates (the compiled objective of spot_fit(), at all drift nodes).
mcmc_model <- function(fit, prior) {
  setup <- settings_of(fit)
  estimates <- coef(fit)
  parameter_names <- names(estimates)
  coordinates <- lapply(parameter_names, sampler_coordinate)
  priors <- lapply(parameter_names, function(name) prior_of(prior, name))
  base <- fit$parameters[model_parameter_names]
  search_boundary <- "boundary" %in% parameter_names
  max_upper <- if (search_boundary) 2 * fit_steps_range[2] else walk_geometry(base$boundary)$upper
  evaluate <- make_evaluator(trials_of(fit), setup, base$step_limit, max_upper)
  nodes <- setup$control$drift_nodes
  shares <- which(parameter_of(parameter_names) == "start_range")
  # The values on the priors' scale (start_range as a share of boundary).
  # With both spotlight parameters free, the shrink rate's coordinate is
  # the log of the time to narrow, spot_width / shrink_rate, which the data
  # pin down, as in spot_fit(). `x` is one point or a matrix of points in
  # rows.
  width <- match("spot_width", parameter_names)
  rate <- match("shrink_rate", parameter_names)
  narrowing <- !is.na(width) && !is.na(rate)
  values_of <- function(x) {
    v <- x
    if (is.matrix(x)) {
      for (j in seq_along(parameter_names)) v[, j] <- coordinates[[j]]$to(x[, j])
      if (narrowing) v[, rate] <- v[, width] / exp(x[, rate])
    } else {
      for (j in seq_along(x)) v[j] <- coordinates[[j]]$to(x[j])
      if (narrowing) v[rate] <- v[width] / exp(x[rate])
    }
    v
  }
  parameters_of <- function(v) {
    params <- base
    for (j in seq_along(v)) params[[parameter_names[j]]] <- v[j]
    for (j in shares) params[[parameter_names[j]]] <- v[j] * params$boundary
    params
  }
  # The support on the sampler's coordinates: finite only for the boundary,
  # whose walk exists on the lattice's points alone.
  support <- vapply(parameter_names, function(name) {
    sampler_coordinate(name)$from(parameter_support(name))
  }, c(lower = 0, upper = 0))
  if (narrowing) support[, rate] <- c(-Inf, Inf)
  log_lik <- function(x) {
    params <- parameters_of(values_of(x))
    if (search_boundary && !on_lattice(params$boundary)) return(-Inf)
    value <- evaluate(params, nodes, refused = Inf)
    if (is.finite(value)) -value else -Inf
  }
  log_prior <- function(x) {
    v <- values_of(x)
    total <- 0
    for (j in seq_along(x)) {
      total <- total + priors[[j]]$log_density(v[j]) + coordinates[[j]]$log_jacobian(x[j])
    }
    # d rate / d log(width / rate) is -rate, where the plain log gives +rate.
    if (narrowing) total <- total - x[rate] + log(v[rate])
    total
  }
  reported <- function(v) {
    if (length(shares) == 0L) return(v)
    if (!is.matrix(v)) return(drop(reported(matrix(v, 1L))))
    boundary <- if (search_boundary) v[, parameter_names == "boundary"] else base$boundary
    v[, shares] <- v[, shares] * boundary
    v
  }
  # Coefficients on the sampler's coordinates, moved off any bound where a
  # coordinate is infinite.
  coordinates_of <- function(estimates) {
    x <- vapply(seq_along(parameter_names), function(j) {
      value <- estimates[[j]]
      if (j %in% shares) {
        value <- value / (if (search_boundary) estimates[["boundary"]] else base$boundary)
      }
      range <- parameter_support(parameter_names[j])
      margin <- if (is.finite(range[2])) 0.005 * diff(range) else 1e-3
      value <- min(max(value, range[1] + margin), range[2] - margin)
      coordinates[[j]]$from(value)
    }, 0)
    if (narrowing) x[rate] <- log(estimates[["spot_width"]] / estimates[["shrink_rate"]])
    x
  }
  centre <- coordinates_of(estimates)
  # The optimum at each lattice point of the boundary that the fit
  # explored, on the sampler's coordinates, by number of steps.
  cells <- matrix(NA_real_, fit_steps_range[2], length(parameter_names))
  if (search_boundary && !is.null(fit$lattice)) {
    for (r in seq_len(nrow(fit$lattice))) {
      cells[fit$lattice$l[r], ] <- coordinates_of(unlist(fit$lattice[r, parameter_names]))
    }
  }
  list(names = parameter_names, coordinates = coordinates, priors = priors, log_lik = log_lik,
       support = support, narrowing = narrowing, width = width, rate = rate,
       log_prior = log_prior, values_of = values_of, reported = reported,
       parameters_of = parameters_of, centre = centre, cells = cells, trials = trials_of(fit),
       setup = setup, base = base)
}
