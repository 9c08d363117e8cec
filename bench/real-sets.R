# Data sets shaped like a lab's participants rather than like the model's
# own output, for bench-fit.R: 3 conditions with a neutral weight of their
# own (estimated by the fit) or 2, 150 to 700 trials a condition, RTs
# recorded to the millisecond, a few fast guesses, a slow tail, some
# participants with a block whose response keys were reversed, and some
# whose spotlight never narrows.

three_conditions <- c(congruent = 1, neutral = NA, incongruent = -1)
two_conditions <- c(congruent = 1, incongruent = -1)

# n participants' parameters and what was done to their data: every
# fourth has a spotlight that never narrows, every fifth a reversed block,
# every third 2 conditions only.
real_shaped_design <- function(n) {
  i <- seq_len(n)
  width <- stats::runif(n, 1.2, 2.6)
  narrowing <- stats::runif(n, 60, 160)
  data.frame(
    set = sprintf("real %02d", i),
    conditions = ifelse(i %% 3L == 0L, 2L, 3L),
    trials = sample(c(150L, 240L, 400L, 700L), n, replace = TRUE),
    boundary = stats::runif(n, 7, 15),
    nondecision = stats::runif(n, 0.24, 0.34),
    nondecision_range = stats::runif(n, 0.03, 0.12),
    drift_mean = stats::runif(n, 0.3, 0.5),
    spot_width = width,
    shrink_rate = ifelse(i %% 4L == 0L, 0, width / narrowing),
    neutral = stats::runif(n, -0.1, 0.4),
    guesses = stats::runif(n, 0.01, 0.04),
    slow = stats::runif(n, 0.01, 0.04),
    reversed_block = i %% 5L == 0L,
    stringsAsFactors = FALSE)
}

# One participant's data: condition, rt (s, to the ms), correct.
real_shaped_data <- function(p) {
  weights <- if (p$conditions == 3L) {
    c(congruent = 1, neutral = p$neutral, incongruent = -1)
  } else {
    two_conditions
  }
  sim <- spot_simulate(p$trials, boundary = p$boundary,
                       nondecision = p$nondecision, nondecision_range = p$nondecision_range,
                       drift_mean = p$drift_mean, spot_width = p$spot_width,
                       shrink_rate = p$shrink_rate, flanker_weight = weights,
                       step_limit = 3000)
  d <- as.data.frame(sim)[c("condition", "rt", "correct")]
  d$condition <- as.character(d$condition)
  d <- d[sample(nrow(d)), ]
  n <- nrow(d)
  guess <- sample(n, round(p$guesses * n))
  d$rt[guess] <- stats::runif(length(guess), 0.15, 0.25)
  d$correct[guess] <- stats::runif(length(guess)) < 0.5
  slow <- sample(setdiff(seq_len(n), guess), round(p$slow * n))
  d$rt[slow] <- d$rt[slow] + stats::rexp(length(slow), 1 / 0.6)
  if (p$reversed_block) {
    # One block of eight with the keys the wrong way round.
    block <- seq_len(n) > 3 * n %/% 8 & seq_len(n) <= 4 * n %/% 8
    d$correct[block] <- !d$correct[block]
  }
  d$rt <- round(d$rt, 3)
  d <- d[!is.na(d$rt), ]
  rownames(d) <- NULL
  d
}

# The weights to fit a participant's data with.
real_shaped_weights <- function(p) if (p$conditions == 3L) three_conditions else two_conditions
