# The stages of one fit's search, each on its own.

search_fixture <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      data <- flanker_example[flanker_example$participant == "p01", ]
      fit <- suppressWarnings(spot_fit(data, starts = 3))
      made <<- list(fit = fit, search = quorvel:::new_search(fit$trials, fit$setup))
    }
    made
  }
})

test_that("the search counts every evaluation and refuses nothing silently", {
  search <- search_fixture()$search
  before <- search$evaluations()
  x <- search$pack(search_fixture()$fit$parameters)
  l <- quorvel:::boundary_steps(search_fixture()$fit$parameters$boundary)
  value <- search$value_at(x, l, search$full_nodes)
  expect_equal(search$evaluations(), before + 1L)
  expect_equal(value, search_fixture()$fit$objective, tolerance = 1e-9)
  # A point the walk refuses is a huge value, not an error or NaN.
  far <- x
  far[1] <- 1e6
  expect_identical(search$value_at(far, l, search$full_nodes), 1e300)
})

test_that("screening starts on the search's lattice points and never ends above a start", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  expect_length(screened, 3L)
  steps <- vapply(screened, `[[`, 0, "l")
  expect_true(all(steps >= quorvel:::fit_search$start_steps[1] &
                    steps <= quorvel:::fit_search$start_steps[2]))
  expect_true(all(vapply(screened, function(run) run$value <= run$initial, NA)))
})

test_that("the profile covers a run of lattice points around the best start", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  profile <- quorvel:::profile_lattice(search, screened)
  explored <- as.integer(names(Filter(Negate(is.null), profile)))
  best_start <- screened[[which.min(vapply(screened, `[[`, 0, "value"))]]$l
  # No lattice point between the ends is passed over.
  expect_true(best_start %in% explored)
  expect_identical(explored, seq(min(explored), max(explored)))
  # Each end is the lattice's edge or far below the best.
  best <- min(vapply(Filter(Negate(is.null), profile), `[[`, 0, "value"))
  for (end in range(explored)) {
    at_edge <- end %in% quorvel:::fit_steps_range
    far <- profile[[as.character(end)]]$value > best + quorvel:::fit_search$profile_give_up
    expect_true(at_edge || far, info = paste("profile ends at l =", end))
  }
  # Every screened run is kept where it is the best at its point.
  for (run in screened) {
    expect_lte(profile[[as.character(run$l)]]$value, run$value)
  }
})

test_that("refining and polishing never lose ground, and the table keeps each point's best", {
  search <- search_fixture()$search
  screened <- quorvel:::screen_starts(search, search_fixture()$fit$trials)
  profile <- quorvel:::profile_lattice(search, screened)
  refined <- quorvel:::refine_best(search, profile, NULL)
  best_profile <- min(vapply(Filter(Negate(is.null), profile), `[[`, 0, "value"))
  expect_lte(refined$best$value, best_profile)
  expect_true(all(vapply(refined$runs, `[[`, 0, "value") >= refined$best$value))
  polished <- quorvel:::settle_run(search, refined$best, search$screen_nodes)
  expect_lte(polished$value, refined$best$value)
  expect_identical(polished$l, refined$best$l)

  # Two runs at one point: the table keeps the better, whichever comes first.
  runs <- list(list(l = 12, value = 5, par = 1), list(l = 11, value = 7, par = 2),
               list(l = 12, value = 3, par = 3))
  unpack <- function(par, l) list(boundary = (l / 5)^2, drift_mean = par)
  table <- quorvel:::lattice_optima(runs, unpack, c("boundary", "drift_mean"))
  expect_identical(table$l, c(11, 12))
  expect_identical(table$value, c(7, 3))
  expect_identical(table$drift_mean, c(2, 3))
  table <- quorvel:::lattice_optima(rev(runs), unpack, c("boundary", "drift_mean"))
  expect_identical(table$drift_mean, c(2, 3))
})

test_that("a fit's lattice table holds its own optimum at its lattice point", {
  fit <- search_fixture()$fit
  row <- fit$lattice[fit$lattice$l == quorvel:::boundary_steps(fit$parameters$boundary), ]
  expect_equal(nrow(row), 1L)
  expect_equal(row$value, fit$objective, tolerance = 1e-9)
  expect_equal(row$drift_mean, fit$parameters$drift_mean, tolerance = 1e-9)
  expect_true(all(fit$lattice$value >= fit$objective - 1e-9))
})
