# The bare compiled loop of generator draws that the benchmarks measure
# against (bench/bare_draws.c), built with R CMD SHLIB and loaded; and a
# wall-clock timer.

build_bare_loop <- function() {
  dir <- tempfile("bare")
  dir.create(dir)
  file.copy(file.path("bench", "bare_draws.c"), dir)
  so <- file.path(dir, paste0("bare_draws", .Platform$dynlib.ext))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(so),
                      shQuote(file.path(dir, "bare_draws.c"))),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("could not compile bench/bare_draws.c")
  dyn.load(so)
  so
}

# Wall time in seconds; Sys.time() resolves microseconds where proc.time()
# rounds to milliseconds.
elapsed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.double(Sys.time() - t0, units = "secs")
}
