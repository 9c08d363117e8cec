# Makes the README's figures from the README's own examples:
#   Rscript data-raw/readme-figures.R   (from the root, with quorvel installed)
library(quorvel)
figure <- function(name, width, height, expr) {
  grDevices::png(file.path("man", "figures", paste0("README-", name, ".png")),
                 width = width, height = height, res = 110)
  on.exit(grDevices::dev.off())
  expr
}

set.seed(2026)
sim <- spot_simulate(20000)
figure("demo", 1500, 500, plot(sim))

p01 <- flanker_example[flanker_example$participant == "p01", ]
fit <- spot_fit(p01, fixed = list(step_limit = 2000))
figure("fit", 1500, 500, plot(fit))

set.seed(7)
lab <- do.call(rbind, lapply(sprintf("s%02d", 1:8), function(id) {
  sim <- spot_simulate(120, drift_mean = runif(1, 0.25, 0.4),
                       nondecision = runif(1, 0.27, 0.33),
                       flanker_weight = c(congruent = 1, neutral = 0, incongruent = -1))
  data.frame(subject = id, flanker = as.character(sim$condition),
             RT_ms = round(1000 * sim$rt), accuracy = as.integer(sim$correct))
}))
lab$rt <- lab$RT_ms / 1000
fits <- spot_fit(lab, by = "subject", correct = "accuracy", condition = "flanker",
                 flanker_weight = c(congruent = 1, neutral = NA, incongruent = -1), starts = 2)
print(fits)
figure("group", 1100, 550, plot(fits, type = "all"))
figure("estimates", 1100, 550, plot(fits))

set.seed(3)
figure("traces", 1100, 550, plot(spot_traces(3)))
