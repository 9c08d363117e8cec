# The fit object: what spot_fit() returns, made and checked here.
#
# A `spot_fit` is a list with these fields:
# - coefficients: the estimates of the free parameters, by name;
# - nested: the fit whose optimum this one started from, or NULL;
# - parameters: every model parameter (NA for one varied over design
#   cells) and the flanker weights, by condition;
# - free, method ("ml" or "g2"), objective (its value at the estimates),
#   statistic (the objective's name), log_lik (the trial-level
#   log-likelihood, for G2 fits too), df, nobs;
# - convergence: code, message, converged, evaluations and optimizer of
#   the best run;
# - starts: each start's boundary, initial and final objective and code;
# - impossible: the trials the model gives probability 0, contaminant;
# - trials: the data as the fit read them (new_trials());
# - prediction: the spot_pred at the estimates;
# - setup: the fit's settings (new_fit_setup());
# - lattice: the optimum at each lattice point searched, or NULL;
# - other_mode: a second mode the search found, or NULL;
# - covariance: the coordinates' covariance, when computed.
# Methods read the data and the settings through trials_of() and
# settings_of().

new_spot_fit <- function(trials, setup, params, pred, objective, best, runs,
                         evaluations, lattice = NULL, other_mode = NULL) {
  estimates <- vapply(setup$free, function(name) params[[name]], 0)
  free_count <- length(setup$free)
  # A G2 fit reports the trial-level log-likelihood at its estimates, so
  # that logLik(), AIC() and BIC() compare it with maximum-likelihood fits.
  log_lik <- ml_objective(trials, setup$contaminant)$log_lik(pred)
  impossible <- objective$impossible(pred)
  initial <- vapply(runs, `[[`, 0, "initial")
  fit <- structure(list(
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
  validate_spot_fit(fit)
}

# A fit's fields are those new_spot_fit() documents, and agree: an estimate
# for each free parameter, a parameter list for the model, the data and
# settings it was made with.
validate_spot_fit <- function(fit) {
  fields <- c("coefficients", "parameters", "free", "method", "objective", "log_lik", "df",
              "nobs", "convergence", "trials", "prediction", "setup")
  missing <- setdiff(fields, names(fit))
  if (length(missing) > 0L) {
    stop("internal error: a fit lacks ", paste(missing, collapse = ", "), call. = FALSE)
  }
  if (!identical(names(fit$coefficients), fit$free) || !is.numeric(fit$coefficients)) {
    stop("internal error: a fit's estimates do not match its free parameters", call. = FALSE)
  }
  if (!all(model_parameter_names %in% names(fit$parameters)) ||
      !(fit$method %in% c("ml", "g2")) || !is.list(fit$setup) || !is.list(fit$trials) ||
      fit$nobs != length(fit$trials$rt)) {
    stop("internal error: a fit's parameters, method, settings or data are malformed",
         call. = FALSE)
  }
  fit
}

# The data a fit was made with, as the fit read them.
trials_of <- function(fit) fit$trials

# The name of the model a fit (or a group's fits, or a sampler's run) is
# of; results made before the package knew other models are the
# spotlight's.
model_name <- function(x) {
  setup <- if (inherits(x, "spot_fit")) x$setup else x
  setup$model %||% "ssp"
}

# The drift schedule of a fit's model (or of its settings).
model_schedule <- function(x) model_of(model_name(x))$schedule

# How the fits of a model are named in headings: "shrinking-spotlight",
# "diffusion-model".
model_fits_title <- function(x) model_of(model_name(x))$heading

# The same as a heading's first word: "Shrinking-spotlight", "Diffusion-model".
model_label <- function(model) {
  label <- model_fits_title(list(model = model))
  paste0(toupper(substring(label, 1, 1)), substring(label, 2))
}

# Whether a fit's design cells are its conditions and nothing else: the
# diffusion model's drift varies over the conditions alone.
conditions_are_cells <- function(fit) {
  vary <- settings_of(fit)$vary
  !is.null(vary) && all(unlist(vary) == trials_of(fit)$condition_column)
}

# The settings a fit was made with (see new_fit_setup()).
settings_of <- function(fit) fit$setup

# A second, shallower mode of the likelihood that the search found at the
# best's lattice point: its free parameters and objective, or NULL.
other_mode <- function(best, unpack, free) {
  other <- best$other_mode
  # A refused point (valued as the worst) is no mode.
  if (is.null(other) || !(other$value < native_contract()$worst)) return(NULL)
  params <- unpack(other$par, other$l)
  list(estimates = vapply(free, function(name) params[[name]], 0), objective = other$value)
}
