# The compiled routine, called raw through .C as any R code may call it.

reference_cases <- list(
  typical_incongruent = list(),
  typical_congruent = list(flanker_weight = 1),
  start_spread = list(start_range = 0.5),
  wide_start_spread = list(start_range = 10, boundary = 2.25),
  nondecision_spread = list(nondecision_range = 0.1, nondecision = 0.35),
  drift_spread = list(drift_sd = 0.1),
  all_spreads = list(drift_sd = 0.2, start_range = 0.3,
                     nondecision_range = 0.05, boundary = 1.7),
  strong_drift = list(drift_mean = 2.5, boundary = 4, step_limit = 400L),
  negative_flanker_weight = list(flanker_weight = -3, drift_mean = 1),
  no_shrink = list(shrink_rate = 0, step_limit = 300L),
  widening_spotlight = list(shrink_rate = -0.01, step_limit = 300L),
  narrow_spotlight = list(spot_width = 0.1),
  short_limit = list(step_limit = 7L, boundary = 3),
  narrow_boundary = list(boundary = 0.09, start_range = 1),
  tiny_boundary = list(boundary = 0.004),
  zero_boundary = list(boundary = 0, step_limit = 20L, trial_count = 20L),
  nan_boundary = list(boundary = NaN, step_limit = 20L, trial_count = 20L),
  negative_boundary = list(boundary = -0.5, step_limit = 20L, trial_count = 20L),
  nan_nondecision = list(nondecision = NaN),
  nan_drift = list(drift_mean = NaN, step_limit = 30L, trial_count = 20L),
  infinite_drift = list(drift_mean = Inf, step_limit = 30L, trial_count = 20L),
  negative_drift_sd = list(drift_sd = -1, step_limit = 30L, trial_count = 20L),
  nan_drift_sd = list(drift_sd = NaN, step_limit = 30L, trial_count = 20L),
  nan_weight = list(flanker_weight = NaN, step_limit = 30L, trial_count = 20L),
  no_steps = list(step_limit = 0L),
  negative_steps = list(step_limit = -5L, drift_sd = 0.3),
  no_trials = list(trial_count = 0L),
  negative_trials = list(trial_count = -3L)
)

test_that("the compiled walk matches the plain-R reference draw for draw", {
  for (name in names(reference_cases)) {
    block <- do.call(raw_block, reference_cases[[name]])
    seed <- 100 + match(name, names(reference_cases))
    compiled <- from_seed(seed, function() call_raw(block))
    reference <- from_seed(seed, function() do.call(ref_spotdiffusion, block))
    for (out in c("boundary", "lower_times", "upper_times")) {
      expect_identical(compiled$value[[out]], reference$value[[out]],
                       label = paste(name, out))
    }
    expect_identical(compiled$state, reference$state, label = name)
  }
})

test_that("the walk's geometry follows from the boundary", {
  # steps: the walk steps a finished trial took (time minus the 300 steps of
  # non-decision time); `first` is the fewest steps that can end a trial and
  # `parity` that of every step count, when all trials start alike.
  cases <- data.frame(
    boundary    = c(1,  1,    0.16, 0.09, 0.49, 2.25, 0.01, 0.004),
    start_range = c(0,  1,    10,   10,   0,    0,    0,    3),
    first       = c(5,  2,    2,    1,    3,    7,    1,    1),
    last        = c(NA, NA,   NA,   2,    NA,   NA,   2,    1),
    parity      = c(1,  NA,   0,    NA,   1,    1,    NA,   1)
  )
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    set.seed(r)
    out <- call_raw(raw_block(boundary = case$boundary,
                              start_range = case$start_range,
                              drift_mean = 0, trial_count = 3000L))
    label <- sprintf("boundary %g, start_range %g", case$boundary,
                     case$start_range)
    time <- pmax(out$lower_times, out$upper_times)[-1]
    steps <- time - 300
    expect_true(all(steps >= 1), label = label)
    expect_identical(min(steps), case$first, label = label)
    if (!is.na(case$last)) expect_identical(max(steps), case$last, label = label)
    if (!is.na(case$parity)) {
      expect_true(all(steps %% 2 == case$parity), label = label)
    }
  }
})

test_that("a walk that starts at 0 ends on its first step down", {
  set.seed(3)
  out <- call_raw(raw_block(boundary = 0.09, drift_mean = 0, trial_count = 2000L))
  lower <- out$lower_times[-1]
  upper <- out$upper_times[-1]
  expect_true(all(upper[upper > 0] == 302))
  expect_setequal(lower[lower > 0], c(301, 302))
  # Below 0.01 the walk has no room at all: every trial ends at the lower
  # boundary on step 1.
  out <- call_raw(raw_block(boundary = 0.005, trial_count = 50L))
  expect_identical(out$lower_times[-1], rep(301, 50))
  expect_identical(out$upper_times[-1], rep(-1, 50))
})

test_that("boundaries without a walk write nothing and reset only a negative one", {
  for (b in c(0, NaN, -2)) {
    out <- call_raw(raw_block(boundary = b, trial_count = 30L, step_limit = 50L))
    expect_identical(out$lower_times, rep(-1, 31))
    expect_identical(out$upper_times, rep(-1, 31))
    expect_identical(out$boundary, if (isTRUE(b < 0)) 0 else b)
  }
})

test_that("the non-decision time is a division by the step, rounded", {
  # 0.35 / 0.001 comes out just below 350 and rounds to 350.
  set.seed(4)
  out <- call_raw(raw_block(nondecision = 0.35, trial_count = 500L))
  steps <- pmax(out$lower_times, out$upper_times)[-1] - 350
  expect_true(all(steps >= 5 & steps %% 2 == 1))
  # A NaN non-decision time still lets trials end, with NaN times.
  out <- call_raw(raw_block(nondecision = NaN, trial_count = 20L))
  expect_true(all(is.nan(pmax(out$lower_times[-1], out$upper_times[-1]))))
})

test_that("the per-step down-probabilities match a plain-R computation bit for bit", {
  # The walk's coin at step j is u < q(j); one bit of q decides some draws.
  # These are the tables the walk reads: the one stored for a fixed drift,
  # and the per-trial computation at a drawn drift.
  blocks <- list(
    list(spot_width = 1.8, shrink_rate = 0.01, w = -1, d = 0.3, fixed = TRUE),
    list(spot_width = 2.5, shrink_rate = 0.003, w = 1, d = 0.47, fixed = TRUE),
    list(spot_width = 1.6, shrink_rate = 0.02, w = -0.7, d = 0.1234567, fixed = FALSE),
    list(spot_width = 3.1, shrink_rate = -0.001, w = 2, d = -1.9, fixed = FALSE)
  )
  k <- sqrt(0.001) / 0.1
  for (b in blocks) {
    steps <- 400L
    compiled <- .C("step_probabilities", spot_width = b$spot_width,
                   shrink_rate = b$shrink_rate, steps = steps,
                   flanker_weight = b$w, drift = b$d, fixed = as.integer(b$fixed),
                   down = double(steps + 1), PACKAGE = "quorvel")$down[-1]
    att <- ref_attention(b$spot_width, b$shrink_rate, steps)
    c <- (((att$inner * b$w) * b$d + att$target * b$d) + (b$w * att$outer) * b$d) * k
    expect_identical(compiled, (1 - c) * 0.5,
                     label = paste(names(b), unlist(b), collapse = " "))
  }
})

test_that(".C refuses arguments of the wrong type", {
  block <- raw_block()
  block$trial_count <- 200
  expect_error(call_raw(block), "wrong type for argument 10")
  block <- raw_block()
  block$boundary <- 1L
  expect_error(call_raw(block), "wrong type for argument 1")
})

test_that("a schedule too large for memory is an R error, not a crash", {
  meminfo <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else ""
  kib <- function(field) {
    line <- grep(paste0("^", field, ":"), meminfo, value = TRUE)
    if (length(line) == 0L) NA_real_ else as.numeric(gsub("[^0-9]", "", line))
  }
  total_gib <- (kib("MemTotal") + kib("SwapTotal")) / 2^20
  skip_if(is.na(total_gib) || total_gib > 48,
          "needs a machine where 64 GiB cannot be allocated")
  block <- raw_block(step_limit = .Machine$integer.max, trial_count = 5L)
  expect_error(call_raw(block), "cannot allocate")
  # The session goes on working.
  set.seed(1)
  out <- call_raw(raw_block(trial_count = 5L))
  expect_true(all(pmax(out$lower_times, out$upper_times)[-1] > 300))
})

test_that("every generator kind R offers gives the same walk by either path", {
  # Under the default kinds the routine draws from its own copy of R's
  # Mersenne-Twister; under every other kind it draws through unif_rand().
  # Both must equal the walk that always draws through unif_rand().
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  kinds <- c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper", "Mersenne-Twister",
             "Knuth-TAOCP", "Knuth-TAOCP-2002", "L'Ecuyer-CMRG")
  normals <- c("Inversion", "Box-Muller", "Ahrens-Dieter", "Kinderman-Ramage",
               "Buggy Kinderman-Ramage")
  block <- raw_block(drift_sd = 0.2, start_range = 0.3, nondecision_range = 0.05,
                     boundary = 2.25, trial_count = 300L)
  for (kind in kinds) {
    for (normal in normals) {
      label <- paste(kind, normal)
      suppressWarnings(RNGkind(kind, normal, "Rejection"))
      set.seed(8)
      fast <- call_raw(block)
      fast_state <- .Random.seed
      set.seed(8)
      host <- call_host(block)
      expect_identical(fast, host, label = label)
      expect_identical(fast_state, .Random.seed, label = label)
      # And the draws are the generator's own: the plain-R walk agrees.
      if (normal %in% c("Inversion", "Box-Muller")) {
        set.seed(8)
        reference <- do.call(ref_spotdiffusion, block)
        expect_identical(fast[c("boundary", "lower_times", "upper_times")], reference,
                         label = label)
        expect_identical(fast_state, .Random.seed, label = label)
      }
    }
  }
  # The sample kind plays no part in the walk.
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rounding"))
  set.seed(9)
  rounding <- call_raw(block)
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(9)
  expect_identical(rounding, call_host(block))
})

test_that("the inlined normal quantile is R's qnorm() to the last bit", {
  quantile <- function(p) {
    .C("normal_quantile", as.double(p), length(p), value = double(length(p)),
       NAOK = TRUE, PACKAGE = "quorvel")$value
  }
  set.seed(12)
  tail_p <- exp(-runif(2e4, 0, 40.8))
  nudge <- function(x) c(x * (1 - 2^-52), x, x * (1 + 2^-52))
  probes <- list(
    central = runif(5e4, 0.075, 0.925),
    lower_tail = tail_p,
    upper_tail = (0.5 - tail_p) + 0.5,
    # As Inversion forms them: a whole part and a uniform over 2^27.
    generator = (floor(runif(5e4) * 2^27) + runif(5e4)) / 2^27,
    generator_extremes = c(2^-32 / 2^27, (2^27 - 1 + 2^-32) / 2^27, 1),
    branch_edges = c(nudge(0.075), nudge(0.925), nudge(exp(-25)), nudge(1 - exp(-25)), 0.5)
  )
  for (name in names(probes)) {
    expect_identical(quantile(probes[[name]]), qnorm(probes[[name]]), label = name)
  }
  # Outside what it covers it says so instead of guessing.
  expect_identical(quantile(c(0, -1, 1.5, NaN, exp(-800))), rep(NaN, 5))
})

test_that("the inlined generator's drift draws are R's rnorm() draws, bit for bit", {
  # The times of a walk hardly ever show a drift wrong in its last digits,
  # so the draws themselves are compared, from states in every position of
  # a block, with a mean and spread as a trial's drift has them.
  draws <- function(n, mean, sd) {
    .C("inlined_normals", as.double(mean), as.double(sd), as.integer(n),
       draws = double(n), inlined = 0L, PACKAGE = "quorvel")
  }
  for (k in 1:7) {
    set_generator_state(k)
    start <- .Random.seed
    got <- draws(700, 0.3, 2.5)
    after <- .Random.seed
    assign(".Random.seed", start, envir = globalenv())
    expected <- rnorm(700, 0.3, 2.5)
    if (got$inlined == 1L) {
      expect_identical(got$draws, expected, label = paste("state", k))
      expect_identical(after, .Random.seed, label = paste("state", k))
    }
  }
  set.seed(3)
  expect_identical(draws(1, 0.3, 2.5)$inlined, 1L)
})

test_that("a session that has drawn nothing yet is seeded as R would seed it", {
  old <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", old, envir = globalenv()), add = TRUE)
  rm(".Random.seed", envir = globalenv())
  out <- call_raw(raw_block(trial_count = 50L))
  expect_true(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  seed <- get(".Random.seed", envir = globalenv())
  expect_identical(seed[1], 10403L)
  expect_length(seed, 626L)
  expect_true(all(pmax(out$lower_times, out$upper_times)[-1] > 300))
})
