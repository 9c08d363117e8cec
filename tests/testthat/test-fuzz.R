# Seeded fuzzing of the raw routine and of the exported functions. Set
# QUORVEL_FUZZ_SCALE to run more cases (the sanitizer build in CI does).
fuzz_scale <- function() {
  scale <- suppressWarnings(as.numeric(Sys.getenv("QUORVEL_FUZZ_SCALE", "1")))
  if (is.na(scale) || scale <= 0) 1 else scale
}

special_doubles <- c(NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 1e-308, 5e-324,
                     -1, 1, 0.5, 0.09, 0.16, 0.005, 2.25, 1e6, -1e6, 1e15)

fuzz_double <- function(typical) {
  if (runif(1) < 0.35) sample(special_doubles, 1) else typical * exp(rnorm(1)) * sample(c(1, 1, 1, -1), 1)
}

fuzz_block <- function() {
  steps <- sample(c(-3L, 0L, 1L, 2L, 10L, 900L, 10000L, 1000000L, sample.int(3000, 1)), 1)
  budget <- 3e5
  most_trials <- max(1, floor(budget / max(steps, 1)))
  trials <- sample(c(-2L, 0L, 1L, 3L, as.integer(min(most_trials, sample.int(2000, 1))),
                     as.integer(most_trials)), 1)
  list(boundary = fuzz_double(2), nondecision = fuzz_double(0.3),
       drift_mean = fuzz_double(0.3), spot_width = fuzz_double(1.8),
       shrink_rate = fuzz_double(0.01),
       nondecision_range = if (runif(1) < 0.5) 0 else fuzz_double(0.05),
       start_range = if (runif(1) < 0.5) 0 else fuzz_double(0.5),
       drift_sd = if (runif(1) < 0.5) 0 else fuzz_double(0.1),
       flanker_weight = fuzz_double(1), trial_count = trials, step_limit = steps)
}

# Whether R's rnorm(mu, sigma) makes a draw, as the routine relies on.
normal_draw_made <- function(mu, sigma) {
  is.finite(mu) && is.finite(sigma) && sigma > 0
}

# Uniforms a normal draw takes: two under R's default Inversion method.
stopifnot(RNGkind()[2] == "Inversion")
uniforms_per_normal <- 2

# Blocks worth checking every time, ahead of the random ones: the ordinary
# block with and without a drift spread, no steps, no walk and no trials,
# and three trials that all end, so that each writes exactly one array.
fixed_blocks <- list(
  raw_block()[1:11],
  raw_block(drift_sd = 0.1)[1:11],
  raw_block(drift_sd = 0, step_limit = 10L)[1:11],
  raw_block(step_limit = 0L)[1:11],
  raw_block(boundary = 0, step_limit = 40L)[1:11],
  raw_block(trial_count = 0L)[1:11],
  raw_block(boundary = 0.16, trial_count = 3L)[1:11]
)

test_that("argument blocks never touch memory they do not own and draw exactly what they must", {
  # Each block starts from one of several kinds of generator state, and its
  # result (outputs and the state it leaves) must equal that of the walk
  # drawing through R's own unif_rand().
  set.seed(2026)
  cases <- c(fixed_blocks,
             replicate(round(1500 * fuzz_scale()), fuzz_block(), simplify = FALSE))
  sentinel <- -12345.5
  # Every check of every case is made; the failed ones are collected, with
  # the block that failed them, and reported together at the end (one
  # expectation per check would cost more than the calls themselves).
  failures <- character(0)
  for (k in seq_along(cases)) {
    block <- cases[[k]]
    n <- max(block$trial_count, 0L)
    block$lower_times <- rep(sentinel, n + 4)
    block$upper_times <- rep(sentinel, n + 4)
    set_generator_state(k)
    out <- call_raw(block)
    after <- .Random.seed
    set_generator_state(k)
    host <- call_host(block)

    outside <- c(1, (n + 2):(n + 4))
    lower <- out$lower_times[seq_len(n) + 1]
    upper <- out$upper_times[seq_len(n) + 1]
    written_lower <- !(lower %in% sentinel)
    written_upper <- !(upper %in% sentinel)
    checks <- c(
      lower_outside_untouched = identical(out$lower_times[outside], rep(sentinel, 4)),
      upper_outside_untouched = identical(out$upper_times[outside], rep(sentinel, 4)),
      at_most_one_array_per_trial = !any(written_lower & written_upper),
      every_trial_written = k != length(fixed_blocks) || all(written_lower | written_upper),
      boundary_reset_only_below_0 = identical(
        out$boundary, if (isTRUE(block$boundary < 0)) 0 else block$boundary),
      same_as_through_unif_rand = identical(out, host) && identical(after, .Random.seed)
    )

    # Where the outputs tell how many steps each trial took, the generator
    # advanced by exactly those draws: two uniforms, a normal draw when the
    # drift has a spread, and one uniform per step, replayed in one go.
    steps_limit <- max(block$step_limit, 0)
    base <- quorvel:::round_half_away(block$nondecision / 0.001)
    time <- ifelse(written_lower, lower, ifelse(written_upper, upper, NA))
    # (runif(0) would not store the state R repairs on loading, as a call
    # that draws nothing does; the comparison above covers such calls.)
    per_trial <- 2 + uniforms_per_normal * normal_draw_made(block$drift_mean, block$drift_sd)
    if (isTRUE(block$nondecision_range == 0) && is.finite(base) && abs(base) < 2^50 &&
        all(is.finite(time) | is.na(time)) && n > 0) {
      steps <- ifelse(is.na(time), steps_limit, time - base)
      set_generator_state(k)
      runif(per_trial * n + sum(steps))
      checks <- c(checks,
                  steps_within_limit = all(steps >= 1 & steps <= steps_limit | is.na(time)),
                  generator_advanced_by_the_draws = identical(after, .Random.seed))
    }
    if (!all(checks)) {
      failures <- c(failures, sprintf(
        "case %d (%s) failed %s", k,
        paste(names(block)[1:11], unlist(block[1:11]), sep = "=", collapse = " "),
        paste(names(checks)[!checks], collapse = ", ")))
    }
  }
  expect_identical(failures, character(0))
})

# Values of every kind an argument might be given by mistake.
fuzz_argument <- function() {
  pool <- list(NULL, NA, NaN, Inf, -Inf, 0, -1, 1e300, -1e-300, 2.5, 1L,
               .Machine$integer.max, "a", "1", TRUE, c(1, 2), numeric(0),
               list(1), factor("x"), 1 + 2i, as.Date("2026-01-01"),
               matrix(1:4, 2), function() 1, c(a = 1))
  pool[[sample.int(length(pool), 1)]]
}

# An error from the package's own checks has no call attached, where one
# from deep inside R or the compiled code would, and it names the argument
# that was given the bad value (a column argument through the column it
# names, the model's parameters and their combinations by name).
# A call that does not fail must return what its function promises: `valid`
# says whether the result is sound.
expect_clean_outcome <- function(expr, arg, label, valid) {
  result <- tryCatch(withCallingHandlers(expr,
                       warning = function(w) invokeRestart("muffleWarning"),
                       message = function(m) invokeRestart("muffleMessage")),
                     error = function(e) e)
  if (inherits(result, "error")) {
    message <- conditionMessage(result)
    expect_null(conditionCall(result), label = paste(label, message))
    named <- sprintf("`%s( =)?`|`(data|x)` (must|has no|gives|names)|`x\\$|^cannot allocate|%s",
                     arg, "would need .* of memory")
    expect_match(message, named, label = paste(label, message))
  } else {
    expect_true(isTRUE(valid(result)), label = paste(label, "returned an unsound result"))
  }
}

# What each function's result must satisfy, whatever it was given.
probability <- function(x) is.numeric(x) && all(is.na(x) | (x >= 0 & x <= 1 + 1e-12))
sound <- list(
  spot_simulate = function(r) {
    inherits(r, "spot_sim") && all(is.na(r$rt) | (is.finite(r$rt) & r$rt >= 0)) &&
      identical(is.na(r$rt), is.na(r$correct))
  },
  spot_predict = function(r) {
    inherits(r, "spot_pred") && probability(r$upper) && probability(r$lower) &&
      all(abs(colSums(r$upper) + colSums(r$lower) + r$no_response - 1) < 1e-6)
  },
  spot_attention = function(r) {
    nrow(r) == 0L || (probability(r$target) && probability(r$inner) &&
                        all(abs(r$target + r$inner + r$outer - 1) < 1e-12))
  },
  spot_quantiles = function(r) {
    inherits(r, "spot_quantiles") && probability(r$p_response) &&
      all(tapply(r$rt, paste(r$condition, r$outcome),
                 function(q) all(is.na(q)) || all(diff(q[order(r$prob[!is.na(q)])]) >= 0)))
  },
  spot_caf = function(r) inherits(r, "spot_caf") && probability(r$accuracy),
  spot_delta = function(r) {
    inherits(r, "spot_delta") && isTRUE(all.equal(r$delta, r$comparison - r$reference))
  },
  dspot = function(r) is.numeric(r) && all(is.na(r) | r >= 0 | r <= 0),
  spot_fit = function(r) {
    inherits(r, "spot_fit") && is.finite(r$log_lik) && r$log_lik <= 0 &&
      all(is.finite(coef(r)))
  },
  spot_convert = function(r) is.numeric(unlist(r)) && !is.null(names(r)),
  confint = function(r) {
    is.matrix(r) && ncol(r) == 2L && all(is.na(r[, 1]) | is.na(r[, 2]) | r[, 1] <= r[, 2])
  },
  spot_average = function(r) {
    inherits(r, "spot_quantiles") && all(is.na(r$rt_se) | r$rt_se >= 0) &&
      all(r$groups <= 2L)
  },
  spot_boot = function(r) {
    inherits(r, "spot_boot") && nrow(r$replicates) == 1L
  }
)

test_that("exported functions answer bad arguments with their own errors", {
  set.seed(99)
  small <- data.frame(condition = rep(c("congruent", "incongruent"), each = 20),
                      rt = 0.3 + rexp(40, 10), correct = rep(c(TRUE, FALSE), 20))
  # Calls f with its usual arguments, one of them replaced.
  with_defaults <- function(f, defaults) {
    function(arg, value) {
      defaults[arg] <- list(value)
      do.call(f, defaults)
    }
  }
  # The small data fit the small model badly, their congruent trials are
  # correct half the time, and each of its two groups lacks one outcome:
  # all are said.
  expect_warning(expect_warning(
    fitted_small <- spot_fit(small, free = "drift_mean", starts = 1,
                             fixed = list(boundary = 4, step_limit = 800)),
    "have probability 0 under the fitted model"),
    "accuracy is at chance in \"congruent\" \\(0.50 of 20 trials\\)")
  expect_warning(expect_warning(
    grouped_small <- spot_quantiles(transform(small, id = rep(c("a", "b"), 20)), by = "id",
                                    probs = c(0.3, 0.7)),
    "id a: no trials for error responses"), "id b: no trials for correct responses")
  calls <- list(
    spot_simulate = with_defaults(spot_simulate, list(n = 20, boundary = 3, step_limit = 200)),
    spot_predict = with_defaults(spot_predict, list(boundary = 3, step_limit = 200)),
    spot_attention = with_defaults(spot_attention, list(steps = 50)),
    spot_quantiles = with_defaults(spot_quantiles, list(data = small)),
    spot_caf = with_defaults(spot_caf, list(data = small)),
    spot_delta = with_defaults(spot_delta, list(data = small)),
    dspot = with_defaults(dspot, list(rt = small$rt, response = small$correct,
                                      condition = small$condition, boundary = 3,
                                      step_limit = 200)),
    spot_fit = with_defaults(spot_fit, list(data = small, free = "drift_mean", starts = 1,
                                            fixed = list(boundary = 4, step_limit = 800))),
    spot_convert = with_defaults(spot_convert, list(x = c(boundary = 10, nondecision = 0.3,
                                                         drift_mean = 0.3))),
    confint = with_defaults(confint, list(object = fitted_small, parm = "drift_mean")),
    spot_average = with_defaults(spot_average, list(x = grouped_small)),
    spot_boot = with_defaults(spot_boot, list(fit = fitted_small, R = 1))
  )
  arguments <- list(
    spot_simulate = c("n", "boundary", "nondecision", "drift_mean", "spot_width",
                      "shrink_rate", "flanker_weight", "nondecision_range",
                      "start_range", "drift_sd", "step_limit"),
    spot_predict = c("boundary", "nondecision", "drift_mean", "flanker_weight",
                     "drift_sd", "step_limit", "drift_nodes", "start_range"),
    spot_attention = c("spot_width", "shrink_rate", "steps"),
    spot_quantiles = c("data", "probs", "rt", "correct", "condition"),
    spot_caf = c("data", "bins", "rt", "correct", "condition"),
    spot_delta = c("data", "probs", "reference", "comparison", "rt"),
    dspot = c("rt", "response", "condition", "log", "boundary"),
    spot_fit = c("data", "free", "fixed", "flanker_weight", "method", "starts", "start", "by",
                 "vary", "contaminant", "control", "rt"),
    spot_convert = c("x", "to", "s", "shares", "se"),
    confint = c("parm", "level", "method"),
    spot_average = "x",
    spot_boot = c("R", "fit")
  )
  for (round in seq_len(round(150 * fuzz_scale()))) {
    f <- sample(names(calls), 1)
    arg <- sample(arguments[[f]], 1)
    value <- fuzz_argument()
    expect_clean_outcome(calls[[f]](arg, value), arg,
                         label = sprintf("%s(%s = %s)", f, arg, deparse(value)[1]),
                         valid = sound[[f]])
  }
})
