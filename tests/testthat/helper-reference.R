# A plain-R version of the compiled simulator, written straight from the
# model's definition and slow on purpose: one trial at a time, one runif()
# per draw, every operation in the documented order. R evaluates each
# arithmetic operation on its own, so no multiply-add is ever fused here.
# The compiled routine must agree with it draw for draw.

ref_round <- function(x) {
  whole <- trunc(x)
  fraction <- x - whole
  ifelse(is.na(fraction), x, whole + (fraction >= 0.5) - (fraction <= -0.5))
}

ref_attention <- function(spot_width, shrink_rate, steps) {
  j <- seq_len(max(steps, 0))
  sd <- spot_width - j * shrink_rate
  sd[!is.na(sd) & sd < 0.001] <- 0.001
  below_target <- pnorm(2, 2.5, sd)
  below_inner <- pnorm(1, 2.5, sd)
  above_target <- pnorm(3, 2.5, sd)
  one_flanker <- below_target - below_inner
  inner <- one_flanker + one_flanker
  target <- above_target - below_target
  list(spot_sd = sd, target = target, inner = inner,
       outer = (1 - inner) - target)
}

ref_spotdiffusion <- function(boundary, nondecision, drift_mean, spot_width,
                              shrink_rate, nondecision_range, start_range,
                              drift_sd, flanker_weight, trial_count,
                              step_limit, lower_times, upper_times) {
  b <- boundary
  if (isTRUE(b < 0)) boundary <- b <- 0
  att <- ref_attention(spot_width, shrink_rate, step_limit)
  h <- sqrt((0.1 * 0.1) * b)
  l <- ref_round((b * 0.5) / h)
  upper <- l + l
  k <- sqrt(0.001) / 0.1
  w <- flanker_weight
  for (i in seq_len(max(trial_count, 0))) {
    start <- ref_round(((runif(1) - 0.5) * start_range) / h) + l
    if (isTRUE(start < 2)) start <- 2
    if (isTRUE(start > upper - 2)) start <- upper - 2
    t <- nondecision / 0.001
    base_time <- ref_round(((runif(1) * 0.5) * nondecision_range) / 0.001 + t)
    d <- if (isTRUE(drift_sd == 0)) {
      drift_mean
    } else {
      suppressWarnings(rnorm(1, drift_mean, drift_sd))
    }
    position <- start
    for (j in seq_len(max(step_limit, 0))) {
      c <- (((att$inner[j] * w) * d + att$target[j] * d) +
              (w * att$outer[j]) * d) * k
      q <- (1 - c) * 0.5
      u <- runif(1)
      if (isTRUE(u < q)) {
        position <- position - 1
      } else if (isTRUE(u >= q)) {
        position <- position + 1
      }
      if (isTRUE(position <= 0)) {
        lower_times[i + 1] <- ref_round(base_time + j)
        break
      }
      if (isTRUE(position >= upper)) {
        upper_times[i + 1] <- ref_round(base_time + j)
        break
      }
    }
  }
  list(boundary = boundary, lower_times = lower_times,
       upper_times = upper_times)
}

# The typical argument block, with `...` replacing any of its entries.
raw_block <- function(...) {
  block <- list(boundary = 1, nondecision = 0.3, drift_mean = 0.3,
                spot_width = 1.8, shrink_rate = 0.01, nondecision_range = 0,
                start_range = 0, drift_sd = 0, flanker_weight = -1,
                trial_count = 200L, step_limit = 900L)
  changes <- list(...)
  block[names(changes)] <- changes
  n <- max(block$trial_count, 0L)
  block$lower_times <- rep(-1, n + 1)
  block$upper_times <- rep(-1, n + 1)
  block
}

call_raw <- function(block) {
  do.call(.C, c(list("spotdiffusion"), block,
                list(NAOK = TRUE, PACKAGE = "quorvel")))
}

# Runs `f` from a fixed seed and returns its value with the generator state
# it leaves behind.
from_seed <- function(seed, f) {
  set.seed(seed)
  value <- f()
  list(value = value, state = .Random.seed)
}

# Puts the generator into one of several kinds of state, by `k`: freshly
# seeded, in the middle of a block of 624 words, at positions 623 and 624,
# and states assigned to .Random.seed by hand (position 625, which reseeds;
# position 0, which R repairs; a word of 0 next in line, which R's fixup()
# moves off 0).
set_generator_state <- function(k) {
  set.seed(k)
  switch(k %% 7 + 1,
         NULL,
         runif(k %% 620 + 1),
         runif(623),
         runif(624),
         edit_seed(function(s) replace(s, 2, 625L)),
         edit_seed(function(s) replace(s, 2, 0L)),
         edit_seed(function(s) replace(replace(s, 2, 300L), 3 + 300, 0L)))
  invisible(.Random.seed)
}

edit_seed <- function(f) {
  assign(".Random.seed", f(get(".Random.seed", envir = globalenv())), envir = globalenv())
}

# The raw routine through R's unif_rand(), which the routine itself stands
# in for under R's default generator.
call_host <- function(block) {
  do.call(.C, c(list("spotdiffusion_host"), block,
                list(NAOK = TRUE, PACKAGE = "quorvel")))
}

# The first passages of a walk from the middle, step by step over every
# position, as plain R: `upper` and `lower` by walk step 1 .. steps, for
# boundary, drift d, spotlight and flanker weight w, each step's
# down-probability formed in the compiled walk's order.
ref_first_passage <- function(boundary, d, spot_width, shrink_rate, w, steps) {
  l <- lattice_steps(boundary)
  a <- 2 * l
  att <- ref_attention(spot_width, shrink_rate, steps)
  pull <- (((att$inner * w) * d + att$target * d) + (w * att$outer) * d) * (sqrt(0.001) / 0.1)
  down <- pmin(pmax((1 - pull) * 0.5, 0), 1)
  v <- numeric(a + 1)  # positions 0 .. a
  v[l + 1] <- 1
  upper <- lower <- numeric(steps)
  for (j in seq_len(steps)) {
    moved <- down[j] * c(v[-1], 0) + (1 - down[j]) * c(0, v[-(a + 1)])
    lower[j] <- moved[1]
    upper[j] <- moved[a + 1]
    moved[c(1, a + 1)] <- 0
    v <- moved
  }
  list(upper = upper, lower = lower, walking = sum(v))
}
