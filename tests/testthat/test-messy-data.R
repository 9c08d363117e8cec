# Data as labs have them, not as the model makes them: fast guesses, a slow
# tail, one participant whose keys were reversed throughout and one with a
# reversed block, RTs recorded in ms, three string conditions.
messy_lab <- function() {
  set.seed(77)
  weights <- c(congruent = 1, neutral = 0, incongruent = -1)
  parts <- lapply(sprintf("p%d", 1:5), function(id) {
    sim <- as.data.frame(spot_simulate(150, drift_mean = runif(1, 0.3, 0.45),
                                       flanker_weight = weights, step_limit = 2500))
    n <- nrow(sim)
    guess <- sample(n, round(0.03 * n))
    sim$rt[guess] <- runif(length(guess), 0.15, 0.25)
    sim$correct[guess] <- runif(length(guess)) < 0.5
    slow <- sample(setdiff(seq_len(n), guess), round(0.02 * n))
    sim$rt[slow] <- runif(length(slow), 1.5, 2.4)
    if (id == "p4") sim$correct <- !sim$correct
    if (id == "p5") {
      block <- seq_len(n) %% 4 == 0
      sim$correct[block] <- !sim$correct[block]
    }
    data.frame(subject = id, flanker = as.character(sim$condition),
               RT = round(1000 * sim$rt), acc = as.integer(sim$correct))
  })
  lab <- do.call(rbind, parts)
  lab$rt <- lab$RT / 1000
  lab
}

test_that("fits of messy lab data converge and say what is wrong with whom", {
  lab <- messy_lab()
  fits <- suppressMessages(spot_fit(lab, by = "subject", correct = "acc",
                                    condition = "flanker",
                                    flanker_weight = c(congruent = 1, neutral = NA,
                                                       incongruent = -1)))
  expect_true(all(fits$converged))
  # Reversed keys throughout: accuracy far below chance, named.
  expect_match(fits$message[fits$subject == "p4"], "accuracy is below chance in \"congruent\"")
  expect_false(any(grepl("below chance", fits$message[fits$subject != "p4"])))
  # A block reversed in every condition keeps their order of accuracy.
  expect_false(any(grepl("accuracy is lower where", fits$message)))
  # Guesses and the slow tail are left to the contaminant and the window:
  # the others' estimates stay where such data put them. Fast guesses drag
  # the RTs' 1% quantile far below the real responses; the search must
  # still start some non-decision times among them, or it settles on a
  # spotlight that explains the guesses with a short non-decision time.
  ok <- fits$subject %in% c("p1", "p2", "p3")
  expect_true(all(fits$drift_mean[ok] > 0.2 & fits$drift_mean[ok] < 0.6))
  expect_true(all(fits$nondecision[ok] > 0.15 & fits$nondecision[ok] < 0.35))
  expect_true(all(is.finite(fits$narrowing[ok])))
  expect_true(all(fits$flanker_weight.neutral[ok] > -0.6 & fits$flanker_weight.neutral[ok] < 0.6))
  # The reversed block shows as a lower accuracy and a weaker drift.
  expect_lt(fits$drift_mean[fits$subject == "p5"], min(fits$drift_mean[ok]))
  # The group figure and tables of the same data agree on the conditions.
  drawn <- record_plot(plot(fits[ok, ], type = "all"))
  expect_identical(drawn$texts[drawn$texts %in% c("congruent", "neutral", "incongruent")],
                   c("congruent", "neutral", "incongruent"))
})

test_that("a condition less accurate than one whose flankers favour the target less is named", {
  free <- c("nondecision", "drift_mean")
  fixed <- fixed_except(free)
  lower <- function(data, weights = c(congruent = 1, incongruent = -1)) {
    warned <- character(0)
    withCallingHandlers(spot_fit(data, free = free, fixed = fixed, starts = 1,
                                 flanker_weight = weights),
                        warning = function(w) {
                          warned <<- c(warned, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    grep("accuracy is lower where", warned, value = TRUE)
  }
  data <- simulated_trials(300, seed = 91)
  expect_length(lower(data), 0L)
  # A block of 130 congruent trials with the keys reversed: still above
  # chance, but below the incongruent trials.
  block <- which(data$condition == "congruent")[1:130]
  reversed <- data
  reversed$correct[block] <- !reversed$correct[block]
  accuracy <- tapply(reversed$correct, reversed$condition, mean)
  expect_gt(accuracy[["congruent"]], 0.5)
  expect_lt(accuracy[["congruent"]], accuracy[["incongruent"]])
  expect_match(lower(reversed), sprintf(paste0(
    "model cannot fit: \"congruent\" \\(%.2f, weight 1\\) below \"incongruent\" ",
    "\\(%.2f, weight -1\\); check for a block with the response keys reversed"),
    accuracy[["congruent"]], accuracy[["incongruent"]]))
  # Weights given the wrong way round say the same.
  expect_match(lower(data, c(congruent = -1, incongruent = 1)),
               "\"incongruent\" \\([0-9.]+, weight 1\\) below \"congruent\"")
  # Within a design, only cells of the same varied levels are compared.
  design <- rbind(transform(simulated_trials(150, seed = 92, drift_mean = 1.2), level = "easy"),
                  transform(simulated_trials(150, seed = 93, drift_mean = 0.15), level = "hard"))
  warned <- character(0)
  withCallingHandlers(spot_fit(design, free = free, fixed = fixed, starts = 1,
                               vary = list(drift_mean = "level")),
                      warning = function(w) {
                        warned <<- c(warned, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_false(any(grepl("accuracy is lower where", warned)))
})

test_that("RTs recorded in even or coarse steps are named, with the remedy", {
  parity_warnings <- function(data, ...) {
    warned <- character(0)
    fit <- withCallingHandlers(spot_fit(data, starts = 1, ...), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(fit = fit, said = grep("collapse the range of base times", warned, value = TRUE))
  }
  data <- simulated_trials(1500, seed = 9, nondecision_range = 0.06)
  # Steps of 10 ms: every RT even, and the range of base times collapses
  # onto them.
  binned <- transform(data, rt = round(rt * 100) / 100)
  found <- parity_warnings(binned)
  expect_length(found$said, 1L)
  expect_match(found$said, paste0("is even \\(as RTs recorded in steps of 10 ms do\\).*",
                                  "\\(nondecision_range .* s here\\).*",
                                  "runif\\(nrow\\(data\\), -0.005, 0.005\\)`$"))
  expect_lt(coef(found$fit)[["nondecision_range"]], 0.005)
  # The remedy it gives restores the range, without a word.
  set.seed(1)
  spread <- transform(binned, rt = rt + stats::runif(nrow(binned), -0.005, 0.005))
  restored <- parity_warnings(spread)
  expect_length(restored$said, 0L)
  expect_gt(coef(restored$fit)[["nondecision_range"]], 0.03)
  # Steps of 2 ms shifted to odd values; odd steps of 5 and 13 ms, which
  # alternate parity, and whole ms raise nothing.
  odd <- transform(data, rt = (2 * round(rt * 500) + 1) / 1000)
  free <- c("nondecision", "drift_mean")
  expect_match(parity_warnings(odd, free = free, fixed = fixed_except(free))$said,
               "is odd \\(as RTs recorded in steps of 2 ms do\\)")
  for (step in c(1, 5, 13)) {
    steps <- transform(data, rt = round(rt * 1000 / step) * step / 1000)
    said <- parity_warnings(steps, free = free, fixed = fixed_except(free))$said
    expect_identical(said, character(0), label = paste(step, "ms"))
  }
  # Frames at 60 Hz mix the parities, but lie on a grid too coarse for it.
  frames <- transform(data, rt = round(round(rt * 60) / 60, 3))
  expect_match(parity_warnings(frames, free = free, fixed = fixed_except(free))$said,
               paste0("the RTs lie on a grid about 16\\.[67] ms apart .*spread each RT over ",
                      "its 16\\.[67] ms .*runif\\(nrow\\(data\\), -0.0083, 0.0083\\)`$"))
  # Starting points spread over the walk mix the parities.
  expect_length(parity_warnings(binned, free = free,
                                fixed = utils::modifyList(fixed_except(free),
                                                          list(start_range = 1)))$said, 0L)
})

test_that("a non-decision time that makes room for fast guesses is named", {
  # 150 trials a condition, 6.8% of them replaced by guesses at 0.12 to
  # 0.22 s, either response equally likely; the true non-decision time is
  # 0.28 s.
  set.seed(3)
  n0 <- sample(c(150, 300, 700), 1)
  share <- runif(1, 0.02, 0.08)
  truth <- list(drift_mean = runif(1, 0.3, 0.5), nondecision = runif(1, 0.25, 0.35))
  sim <- as.data.frame(do.call(spot_simulate, c(list(n = n0, step_limit = 3000), truth)))
  guesses <- sample(nrow(sim), round(share * nrow(sim)))
  sim$rt[guesses] <- runif(length(guesses), 0.12, 0.22)
  sim$correct[guesses] <- runif(length(guesses)) < 0.5
  sim <- sim[c("condition", "rt", "correct")]
  fast <- sum(sim$rt < 0.2)
  fit_warnings <- function(data, ...) {
    warned <- character(0)
    fit <- withCallingHandlers(spot_fit(data, ...), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(fit = fit, guesses = grep("usually guesses", warned, value = TRUE))
  }

  plain <- fit_warnings(sim)
  expect_lt(coef(plain$fit)[["nondecision"]], 0.15)
  expect_length(plain$guesses, 1L)
  expect_match(plain$guesses, sprintf("non-decision time, %s s, lets the model produce the %d RTs faster than 0.2 s",
                                      format(signif(coef(plain$fit)[["nondecision"]], 2)), fast),
               fixed = TRUE)
  expect_match(plain$guesses, "`data[data$rt >= 0.2, ]`", fixed = TRUE)
  expect_match(plain$guesses, "larger `contaminant` share than 0.001 (such as 0.05)", fixed = TRUE)

  # Either remedy brings the non-decision time back, without the warning.
  remedies <- list(excluded = fit_warnings(sim[sim$rt >= 0.2, ]),
                   contaminant = fit_warnings(sim, contaminant = 0.05))
  for (name in names(remedies)) {
    expect_length(remedies[[name]]$guesses, 0L)
    expect_equal(coef(remedies[[name]]$fit)[["nondecision"]], truth$nondecision,
                 tolerance = 0.05, label = name)
  }
  # A non-decision time the user fixed is the user's choice.
  fixed <- fit_warnings(sim, fixed = list(nondecision = 0.1))
  expect_length(fixed$guesses, 0L)
})

test_that("the fast-guess warning needs a low free non-decision time and enough fast RTs", {
  warned <- function(rts, nondecision = 0.1, contaminant = 0.001,
                     free = c("nondecision", "drift_mean")) {
    setup <- list(free = free, contaminant = contaminant)
    params <- list(nondecision = nondecision, nondecision.easy = nondecision,
                   nondecision.hard = 0.3)
    tryCatch({
      quorvel:::warn_fast_guesses(rts, setup, params)
      NA_character_
    }, warning = conditionMessage)
  }
  slow <- rep(0.5, 980)
  cases <- list(
    list(rts = c(rep(0.15, 5), rep(0.5, 95)), warns = TRUE),
    list(rts = c(rep(0.15, 4), rep(0.5, 96)), warns = FALSE),    # fewer than 5
    list(rts = c(rep(0.15, 10), rep(0.5, 990)), warns = TRUE),
    list(rts = c(rep(0.15, 9), rep(0.5, 991)), warns = FALSE),   # under 1%
    list(rts = c(rep(0.2, 20), slow), warns = FALSE),         # 0.2 s is not faster
    list(rts = c(rep(0.15, 20), slow), nondecision = 0.15, warns = FALSE),
    list(rts = c(rep(0.15, 20), slow), free = "drift_mean", warns = FALSE),
    # Varied over cells: the earliest of the free ones counts.
    list(rts = c(rep(0.15, 20), slow), free = c("nondecision.easy", "nondecision.hard"),
         warns = TRUE))
  for (case in cases) {
    args <- case[setdiff(names(case), "warns")]
    expect_identical(!is.na(do.call(warned, args)), case$warns,
                     label = paste(deparse(args[setdiff(names(args), "rts")]), collapse = ""))
  }
  # A share at 0.05 or above is not suggested again.
  rts <- c(rep(0.15, 20), slow)
  expect_match(warned(rts), "than 0.001 (such as 0.05), and", fixed = TRUE)
  expect_match(warned(rts, contaminant = 0.1), "than 0.1, and", fixed = TRUE)
})

test_that("accuracy at chance where the flankers do not oppose the target is named", {
  # A `correct` column that holds the key pressed (the target pointed left
  # or right at random): about half "correct" in every condition.
  data <- simulated_trials(150, seed = 12)
  left <- runif(nrow(data)) < 0.5
  keys <- transform(data, correct = ifelse(left, correct, !correct))
  warned <- capture_warnings(spot_fit(keys, free = c("nondecision", "drift_mean"),
                                      fixed = fixed_except(c("nondecision", "drift_mean")),
                                      starts = 1))
  said <- grep("at chance", warned, value = TRUE)
  expect_length(said, 1L)
  congruent <- mean(keys$correct[keys$condition == "congruent"])
  expect_match(said, sprintf("accuracy is at chance in \"congruent\" (%.2f of 150 trials), where",
                             congruent), fixed = TRUE)
  expect_match(said, "not which key was pressed", fixed = TRUE)
  # The same participant's real responses are not.
  expect_false(any(grepl("at chance", capture_warnings(
    spot_fit(data, free = c("nondecision", "drift_mean"),
             fixed = fixed_except(c("nondecision", "drift_mean")), starts = 1)))))

  # The rule, condition by condition: 0.58 of 150 is within 2 standard
  # errors of a coin's 0.5, 0.59 is not; below 0.4 the responses look
  # reversed instead; too few trials, an opposing or unknown weight, or a
  # condition without trials say nothing.
  cases <- data.frame(accuracy = c(0.58, 0.59, 0.45, 0.39, 0.5, 0.5, 0.5, 0.5, NA),
                      counts = c(150, 150, 150, 150, 19, 20, 150, 150, 0),
                      weights = c(1, 1, 0, 1, 1, 1, -1, NA, 1),
                      chance = c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))
  for (i in seq_len(nrow(cases))) {
    named <- tryCatch({
      quorvel:::warn_chance_accuracy(c(a = cases$accuracy[i]), cases$counts[i], cases$weights[i])
      FALSE
    }, warning = function(w) grepl("\"a\"", conditionMessage(w)))
    expect_identical(named, cases$chance[i], label = paste("case", i))
  }
  # Several at once are named together.
  expect_warning(quorvel:::warn_chance_accuracy(c(congruent = 0.5, neutral = 0.52, incongruent = 0.3),
                                                c(100, 100, 100), c(1, 0, -1)),
                 "\"congruent\" \\(0.50 of 100 trials\\), \"neutral\" \\(0.52 of 100 trials\\), where")
})

test_that("data whose error trials were removed are named", {
  free <- c("nondecision", "drift_mean")
  said <- function(data) {
    grep("no response in the data is an error", capture_warnings(
      spot_fit(data, free = free, fixed = fixed_except(free), starts = 1)), value = TRUE)
  }
  data <- simulated_trials(150, seed = 19)
  correct_only <- data[data$correct, ]
  opposing <- sum(correct_only$condition == "incongruent")
  expect_gte(opposing, 100L)
  expect_identical(said(correct_only),
                   sprintf(paste("no response in the data is an error (%d trials, %d of them where",
                                 "the flankers oppose the target): if error trials were removed",
                                 "(as for an analysis of correct RTs), put them back; the model",
                                 "fits correct and error responses together, and without the",
                                 "errors its estimates are distorted"),
                           nrow(correct_only), opposing))
  expect_length(said(data), 0L)
  # With fewer than 100 opposing trials a participant can make no error.
  few <- correct_only[-which(correct_only$condition == "incongruent")[seq_len(opposing - 99L)], ]
  expect_length(said(few), 0L)
  expect_length(said(rbind(few, correct_only[correct_only$condition == "incongruent", ][1, ])), 1L)
})
