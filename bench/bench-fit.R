# Parameter recovery and fitting speed.
#
#   Rscript bench/bench-fit.R [sets] [workers]
#
# Run from the repository root with quorvel installed. Simulates `sets`
# data sets (default 50) of 2 conditions x 500 trials from known parameters,
# fits each by maximum likelihood with the default free parameters, and
# prints the bias and RMSE of every parameter and the median time of one
# fit. Fits run in parallel worker processes (default: up to 8), but each
# fit runs on one core, so the time per fit is that of a single-core fit.
library(quorvel)

args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args) >= 1L) as.integer(args[[1]]) else 50L
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else
  min(8L, max(1L, parallel::detectCores() - 1L))

set.seed(2027)
truth <- data.frame(
  set = seq_len(sets),
  boundary = stats::runif(sets, 6, 14),
  nondecision = stats::runif(sets, 0.25, 0.32),
  nondecision_range = stats::runif(sets, 0.04, 0.1),
  drift_mean = stats::runif(sets, 0.38, 0.52),
  spot_width = stats::runif(sets, 1.4, 1.9),
  shrink_rate = stats::runif(sets, 0.015, 0.025)
)
free <- c("boundary", "nondecision", "nondecision_range", "drift_mean",
          "spot_width", "shrink_rate")

one_set <- function(i) {
  p <- truth[i, ]
  sim <- spot_simulate(500, boundary = p$boundary, nondecision = p$nondecision,
                       nondecision_range = p$nondecision_range,
                       drift_mean = p$drift_mean, spot_width = p$spot_width,
                       shrink_rate = p$shrink_rate, step_limit = 2000)
  t0 <- Sys.time()
  fit <- suppressWarnings(spot_fit(sim, fixed = list(step_limit = 2000)))
  list(estimates = coef(fit),
       seconds = as.double(Sys.time() - t0, units = "secs"),
       converged = fit$convergence$converged)
}

cl <- parallel::makeCluster(workers)
invisible(parallel::clusterEvalQ(cl, library(quorvel)))
parallel::clusterExport(cl, c("truth"))
parallel::clusterSetRNGStream(cl, 2028)
results <- parallel::parLapply(cl, seq_len(sets), one_set)
parallel::stopCluster(cl)

estimates <- do.call(rbind, lapply(results, `[[`, "estimates"))
steps <- function(b) round(5 * sqrt(b))
table <- data.frame(
  parameter = c(free, "walk steps l"),
  true_mean = c(colMeans(truth[free]), mean(steps(truth$boundary))),
  bias = c(colMeans(estimates[, free] - truth[free]),
           mean(steps(estimates[, "boundary"]) - steps(truth$boundary))),
  rmse = c(sqrt(colMeans((estimates[, free] - truth[free])^2)),
           sqrt(mean((steps(estimates[, "boundary"]) - steps(truth$boundary))^2)))
)
table$relative_rmse <- table$rmse / table$true_mean
cat(sprintf("%d data sets of 2 x 500 trials, ml fits of %s\n", sets,
            paste(free, collapse = ", ")))
print(table, digits = 3, row.names = FALSE)
cat(sprintf("converged: %d of %d\n", sum(vapply(results, `[[`, NA, "converged")), sets))
cat(sprintf("median time per fit (one core): %.2f s\n",
            stats::median(vapply(results, `[[`, 0, "seconds"))))
