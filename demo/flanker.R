# Congruent and incongruent flanker trials from the shrinking-spotlight
# model: their summary, their RT quantiles and a figure of RT distributions,
# conditional accuracy and the delta plot.
library(quorvel)

set.seed(2026)

# The default block, with flanker weights 1 (congruent) and -1
# (incongruent), is a realistic flanker experiment: the published block
# a = 0.11, Ter about 0.32 s, p = 0.3, sd_a = 1.68, rd = 0.017 on the
# package's scale. It shows the model's signatures: fast errors on
# incongruent trials, a CAF that dips for the fastest incongruent responses
# and a congruency effect over the whole distribution.
sim <- spot_simulate(20000)
cat("Default block: upper = correct (target) response, lower = error\n")
print(round(unlist(spot_convert(attr(sim, "parameters")[c("boundary", "nondecision",
  "nondecision_range", "drift_mean", "spot_width", "shrink_rate")])), 3))
cat("\n")
print(summary(sim))

# The compiled routine's reference block (boundary 1, 5 lattice steps to
# either side) gives decisions of a few dozen milliseconds: a test case for
# the walk, not a participant.
reference_block <- spot_simulate(20000, boundary = 1, spot_width = 1.8, shrink_rate = 0.01,
                                 nondecision_range = 0, step_limit = 900)
cat("\nThe routine's reference block (boundary 1)\n\n")
print(summary(reference_block))
cat("\nRT quantiles (seconds) of the default block's correct and error responses:\n")
q <- as.data.frame(spot_quantiles(sim))
print(reshape(q, idvar = c("condition", "outcome", "n", "p_response"), timevar = "prob",
              direction = "wide"), row.names = FALSE, digits = 3)

figure <- file.path(getwd(), "quorvel-demo.png")
grDevices::png(figure, width = 1500, height = 500, res = 110)
plot(sim)
invisible(grDevices::dev.off())
cat("\nFigure saved to", figure, "\n")

# Fitting one participant of the example data by maximum likelihood, with
# exact predictions, and comparing the estimates, with their 95% intervals,
# with the values the data were made with. 200 trials identify the
# spotlight's width and rate only loosely, each on its own, but the time it
# takes to narrow onto the target (width / rate) well: judge that.
p01 <- flanker_example[flanker_example$participant == "p01", ]
fit <- spot_fit(p01, fixed = list(step_limit = 2000))
cat("\nParticipant p01 of flanker_example:\n")
truth <- flanker_parameters[flanker_parameters$participant == "p01", names(coef(fit))]
limits <- suppressWarnings(confint(fit))
print(data.frame(estimate = coef(fit), lower = limits[, 1], upper = limits[, 2],
                 truth = unlist(truth)), digits = 3)
narrowing <- summary(fit)$narrowing
cat(sprintf("time for the spotlight to narrow: %.0f ms (SE %.0f), truth %.0f ms\n",
            narrowing$estimate, narrowing$std_error, truth$spot_width / truth$shrink_rate))
cat(sprintf("log-likelihood %.2f, AIC %.1f, %s\n", as.numeric(logLik(fit)), AIC(fit),
            if (fit$convergence$converged) "converged" else "not converged"))

fit_figure <- file.path(getwd(), "quorvel-fit.png")
grDevices::png(fit_figure, width = 1500, height = 500, res = 110)
plot(fit)
invisible(grDevices::dev.off())
cat("Fit figure saved to", fit_figure, "\n")
