# Checking the model's parameters, shared by everything that takes them.

model_parameter_names <- parameter_names_of("ssp")

# Checks one parameter block and returns it as the list of doubles (and an
# integer step_limit) that the compiled routine takes.
check_parameters <- function(boundary, nondecision, drift_mean, spot_width,
                             shrink_rate, nondecision_range, start_range,
                             drift_sd, step_limit) {
  params <- list(
    boundary = check_boundary(boundary),
    nondecision = check_seconds_parameter(nondecision, "nondecision"),
    drift_mean = check_number(drift_mean, "drift_mean"),
    spot_width = check_number(spot_width, "spot_width", min = 0, min_open = TRUE),
    shrink_rate = check_number(shrink_rate, "shrink_rate"),
    nondecision_range = check_seconds_parameter(nondecision_range, "nondecision_range"),
    start_range = check_number(start_range, "start_range", min = 0),
    drift_sd = check_number(drift_sd, "drift_sd", min = 0),
    step_limit = check_whole(step_limit, "step_limit", min = 1)
  )
  warn_implausible(params)
  params
}

# The smallest boundary whose walk has a step size: below about 5e-322 the
# step unit sqrt(0.01 * boundary) underflows to 0.
min_boundary <- 1e-300

check_boundary <- function(boundary) {
  if (is_single_number(boundary) && boundary >= min_boundary) {
    return(as.double(boundary))
  }
  if (is_single_number(boundary) && boundary > 0) {
    stop_arg("boundary", sprintf("a single positive number of at least %s, so that the walk has a step size",
                                 format(min_boundary)), boundary)
  }
  check_number(boundary, "boundary", min = 0, min_open = TRUE)
}

# Times are in seconds. Anything longer than this is taken for milliseconds
# typed as seconds, the usual slip.
max_seconds <- 10

check_seconds_parameter <- function(x, arg) {
  x <- check_number(x, arg, min = 0)
  if (x > max_seconds) {
    stop(sprintf(paste("`%s` must be at most %s seconds, not %s; times are in seconds",
                       "(divide milliseconds by 1000)"),
                 arg, format(max_seconds), format(x, digits = 15)), call. = FALSE)
  }
  x
}

# Values the walk accepts but that make little sense as a model.
warn_implausible <- function(params) {
  geometry <- walk_geometry(params$boundary)
  if (geometry$upper < 4) {
    warning(sprintf(paste(
      "`boundary` = %s leaves the walk only %d steps between its boundaries,",
      "so every trial starts at the same point whatever `start_range` is;",
      "use a boundary above 0.09 for a walk with room to move"),
      format(params$boundary), as.integer(geometry$upper)), call. = FALSE)
  } else if (params$start_range > params$boundary) {
    warning(sprintf(paste(
      "`start_range` = %s is wider than `boundary` = %s; starting points",
      "closer than 2 steps to a boundary are moved to 2 steps from it"),
      format(params$start_range), format(params$boundary)), call. = FALSE)
  }
  invisible(params)
}

# Flanker weights, one per condition, with a label for each (or another
# value given per condition, `arg`, such as the diffusion model's drifts).
# With `estimated`, a weight may be NA (a weight a fit estimates), which
# orders nothing.
check_flanker_weight <- function(flanker_weight, estimated = FALSE, arg = "flanker_weight",
                                 what = "weights",
                                 example = "c(congruent = 1, incongruent = -1)") {
  rule <- sprintf("a non-empty numeric vector of finite %s, one per condition", what)
  if (estimated) {
    rule <- sprintf("a non-empty numeric vector of %s (finite, or NA), one per condition", what)
    if (is.logical(flanker_weight) && all(is.na(flanker_weight))) {
      flanker_weight <- stats::setNames(as.double(flanker_weight), names(flanker_weight))
    }
  }
  known <- if (estimated) flanker_weight[!is.na(flanker_weight)] else flanker_weight
  if (!is.numeric(flanker_weight) || is.object(flanker_weight) ||
      length(flanker_weight) == 0L || !all(is.finite(known))) {
    stop_arg(arg, rule, flanker_weight)
  }
  labels <- names(flanker_weight)
  if (is.null(labels)) {
    labels <- as.character(flanker_weight)
  }
  if (anyNA(labels) || any(labels == "")) {
    stop(sprintf("`%s` must name every condition or none; some names are empty", arg),
         call. = FALSE)
  }
  if (anyDuplicated(labels)) {
    label <- labels[anyDuplicated(labels)]
    if (is.null(names(flanker_weight))) {
      values <- flanker_weight[labels == label]
      stop(sprintf(paste("`%s` must have one label per condition, but the",
                         "%s %s all print as %s; name the conditions, as in %s"),
                   arg, what, paste(sprintf("%.17g", values), collapse = ", "),
                   dQuote(label, FALSE), example), call. = FALSE)
    }
    stop(sprintf("`%s` must have one name per condition, but %s appears twice",
                 arg, dQuote(label, FALSE)), call. = FALSE)
  }
  stats::setNames(as.double(flanker_weight), labels)
}
