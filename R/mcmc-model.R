# What the sampler needs of one participant: its coefficients, their
# sampler coordinates and priors, and the log-likelihood at a point of the
# coordinates.

# The participant's adapter, of class spot_mcmc_model: the coefficients,
# their coordinates and priors, the maps between coordinates and values
# (sampler_maps()), and the log-likelihood at a point of the coordinates
# (the compiled objective of spot_fit(), at all drift nodes). Its
# functions hold the objective's workspace, so a result keeps only
# model_record() of it, and mcmc_models() builds it again.
mcmc_model <- function(fit, prior) {
  setup <- settings_of(fit)
  estimates <- coef(fit)
  parameter_names <- names(estimates)
  priors <- lapply(parameter_names, function(name) prior_of(prior, name))
  base <- fit$parameters[model_parameter_names]
  search_boundary <- "boundary" %in% parameter_names
  max_upper <- if (search_boundary) 2 * fit_steps_range[2] else walk_geometry(base$boundary)$upper
  evaluate <- make_evaluator(trials_of(fit), setup, base$step_limit, max_upper)
  nodes <- setup$control$drift_nodes
  maps <- sampler_maps(parameter_names, base, model_name(setup))
  log_lik <- function(x) {
    params <- maps$parameters_of(maps$values_of(x))
    if (search_boundary && !on_lattice(params$boundary)) return(-Inf)
    value <- evaluate(params, nodes, refused = Inf)
    if (is.finite(value)) -value else -Inf
  }
  coordinates <- maps$coordinates
  narrowing <- maps$narrowing
  rate <- maps$rate
  log_prior <- function(x) {
    v <- maps$values_of(x)
    total <- 0
    for (j in seq_along(x)) {
      total <- total + priors[[j]]$log_density(v[j]) + coordinates[[j]]$log_jacobian(x[j])
    }
    # d rate / d log(width / rate) is -rate, where the plain log gives +rate.
    if (narrowing) total <- total - x[rate] + log(v[rate])
    total
  }
  centre <- maps$coordinates_of(estimates)
  # The optimum at each lattice point of the boundary that the fit
  # explored, on the sampler's coordinates, by number of steps.
  cells <- matrix(NA_real_, fit_steps_range[2], length(parameter_names))
  if (search_boundary && !is.null(fit$lattice)) {
    for (r in seq_len(nrow(fit$lattice))) {
      cells[fit$lattice$l[r], ] <- maps$coordinates_of(unlist(fit$lattice[r, parameter_names]))
    }
  }
  structure(c(maps[c("coordinates", "support", "narrowing", "width", "rate", "values_of",
                     "reported", "parameters_of")],
              list(names = parameter_names, priors = priors, log_lik = log_lik,
                   log_prior = log_prior, centre = centre, cells = cells,
                   trials = trials_of(fit), setup = setup, base = base)),
            class = "spot_mcmc_model")
}

# The maps of a participant's coefficients `parameter_names` (the others
# fixed at `base`) between the sampler's coordinates and their values:
# values_of(), their parameter list (parameters_of()), the values as
# reported (reported()), the coordinates of estimates (coordinates_of()),
# and the support on the coordinates.
sampler_maps <- function(parameter_names, base, model = "ssp") {
  coordinates <- lapply(parameter_names, sampler_coordinate, model = model)
  search_boundary <- "boundary" %in% parameter_names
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
    sampler_coordinate(name, model)$from(parameter_support(name, model))
  }, c(lower = 0, upper = 0))
  if (narrowing) support[, rate] <- c(-Inf, Inf)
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
      range <- parameter_support(parameter_names[j], model)
      margin <- if (is.finite(range[2])) 0.005 * diff(range) else 1e-3
      value <- min(max(value, range[1] + margin), range[2] - margin)
      coordinates[[j]]$from(value)
    }, 0)
    if (narrowing) x[rate] <- log(estimates[["spot_width"]] / estimates[["shrink_rate"]])
    x
  }
  list(coordinates = coordinates, support = support, narrowing = narrowing, width = width,
       rate = rate, values_of = values_of, parameters_of = parameters_of, reported = reported,
       coordinates_of = coordinates_of)
}

# What a result keeps of a participant's adapter: its data, without the
# functions (and the workspace they hold) and the priors, which the
# result keeps once.
model_record <- function(model) {
  keep <- !vapply(model, is.function, NA) & !(names(model) %in% c("coordinates", "priors"))
  structure(unclass(model)[keep], class = "spot_mcmc_record")
}

# The participants' adapters of a result, built again from its optima and
# priors, with their labels.
mcmc_models <- function(x) {
  lapply(seq_along(x$optima), function(i) {
    model <- mcmc_model(x$optima[[i]], x$prior)
    model$label <- x$models[[i]]$label
    model
  })
}
