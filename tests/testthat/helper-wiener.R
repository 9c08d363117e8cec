# The first-passage time distribution of the Wiener process with drift v
# and diffusion coefficient s between 0 and a, from z = w * a, by the
# large-time series of its density (Feller, 1968; Navarro & Fuss, 2009),
# integrated term by term: an independent check of the walk's exact
# predictions for the diffusion model.
wiener_cdf <- function(t, a, v, w = 0.5, s = 0.1, boundary = c("upper", "lower"),
                       terms = 400) {
  boundary <- match.arg(boundary)
  # The upper boundary is the lower one of the mirrored process.
  if (boundary == "upper") {
    v <- -v
    w <- 1 - w
  }
  a <- a / s
  v <- v / s
  p_lower <- if (abs(v) < 1e-12) {
    1 - w
  } else {
    (exp(-2 * v * a * w) - exp(-2 * v * a)) / (1 - exp(-2 * v * a))
  }
  k <- seq_len(terms)
  lambda <- v^2 / 2 + k^2 * pi^2 / (2 * a^2)
  vapply(t, function(u) {
    if (u <= 0) return(0)
    p_lower - pi / a^2 * exp(-v * a * w) * sum(k * sin(k * pi * w) * exp(-lambda * u) / lambda)
  }, 0)
}

# Quantiles `p` of the RTs at one boundary, non-decision time t0 added.
wiener_quantiles <- function(p, a, v, t0, w = 0.5, s = 0.1, boundary = "upper") {
  total <- wiener_cdf(60, a, v, w, s, boundary)
  vapply(p, function(q) {
    t0 + stats::uniroot(function(u) wiener_cdf(u, a, v, w, s, boundary) / total - q,
                        c(1e-4, 30), tol = 1e-10)$root
  }, 0)
}

# The walk's predictions of the diffusion model against the series, at
# lattice boundaries of l steps from the middle: accuracy and the correct
# RTs' quantiles, by case.
ddm_against_wiener <- function(cases, probs = c(0.1, 0.3, 0.5, 0.7, 0.9), t0 = 0.3) {
  rows <- lapply(seq_len(nrow(cases)), function(i) {
    boundary <- (cases$l[i] / 5)^2
    a <- 0.1 * sqrt(boundary / 10)
    v <- cases$v[i]
    pred <- spot_predict(model = "ddm", boundary = boundary, drift_mean = c(only = v),
                         nondecision = t0, nondecision_range = 0, step_limit = 8000)
    quantiles <- spot_quantiles(pred, probs = probs)
    walked <- quantiles$rt[quantiles$outcome == "correct"]
    data.frame(l = cases$l[i], a = a, v = v,
               accuracy = sum(pred$upper) / (sum(pred$upper) + sum(pred$lower)),
               wiener_accuracy = wiener_cdf(60, a, v),
               worst_quantile_ms = max(abs(walked - wiener_quantiles(probs, a, v, t0))) * 1000)
  })
  do.call(rbind, rows)
}
