# How each model parameter is fitted: the map between the optimiser's
# coordinates and the parameter's valid range, the first step the search
# takes in each coordinate, and the box over which starting points are
# spread, as the model's table gives them (R/models.R). `boundary` is not
# among them: it sets the walk's lattice and is searched over the whole
# numbers of steps it gives.
#' @include models.R
NULL

fittable_parameters <- fittable_of("ssp")

# The coordinates of the continuous free parameters, in the order given:
# each with `kind` (how the coordinate becomes the value, one of
# coordinate_kinds), `from` (value to coordinate, given the parameters so
# far) and `step`, the search's first step. With both spotlight
# parameters free, the shrink rate's coordinate is the log of the time to
# narrow (the narrowing_time scale).
fit_coordinates <- function(continuous, model = "ssp") {
  narrowing <- all(c("spot_width", "shrink_rate") %in% continuous)
  lapply(stats::setNames(continuous, continuous), function(name) {
    if (startsWith(name, weight_prefix)) {
      return(list(kind = "tanh", from = model_scales$tanh$fit_coordinate, step = 0.3))
    }
    # A parameter varied over design cells ("drift_mean.easy") takes the
    # coordinate of its parameter, the shrink rate on its own log scale.
    row <- parameter_row(name, model)
    scale <- if (narrowing && name == "shrink_rate") "narrowing_time" else row$fit
    list(kind = model_scales[[scale]]$kind, from = model_scales[[scale]]$fit_coordinate,
         step = row$step)
  })
}

# How a coordinate x becomes its value, as the compiled unpack() computes
# it (src/fit/coordinates.h): x; exp(x); x^2; max_spot_width * plogis(x);
# spot_width / exp(min(x, log(max_narrowing))), the shrink rate from the
# log of the time to narrow; tanh(x); boundary * sin(x)^2, the start range
# as a share of the boundary.
coordinate_kinds <- c(identity = 0L, exp = 1L, square = 2L, width_share = 3L,
                      narrowing_time = 4L, tanh = 5L, boundary_share = 6L)

# The map between the optimiser's coordinates x (with l steps to a
# boundary when the boundary is searched) and a full parameter list, on
# the scales of `model`'s table.
coordinate_map <- function(base, continuous, search_boundary, model = "ssp") {
  coordinates <- fit_coordinates(continuous, model)
  # unpack() runs at every evaluation of a fit's objective, so it is
  # compiled: every coordinate gets its slot in the list beforehand, in the
  # order in which assigning them by name would add them, and the compiled
  # code fills the slots in a copy of that list, in the coordinates' order
  # (the boundary first), as assigning them one by one would.
  slots <- base
  if (search_boundary && is.null(slots$boundary)) slots$boundary <- NA_real_
  slots[setdiff(continuous, names(slots))] <- list(NA_real_)
  at <- match(continuous, names(slots))
  kinds <- unname(coordinate_kinds[vapply(coordinates, `[[`, "", "kind")])
  # The slots that the start range and the shrink rate read.
  links <- match(c("boundary", "spot_width"), names(slots), nomatch = 0L)
  constants <- c(max_spot_width, log(max_narrowing))
  unpack <- function(x, l) {
    run_fit_unpack(slots, x, at, kinds, links, constants,
                   if (search_boundary) lattice_boundary(l) else double(0))
  }
  pack <- function(params) {
    vapply(seq_along(coordinates),
           function(i) coordinates[[i]]$from(params[[continuous[i]]], params), 0)
  }
  # The same map for compiled code that values points itself: the slots as
  # the numbers it reads from them (a double's first element, else NA).
  numbers <- vapply(slots, function(v) if (is.double(v) && length(v) >= 1L) v[[1L]] else NA_real_,
                    0, USE.NAMES = FALSE)
  compiled <- function(l) {
    list(slots = numbers, at = at, kinds = kinds, links = links, constants = constants,
         boundary = if (search_boundary) lattice_boundary(l) else double(0))
  }
  list(unpack = unpack, pack = pack, compiled = compiled, slot_names = names(slots),
       scalar_slots = names(slots)[vapply(slots, function(v) is.double(v) && length(v) == 1L,
                                          NA)])
}

# The model parameter of a coefficient: "drift_mean" of "drift_mean.easy".
parameter_of <- function(name) sub("\\..*$", "", name)

# The continuous coordinates of the free parameters: the model's own in
# their usual order (the spotlight's width before its shrink rate, which
# may depend on it), then varied ones and weights, without the boundary.
continuous_of <- function(free) {
  c(intersect(setdiff(fittable_parameters, "boundary"), free),
    setdiff(free, fittable_parameters))
}

# Flanker weights given as NA are estimated, as parameters named
# "flanker_weight.<label>".
weight_prefix <- "flanker_weight."

estimated_weights <- function(weights) {
  estimated <- names(weights)[is.na(weights)]
  if (length(estimated) == 0L) character(0) else paste0(weight_prefix, estimated)
}

# The weights with the estimated ones filled in from `params`.
filled_weights <- function(weights, params) {
  estimated <- is.na(weights)
  if (any(estimated)) weights[estimated] <- unlist(params[estimated_weights(weights)])
  weights
}

# Boxes for starting points, in natural units (the start range's as a
# share of the boundary). The non-decision time's box follows the data: it
# must lie below the fastest responses. `fastest` holds the 1% and 5%
# quantiles of the RTs: the non-decision times run from half the first to
# nearly the second, so that a few fast guesses, which drag the 1%
# quantile down, do not keep every start below the RTs of real responses.
start_box <- function(fastest, model = "ssp") {
  c(list(nondecision = c(0.5 * fastest[1], 0.95 * fastest[length(fastest)])),
    start_boxes_of(model))
}

# The lattice points (walk steps from the middle to a boundary) that fits
# search.
fit_steps_range <- c(2, 60)

# Deterministic points spread evenly over the unit cube (Halton sequence),
# so that starting points do not touch the user's random stream.
# The first n primes, the bases of a Halton sequence in n dimensions.
first_primes <- function(n) {
  found <- integer(0)
  candidate <- 2L
  while (length(found) < n) {
    if (all(candidate %% found[found * found <= candidate] != 0L)) found <- c(found, candidate)
    candidate <- candidate + 1L
  }
  found
}

halton <- function(n, dims) {
  primes <- first_primes(dims)
  sapply(primes, function(base) {
    vapply(seq_len(n), function(i) {
      f <- 1
      r <- 0
      while (i > 0) {
        f <- f / base
        r <- r + f * (i %% base)
        i <- i %/% base
      }
      r
    }, 0)
  })
}
