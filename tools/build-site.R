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
# Debian's pkgdown points jQuery, Bootstrap and MathJax at files of the
# building machine (file:///usr/share/javascript/...), which no browser
# loads from a web page, and which are not the versions whose integrity
# hashes the pages give. The pages load them from the CDN that pkgdown
# itself uses, the versions those hashes name.
cdn <- "https://cdnjs.cloudflare.com/ajax/libs/"
moved <- c(
  "file:///usr/share/javascript/jquery/jquery.min.js" = "jquery/3.4.1/jquery.min.js",
  "file:///usr/share/javascript/bootstrap/css/bootstrap.min.css" =
    "twitter-bootstrap/3.4.1/css/bootstrap.min.css",
  "file:///usr/share/javascript/bootstrap/js/bootstrap.min.js" =
    "twitter-bootstrap/3.4.1/js/bootstrap.min.js",
  "file:///usr/share/javascript/mathjax/MathJax.js" = "mathjax/2.7.5/MathJax.js")
pages <- list.files(destination, pattern = "[.]html$", recursive = TRUE, full.names = TRUE)
for (page in pages) {
  html <- readLines(page, warn = FALSE)
  fixed <- html
  for (from in names(moved)) fixed <- gsub(from, paste0(cdn, moved[[from]]), fixed, fixed = TRUE)
  if (any(grepl("file://", fixed, fixed = TRUE))) {
    stop(sprintf("%s still loads a file of this machine: %s", page,
                 grep("file://", fixed, fixed = TRUE, value = TRUE)[1]), call. = FALSE)
  }
  if (!identical(fixed, html)) writeLines(fixed, page)
}
cat(sprintf("the site is in %s\n", normalizePath(destination)))
