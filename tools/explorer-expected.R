# What spot_explore() must print for tools/check-explorer.js: the exact
# prediction's summary, from spot_predict() itself, at the app's first
# values (spot_predict()'s defaults) for participant p01 of flanker_example,
# and after its drift slider moves to 0.5.
#
#   Rscript tools/explorer-expected.R <expected.json>

library(quorvel)
out <- commandArgs(trailingOnly = TRUE)[1]
p01 <- flanker_example[flanker_example$participant == "p01", ]
defaults <- formals(spot_predict)
names <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "drift_sd",
           "spot_width", "shrink_rate", "start_range")
values <- stats::setNames(lapply(names, function(name) eval(defaults[[name]])), names)
# The app walks long enough for the slowest response, as a fit does.
step_limit <- max(3000L, ceiling(1000 * max(p01$rt)) + 1L)
printed <- function(values) {
  pred <- do.call(spot_predict, c(values, list(flanker_weight = c(congruent = 1,
                                                                   incongruent = -1),
                                               step_limit = step_limit)))
  paste(utils::capture.output(print(summary(pred))), collapse = "\n")
}
moved <- utils::modifyList(values, list(drift_mean = 0.5))
jsonlite::write_json(list(initial = printed(values), boundary = values$boundary,
                          moved = list(name = "drift_mean", value = 0.5,
                                       summary = printed(moved))),
                     out, auto_unbox = TRUE, digits = NA)
