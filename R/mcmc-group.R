# The group level of a hierarchical run where a parameter's support is
# bounded on the sampler's coordinates (the boundary, whose walk exists on
# the lattice's points only). There the participants' normal is truncated
# to the support: a participant outside it has density zero, and the
# normal's mass inside it, which depends on the group's mean and SD, enters
# every move of those. Coordinates without bounds need none of this, and
# their updates draw no extra random numbers.

# Which rows of `points` lie outside the support that `hyper` gives (none
# where it gives no bounds).
outside_support <- function(points, hyper) {
  out <- logical(nrow(points))
  for (j in bounded_coordinates(hyper)) {
    x <- points[, j]
    out <- out | (!is.na(x) & (x < hyper$lower[j] | x > hyper$upper[j]))
  }
  out
}

bounded_coordinates <- function(hyper) {
  if (is.null(hyper$lower)) return(integer(0))
  which(is.finite(hyper$lower) | is.finite(hyper$upper))
}

# The log of the mass between `lower` and `upper` of normals with means
# `mu` and SDs `sigma`, in the tail that keeps its digits.
log_normal_mass <- function(lower, upper, mu, sigma) {
  a <- (lower - mu) / sigma
  b <- (upper - mu) / sigma
  # Mostly the mean lies inside, and both tails are small.
  out <- log1p(-(stats::pnorm(a) + stats::pnorm(b, lower.tail = FALSE)))
  tail_difference <- function(near, far) near + log1m_exp(far - near)
  right <- which(a > 0)
  if (length(right) > 0L) {
    out[right] <- tail_difference(stats::pnorm(a[right], lower.tail = FALSE, log.p = TRUE),
                                  stats::pnorm(b[right], lower.tail = FALSE, log.p = TRUE))
  }
  left <- which(b < 0)
  if (length(left) > 0L) {
    out[left] <- tail_difference(stats::pnorm(b[left], log.p = TRUE),
                                 stats::pnorm(a[left], log.p = TRUE))
  }
  out
}

# log(1 - exp(x)) for x <= 0, accurate at both ends (Maechler, 2012).
log1m_exp <- function(x) {
  ifelse(x > -log(2), log(-expm1(x)), log1p(-exp(x)))
}

# The log of the ratio, in the density of n participants, of the truncated
# normal at the group's new mean and SD of coordinate j over that at the
# old ones: n (log Z(old) - log Z(new)). Zero for unbounded coordinates.
truncation_gain <- function(hyper, n, j, mu, sigma, new_mu, new_sigma) {
  gain <- numeric(length(j))
  bounded <- which(j %in% bounded_coordinates(hyper))
  if (length(bounded) == 0L) return(gain)
  jb <- j[bounded]
  mass <- function(m, s) log_normal_mass(hyper$lower[jb], hyper$upper[jb], m[bounded], s[bounded])
  gain[bounded] <- n * (mass(mu, sigma) - mass(new_mu, new_sigma))
  # A group SD that is not a positive number has no density.
  proper <- is.finite(new_mu) & is.finite(new_sigma) & new_sigma > 0
  gain[is.na(gain) | !proper] <- -Inf
  gain
}

# The group's means or SDs (chains x coordinates) drawn from the exact
# conditional distribution of the untruncated normal, `new_mu` and
# `new_sigma`, are proposals for the truncated one: an independence
# Metropolis-Hastings step whose ratio is truncation_gain() takes or
# refuses each bounded coordinate's, with one uniform per chain and
# bounded coordinate. Unbounded coordinates take the draws as they are.
truncated_update <- function(hyper, n, mu, sigma, new_mu, new_sigma) {
  new_mu <- matrix(new_mu, nrow(mu), ncol(mu))
  new_sigma <- matrix(new_sigma, nrow(sigma), ncol(sigma))
  bounded <- bounded_coordinates(hyper)
  if (length(bounded) > 0L) {
    cells <- cbind(rep(seq_len(nrow(mu)), length(bounded)), rep(bounded, each = nrow(mu)))
    gain <- truncation_gain(hyper, n, cells[, 2], mu[cells], sigma[cells], new_mu[cells],
                            new_sigma[cells])
    refused <- cells[!(log(stats::runif(nrow(cells))) < gain), , drop = FALSE]
    new_mu[refused] <- mu[refused]
    new_sigma[refused] <- sigma[refused]
  }
  dimnames(new_mu) <- dimnames(mu)
  dimnames(new_sigma) <- dimnames(sigma)
  list(mu = new_mu, sigma = new_sigma)
}

# The hyper-priors of a group on the coordinate scale (see ?spot_prior),
# as its model's table gives them (default_hyperprior), for the
# participant adapter `model`.
group_hyperpriors <- function(model, prior) {
  table <- model_of(model_name(model$setup))
  hyper <- table$hyperprior
  normals <- vapply(seq_along(model$names), function(j) {
    coordinate_normal(model$priors[[j]], model$coordinates[[j]])
  }, c(mean = 0, sd = 0))
  if (model$narrowing) {
    # The log time to narrow: the log width's prior less the log rate's.
    logs <- lapply(model$priors[c(model$width, model$rate)], coordinate_normal,
                   coordinate = list(from = log))
    normals[, model$rate] <- c(logs[[1]][["mean"]] - logs[[2]][["mean"]],
                               sqrt(logs[[1]][["sd"]]^2 + logs[[2]][["sd"]]^2))
  }
  typical <- normals["sd", ] * hyper$typical_share
  own <- vapply(model$names, function(name) {
    row <- parameter_row(name, table)
    if (is.null(row)) NA_real_ else row$group_sd
  }, 0)
  typical[!is.na(own)] <- own[!is.na(own)]
  given <- attr(prior, "group_sd")
  for (name in intersect(names(given), model$names)) typical[model$names == name] <- given[[name]]
  list(mean = normals["mean", ], mean_sd = normals["sd", ], shape = hyper$variance_shape,
       scale = typical^2,
       lower = model$support["lower", ], upper = model$support["upper", ])
}
