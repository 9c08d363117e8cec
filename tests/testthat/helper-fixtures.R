# Nine trials in two conditions, small enough to work out by hand. The fifth
# trial of "a" has no response.
tiny_trials <- function() {
  data.frame(
    condition = factor(rep(c("a", "b"), c(5, 4)), levels = c("a", "b")),
    rt = c(0.30, 0.50, 0.40, 0.60, NA, 0.35, 0.45, 0.55, 0.65),
    correct = c(TRUE, TRUE, FALSE, TRUE, NA, TRUE, TRUE, FALSE, TRUE)
  )
}

# Evaluates `expr`, muffling only the note that rows without a response were
# left out, which every call on tiny_trials() gives (asserted where it is
# tested); any other message is let through.
muffle_left_out <- function(expr) {
  withCallingHandlers(expr, message = function(m) {
    if (grepl("^left out [0-9]+ rows? without a response", conditionMessage(m))) {
      invokeRestart("muffleMessage")
    }
  })
}

# Evaluates `expr`, muffling only the package's warnings about walks with
# little room (a boundary of 0.09 or less, a start spread wider than the
# boundary), which some fixtures ask for on purpose. Any other warning is
# let through.
with_narrow_walks <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("steps between its boundaries|is wider than `boundary`",
              conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}
