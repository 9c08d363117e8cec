# How each model parameter is fitted: the map from the optimiser's
# unconstrained scale to the parameter's valid range, and the box over which
# starting points are spread. `boundary` is not in this table: it sets the
# walk's lattice and is searched over the whole numbers of steps it gives.

fit_transforms <- list(
  nondecision = list(to = exp, from = log),
  nondecision_range = list(to = exp, from = log),
  drift_mean = list(to = identity, from = identity),
  spot_width = list(to = exp, from = log),
  shrink_rate = list(to = exp, from = log),
  drift_sd = list(to = exp, from = log),
  # A share of the boundary: wider start spreads only pile up two steps
  # from a boundary.
  start_range = list(to = function(x, boundary) boundary * stats::plogis(x),
                     from = function(x, boundary) stats::qlogis(x / boundary))
)

fittable_parameters <- c("boundary", names(fit_transforms))

# Boxes for starting points, in natural units. The non-decision time's box
# follows the data: it must lie below the fastest responses.
start_box <- function(fastest) {
  list(nondecision = c(0.5, 0.95) * fastest,
       nondecision_range = c(0.01, 0.12),
       drift_mean = c(0.2, 0.8),
       spot_width = c(1, 2.5),
       shrink_rate = c(0.008, 0.04),
       drift_sd = c(0.02, 0.3),
       start_range = c(0.05, 0.4))  # share of the boundary
}

# The walk has l steps to each boundary, 5 * sqrt(boundary) rounded (see
# walk_layout() for the exact rule at ties). Within
# one l only the start spread's unit h = sqrt(0.01 * boundary) changes, so
# the fit reports the boundary (l / 5)^2 in the middle of each l's range.
lattice_boundary <- function(l) (l / 5)^2
boundary_steps <- function(boundary) walk_geometry(boundary)$half_steps
fit_steps_range <- c(2, 60)

# Deterministic points spread evenly over the unit cube (Halton sequence),
# so that starting points do not touch the user's random stream.
halton <- function(n, dims) {
  primes <- c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29)[seq_len(dims)]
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
