# The state of a fit: what to fit and how, as one object. spot_fit()
# builds it from the user's arguments (fit_setup(), which checks them),
# fit_trials() searches with it, and every refit (the boundary's profile,
# the bootstrap, the nested and unvaried fits, the sampler's starting fit)
# derives a changed copy with refit_setup(), which checks the copy again.
# A new field is added to setup_fields, new_fit_setup() and
# validate_fit_setup(), and nowhere else.
#
# Fields:
#   free             free coefficients: model parameters, varied ones per
#                    level ("drift_mean.easy") and estimated weights
#                    ("flanker_weight.neutral")
#   base             every model parameter's value; the free ones are
#                    where a search starts from, the others stay fixed
#   weights          the flanker weights by condition, NA where estimated
#   method           "ml" or "g2"
#   optimizer        "Nelder-Mead" or "nlminb"
#   starts           the number of starting points spread over the box
#   user_starts      the user's starting points, one row each
#   start            the user's `start` as given, kept (with `vary`) until
#                    the design's cells name the coefficients
#   contaminant      the share of contaminant guesses
#   control          the optimiser's settings (fit_control_defaults)
#   step_limit_given whether `step_limit` is the user's, not the data's
#   vary             list(parameter = column), or NULL
#   cells            the design's cells once known (with `vary`), or NULL
#   nested           the optimum of a model this one contains, or NULL:
#                    list(parameters, l, value)
#   model            the model's name (spot_models()); its walk is the
#                    spotlight's, with the values model_fit_arguments()
#                    gave it

setup_fields <- c("free", "base", "weights", "method", "optimizer", "starts",
                  "user_starts", "start", "contaminant", "control",
                  "step_limit_given", "vary", "cells", "nested", "model")

new_fit_setup <- function(free, base, weights, method = "ml", optimizer = "Nelder-Mead",
                          starts = 1L, user_starts = data.frame(), start = NULL,
                          contaminant = 0.001, control = fit_control_defaults,
                          step_limit_given = FALSE, vary = NULL, cells = NULL,
                          nested = NULL, model = "ssp") {
  setup <- list(free = free, base = base, weights = weights, method = method,
                optimizer = optimizer, starts = starts, user_starts = user_starts,
                start = start, contaminant = contaminant, control = control,
                step_limit_given = step_limit_given, vary = vary, cells = cells,
                nested = nested, model = model)
  validate_fit_setup(structure(setup, class = "quorvel_setup"))
}

# The setup's internal consistency. Users never see these errors: the
# arguments they give are checked first, with messages of their own.
validate_fit_setup <- function(setup) {
  fault <- function(what) stop("internal error: a fit's setup ", what, call. = FALSE)
  if (!identical(names(unclass(setup)), setup_fields)) fault("has the wrong fields")
  if (!is.character(setup$free) || anyNA(setup$free) || anyDuplicated(setup$free)) {
    fault("must name distinct free coefficients")
  }
  if (!is.list(setup$base) || !all(model_parameter_names %in% names(setup$base))) {
    fault("must give every model parameter a value")
  }
  if (!is.numeric(setup$weights) || is.null(names(setup$weights))) {
    fault("must name the conditions' weights")
  }
  if (!all(estimated_weights(setup$weights) %in% setup$free)) {
    fault("must free every estimated weight")
  }
  if (!setup$method %in% c("ml", "g2")) fault("has an unknown method")
  if (!(is.character(setup$model) && length(setup$model) == 1L &&
        setup$model %in% names(known_models))) {
    fault("has an unknown model")
  }
  if (!setup$optimizer %in% c("Nelder-Mead", "nlminb")) fault("has an unknown optimiser")
  if (!(length(setup$starts) == 1L && is.numeric(setup$starts) && setup$starts >= 0)) {
    fault("must count its starting points")
  }
  if (!is.data.frame(setup$user_starts)) fault("must hold its starting points in a data frame")
  if (nrow(setup$user_starts) > 0L && !setequal(names(setup$user_starts), setup$free)) {
    fault("has starting points for other coefficients than the free ones")
  }
  if (!(length(setup$contaminant) == 1L && setup$contaminant >= 0 &&
        setup$contaminant < 0.5)) {
    fault("has a contaminant share outside [0, 0.5)")
  }
  if (!setequal(names(setup$control), names(fit_control_defaults))) {
    fault("has unknown control settings")
  }
  if (!isTRUE(setup$step_limit_given) && !isFALSE(setup$step_limit_given)) {
    fault("must say whether the step limit is the user's")
  }
  if (!is.null(setup$vary) && (!is.list(setup$vary) || is.null(names(setup$vary)))) {
    fault("must name its varied parameters")
  }
  if (!is.null(setup$cells) && (is.null(setup$vary) || !is.data.frame(setup$cells))) {
    fault("has design cells without varied parameters")
  }
  if (!is.null(setup$nested) && !all(c("parameters", "l") %in% names(setup$nested))) {
    fault("has a nested optimum without its parameters and lattice point")
  }
  setup
}

# A changed copy of a fit's setup (or of a setup): the fields named in
# `...` replaced, and the model parameters in `parameters` set in its base.
refit_setup <- function(x, ..., parameters = list()) {
  setup <- if (inherits(x, "spot_fit")) settings_of(x) else x
  changes <- list(...)
  unknown <- setdiff(names(changes), setup_fields)
  if (length(unknown) > 0L || is.null(names(changes)) && length(changes) > 0L) {
    stop("internal error: a fit's setup has no field ",
         paste(dQuote(unknown, FALSE), collapse = ", "), call. = FALSE)
  }
  setup <- unclass(setup)
  # Assigning a list keeps a field whose new value is NULL.
  setup[names(changes)] <- changes
  setup$base[names(parameters)] <- parameters
  validate_fit_setup(structure(setup, class = "quorvel_setup"))
}

fit_setup <- function(free, fixed, flanker_weight, starts, start, contaminant, control,
                      vary = NULL, method = "ml", optimizer = "Nelder-Mead", model = "ssp") {
  free <- check_free(free)
  vary <- check_vary(vary, free)
  # A named vector, c(step_limit = 2000), means the same as a named list.
  if (is.numeric(fixed) && !is.object(fixed) && !is.null(names(fixed))) fixed <- as.list(fixed)
  if (!is.list(fixed) || (length(fixed) > 0L && is.null(names(fixed)))) {
    stop_arg("fixed", "a named list of parameter values", fixed)
  }
  if ("flanker_weight" %in% names(fixed)) {
    stop("the flanker weights are not a parameter to fix: give them as ",
         "`flanker_weight = c(congruent = 1, incongruent = -1)`", call. = FALSE)
  }
  unknown <- setdiff(names(fixed), model_parameter_names)
  if (length(unknown) > 0L) {
    stop("`fixed` names parameters the model does not have: ",
         paste(dQuote(unknown, FALSE), collapse = ", "), call. = FALSE)
  }
  both <- intersect(names(fixed), free)
  if (length(both) > 0L) {
    stop("parameters cannot be both free and fixed: ",
         paste(dQuote(both, FALSE), collapse = ", "), call. = FALSE)
  }
  values <- utils::modifyList(model_defaults[model_parameter_names],
                              fixed)
  base <- do.call(check_parameters, values)
  # `starts` (a count) and `start` (values) differ by one letter.
  if (is.list(starts) || (is.numeric(starts) && !is.null(names(starts)))) {
    stop("`starts` is the number of starting points spread over the box; ",
         "give starting values of your own as `start`", call. = FALSE)
  }
  if (is.numeric(start) && is.null(names(start)) && length(start) == 1L) {
    stop("`start` takes starting values for the free parameters (a named list, ",
         "vector or data frame); to set the number of starting points use `starts`",
         call. = FALSE)
  }
  starts <- check_whole(starts, "starts", min = 0, max = 100)
  contaminant <- check_number(contaminant, "contaminant", min = 0)
  if (contaminant >= 0.5) stop_arg("contaminant", "a single number from 0 to 0.5", contaminant)
  control <- check_control(control)
  weights <- check_fit_weights(flanker_weight)
  free <- c(free, estimated_weights(weights))
  # With varied parameters the starting values name them per level, which
  # the data give: they are read once the cells are known.
  user_starts <- if (is.null(vary)) fit_user_starts(start, free) else fit_user_starts(NULL, free)
  if (starts == 0L && nrow(user_starts) == 0L && (is.null(vary) || is.null(start))) {
    stop("`starts` must be at least 1 when no `start` is given", call. = FALSE)
  }
  new_fit_setup(free = free, base = base, weights = weights, method = method,
                optimizer = optimizer, starts = starts, user_starts = user_starts,
                contaminant = contaminant, control = control,
                step_limit_given = "step_limit" %in% names(fixed),
                vary = vary, start = if (!is.null(vary)) start, model = model)
}

# The free parameters of a call that named none: the default ones, less
# any that `fixed` gives a value.
unfixed_defaults <- function(fixed) {
  if (is.list(fixed) || is.numeric(fixed)) setdiff(default_free, names(fixed)) else default_free
}

check_free <- function(free) {
  rule <- paste0("distinct names from ",
                 paste(dQuote(fittable_parameters, FALSE), collapse = ", "))
  if (!is.character(free) || anyNA(free)) stop_arg("free", rule, free)
  unknown <- setdiff(free, fittable_parameters)
  if (length(unknown) > 0L) stop_arg("free", rule, unknown[1])
  if (anyDuplicated(free)) {
    stop(sprintf("`free` must name each parameter once, but %s appears twice",
                 dQuote(free[anyDuplicated(free)], FALSE)), call. = FALSE)
  }
  free
}

# The optimiser's settings: known names only, each checked.
fit_control_defaults <- list(maxit = 2000, reltol = 1e-8, drift_nodes = 16)

check_control <- function(control) {
  if (!is.list(control) || (length(control) > 0L && is.null(names(control)))) {
    stop_arg("control", "a named list", control)
  }
  unknown <- setdiff(names(control), names(fit_control_defaults))
  if (length(unknown) > 0L || any(names(control) == "")) {
    stop(sprintf("`control` has elements the fit does not know: %s (known: %s)",
                 paste(dQuote(unknown, FALSE), collapse = ", "),
                 paste(dQuote(names(fit_control_defaults), FALSE), collapse = ", ")),
         call. = FALSE)
  }
  control <- utils::modifyList(fit_control_defaults, control)
  list(maxit = check_whole(control$maxit, "control$maxit", min = 1, max = 1e6),
       reltol = check_number(control$reltol, "control$reltol", min = 0, min_open = TRUE),
       drift_nodes = check_whole(control$drift_nodes, "control$drift_nodes",
                                 min = 1, max = 200))
}

fit_user_starts <- function(start, free) {
  if (is.null(start)) return(data.frame()[0, , drop = FALSE])
  if (inherits(start, "spot_fit")) start <- fit_as_start(start, free)
  if (is.numeric(start) || is.list(start) && !is.data.frame(start)) {
    start <- as.data.frame(as.list(start))
  }
  if (!is.data.frame(start) || !setequal(names(start), free)) {
    stop("`start` must give a value for each free parameter (",
         paste(free, collapse = ", "), ") and nothing else", call. = FALSE)
  }
  for (name in names(start)) {
    for (value in start[[name]]) {
      if (startsWith(name, weight_prefix)) {
        if (!is.numeric(value) || !is.finite(value) || abs(value) > 1) {
          stop_arg(sprintf("start$%s", name), "a weight from -1 to 1", value)
        }
        next
      }
      # The spreads' coordinates and the narrowing's take 0 (a spotlight
      # that never narrows), as the optimum of a fit that fixed them there.
      check_number(value, sprintf("start$%s", name),
                   min = if (name == "drift_mean") -Inf else 0,
                   min_open = !name %in% c("drift_mean", zero_starts))
      if (name == "boundary") check_start_boundary(value)
    }
  }
  start
}

zero_starts <- c("nondecision_range", "start_range", "drift_sd", "shrink_rate")

# A fit's point as the start of another fit of the same data: every free
# parameter of the new fit from the old one's value, free or fixed there
# (a weight from its condition's weight), so that a fit that contains
# another can start from that one's optimum and never end below it.
fit_as_start <- function(fit, free) {
  coefficients <- stats::coef(fit)
  weights <- condition_weights(fit)
  values <- lapply(free, function(name) {
    if (startsWith(name, weight_prefix)) {
      weights[[substring(name, nchar(weight_prefix) + 1L)]]
    } else if (name %in% names(coefficients)) {
      coefficients[[name]]
    } else if (!is.null(fit$parameters[[name]]) && length(fit$parameters[[name]]) == 1L) {
      fit$parameters[[name]]
    } else {
      stop(sprintf(paste("`start` is a fit without one value of %s, which this fit frees;",
                         "give the starting values as a list"), dQuote(name, FALSE)),
           call. = FALSE)
    }
  })
  stats::setNames(values, free)
}

# A starting boundary must lie on the lattice that the fit searches.
check_start_boundary <- function(value) {
  l <- boundary_steps(value)
  if (!(l >= fit_steps_range[1] && l <= fit_steps_range[2])) {
    stop_arg("start$boundary",
             sprintf("a boundary of %d to %d walk steps from the middle (about %s to %s)",
                     fit_steps_range[1], fit_steps_range[2],
                     format(lattice_boundary(fit_steps_range[1])),
                     format(lattice_boundary(fit_steps_range[2]))),
             value)
  }
  invisible(value)
}

