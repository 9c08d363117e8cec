# Standard errors and confidence intervals of a fit: the Hessian of its
# objective on the optimiser's scale, carried to the reported scale by the
# delta method, and the boundary's profile over its lattice.

# Steps of the numerical Hessian on the optimiser's scale. They are wide
# enough to step over the small kinks that whole-millisecond base times
# put into the likelihood.
hessian_step <- 0.01

# Shifts of the non-decision time, in seconds, over which the likelihood
# is averaged for standard errors and intervals. Every first passage of
# the walk from a common start (without start_range) takes a number of
# steps of one parity, so the likelihood ripples in the non-decision time
# with a period of 2 ms (and has kinks every half millisecond, where
# whole-millisecond base times round the other way).
# The ripple says nothing about how well the data place the non-decision
# time, yet it steepens the curvature at the estimate, which sits in one
# of its troughs, and makes intervals too short; four shifts spread evenly
# over one period average it out. The last base time (the non-decision
# time plus half the range) ripples in the same way: how evenly the base
# times split between the two parities depends on where both ends fall.
# The curvature is therefore read from the average over every pair of
# shifts of the two ends (16 points), which removes both ripples and their
# interaction; the profile intervals, which re-optimise at every point,
# average over the shifts of the first end alone. The pairs change the
# range by up to 3 ms; below a range of `smooth_range` (s) that would mix
# ranges whose base times split between the parities very differently, and
# only the first end is shifted.
ripple_shifts <- c(-0.75, -0.25, 0.25, 0.75) / 1000
smooth_range <- 0.012

# Every value of a fit's model: its parameters, and the coefficients that
# are not one of them (estimated weights, varied parameters by level).
fit_values <- function(fit) {
  c(fit$parameters[model_parameter_names],
    as.list(coef(fit)[setdiff(names(coef(fit)), model_parameter_names)]))
}

# The fit's objective as a function of the optimiser's coordinates of its
# continuous free parameters, with the boundary at its fitted value. With
# a free non-decision time, `value` averages it over ripple_shifts of the
# non-decision time (all its values together when it varies over design
# cells), and `smooth` over every pair of ripple_shifts of the first and
# the last base time, the latter moved through the range when it is free
# and at least smooth_range (through the non-decision time alone
# otherwise).
fit_surface <- function(fit) {
  continuous <- continuous_of(fit$free)
  base <- fit_values(fit)
  map <- coordinate_map(base, continuous, FALSE, model_name(fit))
  evaluate <- make_evaluator(trials_of(fit), settings_of(fit), base$step_limit,
                             walk_geometry(base$boundary)$upper)
  nodes <- fit$prediction$parameters$drift_nodes
  shifted <- continuous[parameter_of(continuous) == "nondecision"]
  ranged <- continuous[parameter_of(continuous) == "nondecision_range"]
  # Rows: the shift of the first base time, and of the last.
  first_only <- cbind(ripple_shifts, ripple_shifts)
  both_ends <- if (length(ranged) > 0L &&
                  all(unlist(base[ranged]) >= smooth_range)) {
    as.matrix(expand.grid(ripple_shifts, ripple_shifts))
  } else {
    first_only
  }
  none <- cbind(0, 0)
  if (length(shifted) == 0L) first_only <- both_ends <- none
  at <- function(params) {
    evaluate(params, nodes, refused = Inf)
  }
  averaged <- function(shifts) {
    function(x) {
      params <- map$unpack(x, NULL)
      value <- mean(vapply(seq_len(nrow(shifts)), function(i) {
        moved <- params
        for (name in shifted) moved[[name]] <- max(moved[[name]] + shifts[i, 1], 0)
        for (name in ranged) {
          moved[[name]] <- max(moved[[name]] + 2 * (shifts[i, 2] - shifts[i, 1]), 0)
        }
        at(moved)
      }, 0))
      if (is.finite(value)) value else native_contract()$worst
    }
  }
  list(names = continuous, x = map$pack(base), unpack = map$unpack, pack = map$pack,
       value = averaged(first_only), smooth = averaged(both_ends),
       unaveraged = if (length(shifted) > 0L) averaged(none))
}

# The covariance of the optimiser's coordinates: the inverse Hessian of
# -log-likelihood (of G2 / 2 for a G2 fit). Where the Hessian is singular,
# the coordinates the curvature does not identify are found one by one
# (each time the one that loads most on the flattest direction) and get NA
# rows and columns, with one warning naming them; the others' covariance
# is then conditional on those at their estimates. With a narrow spread of
# base times the ripple of the non-decision time also runs along the
# spread, where the average over shifts does not remove it and can leave
# the averaged surface curving the wrong way at the estimate; then the
# Hessian of the surface itself is used. `quiet` leaves the warning out.
coordinate_covariance <- function(fit, surface, quiet = FALSE) {
  k <- length(surface$x)
  if (k == 0L) return(matrix(numeric(0), 0, 0))
  # The fit's own covariance, kept where it was made, holds at its own
  # point only (a copy of the fit moved to another mode has another).
  kept <- fit$covariance
  if (!is.null(kept) && identical(attr(kept, "at"), surface$x)) return(kept)
  curvature <- function(f) {
    hessian <- stats::optimHess(surface$x, remembered(f),
                                control = list(ndeps = rep(hessian_step, k)))
    if (fit$method == "g2") hessian <- hessian / 2
    hessian <- (hessian + t(hessian)) / 2
    dimnames(hessian) <- list(surface$names, surface$names)
    hessian
  }
  singular <- function(hessian) {
    if (length(hessian) == 0L) return(FALSE)
    values <- eigen(hessian, symmetric = TRUE, only.values = TRUE)$values
    smallest <- min(values)
    !is.finite(smallest) || smallest <= 1e-8 * max(abs(values))
  }
  hessian <- curvature(surface$smooth)
  if (singular(hessian) && !is.null(surface$unaveraged)) {
    unaveraged <- curvature(surface$unaveraged)
    if (!singular(unaveraged)) hessian <- unaveraged
  }
  keep <- seq_len(k)
  while (length(keep) > 0L && singular(hessian[keep, keep, drop = FALSE])) {
    block <- hessian[keep, keep, drop = FALSE]
    if (!all(is.finite(block))) {
      keep <- keep[-which.max(colSums(!is.finite(block)))]
      next
    }
    e <- eigen(block, symmetric = TRUE)
    keep <- keep[-which.max(abs(e$vectors[, which.min(e$values)]))]
  }
  out <- matrix(NA_real_, k, k, dimnames = list(surface$names, surface$names))
  if (length(keep) > 0L) out[keep, keep] <- solve(hessian[keep, keep, drop = FALSE])
  dropped <- surface$names[setdiff(seq_len(k), keep)]
  if (length(dropped) > 0L && !quiet) {
    values <- surface$unpack(surface$x, NULL)
    ends <- vapply(dropped, function(name) at_range_end(name, values, model_name(fit)), NA)
    warning(unidentified_text(dropped, ends, length(keep) > 0L), call. = FALSE)
  }
  attr(out, "unidentified") <- dropped
  attr(out, "at") <- surface$x
  out
}

# `f` with its values remembered by argument. The numerical Hessian's
# gradients at x + h e_i step to x + h e_i + h e_j, the same point (to the
# bit) as the gradient at x + h e_j steps to, so about half its
# evaluations are repeats; the values are those f gives, so the Hessian is
# unchanged.
remembered <- function(f) {
  points <- list()
  values <- numeric(0)
  function(x) {
    for (i in seq_along(points)) if (identical(points[[i]], x, num.eq = FALSE)) return(values[i])
    value <- f(x)
    points[[length(points) + 1L]] <<- x
    values[length(values) + 1L] <<- value
    value
  }
}

# The fit's covariance of its coordinates, kept in the fit: computed once,
# where the fit is made, so that a singular Hessian is reported there and
# not again by every method that needs standard errors.
with_covariance <- function(fit) {
  if (length(fit$free) == 0L) return(fit)
  fit$covariance <- coordinate_covariance(fit, fit_surface(fit))
  fit
}

# Whether a parameter's estimate lies at the end of the range it is
# searched over, where the likelihood has no curvature to read.
at_range_end <- function(name, values, model = "ssp") {
  row <- parameter_row(name, model)
  if (!startsWith(name, weight_prefix) && (is.null(row) || row$fit == "lattice")) return(FALSE)
  at_end <- parameter_scale(name, "fit", model)$at_end
  !is.null(at_end) && at_end(values[[name]], values)
}

unidentified_text <- function(dropped, ends, others) {
  parts <- c(
    if (any(!ends)) {
      sprintf("the data do not identify %s", paste(dropped[!ends], collapse = ", "))
    },
    if (any(ends)) {
      sprintf(paste("%s %s at the end of %s range (confint(method = \"profile\") gives a",
                    "one-sided interval)"), paste(dropped[ends], collapse = ", "),
              if (sum(ends) == 1L) "is" else "are", if (sum(ends) == 1L) "its" else "their")
    })
  sprintf(paste("the Hessian at the estimates is singular: %s; %s standard errors and",
                "Wald intervals are NA%s"),
          paste(parts, collapse = "; "),
          if (length(dropped) == 1L) "its" else "their",
          if (others) ", and those of the others are conditional on it" else "")
}

# A product of a Jacobian (or gradient) with a covariance that has NA
# variances for unidentified coordinates: those coordinates count as
# fixed, and every result that depends on one of them is NA. (A caller may
# have zeroed another coordinate's row and column, so an unidentified
# coordinate is told by its variance, not by a row of NA.)
propagate <- function(jacobian, covariance) {
  jacobian <- as.matrix(jacobian)
  unknown <- is.na(diag(as.matrix(covariance)))
  known <- covariance
  known[is.na(known)] <- 0
  out <- jacobian %*% known %*% t(jacobian)
  touched <- apply(abs(jacobian[, unknown, drop = FALSE]) > 0, 1L, any)
  out[touched, ] <- NA
  out[, touched] <- NA
  out
}

# d(reported value) / d(coordinate), by central differences.
coordinate_jacobian <- function(surface) {
  k <- length(surface$x)
  jacobian <- matrix(0, k, k, dimnames = list(surface$names, surface$names))
  for (j in seq_len(k)) {
    h <- 1e-6 * max(1, abs(surface$x[j]))
    up <- down <- surface$x
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    high <- unlist(surface$unpack(up, NULL)[surface$names])
    low <- unlist(surface$unpack(down, NULL)[surface$names])
    jacobian[, j] <- (high - low) / (2 * h)
  }
  jacobian
}

#' Standard errors and confidence intervals of a fit
#'
#' `vcov()` is the inverse of the Hessian of the exact negative
#' log-likelihood (half G² for a G² fit) at the estimates, computed
#' numerically on the optimiser's scale (see [spot_fit()]) and carried to
#' the reported scale by the delta method. `boundary` moves on a lattice of
#' whole walk steps, so it has no derivative: its row and column are `NA`,
#' and its interval comes from the profile likelihood over the lattice.
#' [spot_fit()] computes the Hessian once, as it makes the fit, and keeps
#' it in the fit: a singular Hessian is reported there, in one warning
#' (for fits by group, in the group's note), and `vcov()`, `confint()`,
#' `summary()` and [spot_convert()] read it without warning again.
#'
#' Every passage of the walk from a common start (without `start_range`)
#' takes a number of steps of one parity, and base times are whole
#' milliseconds, so the likelihood ripples in the non-decision time with a
#' period of 2 ms. The estimate sits in a trough
#' of that ripple, where the likelihood curves more steeply than around
#' it, which would make standard errors and intervals too small. With the
#' non-decision time free, both are therefore computed from the
#' log-likelihood averaged over shifts of the non-decision time by -0.75,
#' -0.25, 0.25 and 0.75 ms (of every `nondecision.<level>` together when it
#' varies), which removes the ripple; the estimates are the fit's own. The
#' last base time (the non-decision time plus half the range) ripples as
#' well, and how evenly the base times split between the two parities
#' depends on both ends, so with the range free and at least 12 ms the
#' curvature (standard errors and Wald intervals) is read from the average
#' over all 16 pairs of those shifts of the first and the last base time,
#' the last moved through the range. Profile intervals use the shifts of
#' the non-decision time alone.
#' Where that average does not curve upwards at the estimates (with a very
#' narrow spread of base times, the ripple also runs along the spread),
#' the Hessian of the log-likelihood itself is used.
#'
#' `confint()` forms the boundary's interval from its profile likelihood:
#' the fit is repeated at each lattice point next to the estimate, outwards
#' for as long as twice the loss of log-likelihood stays below the
#' chi-squared quantile, and the interval runs over the boundaries of the
#' lattice points inside it. Every other parameter gets a Wald interval,
#' estimate ± z × standard error on a scale that keeps it within its range
#' (log for the spotlight, square root for the spreads, atanh for weights;
#' for the non-decision time, the log of its distance below the 1% quantile
#' of the RTs, since no response comes before it and its likelihood falls
#' steeply towards the fastest responses and slowly away from them; the log
#' of the time itself for an estimate within 10 ms of that quantile),
#' mapped back; with the boundary free, it is
#' the union of those intervals at every lattice point inside the
#' boundary's interval, because the other estimates move with the lattice
#' point. With `method = "profile"` each of those parameters gets a
#' profile-likelihood interval instead, formed in the same way over the
#' lattice points: the values where twice the loss of log-likelihood, with
#' the other parameters re-optimised, reaches the chi-squared quantile. It
#' does not rest on the likelihood being quadratic, and is more accurate
#' for the non-decision time and its spread, whose likelihood is skewed,
#' but it costs about a dozen optimisations per limit, seconds to minutes
#' for a full model. The default, `method = "auto"`, gives the estimated
#' flanker weights profile intervals and the others Wald intervals: a
#' weight near 1 or -1 has a likelihood far from quadratic on any scale
#' that keeps it within its range, and its Wald interval spans nearly the
#' whole of it.
#'
#' Where the curvature at the estimates gives a parameter no Wald interval
#' (the data do not identify it, or it lies at the end of its range; see
#' `vcov()`), the default gives it a profile interval instead, and a
#' message says so; `method = "wald"` leaves it `NA`. A profile interval
#' is one-sided where the parameter reaches the end of its range before
#' the profile reaches the quantile, and runs to the end of the range on a
#' side where the profile never rises that far. At the other lattice
#' points inside the boundary's interval, a parameter that the curvature
#' there does not identify takes its limits there from its profile with
#' either method (a message names the lattice points), so that one flat
#' lattice point does not leave the union without an interval.
#'
#' With few base times the likelihood can have two modes at the
#' estimate's boundary, one with the spread of base times collapsed near 0
#' and one with it spread out, and the fit searches both. When the other
#' mode lies inside the region the intervals stand for (less than half the
#' chi-squared quantile below the best), the Wald intervals span those
#' formed at both modes, as they span the lattice points inside the
#' boundary's interval. Where it lies outside some parameters' Wald
#' intervals at the best, no interval formed at one mode can reach it: the
#' default then gives those parameters profile intervals, searched
#' outwards from the other mode so that they reach past it, and says so
#' in a message; `method = "profile"` does the same without a message, and
#' `method = "wald"` says in a message that their intervals span both
#' modes (a warning, and the best's intervals alone, where the curvature
#' at the other mode does not identify them).
#'
#' How often the intervals cover the truth is measured by
#' `bench/bench-uncertainty.R` on simulated data, for each parameter and
#' both methods; `bench/README.md` in the sources gives its latest
#' figures. The Wald intervals of the non-decision time and its spread,
#' whose likelihood is skewed, cover least often.
#'
#' The time the spotlight needs to narrow onto the target,
#' `spot_width / shrink_rate` in milliseconds, is what the data identify
#' best of the spotlight; `summary()` reports it with its standard error.
#'
#' @param object A `spot_fit` from [spot_fit()].
#' @param parm Names of the parameters; by default all free ones.
#' @param level The confidence level.
#' @param method `"auto"` (the default: profile intervals for estimated
#'   flanker weights and for parameters the curvature gives no Wald
#'   interval, Wald intervals for the rest), `"wald"` or
#'   `"profile"` (see above).
#' @param ... Not used.
#' @return `vcov()`: a matrix over the free parameters, `NA` in the rows
#'   and columns of parameters that the curvature does not identify (the
#'   fit's warning names them; the others' entries are then conditional on
#'   them).
#'   `confint()`: a matrix with one row per parameter and the lower and
#'   upper limits (`NA` for a parameter that neither the curvature nor the
#'   profile bounds at some lattice point inside the boundary's interval,
#'   with a warning that names it, and with `method = "wald"` for one that
#'   the curvature at the estimates does not identify),
#'   of class `spot_confint` so that [spot_convert()] can put it on the
#'   conventional scale.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' sqrt(diag(vcov(fit)))
#' confint(fit)
#' @template nondecision-range
#' @export
vcov.spot_fit <- function(object, ...) {
  parameter_names <- names(coef(object))
  out <- matrix(NA_real_, length(parameter_names), length(parameter_names),
                dimnames = list(parameter_names, parameter_names))
  surface <- fit_surface(object)
  if (length(surface$x) == 0L) return(out)
  covariance <- coordinate_covariance(object, surface)
  jacobian <- coordinate_jacobian(surface)
  out[surface$names, surface$names] <- propagate(jacobian, covariance)
  out
}

#' @rdname vcov.spot_fit
#' @export
confint.spot_fit <- function(object, parm, level = 0.95,
                             method = c("auto", "wald", "profile"), ...) {
  method <- check_choice(method, c("auto", "wald", "profile"), "method")
  level <- check_number(level, "level", min = 0, min_open = TRUE)
  if (level >= 1) stop_arg("level", "a single number between 0 and 1", level)
  free <- names(coef(object))
  if (missing(parm)) parm <- free
  if (!is.character(parm) || !all(parm %in% free)) {
    stop_arg("parm", paste0("names of free parameters (", paste(free, collapse = ", "), ")"),
             parm)
  }
  labels <- sprintf("%s %%", format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE))
  # A parameter asked for twice is computed once and shown twice.
  asked <- parm
  parm <- unique(parm)
  out <- matrix(NA_real_, length(parm), 2L, dimnames = list(parm, labels))
  # With the boundary free, the other parameters' intervals are the union
  # of their intervals at each lattice point inside the boundary's: the
  # estimates move with the lattice point.
  profile <- if ("boundary" %in% free) boundary_profile(object, level) else NULL
  fits <- if (is.null(profile)) list(object) else profile$fits
  continuous <- setdiff(parm, "boundary")
  # A parameter that the curvature does not identify at a lattice point
  # has no Wald limits there. At the estimate's own lattice point the
  # default gives it a profile interval, and says so (method "wald" leaves
  # it NA, as the warning about the Hessian says); at the other lattice
  # points inside the boundary's interval its limits there come from the
  # profile with either method, so that one flat lattice point does not
  # leave the union without an interval; one message says where. What is
  # still NA after that has no interval.
  unknown <- character(0)
  flat_at <- list()
  profiled <- profiled_parameters(continuous, method)
  for (i in seq_along(fits)) {
    point <- lattice_point_limits(object, fits[[i]], i == 1L, continuous, level, method,
                                  profiled, unknown)
    profiled <- point$profiled
    if (length(point$flat) > 0L) {
      flat_at[[length(flat_at) + 1L]] <-
        list(names = point$flat, boundary = if (i > 1L) fits[[i]]$parameters$boundary)
    }
    unknown <- union(unknown, point$missed)
    out[continuous, 1] <- pmin(out[continuous, 1], point$limits[, 1], na.rm = TRUE)
    out[continuous, 2] <- pmax(out[continuous, 2], point$limits[, 2], na.rm = TRUE)
  }
  out[unknown, ] <- NA_real_
  flat_at <- Filter(function(at) length(at$names) > 0L,
                    lapply(flat_at, function(at) {
                      at$names <- setdiff(at$names, unknown)
                      at
                    }))
  if (length(flat_at) > 0L) say_profiled(flat_at)
  if (!is.null(profile) && "boundary" %in% parm) out["boundary", ] <- profile$interval
  # What spot_convert() needs to put the limits on the conventional scale.
  estimates <- fit_values(object)
  covariance <- if (all(c("nondecision", "nondecision_range") %in% parm) &&
                    is.null(settings_of(object)$vary)) {
    suppressWarnings(stats::vcov(object))
  }
  structure(out[asked, , drop = FALSE], estimates = estimates, covariance = covariance,
            level = level, model = model_name(object),
            class = c("spot_confint", "matrix", "array"))
}

# The limits of `continuous` at one lattice point's fit (`own`: the
# estimate's own point, where a second mode may be known): Wald limits,
# and profile limits for those in `profiled` and those the curvature does
# not identify (`flat`); `missed` are those still without limits, beyond
# those already `unknown`, and `profiled` grows by the parameters that a
# second mode outside the Wald interval asks to profile.
lattice_point_limits <- function(object, fit, own, continuous, level, method, profiled,
                                 unknown) {
  surface <- fit_surface(fit)
  limits <- wald_limits(fit, surface, continuous, level, quiet = !own)
  # A second mode is known only at the estimate's own lattice point. Its
  # Wald limits are of no use when every interval is a profile one.
  at_mode <- if (own && method != "profile") other_mode_wald(object, continuous, level)
  other <- if (own) outside_other_mode(object, surface, limits, level, method, at_mode)
  if (!is.null(other) && method == "auto") profiled <- union(profiled, names(other$values))
  flat <- if (!own || method == "auto") {
    setdiff(continuous[is.na(limits[, 1]) | is.na(limits[, 2])], c(profiled, unknown))
  } else {
    character(0)
  }
  here <- c(profiled, flat)
  if (length(here) > 0L) {
    limits[here, ] <- profile_limits(fit, surface, here, level,
                                     limits[here, , drop = FALSE], other)
  }
  # Like the lattice points inside the boundary's interval, a second mode
  # inside the region widens the Wald intervals to span its own.
  if (!is.null(at_mode)) limits <- span_modes(limits, at_mode, setdiff(continuous, here))
  missed <- setdiff(continuous[is.na(limits[, 1]) | is.na(limits[, 2])], unknown)
  if (!own && length(missed) > 0L) {
    warning(sprintf(paste("at boundary %s, inside the boundary's interval, the data do",
                          "not identify %s; %s intervals are NA"),
                    format(signif(fit$parameters$boundary, 4)),
                    paste(missed, collapse = ", "),
                    if (length(missed) == 1L) "its" else "their"), call. = FALSE)
  }
  list(limits = limits, profiled = profiled, flat = flat, missed = missed)
}

# Says, in one message, which parameters took profile limits because the
# curvature gave them none, and where: `flat_at` lists the names and the
# boundary of each lattice point (NULL for the estimates' own).
say_profiled <- function(flat_at) {
  names <- unique(unlist(lapply(flat_at, `[[`, "names")))
  own <- vapply(flat_at, function(at) is.null(at$boundary), NA)
  boundaries <- vapply(flat_at[!own], function(at) format(signif(at$boundary, 4)), "")
  places <- c(if (any(own)) "the estimates",
              if (any(!own)) {
                sprintf("boundary %s inside the boundary's interval",
                        paste(boundaries, collapse = ", "))
              })
  message(sprintf("the curvature does not identify %s at %s; %s limits there come from the %s",
                  paste(names, collapse = ", "), paste(places, collapse = " and at "),
                  if (length(names) == 1L) "its" else "their", "profile likelihood"))
}

# A second mode of the likelihood that the search found (a collapsed range
# of base times against a spread one) and that lies inside the region the
# intervals stand for: the parameters whose value there falls outside
# their Wald limits at the best, which no interval formed at one mode can
# reach. Their profile intervals are searched outwards from that mode, so
# that they reach past it. With method "auto" those parameters get
# profile intervals, and a message says so. With "wald" their intervals
# span the Wald intervals at that mode too (`at_mode`, from
# other_mode_wald()), and a message says so; a warning does where the
# curvature there does not identify them. NULL, or the values at that
# mode and its coordinates on `surface`.
outside_other_mode <- function(fit, surface, limits, level, method, at_mode = NULL) {
  other <- fit$other_mode
  gap <- other_mode_in_reach(fit, level)
  if (is.null(gap)) return(NULL)
  names <- intersect(rownames(limits), names(other$estimates))
  value <- other$estimates[names]
  outside <- names[!is.na(limits[names, 1]) & !is.na(limits[names, 2]) &
                     (value < limits[names, 1] | value > limits[names, 2])]
  if (length(outside) == 0L) return(NULL)
  found <- sprintf(paste("the likelihood has a second mode %s log-likelihood units below the",
                         "best, inside the %s%% region, with %s"),
                   format(signif(gap, 2)), format(100 * level), named_values(value[outside]))
  their <- if (length(outside) == 1L) "its" else "their"
  spanned <- !is.null(at_mode) && !anyNA(at_mode[outside, ])
  switch(method,
         auto = message(found, "; ", if (length(outside) == 1L) {
                          "its interval is a profile interval"
                        } else {
                          "their intervals are profile intervals"
                        }, ", searched outwards from it"),
         wald = if (spanned) {
           message(found, "; ", if (length(outside) == 1L) {
                     "its Wald interval spans those at both modes"
                   } else {
                     "their Wald intervals span those at both modes"
                   })
         } else {
           warning(found, ", outside ", their, " Wald intervals, and the curvature there does ",
                   "not identify them; profile intervals (method = \"profile\" or \"auto\") ",
                   "are searched outwards from it", call. = FALSE)
         })
  list(values = value[outside],
       x = surface$pack(utils::modifyList(fit_values(fit), as.list(other$estimates))))
}

# The Wald limits of `parm` at the fit's second mode when that lies
# inside the region of `level` intervals, else NULL: the fit moved to that
# mode (at the same lattice point) and its intervals formed there. NA for
# the parameters the curvature there does not identify.
other_mode_wald <- function(fit, parm, level) {
  if (is.null(other_mode_in_reach(fit, level))) return(NULL)
  estimates <- fit$other_mode$estimates
  moved <- fit
  moved$coefficients[names(estimates)] <- estimates
  plain <- intersect(names(estimates), model_parameter_names)
  moved$parameters[plain] <- as.list(estimates[plain])
  wald_limits(moved, fit_surface(moved), parm, level, quiet = TRUE)
}

# Wald limits widened, for the parameters `parm`, to span those at a
# second mode; a parameter that either mode leaves unidentified keeps its
# limits at the best.
span_modes <- function(limits, at_mode, parm) {
  both <- parm[!is.na(limits[parm, 1]) & !is.na(at_mode[parm, 1])]
  limits[both, 1] <- pmin(limits[both, 1], at_mode[both, 1])
  limits[both, 2] <- pmax(limits[both, 2], at_mode[both, 2])
  limits
}

# How far below the best the fit's other mode lies, in log-likelihood
# units (half of G2's for a G2 fit); NA without one.
other_mode_gap <- function(fit) {
  if (is.null(fit$other_mode)) return(NA_real_)
  (if (fit$method == "g2") 0.5 else 1) * (fit$other_mode$objective - fit$objective)
}

# The gap to the fit's other mode when that lies inside the region of
# `level` intervals (within half the chi-squared quantile), else NULL.
other_mode_in_reach <- function(fit, level) {
  gap <- other_mode_gap(fit)
  if (isTRUE(gap <= stats::qchisq(level, 1) / 2)) gap
}

# "name value, name value" with 3 significant digits, for messages.
named_values <- function(values) {
  paste(names(values), vapply(values, function(v) format(signif(v, 3)), ""), collapse = ", ")
}

# The parameters whose intervals come from the profile likelihood: all
# with method "profile", the estimated flanker weights with "auto". A
# weight near 1 or -1 has a likelihood far from quadratic on any scale
# that keeps it within [-1, 1]; its Wald interval spans the whole range.
profiled_parameters <- function(names, method) {
  switch(method,
         profile = names,
         auto = names[startsWith(names, weight_prefix)],
         wald = character(0))
}

#' @export
print.spot_confint <- function(x, ...) {
  limits <- unclass(x)
  attributes(limits) <- attributes(limits)[c("dim", "dimnames")]
  print(limits, ...)
  invisible(x)
}

# The scale on which each parameter's Wald interval is formed, so that it
# keeps to the parameter's range: log for positive parameters, square root
# for spreads that can be 0, atanh for weights within -1 to 1. Given the
# fit, the non-decision time's is the log of its distance below the
# fastest responses (edge_bound()): no response comes before it, and the
# likelihood falls steeply towards them and slowly away from them, so that
# a symmetric interval would reach too little of the earlier times.
interval_scale <- function(name, fit = NULL,
                           model = if (is.null(fit)) "ssp" else model_name(fit)) {
  if (startsWith(name, weight_prefix)) {
    return(list(to = function(v) atanh(max(min(v, 1 - 1e-12), -1 + 1e-12)), from = tanh))
  }
  if (parameter_of(name) == "nondecision" && !is.null(fit)) {
    bound <- edge_bound(trials_of(fit)$rt)
    if (bound - fit_values(fit)[[name]] >= edge_margin) {
      return(list(to = function(v) log(max(bound - v, 1e-12)),
                  from = function(u) pmax(bound - exp(u), 0)))
    }
  }
  row <- parameter_row(name, model)
  scale <- model_scales[[if (is.null(row) || is.na(row$interval)) "identity" else row$interval]]
  list(to = scale$interval_coordinate, from = scale$interval_value)
}

# The fastest responses, as the non-decision time's interval scale sees
# them: the 1% quantile of the RTs, which a few fast guesses do not move
# far. An estimate less than `edge_margin` (s) below it keeps the log
# scale.
edge_bound <- function(rt) stats::quantile(rt, 0.01, names = FALSE)
edge_margin <- 0.01

# Wald limits of the continuous parameters at a fit's own lattice point:
# estimate +- z standard errors on each parameter's interval scale, by the
# delta method from the coordinates' covariance. NA without a covariance.
wald_limits <- function(fit, surface, names, level, quiet = FALSE) {
  out <- matrix(NA_real_, length(names), 2L, dimnames = list(names, NULL))
  if (length(names) == 0L) return(out)
  covariance <- coordinate_covariance(fit, surface, quiet)
  z <- stats::qnorm((1 + level) / 2)
  for (name in names) {
    scale <- interval_scale(name, fit)
    at <- function(x) scale$to(surface$unpack(x, NULL)[[name]])
    gradient <- vapply(seq_along(surface$x), function(j) {
      h <- 1e-6 * max(1, abs(surface$x[j]))
      up <- down <- surface$x
      up[j] <- up[j] + h
      down[j] <- down[j] - h
      (at(up) - at(down)) / (2 * h)
    }, 0)
    se <- sqrt(max(drop(propagate(t(gradient), covariance)), 0))
    if (is.na(se)) next
    centre <- at(surface$x)
    out[name, ] <- sort(scale$from(centre + c(-1, 1) * z * se))
  }
  out
}

# The smallest rise of the objective, relative to its value, that the
# profile's re-optimisations (relative tolerance 1e-8) resolve.
profile_resolution <- 1e-7

# Profile-likelihood limits at a fit's lattice point: for each parameter,
# the values on either side of the estimate where twice the rise of the
# objective, minimised over the other parameters, reaches the chi-squared
# quantile. The search starts at the Wald limit (`wald`), or at a second
# mode of the likelihood beyond it (`other`, from outside_other_mode()),
# widens until it has passed the quantile and then finds the crossing; a
# side on which the parameter reaches the end of its range first ends there.
profile_limits <- function(fit, surface, names, level, wald, other = NULL) {
  out <- wald
  if (length(names) == 0L) return(out)
  objective_scale <- if (fit$method == "g2") 0.5 else 1
  limit <- stats::qchisq(level, 1) / 2
  bottom <- objective_scale * surface$value(surface$x)
  # A rise smaller than the re-optimisation resolves (at a level near 0) is
  # lost in its noise, and the search would run to the ends of the range;
  # there the likelihood is quadratic, and the Wald limits (or, without
  # them, the estimate itself) are the interval.
  if (limit < profile_resolution * max(1, abs(bottom))) {
    for (name in names) {
      if (anyNA(wald[name, ])) out[name, ] <- surface$unpack(surface$x, NULL)[[name]]
    }
    return(out)
  }
  steps <- vapply(fit_coordinates(surface$names, model_name(fit)), `[[`, 0, "step")
  for (name in names) {
    out[name, ] <- profile_parameter(fit, surface, name, wald[name, ], other, steps, limit,
                                     bottom, objective_scale)
  }
  out
}

# One parameter's profile limits (see profile_limits()): from its Wald
# limits `wald` outwards until twice the rise of the objective, minimised
# over the other coordinates (`steps` their first steps), reaches `limit`.
profile_parameter <- function(fit, surface, name, wald, other, steps, limit, bottom,
                              objective_scale) {
  out <- wald
  i <- match(name, surface$names)
  others <- setdiff(seq_along(surface$x), i)
  scale <- interval_scale(name, model = model_name(fit))
  centre <- scale$to(surface$unpack(surface$x, NULL)[[name]])
  warm <- surface$x[others]
  rise <- function(u) {
    value <- scale$from(u)
    place <- function(y) {
      x <- surface$x
      x[others] <- y
      params <- surface$unpack(x, NULL)
      params[[name]] <- value
      x[i] <- surface$pack(params)[i]
      x
    }
    run <- run_optimizer(settings_of(fit)$optimizer, warm, steps[others],
                         function(y) surface$value(place(y)),
                         list(reltol = 1e-8, maxit = 2000))
    warm <<- run$par
    objective_scale * run$value - bottom
  }
  for (side in 1:2) {
    warm <- surface$x[others]
    inside <- centre
    below <- 0
    # The search starts at the Wald limit, or, where the curvature gave
    # none (a parameter at the end of its range) or one at the end of
    # the range, half a unit of its interval scale away; a side that
    # reaches the end of the range first ends there, which makes the
    # interval one-sided.
    outside <- if (is.na(wald[side])) NA_real_ else scale$to(wald[side])
    if (!is.finite(outside)) outside <- centre + c(-0.5, 0.5)[side]
    # A second mode beyond the Wald limit, inside the region: the search
    # starts there, from that mode's other coordinates.
    if (name %in% names(other$values)) {
      beyond <- scale$to(other$values[[name]])
      if ((beyond - outside) * c(-1, 1)[side] > 0) {
        outside <- beyond
        warm <- other$x[others]
      }
    }
    found <- FALSE
    ended <- FALSE
    for (attempt in 1:8) {
      if (scale$from(outside) == scale$from(inside)) {
        ended <- TRUE  # the end of its range
        break
      }
      above <- rise(outside)
      if (above >= limit) {
        found <- TRUE
        break
      }
      inside <- outside
      below <- above
      outside <- centre + 1.6 * (outside - centre)
    }
    if (!found) {
      # Either the end of the range, or a profile that has not risen to
      # the limit 27 times as far out as it began: the data set no limit
      # on this side, and the interval runs to the end of the range.
      out[side] <- scale$from(if (ended) outside else sign(outside - centre) * Inf)
      next
    }
    # The ends' values are known; the re-optimisation from other warm
    # starts may land a little differently, so they are not recomputed.
    ends <- if (inside < outside) c(below, above) else c(above, below)
    root <- stats::uniroot(function(u) rise(u) - limit, sort(c(inside, outside)),
                           f.lower = ends[1] - limit, f.upper = ends[2] - limit,
                           tol = 1e-4 * abs(outside - centre))$root
    out[side] <- scale$from(root)
  }
  sort(out)
}

# The boundary's profile: refits at the lattice points next to the
# estimate, outwards for as long as twice the loss of log-likelihood stays
# below the chi-squared quantile. Gives those fits (the estimate's own
# first) and the range of boundaries that give their lattice points.
boundary_profile <- function(fit, level) {
  limit <- stats::qchisq(level, 1) / 2
  best <- boundary_steps(fit$parameters$boundary)
  free <- setdiff(fit$free, "boundary")
  setup <- refit_setup(fit, free = free, nested = NULL,
                       starts = if (length(free) > 0L) 0L else 1L,
                       user_starts = if (length(free) > 0L) {
                         as.data.frame(as.list(coef(fit)[free]))
                       } else {
                         data.frame()
                       })
  refit_at <- function(l) {
    withCallingHandlers(fit_trials(trials_of(fit), refit_setup(setup, parameters = list(
                          boundary = lattice_boundary(l)))),
                        warning = function(w) invokeRestart("muffleWarning"))
  }
  score <- function(f) if (f$method == "ml") f$log_lik else -f$objective / 2
  top <- score(fit)
  fits <- list(fit)
  ends <- vapply(c(-1, 1), function(direction) {
    l <- best
    repeat {
      step <- l + direction
      if (step < fit_steps_range[1] || step > fit_steps_range[2]) break
      refit <- refit_at(step)
      if (top - score(refit) > limit) break
      fits[[length(fits) + 1L]] <<- refit
      l <- step
    }
    l
  }, 0)
  # From the lower edge of the lowest lattice cell to the upper edge of
  # the highest.
  list(fits = fits, interval = c(lattice_edges(ends[1])[1], lattice_edges(ends[2])[2]))
}

# The time the spotlight needs to narrow onto the target, in ms, with its
# delta-method standard error, the window of decision times (the step
# limit, in ms) and the spotlight's width at the window's end, a share of
# its first width; NULL unless both spotlight parameters are free.
narrowing_time <- function(fit, covariance) {
  if (!all(c("spot_width", "shrink_rate") %in% fit$free)) return(NULL)
  width <- fit$parameters$spot_width
  rate <- fit$parameters$shrink_rate
  gradient <- c(spot_width = 1 / rate, shrink_rate = -width / rate^2)
  block <- covariance[names(gradient), names(gradient)]
  window <- fit$parameters$step_limit
  list(estimate = width / rate,
       std_error = sqrt(max(drop(t(gradient) %*% block %*% gradient), 0)),
       width = width, window = window, left_at_end = max(0, 1 - rate * window / width))
}

# How a report says when the spotlight narrows: its time to narrow with
# the SE, or, when that lies beyond the window of decision times, how
# much of its width it keeps to the window's end.
format_narrowing <- function(narrowing, digits = 4) {
  time <- format(signif(narrowing$estimate, digits))
  se <- if (is.finite(narrowing$std_error)) {
    sprintf(" (SE %s)", format(signif(narrowing$std_error, 2)))
  } else {
    ""
  }
  if (narrowing$left_at_end == 0) {
    return(sprintf("time for the spotlight to narrow, spot_width / shrink_rate: %s ms%s",
                   time, se))
  }
  if (narrowing$left_at_end >= 0.9) {
    return(sprintf(paste("the spotlight does not narrow within the window of decision times",
                         "(%s ms): it keeps about %s item widths throughout (spot_width /",
                         "shrink_rate: %s ms%s)"),
                   format(narrowing$window), format(signif(narrowing$width, 3)), time, se))
  }
  sprintf(paste("the spotlight narrows more slowly than the window of decision times",
                "(%s ms) lasts: it keeps %.0f%% of its width to the end (spot_width /",
                "shrink_rate: %s ms%s)"),
          format(narrowing$window), 100 * narrowing$left_at_end, time, se)
}
