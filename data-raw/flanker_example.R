# Makes data/flanker_example.rda and data/flanker_parameters.rda.
#
#   Rscript data-raw/flanker_example.R     (from the repository root,
#                                           with quorvel installed)
#
# 20 participants, each with their own parameters, do 100 congruent and 100
# incongruent trials. Starting point and non-decision time vary from trial
# to trial, as they do in real data.
library(quorvel)

set.seed(20261222)
participants <- 20
trials <- 100

r3 <- function(x) round(x, 3)
flanker_parameters <- data.frame(
  participant = factor(sprintf("p%02d", seq_len(participants))),
  boundary = r3(stats::runif(participants, 9, 14)),
  nondecision = r3(stats::runif(participants, 0.25, 0.32)),
  drift_mean = r3(stats::runif(participants, 0.38, 0.52)),
  spot_width = r3(stats::runif(participants, 1.4, 1.9)),
  shrink_rate = r3(stats::runif(participants, 0.015, 0.025)),
  nondecision_range = r3(stats::runif(participants, 0.04, 0.1)),
  start_range = r3(stats::runif(participants, 0.6, 1.6)),
  drift_sd = 0,
  step_limit = 2000
)

flanker_example <- do.call(rbind, lapply(seq_len(participants), function(p) {
  pars <- flanker_parameters[p, ]
  sim <- spot_simulate(
    trials, boundary = pars$boundary, nondecision = pars$nondecision,
    drift_mean = pars$drift_mean, spot_width = pars$spot_width,
    shrink_rate = pars$shrink_rate, nondecision_range = pars$nondecision_range,
    start_range = pars$start_range, drift_sd = pars$drift_sd,
    step_limit = pars$step_limit)
  data.frame(participant = pars$participant, condition = sim$condition,
             rt = sim$rt, correct = sim$correct)
}))
rownames(flanker_example) <- NULL

save(flanker_example, file = file.path("data", "flanker_example.rda"),
     compress = "xz")
save(flanker_parameters, file = file.path("data", "flanker_parameters.rda"),
     compress = "xz")
