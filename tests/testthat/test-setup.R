# The fit's state object: built checked, and changed only into checked copies.

plain_setup <- function(...) {
  quorvel:::fit_setup(c("nondecision", "drift_mean"), list(), c(congruent = 1, incongruent = -1),
                      starts = 2, start = NULL, contaminant = 0.001, control = list(), ...)
}

test_that("a setup holds every field, with what the arguments gave", {
  setup <- plain_setup(method = "g2")
  expect_s3_class(setup, "quorvel_setup")
  expect_named(unclass(setup), quorvel:::setup_fields)
  expect_identical(setup$method, "g2")
  expect_identical(setup$free, c("nondecision", "drift_mean"))
  expect_null(setup$nested)
  open <- quorvel:::fit_setup("drift_mean", list(), c(congruent = 1, neutral = NA,
                                                     incongruent = -1),
                              starts = 1, start = NULL, contaminant = 0, control = list())
  expect_identical(open$free, c("drift_mean", "flanker_weight.neutral"))
})

test_that("a changed copy replaces fields and base values, and leaves the original", {
  setup <- plain_setup()
  copy <- quorvel:::refit_setup(setup, starts = 0L,
                                user_starts = data.frame(nondecision = 0.3, drift_mean = 0.4),
                                parameters = list(boundary = 9))
  expect_identical(copy$starts, 0L)
  expect_identical(copy$base$boundary, 9)
  expect_identical(setup$base$boundary, quorvel:::fit_setup("drift_mean", list(),
    c(congruent = 1, incongruent = -1), 1, NULL, 0.001, list())$base$boundary)
  expect_equal(setup$starts, 2)
  # A field set to NULL stays a field.
  nested <- quorvel:::refit_setup(setup, nested = list(parameters = setup$base, l = 10L))
  cleared <- quorvel:::refit_setup(nested, nested = NULL)
  expect_named(unclass(cleared), quorvel:::setup_fields)
  expect_null(cleared$nested)
  # A fit's setup is changed through the fit.
  fit <- spot_fit(flanker_example[1:200, ], free = "drift_mean", starts = 1)
  expect_identical(quorvel:::refit_setup(fit, starts = 3L)$starts, 3L)
})

test_that("an inconsistent setup is caught when it is made", {
  setup <- plain_setup()
  bad <- list(
    list(args = list(method = "ls"), error = "unknown method"),
    list(args = list(free = c("drift_mean", "drift_mean")), error = "distinct free"),
    list(args = list(user_starts = data.frame(boundary = 5)), error = "other coefficients"),
    list(args = list(contaminant = 0.7), error = "contaminant share"),
    list(args = list(cells = data.frame(cell = "a")), error = "without varied parameters"),
    list(args = list(nested = list(l = 3L)), error = "nested optimum"),
    list(args = list(step_limit_given = NA), error = "step limit"),
    list(args = list(weights = c(congruent = 1, neutral = NA)), error = "estimated weight"),
    list(args = list(colour = "red"), error = "no field .colour."))
  for (case in bad) {
    expect_error(do.call(quorvel:::refit_setup, c(list(setup), case$args)), case$error,
                 label = names(case$args))
  }
})
