# Congruent and incongruent flanker trials from the shrinking-spotlight
# model: their summary, their RT quantiles and a figure of RT distributions,
# conditional accuracy and the delta plot.
library(quorvel)

set.seed(2026)

# The typical parameter block, with flanker weights 1 (congruent) and -1
# (incongruent). Its boundary of 1 leaves the walk 5 steps to either side,
# so decisions take a few dozen milliseconds.
typical <- spot_simulate(20000)
cat("Typical block: upper = correct (target) response, lower = error\n\n")
print(summary(typical))

# Boundaries nearer those of real participants give realistic RTs and the
# model's signatures: fast errors on incongruent trials, a CAF that dips for
# the fastest incongruent responses and a congruency effect over the whole
# distribution.
sim <- spot_simulate(20000, boundary = 12, drift_mean = 0.45, spot_width = 1.6,
                     shrink_rate = 0.02, nondecision = 0.28,
                     nondecision_range = 0.06, start_range = 1,
                     step_limit = 2000)
cat("\nA block with a wider boundary\n\n")
print(summary(sim))
cat("\nRT quantiles (seconds) of correct and error responses:\n")
q <- spot_quantiles(sim)
print(reshape(q, idvar = c("condition", "response", "n"), timevar = "prob",
              direction = "wide"), row.names = FALSE, digits = 3)

figure <- file.path(getwd(), "quorvel-demo.png")
grDevices::png(figure, width = 1500, height = 500, res = 110)
plot(sim)
invisible(grDevices::dev.off())
cat("\nFigure saved to", figure, "\n")
