# The two fitting objectives. Each takes the trials once, precomputes what
# does not depend on the parameters, and returns functions of a spot_pred:
# `value` (to be minimised), `log_lik` and `impossible` (the share of the
# data that the model gives probability 0).

# Responses are mixed with a contaminant process: with probability
# `contaminant` a trial is a guess, uniform over the observed RT range and
# equally likely to be either response. This keeps responses the model
# cannot produce (faster than the non-decision time, later than the step
# limit, of the wrong parity) from making the likelihood zero.
contaminant_share <- function(steps) 0.5 / (max(steps) - min(steps) + 1)

ml_objective <- function(trials, contaminant) {
  steps <- rt_steps(trials$rt)
  column <- as.integer(trials$condition)
  upper <- trials$correct
  guess <- contaminant * contaminant_share(steps)
  model <- function(pred) response_probability(pred, steps, column, upper)
  log_lik <- function(pred) sum(log((1 - contaminant) * model(pred) + guess))
  list(value = function(pred) -log_lik(pred), log_lik = log_lik,
       impossible = function(pred) mean(model(pred) == 0),
       statistic = "log-likelihood")
}

g2_probs <- c(0.1, 0.3, 0.5, 0.7, 0.9)

# G^2 over RT bins: per condition, the correct and the error RTs are cut at
# their observed .1, .3, .5, .7 and .9 quantiles (a response with fewer than
# 10 trials is one bin), and the observed counts are compared with the
# counts the model predicts in the same bins.
g2_objective <- function(trials, contaminant) {
  steps <- rt_steps(trials$rt)
  lowest <- min(steps) - 0.5
  span <- max(steps) - min(steps) + 1
  cells <- list()
  for (c in seq_len(nlevels(trials$condition))) {
    here <- as.integer(trials$condition) == c
    total <- sum(here)
    for (upper in c(TRUE, FALSE)) {
      s <- steps[here & trials$correct == upper]
      edges <- if (length(s) >= 10L) {
        unname(stats::quantile(s, g2_probs, names = FALSE))
      } else {
        numeric(0)
      }
      observed <- tabulate(findInterval(s, edges, left.open = TRUE) + 1L,
                           nbins = length(edges) + 1L)
      # Share of the observed RT range in each bin, for the contaminant.
      cuts <- c(lowest, pmin(pmax(edges, lowest), lowest + span), lowest + span)
      cells[[length(cells) + 1L]] <- list(
        column = c, upper = upper, edges = edges, observed = observed,
        total = total, guess = 0.5 * diff(cuts) / span)
    }
  }
  expected <- function(pred, eps = contaminant) {
    grid <- pred$first_step + seq_along(pred$rt) - 1
    lapply(cells, function(cell) {
      mass <- if (cell$upper) pred$upper[, cell$column] else pred$lower[, cell$column]
      below <- c(0, cumsum(mass))[findInterval(cell$edges, grid) + 1L]
      model <- diff(c(0, below, sum(mass)))
      cell$total * ((1 - eps) * model + eps * cell$guess)
    })
  }
  observed <- unlist(lapply(cells, `[[`, "observed"))
  totals <- unlist(lapply(cells, function(cell) rep(cell$total, length(cell$observed))))
  seen <- observed > 0
  g2 <- function(pred) {
    e <- unlist(expected(pred))
    2 * sum(observed[seen] * log(observed[seen] / e[seen]))
  }
  list(value = g2,
       log_lik = function(pred) {
         e <- unlist(expected(pred))
         sum(observed[seen] * log(e[seen] / totals[seen]))
       },
       impossible = function(pred) {
         model <- unlist(expected(pred, eps = 0))
         sum(observed[model == 0]) / sum(observed)
       },
       statistic = "G2")
}
