# One fit: the objective as a function of the optimiser's vector, the
# starting points, the search over the boundary's lattice and the result.

fit_trials <- function(trials, setup) {
  objective <- switch(setup$method,
                      ml = ml_objective(trials, setup$contaminant),
                      g2 = g2_objective(trials, setup$contaminant))
  continuous <- setdiff(setup$free, "boundary")
  search_boundary <- "boundary" %in% setup$free
  evaluations <- 0L

  # Parameters from the optimiser's vector, at `l` steps to a boundary.
  unpack <- function(theta, l) {
    params <- setup$base
    if (search_boundary) params$boundary <- lattice_boundary(l)
    theta <- pmin(pmax(theta, -30), 30)
    for (i in seq_along(continuous)) {
      name <- continuous[i]
      params[[name]] <- if (name == "start_range") {
        fit_transforms$start_range$to(theta[[i]], params$boundary)
      } else {
        fit_transforms[[name]]$to(theta[[i]])
      }
    }
    params
  }
  pack <- function(params) {
    vapply(continuous, function(name) {
      if (name == "start_range") {
        fit_transforms$start_range$from(params[[name]], params$boundary)
      } else {
        fit_transforms[[name]]$from(params[[name]])
      }
    }, 0)
  }
  predict_at <- function(params) {
    predict_checked(params, setup$weights, setup$control$drift_nodes)
  }
  value_at <- function(theta, l) {
    evaluations <<- evaluations + 1L
    value <- tryCatch(objective$value(predict_at(unpack(theta, l))),
                      error = function(e) Inf)
    if (is.finite(value)) value else 1e300
  }
  optimise_at <- function(theta, l) {
    result <- if (length(theta) == 0L) {
      list(par = theta, value = value_at(theta, l), evaluations = 1L, code = 0L,
           message = "nothing to optimise", converged = TRUE)
    } else {
      run_optimizer(setup$optimizer, theta, function(x) value_at(x, l), setup$control)
    }
    result$l <- l
    result
  }

  starts <- fit_starting_points(trials, setup, continuous, search_boundary)
  fixed_l <- boundary_steps(setup$base$boundary)
  runs <- lapply(seq_len(nrow(starts)), function(i) {
    params <- utils::modifyList(setup$base, as.list(starts[i, continuous, drop = FALSE]))
    l <- if (search_boundary) starts$l[i] else fixed_l
    if (search_boundary) params$boundary <- lattice_boundary(l)
    theta <- pack(params)
    initial <- value_at(theta, l)
    run <- optimise_at(theta, l)
    run$initial <- initial
    run
  })
  best <- runs[[which.min(vapply(runs, `[[`, 0, "value"))]]

  # Walk the lattice from the best start while the fit improves.
  if (search_boundary) {
    for (direction in c(-1, 1)) {
      l <- best$l + direction
      while (l >= fit_steps_range[1] && l <= fit_steps_range[2]) {
        step <- optimise_at(best$par, l)
        if (!(step$value < best$value - 1e-9)) break
        best <- step
        l <- l + direction
      }
    }
  }
  # Polish: a restart from the optimum catches a simplex that stalled.
  if (length(continuous) > 0L) {
    polish <- optimise_at(best$par, best$l)
    polish$evaluations <- best$evaluations + polish$evaluations
    if (polish$value <= best$value) best <- polish
  }

  params <- unpack(best$par, best$l)
  pred <- predict_at(params)
  new_spot_fit(trials, setup, params, pred, objective, best, runs, evaluations)
}

fit_starting_points <- function(trials, setup, continuous, search_boundary) {
  box <- start_box(stats::quantile(trials$rt, 0.01, names = FALSE))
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
    range <- box[[name]]
    starts[[name]] <- range[1] + points[, i + search_boundary] * diff(range)
  }
  if (search_boundary) starts$l <- round(4 + points[, 1] * 21)

  user <- setup$user_starts
  if (nrow(user) > 0L) {
    user_rows <- user[continuous]
    if (search_boundary) user_rows$l <- vapply(user$boundary, boundary_steps, 0)
    if ("start_range" %in% continuous) {
      # The box holds start_range as a share of the boundary.
      boundary <- if (search_boundary) lattice_boundary(user_rows$l) else setup$base$boundary
      user_rows$start_range <- pmin(user$start_range, 0.99 * boundary) / boundary
    }
    starts <- rbind(starts, user_rows)
  }
  if ("start_range" %in% continuous) {
    boundary <- if (search_boundary) lattice_boundary(starts$l) else setup$base$boundary
    starts$start_range <- starts$start_range * boundary
  }
  starts
}

# Optimiser adapters: each returns par, value, evaluations, code, message
# and converged, so the fitting code has one path.
run_optimizer <- function(optimizer, start, objective, control) {
  if (optimizer == "nlminb" || length(start) == 1L) {
    res <- stats::nlminb(start, objective,
                         control = list(iter.max = control$maxit,
                                        eval.max = 2 * control$maxit,
                                        rel.tol = control$reltol))
    return(list(par = res$par, value = res$objective,
                evaluations = unname(res$evaluations[["function"]]),
                code = res$convergence, message = res$message,
                converged = res$convergence == 0L))
  }
  res <- stats::optim(start, objective, method = "Nelder-Mead",
                      control = list(maxit = control$maxit, reltol = control$reltol))
  message <- switch(as.character(res$convergence),
                    "0" = "relative tolerance reached",
                    "1" = "iteration limit reached",
                    "10" = "the simplex degenerated",
                    paste("optim code", res$convergence))
  list(par = res$par, value = res$value,
       evaluations = unname(res$counts[["function"]]), code = res$convergence,
       message = message, converged = res$convergence == 0L)
}

new_spot_fit <- function(trials, setup, params, pred, objective, best, runs,
                         evaluations) {
  estimates <- vapply(setup$free, function(name) params[[name]], 0)
  free_count <- length(setup$free)
  log_lik <- objective$log_lik(pred)
  impossible <- objective$impossible(pred)
  initial <- vapply(runs, `[[`, 0, "initial")
  flat <- free_count > 0L &&
    all(abs(initial - best$value) < 1e-9 * max(1, abs(best$value)))

  fit <- structure(list(
    coefficients = estimates,
    parameters = c(params, list(flanker_weight = setup$weights)),
    free = setup$free, method = setup$method, objective = best$value,
    statistic = objective$statistic, log_lik = log_lik,
    df = free_count, nobs = length(trials$rt),
    convergence = list(code = best$code, message = best$message,
                       converged = best$converged, evaluations = evaluations,
                       optimizer = setup$optimizer),
    starts = data.frame(boundary = lattice_boundary(vapply(runs, `[[`, 0, "l")),
                        initial = initial,
                        final = vapply(runs, `[[`, 0, "value"),
                        code = vapply(runs, `[[`, 0L, "code")),
    impossible = impossible, contaminant = setup$contaminant,
    trials = trials, prediction = pred), class = "spot_fit")

  if (flat) {
    warning("the objective is flat: no starting point improved on its start, ",
            "so the estimates say nothing about the data; check that the data ",
            "vary in RT and accuracy and that the free parameters matter",
            call. = FALSE)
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
  if (!best$converged) {
    warning("the optimiser did not converge: ", best$message, call. = FALSE)
  }
  fit
}
