# Builds the package's website with pkgdown, from the root of a clone:
#
#   Rscript tools/build-site.R [folder]     (default: docs)
#
# pkgdown is not a dependency of the package: install it from Debian
# (r-cran-pkgdown) or CRAN. The package is installed into a temporary
# library first, so the site shows the sources as they are. The build
# needs no network: pkgdown is told not to look the package up on CRAN or
# Bioconductor. The articles are the vignettes; the reference pages run
# their examples, so the figures are drawn as the code draws them today.

args <- commandArgs(trailingOnly = TRUE)
if (!file.exists("_pkgdown.yml")) {
  stop("run this from the root of a clone of quorvel", call. = FALSE)
}
if (!requireNamespace("pkgdown", quietly = TRUE)) {
  stop("the site needs pkgdown: install r-cran-pkgdown (Debian) or pkgdown (CRAN)",
       call. = FALSE)
}
destination <- if (length(args) >= 1L) args[1] else "docs"
options(pkgdown.internet = FALSE)
# Threads for the examples' fits, as many as the check allows.
options(quorvel.threads = 2L)
pkgdown::build_site(".", override = list(destination = destination), new_process = FALSE,
                    preview = FALSE)
cat(sprintf("the site is in %s\n", normalizePath(destination)))
