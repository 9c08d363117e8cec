# Runs the README's worked example as it stands and puts what it prints
# into the README, or checks that the README shows what it prints today:
#
#   Rscript tools/readme-example.R           (from the root: rewrite the output)
#   Rscript tools/readme-example.R --check   (exit 1 when they differ)
#
# The example is the R code between the lines "<!-- example -->" and
# "<!-- /example -->", its output the block between "<!-- output -->" and
# "<!-- /output -->". It runs at a console width of 80 with quorvel
# installed; messages are printed where they come, as a console shows
# them, and figures go to a null device.

args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
readme <- "README.md"
if (!file.exists(readme)) stop("run this from the root of a clone of quorvel", call. = FALSE)
lines <- readLines(readme, warn = FALSE)

block <- function(name) {
  start <- which(lines == sprintf("<!-- %s -->", name))
  end <- which(lines == sprintf("<!-- /%s -->", name))
  if (length(start) != 1L || length(end) != 1L || end < start) {
    stop(sprintf("README.md must have one <!-- %s --> ... <!-- /%s --> block", name, name),
         call. = FALSE)
  }
  c(start, end)
}
example <- block("example")
code <- lines[(example[1] + 1L):(example[2] - 1L)]
code <- code[!grepl("^```", code)]

options(width = 80)
grDevices::pdf(NULL)
printed <- utils::capture.output({
  withCallingHandlers(
    source(exprs = parse(text = code, keep.source = FALSE), local = new.env(),
           print.eval = TRUE, echo = FALSE),
    message = function(m) {
      cat(conditionMessage(m))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      cat("Warning:", conditionMessage(w), "\n")
      invokeRestart("muffleWarning")
    })
})
invisible(grDevices::dev.off())

output <- block("output")
shown <- c("```", printed, "```")
current <- lines[(output[1] + 1L):(output[2] - 1L)]
if (check) {
  if (!identical(current, shown)) {
    cat("README.md's output is not what its example prints today:\n")
    n <- max(length(current), length(shown))
    at <- function(x, i) if (i <= length(x)) x[i] else "(none)"
    differing <- Filter(function(i) !identical(at(current, i), at(shown, i)), seq_len(n))
    for (i in utils::head(differing, 10L)) {
      cat(sprintf("line %d\n  README:  %s\n  printed: %s\n", i, at(current, i), at(shown, i)))
    }
    cat("Run Rscript tools/readme-example.R to update it.\n")
    quit(status = 1L)
  }
  cat("README.md's example output is up to date\n")
} else {
  writeLines(c(lines[seq_len(output[1])], shown, lines[output[2]:length(lines)]), readme)
  cat(sprintf("README.md: %d lines of output\n", length(printed)))
}
