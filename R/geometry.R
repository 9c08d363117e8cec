# The walk's time step and lattice. The lattice and the window of response
# times come from the compiled code, which computes them for the simulator
# and the exact distribution alike. R names a lattice point's boundaries
# by formula (lattice_boundary(), lattice_edges()); the tests check those
# against the compiled lattice at every point a fit or the sampler uses.

# One step of the walk, in seconds: the walk takes one step per millisecond.
step_seconds <- 0.001

# Response times in seconds as whole steps, rounded half away from zero.
rt_steps <- function(rt) round_half_away(rt / step_seconds)

round_half_away <- function(x) {
  whole <- trunc(x)
  fraction <- x - whole
  whole + (fraction >= 0.5) - (fraction <= -0.5)
}

# The lattice of `boundary`: step unit h = sqrt((0.1 * 0.1) * boundary),
# l = round(boundary / 2 / h) steps from the middle to either boundary
# (5 sqrt(boundary) rounded, but the double arithmetic decides exact ties:
# boundary 0.49 gives 3), `upper` = 2l; and the first and last response
# times, in steps, that the other parameters allow.
walk_layout <- function(boundary, nondecision = 0, nondecision_range = 0,
                        step_limit = 1L) {
  run_walk_layout(boundary, nondecision, nondecision_range, step_limit)
}

walk_geometry <- function(boundary) {
  walk_layout(boundary)[c("step_unit", "half_steps", "upper")]
}

# The number of walk steps from the middle to either boundary.
boundary_steps <- function(boundary) walk_geometry(boundary)$half_steps

# The same for many boundaries at once (the sampler's moves): computed here
# as the compiled walk does (its noise variance is 0.1 * 0.1 in doubles),
# which decides near a tie.
lattice_steps <- function(boundary) {
  # A negative or missing boundary is left to the compiled walk's own rule.
  ratio <- rep(NaN, length(boundary))
  positive <- which(boundary > 0)
  ratio[positive] <- (boundary[positive] * 0.5) / sqrt((0.1 * 0.1) * boundary[positive])
  l <- floor(ratio + 0.5)
  near <- which(!is.finite(ratio) | abs(ratio - floor(ratio) - 0.5) < 1e-6)
  l[near] <- vapply(boundary[near], boundary_steps, 0)
  l
}

# The walk has l steps to each boundary, 5 * sqrt(boundary) rounded (see
# walk_layout() for the exact rule at ties). Within one l only the start
# spread's unit h = sqrt(0.01 * boundary) changes, so the fit reports the
# boundary (l / 5)^2 in the middle of each l's range, which runs between
# the edges ((l - 1/2) / 5)^2 and ((l + 1/2) / 5)^2 (where the compiled
# rounding decides which side an edge belongs to).
lattice_boundary <- function(l) (l / 5)^2
lattice_edges <- function(l) ((l + c(-0.5, 0.5)) / 5)^2

# Whether boundaries lie on the lattice points a fit and the sampler walk
# (those the fit's workspace is sized for).
on_lattice <- function(boundary) {
  # Well inside the edges no rounding can decide it.
  inside <- !is.na(boundary) & boundary > lattice_inside[1] & boundary < lattice_inside[2]
  edge <- which(!inside)
  if (length(edge) > 0L) {
    l <- lattice_steps(boundary[edge])
    inside[edge] <- !is.na(l) & l >= fit_steps_range[1] & l <= fit_steps_range[2]
  }
  inside
}
lattice_inside <- c(lattice_edges(fit_steps_range[1])[1] * (1 + 1e-6),
                    lattice_edges(fit_steps_range[2])[2] * (1 - 1e-6))
