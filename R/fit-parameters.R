# How each model parameter is fitted: the map between the optimiser's
# coordinates and the parameter's valid range, the first step the search
# takes in each coordinate, and the box over which starting points are
# spread. `boundary` is not among them: it sets the walk's lattice and is
# searched over the whole numbers of steps it gives.
#
# `spot_width` is a logistic share of max_spot_width, which acts like the
# log scale for the usual widths of 1 to 3.
# Parameters whose natural bound is 0 (nondecision_range, drift_sd,
# start_range) are squares (start_range a squared sine, as a share of the
# boundary), so that the bound itself can be reached. When both spotlight
# parameters are free, the second coordinate is the log of the time the
# spotlight takes to shrink to nothing, spot_width / shrink_rate: the data
# pin that time down well, while width and rate alone trade off along a
# ridge.

# The widest spotlight a fit considers, in item widths. Far wider ones act
# alike (the flankers hold all the attention until the spotlight has
# nearly narrowed), so the likelihood runs flat along them.
max_spot_width <- 10

# The longest time to narrow a fit considers, in ms: a spotlight that
# narrows more slowly keeps its width, within 0.1%, over any window of RTs
# shorter than 10 s, so the likelihood runs flat beyond it.
max_narrowing <- 1e7

fittable_parameters <- c("boundary", "nondecision", "nondecision_range", "drift_mean",
                         "spot_width", "shrink_rate", "drift_sd", "start_range")

# The coordinates of the continuous free parameters, in the order given:
# each with `kind` (how the coordinate becomes the value, one of
# coordinate_kinds), `from` (value to coordinate, given the parameters so
# far) and `step`, the search's first step.
fit_coordinates <- function(continuous) {
  narrowing <- all(c("spot_width", "shrink_rate") %in% continuous)
  lapply(stats::setNames(continuous, continuous), function(name) {
    # An estimated flanker weight lies within [-1, 1].
    if (startsWith(name, weight_prefix)) {
      return(list(kind = "tanh",
                  from = function(v, p) atanh(max(min(v, 1 - 1e-9), -1 + 1e-9)),
                  step = 0.3))
    }
    # A parameter varied over design cells ("drift_mean.easy") takes the
    # coordinate of its parameter, the shrink rate on its own log scale.
    parameter <- parameter_of(name)
    switch(parameter,
      nondecision = list(kind = "exp", from = function(v, p) log(v), step = 0.05),
      nondecision_range = list(kind = "square", from = function(v, p) sqrt(v), step = 0.04),
      drift_mean = list(kind = "identity", from = function(v, p) v, step = 0.05),
      spot_width = list(kind = "width_share",
                        from = function(v, p) stats::qlogis(min(v / max_spot_width, 1 - 1e-9)),
                        step = 0.2),
      shrink_rate = if (narrowing && parameter == name) {
        list(kind = "narrowing_time",
             from = function(v, p) min(log(p$spot_width / v), log(max_narrowing)), step = 0.2)
      } else {
        list(kind = "exp", from = function(v, p) log(v), step = 0.2)
      },
      drift_sd = list(kind = "square", from = function(v, p) sqrt(v), step = 0.05),
      start_range = list(kind = "boundary_share",
                         from = function(v, p) asin(sqrt(min(v / p$boundary, 1))),
                         step = 0.1))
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
# boundary when the boundary is searched) and a full parameter list.
coordinate_map <- function(base, continuous, search_boundary) {
  coordinates <- fit_coordinates(continuous)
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
    .Call(C_fit_unpack, slots, x, at, kinds, links, constants,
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
    list(numbers, at, kinds, links, constants,
         if (search_boundary) lattice_boundary(l) else double(0))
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

# Boxes for starting points, in natural units. The non-decision time's box
# follows the data: it must lie below the fastest responses.
# `fastest` holds the 1% and 5% quantiles of the RTs: the non-decision
# times run from half the first to nearly the second, so that a few fast
# guesses, which drag the 1% quantile down, do not keep every start below
# the RTs of real responses.
start_box <- function(fastest) {
  list(nondecision = c(0.5 * fastest[1], 0.95 * fastest[length(fastest)]),
       nondecision_range = c(0.01, 0.12),
       drift_mean = c(0.2, 0.8),
       spot_width = c(1, 2.5),
       shrink_rate = c(0.008, 0.04),
       drift_sd = c(0.02, 0.3),
       start_range = c(0.05, 0.4))  # share of the boundary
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
