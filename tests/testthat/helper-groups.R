# Groups of participants drawn from the default hyper-priors, as a lab's
# small groups vary: a boundary far from the others' is not rare, and the
# group's normal then proposes boundaries far off the walk's lattice.
# Participants are drawn again while their boundary is outside (0.5, 140)
# or their drift below 0.02; with `exact`, only while the boundary is
# outside the lattice, where the model truncates the group's normal, so
# that the group is drawn from the model itself. The group's means on the
# sampler's coordinates are the attribute "group_mean" (the spotlight's
# narrowing time in place of shrink_rate).
hyperprior_group <- function(n, trials, seed, exact = FALSE) {
  set.seed(seed)
  prior <- spot_prior()
  names <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width")
  normals <- vapply(names, function(name) {
    quorvel:::coordinate_normal(prior[[name]], quorvel:::sampler_coordinate(name))
  }, c(mean = 0, sd = 0))
  logs <- lapply(prior[c("spot_width", "shrink_rate")], quorvel:::coordinate_normal,
                 coordinate = list(from = log))
  normals <- cbind(normals, narrowing = c(logs[[1]][["mean"]] - logs[[2]][["mean"]],
                                          sqrt(logs[[1]][["sd"]]^2 + logs[[2]][["sd"]]^2)))
  mu <- stats::rnorm(ncol(normals), normals["mean", ], normals["sd", ])
  sigma <- sqrt(1 / stats::rgamma(ncol(normals), 2, rate = (normals["sd", ] / 2)^2))
  inside <- quorvel:::lattice_inside
  kept <- if (exact) {
    function(x) exp(x[1]) > inside[1] && exp(x[1]) < inside[2]
  } else {
    function(x) exp(x[1]) > 0.5 && exp(x[1]) < 140 && x[4] > 0.02
  }
  group <- do.call(rbind, lapply(seq_len(n), function(i) {
    repeat {
      x <- stats::rnorm(length(mu), mu, sigma)
      if (kept(x)) break
    }
    width <- 10 * stats::plogis(x[5])
    sim <- spot_simulate(trials, boundary = exp(x[1]), nondecision = exp(x[2]),
                         nondecision_range = exp(x[3]), drift_mean = x[4],
                         spot_width = width, shrink_rate = width / exp(x[6]))
    transform(as.data.frame(sim), participant = sprintf("p%02d", i))
  }))
  structure(group, group_mean = stats::setNames(mu, colnames(normals)))
}
