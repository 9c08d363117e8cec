# The session's random number generator, as R's own functions leave it:
# the kinds in use and `.Random.seed`, or its absence in a session that has
# drawn nothing yet.

rng_snapshot <- function() {
  list(kind = RNGkind(),
       seed = if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
         get(".Random.seed", envir = globalenv(), inherits = FALSE)
       })
}

rng_restore <- function(snapshot) {
  if (is.null(snapshot$seed)) {
    # Setting the kinds seeds the generator; then forget that seed again.
    suppressWarnings(RNGkind(snapshot$kind[1], snapshot$kind[2], snapshot$kind[3]))
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", snapshot$seed, envir = globalenv())
  }
  invisible()
}
