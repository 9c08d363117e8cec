# Results that a restructuring of the code must leave identical, written
# to an RDS file so that two versions of the package can be compared
# value for value:
#
#   R_LIBS=<old library> Rscript bench/identity.R before.rds
#   R_LIBS=<new library> Rscript bench/identity.R after.rds
#   Rscript bench/identity.R --compare before.rds after.rds
#
# It fits the bench's real-data-shaped sets (default and wider free sets,
# ml and G2), draws from the sampler for one participant and for a small
# group, and keeps predictions, densities and simulated trials.
args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "--compare")) {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  parts <- union(names(a), names(b))
  same <- vapply(parts, function(k) identical(a[[k]], b[[k]]), NA)
  for (k in parts) cat(sprintf("%-14s %s\n", k, if (same[[k]]) "identical" else "DIFFERENT"))
  if (!all(same)) {
    for (k in parts[!same]) print(all.equal(a[[k]], b[[k]]))
    quit(status = 1)
  }
  quit(status = 0)
}
out <- args[1]
stopifnot(!is.na(out))
suppressPackageStartupMessages(library(quorvel))
options(quorvel.threads = 2)
source(file.path("bench", "real-sets.R"))

set.seed(2027)
design <- real_shaped_design(6)
sets <- lapply(seq_len(nrow(design)), function(i) real_shaped_data(design[i, ]))
quiet <- function(expr) suppressMessages(suppressWarnings(expr))
fit_numbers <- function(fit) {
  list(coef = coef(fit), logLik = as.numeric(logLik(fit)), objective = fit$objective,
       se = tryCatch(sqrt(diag(vcov(fit))), error = function(e) conditionMessage(e)))
}
wider <- c(eval(formals(spot_fit)$free), "start_range", "drift_sd")
fits <- lapply(seq_along(sets), function(i) {
  w <- real_shaped_weights(design[i, ])
  list(default = fit_numbers(quiet(spot_fit(sets[[i]], flanker_weight = w))),
       g2 = fit_numbers(quiet(spot_fit(sets[[i]], flanker_weight = w, method = "g2"))),
       wider = if (i <= 3) fit_numbers(quiet(spot_fit(sets[[i]], flanker_weight = w,
                                                     free = wider))))
})

three <- c(congruent = 1, neutral = 0.3, incongruent = -1)
predictions <- lapply(list(list(), list(drift_sd = 0.2, start_range = 0.5),
                           list(flanker_weight = three, shrink_rate = 0)),
                      function(k) unclass(do.call(spot_predict, k))[c("upper", "lower")])
set.seed(5)
sim <- spot_simulate(400, flanker_weight = three, drift_sd = 0.1, start_range = 0.3)
trials <- as.data.frame(sim)
densities <- dspot(trials$rt, ifelse(trials$correct, "upper", "lower"), trials$condition,
                   flanker_weight = three, drift_sd = 0.1, start_range = 0.3, log = TRUE)

set.seed(3)
single <- quiet(spot_mcmc(sets[[1]], flanker_weight = real_shaped_weights(design[1, ]),
                          iter = 300, warmup = 150, max_iter = 300))
group_data <- do.call(rbind, lapply(1:4, function(i) {
  d <- sets[[i]][sets[[i]]$condition != "neutral", ]
  d$participant <- sprintf("p%d", i)
  d
}))
set.seed(4)
group <- quiet(spot_mcmc(group_data, by = "participant", iter = 300, warmup = 150,
                         max_iter = 300))
saveRDS(list(fits = fits, predictions = predictions, trials = trials, densities = densities,
             single = list(draws = single$draws, summary = summary(single)),
             group = list(draws = group$draws, group = group$group,
                          summary = summary(group))),
        out)
