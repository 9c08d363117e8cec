# The walk's lattice, computed exactly as the compiled routine computes it:
# step unit h = sqrt((0.1 * 0.1) * boundary), l = round(boundary / 2 / h)
# steps from the middle to either boundary, and 2 * l positions in all.

round_half_away <- function(x) {
  whole <- trunc(x)
  fraction <- x - whole
  whole + (fraction >= 0.5) - (fraction <= -0.5)
}

walk_geometry <- function(boundary) {
  step_unit <- sqrt((0.1 * 0.1) * boundary)
  half_steps <- round_half_away((boundary * 0.5) / step_unit)
  list(step_unit = step_unit, half_steps = half_steps,
       upper = half_steps + half_steps)
}
