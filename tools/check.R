# Builds and checks the package from a clone, after installing the
# suggested packages that the tests and the vignette need.
#
#   Rscript tools/check.R [output folder]
#
# Missing packages are installed from CRAN into the user's library (created
# when it does not exist yet), so no root is needed; nothing outside CRAN is
# used: the vignette is built by knitr with the markdown package, without
# pandoc. The tarball and the check's folder go to the output folder, by
# default a temporary one, so the clone stays clean. The exit status is 0
# only when the check gave no ERROR or WARNING and every test passed.

args <- commandArgs(trailingOnly = TRUE)
root <- normalizePath(".")
if (!file.exists(file.path(root, "DESCRIPTION")) ||
    read.dcf(file.path(root, "DESCRIPTION"), "Package")[1, 1] != "quorvel") {
  stop("run this from the root of a clone of quorvel: Rscript tools/check.R", call. = FALSE)
}
out <- if (length(args) >= 1L) args[1] else tempfile("quorvel-check-")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
out <- normalizePath(out)

# The packages to have: every Suggests entry and the vignette builder.
description <- read.dcf(file.path(root, "DESCRIPTION"),
                        c("Suggests", "VignetteBuilder"))
listed <- unlist(strsplit(paste(description[!is.na(description)], collapse = ","), ","))
wanted <- unique(trimws(sub("\\(.*", "", listed)))
wanted <- wanted[nzchar(wanted)]
have <- function(package) nzchar(system.file(package = package))
missing <- wanted[!vapply(wanted, have, NA)]

if (length(missing) > 0L) {
  library_path <- Sys.getenv("R_LIBS_USER")
  library_path <- if (nzchar(library_path)) {
    strsplit(library_path, .Platform$path.sep, fixed = TRUE)[[1]][1]
  } else {
    file.path(Sys.getenv("HOME"), "R", "library")
  }
  library_path <- path.expand(library_path)
  dir.create(library_path, recursive = TRUE, showWarnings = FALSE)
  if (file.access(library_path, 2L) != 0L) {
    stop(sprintf("cannot write to the library %s to install %s", library_path,
                 paste(missing, collapse = ", ")), call. = FALSE)
  }
  .libPaths(c(library_path, .libPaths()))
  repos <- getOption("repos")
  if (is.null(repos) || any(repos == "@CRAN@") || length(repos) == 0L) {
    # The first entry of R's own list of mirrors is CRAN's cloud mirror.
    utils::chooseCRANmirror(graphics = FALSE, ind = 1L)
  }
  cat(sprintf("installing %s from CRAN into %s\n", paste(missing, collapse = ", "),
              library_path))
  utils::install.packages(missing, lib = library_path, quiet = TRUE,
                          Ncpus = max(1L, min(4L, parallel::detectCores(), na.rm = TRUE)))
  still <- missing[!vapply(missing, have, NA)]
  # shiny, for the explorer, depends on fs, whose sources need libuv's
  # headers, which a machine may not have and a user without root cannot
  # add. The explorer's tests are skipped without it, and the check goes
  # on without it; every other package the check needs.
  optional <- "shiny"
  if (length(setdiff(still, optional)) > 0L) {
    stop(sprintf("could not install %s; the check needs them", paste(still, collapse = ", ")),
         call. = FALSE)
  }
  if (length(still) > 0L) {
    cat(sprintf(paste("could not install %s from CRAN (its sources need system libraries that",
                      "are missing here); the tests that need it are skipped\n"),
                paste(still, collapse = ", ")))
    Sys.setenv("_R_CHECK_FORCE_SUGGESTS_" = "false")
  }
  # The R processes that build and check must find them as well.
  Sys.setenv(R_LIBS = paste(c(library_path, Sys.getenv("R_LIBS")[nzchar(Sys.getenv("R_LIBS"))]),
                            collapse = .Platform$path.sep))
}

r_cmd <- file.path(R.home("bin"), "R")
run <- function(...) {
  status <- system2(r_cmd, c(...))
  if (!identical(status, 0L)) stop(sprintf("R CMD %s failed", list(...)[[2]]), call. = FALSE)
}
# Build from a copy, so that objects compiled in the clone never reach the
# tarball and the clone stays as it was.
copy <- file.path(out, "source")
unlink(copy, recursive = TRUE)
dir.create(copy)
files <- list.files(root, all.files = TRUE, no.. = TRUE)
files <- files[!files %in% c(".git", "quorvel.Rcheck") & !grepl("\\.tar\\.gz$", files)]
invisible(file.copy(file.path(root, files), copy, recursive = TRUE))
unlink(list.files(file.path(copy, "src"), pattern = "\\.(o|so|dll)$", recursive = TRUE,
                  full.names = TRUE))
old <- setwd(out)
on.exit(setwd(old), add = TRUE)
run("CMD", "build", shQuote(copy))
tarball <- list.files(out, pattern = "^quorvel_.*\\.tar\\.gz$", full.names = TRUE)
status <- system2(r_cmd, c("CMD", "check", "--no-manual", shQuote(tarball)))

# The verdict: the check's own status line and the tests' counts.
log <- file.path(out, "quorvel.Rcheck", "00check.log")
lines <- if (file.exists(log)) readLines(log) else character(0)
bad <- any(grepl("(ERROR|WARNING)$", lines)) || !identical(status, 0L)
tests <- file.path(out, "quorvel.Rcheck", "tests", c("testthat.Rout", "testthat.Rout.fail"))
tests <- unlist(lapply(tests[file.exists(tests)], readLines))
counts <- regmatches(tests, regexpr("\\[ FAIL [0-9]+ \\| WARN [0-9]+ \\| SKIP [0-9]+ \\| PASS [0-9]+ \\]",
                                    tests))
if (length(counts) == 0L) {
  cat("no test summary found in", file.path(out, "quorvel.Rcheck", "tests"), "\n")
  bad <- TRUE
} else {
  number <- function(what) as.integer(sub(sprintf(".*%s ([0-9]+).*", what), "\\1",
                                          counts[length(counts)]))
  cat(sprintf("check: %d passed, %d failed, %d skipped\n", number("PASS"), number("FAIL"),
              number("SKIP")))
  bad <- bad || number("FAIL") > 0L
}
cat(sprintf("the check's results are in %s\n", file.path(out, "quorvel.Rcheck")))
if (bad) {
  cat("the check found an ERROR or a WARNING, or a test failed\n")
  quit(status = 1L)
}
