# Hierarchical runs on groups drawn from the default hyper-priors, at the
# package's defaults.
#
#   Rscript bench/bench-hyperprior.R [groups] [workers] [participants] [trials]
#
# Run from the repository root with quorvel installed. Each group draws
# its means and SDs from the hyper-priors that spot_prior() gives, and its
# participants from the group's normal, truncated only where the model
# truncates it (a boundary on the walk's lattice): the groups come from
# the model itself (tests/testthat/helper-groups.R). Each participant has
# 2 conditions x `trials` trials, simulated at spot_simulate()'s defaults,
# and spot_mcmc(by = "participant") samples the group at its defaults
# throughout (prior, contaminant, step limit, and the extension until the
# draws converge). The bench prints how many runs were lost (stopped by an
# error; the target is none), how many met every convergence target by
# themselves and the iterations and time they took, and the coverage of
# the group means' 95% credible intervals: the share of groups whose
# interval holds the true group mean (the median participant's value). As
# the groups come from the prior, that share is 0.95 up to its binomial
# noise if the sampler is right. Default: 30 groups of 8 participants x
# 120 trials, on up to 14 workers.
library(quorvel)
source(file.path("tests", "testthat", "helper-groups.R"))

args <- commandArgs(trailingOnly = TRUE)
groups <- if (length(args) >= 1L) as.integer(args[[1]]) else 30L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(14L, max(1L, parallel::detectCores() - 1L))
participants <- if (length(args) >= 3L) as.integer(args[[3]]) else 8L
trials <- if (length(args) >= 4L) as.integer(args[[4]]) else 120L

parameters <- c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
                "shrink_rate")
# The median participant of a group, on the reported scale.
median_participant <- function(mu) {
  width <- 10 * stats::plogis(mu[["spot_width"]])
  c(boundary = exp(mu[["boundary"]]), nondecision = exp(mu[["nondecision"]]),
    nondecision_range = exp(mu[["nondecision_range"]]), drift_mean = mu[["drift_mean"]],
    spot_width = width, shrink_rate = width / exp(mu[["narrowing"]]))
}

one_group <- function(seed) {
  data <- hyperprior_group(participants, trials, seed, exact = TRUE)
  truth <- median_participant(attr(data, "group_mean"))
  t0 <- Sys.time()
  post <- tryCatch(suppressWarnings(spot_mcmc(data, by = "participant")),
                   error = function(e) e)
  seconds <- as.double(Sys.time() - t0, units = "secs")
  if (inherits(post, "error")) {
    return(list(lost = TRUE, message = conditionMessage(post), seconds = seconds))
  }
  s <- summary(post)
  group <- s[s$level == "group mean", ]
  group <- group[match(parameters, group$parameter), ]
  problems <- quorvel:::convergence_problems(post)
  list(lost = !is.null(post$stopped),
       message = if (!is.null(post$stopped)) post$stopped$message,
       converged = quorvel:::converged(problems), iterations = post$settings$iter,
       seconds = seconds, unanswered = sum(is.na(data$rt)),
       covered = stats::setNames(group$lower <= truth & truth <= group$upper, parameters),
       rhat = max(s$rhat[s$level != "participant"], na.rm = TRUE))
}

t0 <- Sys.time()
cl <- parallel::makeCluster(workers)
invisible(parallel::clusterEvalQ(cl, {
  library(quorvel)
  options(quorvel.threads = 1L)
  source(file.path("tests", "testthat", "helper-groups.R"))
}))
parallel::clusterExport(cl, c("parameters", "median_participant", "one_group", "participants",
                              "trials"))
results <- parallel::parLapplyLB(cl, 7000L + seq_len(groups), one_group)
parallel::stopCluster(cl)

lost <- vapply(results, `[[`, NA, "lost")
cat(sprintf("%d groups of %d participants x 2 x %d trials from the hyper-priors, %.0f s on %d workers\n",
            groups, participants, trials, as.double(Sys.time() - t0, units = "secs"), workers))
cat(sprintf("runs lost: %d\n", sum(lost)))
for (m in unique(unlist(lapply(results[lost], `[[`, "message")))) cat("  lost:", m, "\n")
kept <- results[!lost]
converged <- vapply(kept, `[[`, NA, "converged")
iterations <- vapply(kept, `[[`, 0, "iterations")
seconds <- vapply(kept, `[[`, 0, "seconds")
cat(sprintf("met every target by themselves: %d of %d (iterations %s; median %.0f s, max %.0f s)\n",
            sum(converged), length(kept), paste(range(iterations), collapse = " to "),
            stats::median(seconds), max(seconds)))
if (any(!converged)) {
  cat(sprintf("  short of a target at the limit: %d (largest group R-hat %.3f)\n",
              sum(!converged), max(vapply(kept[!converged], `[[`, 0, "rhat"))))
}
covered <- vapply(kept, function(r) r$covered[parameters], logical(length(parameters)))
coverage <- rowMeans(covered)
band <- stats::qbinom(c(0.025, 0.975), length(kept), 0.95) / length(kept)
cat(sprintf("coverage of the group means' 95%% intervals (binomial 95%% band %.2f to %.2f):\n",
            band[1], band[2]))
print(round(coverage, 3))
cat(sprintf("all parameters: %.3f of %d intervals; trials without a response: %d\n",
            mean(covered), length(covered), sum(vapply(kept, `[[`, 0, "unanswered"))))
