# Convergence diagnostics of MCMC draws: the split, rank-normalised R-hat
# and the bulk and tail effective sample sizes of Vehtari, Gelman, Simpson,
# Carpenter & Buerkner (2021). Each takes a matrix of draws, iterations x
# chains, and works on bare R.

# Each chain cut into its first and second half (an odd middle draw left
# out), so that a chain that drifts counts as two that disagree.
split_chains <- function(x) {
  x <- as.matrix(x)
  n <- nrow(x)
  if (n < 2L) return(x)
  half_length <- n / 2
  cbind(x[seq_len(floor(half_length)), , drop = FALSE],
        x[seq.int(ceiling(half_length + 1), n), , drop = FALSE])
}

# Draws replaced by the normal scores of their ranks over all chains.
rank_normalise <- function(x) {
  ranks <- rank(x, ties.method = "average")
  z <- stats::qnorm((ranks - 3 / 8) / (length(x) + 1 / 4))
  dim(z) <- dim(x)
  z
}

# Whether draws are too few or too alike for a diagnostic.
degenerate_draws <- function(x) {
  anyNA(x) || any(!is.finite(x)) || diff(range(x)) <= 1e-12 * max(1, abs(x[1]))
}

# The potential scale reduction of matrix draws.
basic_rhat <- function(x) {
  n <- nrow(x)
  between <- n * stats::var(colMeans(x))
  within <- mean(apply(x, 2, stats::var))
  sqrt((between / within + n - 1) / n)
}

#' Convergence diagnostics of MCMC draws
#'
#' `mcmc_rhat()`, `mcmc_ess_bulk()` and `mcmc_ess_tail()` compute the split,
#' rank-normalised R-hat and the bulk and tail effective sample sizes of
#' Vehtari et al. (2021), which [summary.spot_mcmc()] reports.
#'
#' R-hat is the larger of the potential scale reductions of the
#' rank-normalised split chains and of their folded draws (the distances
#' from the median), so it detects chains that disagree in location or in
#' scale; it should be below 1.01. The bulk ESS is the effective sample
#' size of the rank-normalised split chains, the tail ESS the smaller of
#' those of the indicators of the 5% and 95% quantiles; each should be at
#' least 100 per chain, and 400 in all is a common minimum.
#'
#' @param x A matrix of draws of one quantity, iterations x chains (a
#'   vector is one chain).
#' @return A number; NA when the draws are too few or constant.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B., &
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   An improved R-hat for assessing convergence of MCMC. *Bayesian
#'   Analysis, 16*(2), 667--718. \doi{10.1214/20-BA1221}
#' @examples
#' set.seed(1)
#' draws <- matrix(rnorm(4000), 1000, 4)
#' mcmc_rhat(draws)
#' mcmc_ess_bulk(draws)
#' mcmc_ess_tail(draws)
#' @export
mcmc_rhat <- function(x) {
  x <- check_draws(x)
  if (degenerate_draws(x) || nrow(x) < 4L) return(NA_real_)
  bulk <- basic_rhat(rank_normalise(split_chains(x)))
  folded <- abs(x - stats::median(x))
  tail <- if (degenerate_draws(folded)) bulk else basic_rhat(rank_normalise(split_chains(folded)))
  max(bulk, tail)
}

#' @rdname mcmc_rhat
#' @export
mcmc_ess_bulk <- function(x) {
  x <- check_draws(x)
  if (degenerate_draws(x)) return(NA_real_)
  basic_ess(rank_normalise(split_chains(x)))
}

#' @rdname mcmc_rhat
#' @export
mcmc_ess_tail <- function(x) {
  x <- check_draws(x)
  if (degenerate_draws(x)) return(NA_real_)
  min(quantile_ess(x, 0.05), quantile_ess(x, 0.95))
}

check_draws <- function(x) {
  if (!is.numeric(x) || length(x) == 0L || (!is.null(dim(x)) && length(dim(x)) > 2L)) {
    stop_arg("x", "a numeric matrix of draws (iterations x chains)", x)
  }
  as.matrix(x)
}

# The effective sample size of the draws below a quantile.
quantile_ess <- function(x, prob) {
  below <- x <= stats::quantile(x, prob, names = FALSE)
  below <- matrix(as.double(below), nrow(x))
  if (degenerate_draws(below)) return(NA_real_)
  basic_ess(split_chains(below))
}

# The biased autocovariances of one chain at lags 0 to n - 1, by FFT.
autocovariance <- function(x) {
  n <- length(x)
  size <- stats::nextn(2L * n)
  centred <- c(x - mean(x), rep(0, size - n))
  transform <- stats::fft(centred)
  sums <- Re(stats::fft(Conj(transform) * transform, inverse = TRUE))[seq_len(n)] / size
  sums / n
}

# The effective sample size of matrix draws: the chains' autocorrelations
# combined over chains, summed in pairs while the pairs are positive
# (Geyer's initial positive sequence) and made monotone.
basic_ess <- function(x) {
  n <- nrow(x)
  chains <- ncol(x)
  if (n < 3L) return(NA_real_)
  acov <- vapply(seq_len(chains), function(k) autocovariance(x[, k]), numeric(n))
  acov <- matrix(acov, n, chains)
  mean_var <- mean(acov[1, ]) * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (chains > 1L) var_plus <- var_plus + stats::var(colMeans(x))
  rho <- numeric(n)
  # The combined autocorrelation at every lag, lag 0 first.
  combined <- 1 - (mean_var - rowMeans(acov)) / var_plus
  rho_at <- function(lag) combined[lag + 1L]
  t <- 0L
  even <- 1
  rho[1] <- even
  odd <- rho_at(1L)
  rho[2] <- odd
  while (t < n - 5L && !is.nan(even + odd) && even + odd > 0) {
    t <- t + 2L
    even <- rho_at(t)
    odd <- rho_at(t + 1L)
    if (even + odd >= 0) {
      rho[t + 1L] <- even
      rho[t + 2L] <- odd
    }
  }
  last <- t
  if (even > 0) rho[last + 1L] <- even
  t <- 0L
  while (t <= last - 4L) {
    t <- t + 2L
    if (rho[t + 1L] + rho[t + 2L] > rho[t - 1L] + rho[t]) {
      rho[t + 1L] <- (rho[t - 1L] + rho[t]) / 2
      rho[t + 2L] <- rho[t + 1L]
    }
  }
  total <- chains * n
  tau <- -1 + 2 * sum(rho[seq_len(last)]) + rho[last + 1L]
  total / max(tau, 1 / log10(total))
}
