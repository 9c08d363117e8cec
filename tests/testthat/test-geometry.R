# R's names for the lattice's boundaries against the compiled lattice.

test_that("each lattice point's middle and edges are where the compiled walk puts them", {
  steps <- seq(1, quorvel:::fit_steps_range[2] + 1)
  middles <- vapply(quorvel:::lattice_boundary(steps), quorvel:::boundary_steps, 0)
  expect_identical(middles, as.double(steps))
  for (l in steps) {
    edges <- quorvel:::lattice_edges(l)
    inside <- edges + c(1, -1) * 1e-9 * edges
    outside <- edges + c(-1, 1) * 1e-9 * edges
    expect_identical(vapply(inside, quorvel:::boundary_steps, 0), as.double(c(l, l)), info = l)
    expect_identical(vapply(outside, quorvel:::boundary_steps, 0), as.double(c(l - 1, l + 1)), info = l)
  }
  # Neighbouring cells meet: one's upper edge is the next one's lower edge.
  for (l in steps[-1]) {
    expect_identical(quorvel:::lattice_edges(l)[1], quorvel:::lattice_edges(l - 1)[2])
  }
})

test_that("the sampler's vectorised lattice steps are the compiled walk's", {
  set.seed(5)
  edges <- unlist(lapply(seq(1, quorvel:::fit_steps_range[2] + 1), quorvel:::lattice_edges))
  boundaries <- c(stats::runif(500, 0.05, 150), exp(stats::rnorm(200, log(10), 1)), edges,
                  edges * (1 + 1e-12), edges * (1 - 1e-12), edges * (1 + 1e-7),
                  edges * (1 - 1e-7), 0, -1, NaN, Inf)
  expect_false(anyNA(edges))
  expected <- vapply(boundaries, quorvel:::boundary_steps, 0)
  # Boundaries the walk refuses (0, negative, NaN) are the compiled rule's too, without a warning.
  expect_no_warning(steps <- quorvel:::lattice_steps(boundaries))
  expect_identical(steps, expected)
})

test_that("on_lattice() agrees with the lattice's own rule, at its edges too", {
  edges <- c(quorvel:::lattice_edges(2)[1], quorvel:::lattice_edges(60)[2])
  boundaries <- c(edges, edges * (1 + 1e-12), edges * (1 - 1e-12), edges * (1 + 1e-7),
                  edges * (1 - 1e-7), exp(stats::runif(200, log(0.01), log(500))), 0, -1,
                  NA, Inf)
  l <- quorvel:::lattice_steps(boundaries)
  expected <- !is.na(l) & l >= 2 & l <= 60
  expect_identical(quorvel:::on_lattice(boundaries), expected)
  expect_identical(quorvel:::on_lattice(12), TRUE)
  expect_identical(quorvel:::on_lattice(4318), FALSE)
})
