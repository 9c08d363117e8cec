# Recovery by the hierarchical model.
#
#   Rscript bench/bench-hierarchical.R [sets] [runs at once] [cores each]
#
# Run from the repository root with quorvel installed. Each set draws 30
# participants from a known group distribution (bench/group-data.R) and
# simulates 3 conditions (congruent, neutral, incongruent) per participant,
# 200 trials each for 20 of them and 40 for the other 10, with the neutral
# weight estimated. It samples the hierarchical model with spot_mcmc() at
# its default settings and fits every participant on its own with
# spot_fit(). It prints
#   * the coverage of the group means' 95% credible intervals: the share
#     of sets in which each parameter's interval holds the true group
#     mean (the parameters of the group's median participant);
#   * the error of the participants' estimates (posterior medians against
#     the separate fits' estimates), as the RMSE on the sampler's
#     coordinate scale, for the participants with few trials and the rest;
#   * the largest R-hat and smallest bulk ESS of the group parameters.
# Default: 10 sets, 3 at once on 4 cores each.
library(quorvel)
source(file.path("bench", "group-data.R"))

args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 10L
at_once <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
cores <- if (length(args) >= 3L) as.integer(args[[3]]) else 4L

parameters <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
                "shrink_rate", "flanker_weight.neutral")
# The truth on the reported scale: the group's median participant.
median_participant <- with(group_truth, c(
  boundary = exp(mean[["boundary"]]), nondecision = exp(mean[["nondecision"]]),
  nondecision_range = exp(mean[["nondecision_range"]]), drift_mean = mean[["drift_mean"]],
  spot_width = 10 * stats::plogis(mean[["spot_width"]]),
  shrink_rate = 10 * stats::plogis(mean[["spot_width"]]) / exp(mean[["narrowing"]]),
  flanker_weight.neutral = tanh(mean[["neutral"]])))

# The sampler's coordinates of a participant's parameters (estimates on a
# bound moved just inside it, as the sampler's starting points are).
coordinates <- function(p) {
  cbind(boundary = log(p$boundary), nondecision = log(p$nondecision),
        nondecision_range = log(pmax(p$nondecision_range, 1e-3)), drift_mean = p$drift_mean,
        spot_width = stats::qlogis(pmin(p$spot_width / 10, 0.995)),
        shrink_rate = log(p$spot_width / p$shrink_rate),
        flanker_weight.neutral = atanh(pmin(pmax(p$flanker_weight.neutral, -0.999), 0.999)))
}

one_set <- function(set, cores) {
  set.seed(5000L + set)
  people <- draw_participants(30)
  few <- people$participant[21:30]
  data <- rbind(simulate_group(people[1:20, ], 200), simulate_group(people[21:30, ], 40))
  t0 <- Sys.time()
  post <- suppressWarnings(spot_mcmc(data, by = "participant", flanker_weight = three_conditions,
                                     cores = cores))
  seconds <- as.double(Sys.time() - t0, units = "secs")
  s <- summary(post)
  group <- s[s$level == "group mean", ]
  covered <- group$lower <= median_participant[group$parameter] &
    median_participant[group$parameter] <= group$upper
  fits <- suppressWarnings(suppressMessages(
    spot_fit(data, by = "participant", flanker_weight = three_conditions)))
  truth <- people
  names(truth)[names(truth) == "neutral"] <- "flanker_weight.neutral"
  bayes <- as.data.frame(coef(post))
  bayes$participant <- rownames(bayes)
  separate <- as.data.frame(fits)
  order_by <- function(table) table[match(truth$participant, table$participant), ]
  error <- function(estimates) coordinates(order_by(estimates)) - coordinates(truth)
  list(covered = stats::setNames(covered, group$parameter), seconds = seconds,
       rhat = max(s$rhat[s$level != "participant"]),
       ess = min(s$ess_bulk[s$level != "participant"]),
       bayes = error(bayes), separate = error(separate), few = truth$participant %in% few)
}

cl <- parallel::makeCluster(at_once)
invisible(parallel::clusterEvalQ(cl, {
  library(quorvel)
  options(quorvel.threads = 1L)
  source(file.path("bench", "group-data.R"))
}))
parallel::clusterExport(cl, c("parameters", "median_participant", "coordinates", "one_set"))
results <- parallel::parLapplyLB(cl, seq_len(sets), one_set, cores = cores)
parallel::stopCluster(cl)

coverage <- rowMeans(vapply(results, function(r) r$covered[parameters], logical(7)))
cat(sprintf("%d sets of 30 participants (10 with 40 trials a condition, 20 with 200)\n", sets))
cat("coverage of the group means' 95% credible intervals:\n")
print(round(coverage, 2))
cat(sprintf("all parameters: %.3f of %d intervals\n",
            mean(vapply(results, function(r) mean(r$covered), 0)), sets * 7L))
rmse <- function(which, method) {
  errors <- do.call(rbind, lapply(results, function(r) r[[method]][which(r$few), , drop = FALSE]))
  sqrt(colMeans(errors^2, na.rm = TRUE))
}
table <- rbind(hierarchical_few = rmse(function(f) f, "bayes"),
               separate_few = rmse(function(f) f, "separate"),
               hierarchical_many = rmse(function(f) !f, "bayes"),
               separate_many = rmse(function(f) !f, "separate"))
cat("RMSE of the participants' estimates on the coordinate scale (medians vs separate fits):\n")
print(round(table, 3))
cat(sprintf("group parameters: largest R-hat %.4f, smallest bulk ESS %.0f; run time median %.0f s on %d cores\n",
            max(vapply(results, `[[`, 0, "rhat")), min(vapply(results, `[[`, 0, "ess")),
            stats::median(vapply(results, `[[`, 0, "seconds")), cores))
