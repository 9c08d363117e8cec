# Simulated groups for the Bayesian benches: participants drawn from a
# known group distribution on the sampler's coordinate scale (logs, logits,
# the log of the time to narrow), 3 conditions with a neutral weight of
# their own.

group_truth <- list(
  mean = c(boundary = log(10), nondecision = log(0.28), nondecision_range = log(0.06),
           drift_mean = 0.45, spot_width = stats::qlogis(1.7 / 10), narrowing = log(85),
           neutral = atanh(0.1)),
  sd = c(boundary = 0.15, nondecision = 0.08, nondecision_range = 0.3, drift_mean = 0.05,
         spot_width = 0.2, narrowing = 0.2, neutral = 0.15))

# The parameters of n participants, on the reported scale.
draw_participants <- function(n, truth = group_truth) {
  x <- vapply(names(truth$mean), function(name) {
    stats::rnorm(n, truth$mean[[name]], truth$sd[[name]])
  }, numeric(n))
  x <- matrix(x, n)
  colnames(x) <- names(truth$mean)
  width <- 10 * stats::plogis(x[, "spot_width"])
  data.frame(participant = sprintf("s%02d", seq_len(n)),
             boundary = exp(x[, "boundary"]), nondecision = exp(x[, "nondecision"]),
             nondecision_range = exp(x[, "nondecision_range"]), drift_mean = x[, "drift_mean"],
             spot_width = width, shrink_rate = width / exp(x[, "narrowing"]),
             neutral = tanh(x[, "neutral"]))
}

# Trials of each participant: `trials` per condition.
simulate_group <- function(people, trials) {
  rows <- lapply(seq_len(nrow(people)), function(i) {
    p <- people[i, ]
    sim <- spot_simulate(3 * trials, boundary = p$boundary, nondecision = p$nondecision,
                         nondecision_range = p$nondecision_range, drift_mean = p$drift_mean,
                         spot_width = p$spot_width, shrink_rate = p$shrink_rate,
                         flanker_weight = c(congruent = 1, neutral = p$neutral,
                                            incongruent = -1),
                         step_limit = 3000)
    d <- as.data.frame(sim)[c("condition", "rt", "correct")]
    d$participant <- p$participant
    d[!is.na(d$rt), ]
  })
  do.call(rbind, rows)
}

three_conditions <- c(congruent = 1, neutral = NA, incongruent = -1)
