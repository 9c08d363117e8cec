# What a fit warns of: data that the model cannot describe as they stand
# (coarse RTs, fast guesses, far slow tails, chance accuracy, reversed
# keys), and estimates the data cannot pin down.

# RTs recorded at an even resolution (2, 10 or 20 ms, say) all fall on
# whole milliseconds of one parity, and so do the passages of a walk from
# a common start: the fit can then collapse the range of base times onto
# that parity, which moves the other estimates as well. RTs on a grid of
# 15 ms or more (such as frames at 60 Hz) do the same whatever their
# parity. Spreading each RT over its recording interval undoes it.
warn_coarse_rts <- function(rts, params) {
  if (length(rts) < 50L || !isTRUE(params$start_range == 0)) return(invisible())
  ms <- round(rts * 1000)
  even <- mean(ms %% 2 == 0)
  one_parity <- even <= 0.01 || even >= 0.99
  grid <- rt_grid_step(ms)
  if (!one_parity && !isTRUE(grid >= 15)) return(invisible())
  step <- if (one_parity) {
    # The recording's resolution: the coarsest that almost every RT keeps to.
    resolutions <- c(20L, 16L, 10L, 8L, 6L, 4L, 2L)
    keeps <- vapply(resolutions, function(r) {
      max(tabulate(as.integer(ms %% r) + 1L, r)) >= 0.99 * length(ms)
    }, NA)
    resolutions[which(keeps)[1]]
  } else {
    round(grid, 1)
  }
  range <- params$nondecision_range
  warning(sprintf(paste(
    "%s: the fit can collapse the range of base times onto them%s, which moves the other",
    "estimates too; spread each RT over its %s ms before fitting, such as",
    "`data$rt <- data$rt + runif(nrow(data), -%s, %s)`"),
    if (one_parity) {
      sprintf(paste("every RT falls on a whole number of milliseconds that is %s (as RTs",
                    "recorded in steps of %d ms do), and so does every passage of the walk",
                    "from a common start"),
              if (even >= 0.99) "even" else "odd", step)
    } else {
      sprintf(paste("the RTs lie on a grid about %s ms apart (as RTs recorded in steps of",
                    "that size do), which the model's RTs, on every millisecond, are not"),
              format(step))
    },
    if (is.numeric(range) && length(range) == 1L && !is.na(range)) {
      sprintf(" (nondecision_range %s s here)", format(signif(range, 2)))
    } else "",
    format(step), format(signif(step / 2000, 2)), format(signif(step / 2000, 2))),
    call. = FALSE)
}

# The spacing (ms) of the grid that the central 90% of the RTs (in whole
# ms) lie on: their span over the number of grid steps it holds, a gap
# between neighbouring values counting as so many median gaps; NA when
# the RTs are too few to fill single milliseconds, so that their gaps
# would say nothing of the recording.
rt_grid_step <- function(ms) {
  ends <- stats::quantile(ms, c(0.05, 0.95), names = FALSE)
  central <- ms[ms >= ends[1] & ms <= ends[2]]
  if (length(central) < max(100, ends[2] - ends[1])) return(NA_real_)
  gaps <- diff(sort(unique(central)))
  if (length(gaps) == 0L) return(NA_real_)
  sum(gaps) / sum(pmax(1, round(gaps / stats::median(gaps))))
}

# Fast guesses (RTs below about 0.2 s, at chance) are more than the small
# default share of contaminants can take in: a fit then starts its base
# times early enough to produce them and spreads them over the RTs of the
# real responses, which moves every other estimate as well (on simulated
# sets with 4% to 8% guesses, non-decision times of 0.08 s spread over
# 0.6 s, from true ones of 0.25 to 0.35 s). A free non-decision time that
# ends below `guess_nondecision` with such RTs in the data is the mark of
# it.
warn_fast_guesses <- function(rts, setup, params) {
  free <- setup$free[parameter_of(setup$free) == "nondecision"]
  if (length(free) == 0L) return(invisible())
  earliest <- min(vapply(free, function(name) params[[name]], 0))
  fast <- sum(rts < guess_rt)
  if (!(earliest < guess_nondecision) || fast < max(5, 0.01 * length(rts))) {
    return(invisible())
  }
  warning(sprintf(paste(
    "the fitted non-decision time, %s s, lets the model produce the %d RTs faster than",
    "%s s (%.1f%% of the trials); RTs that fast are usually guesses, and fitting them",
    "distorts every estimate: exclude them before fitting (such as `data[data$rt >= %s, ]`), or",
    "give a larger `contaminant` share than %s%s, and compare the fits"),
    format(signif(earliest, 2)), fast, format(guess_rt), 100 * fast / length(rts),
    format(guess_rt), format(setup$contaminant),
    if (setup$contaminant < 0.05) " (such as 0.05)" else ""), call. = FALSE)
  invisible()
}

# RTs faster than this (s) are taken as possible guesses, and a fitted
# non-decision time below `guess_nondecision` (s) as one that makes room
# for them: manual responses in choice tasks rarely come earlier.
guess_rt <- 0.2
guess_nondecision <- 0.15

# A window that follows the slowest RT should not follow one absurd RT:
# say so when the slowest lies far beyond the rest. The rest are the
# fastest 95%: a few timeouts (3 of 180 trials, say) are more than 1% of
# a participant's trials, and would hide among a 99% quantile.
warn_far_rts <- function(rts) {
  if (length(rts) < 20L) return(invisible())
  typical <- stats::quantile(rts, 0.95, names = FALSE)
  cut_off <- max(4 * typical, typical + 3)
  slowest <- max(rts)
  if (slowest > cut_off) {
    far <- sum(rts > cut_off)
    warning(sprintf(paste("the slowest RT, %s s, is far beyond the rest (95%% are below %s s),",
                          "and the fit's window of response times runs to it: exclude the",
                          "%d RT%s beyond a cut-off before fitting (such as",
                          "`data[data$rt < %s, ]`), or give `fixed = list(step_limit = ...)`"),
                    format(signif(slowest, 4)), format(signif(typical, 3)), far,
                    if (far == 1L) "" else "s", format(signif(cut_off, 2))),
            call. = FALSE)
  }
  invisible()
}

# The warnings a fit deserves: a flat objective, trials beyond the model's
# window, data the model calls impossible, parameters at the edges of
# their ranges, thin conditions, responses that look reversed, and an
# optimiser that did not converge. `params` holds every value the fit
# used, varied ones included.
diagnose_fit <- function(fit, params) {
  trials <- trials_of(fit)
  setup <- settings_of(fit)
  warn_fit_objective(fit, trials, setup)
  warn_coarse_rts(trials$rt, params)
  warn_fast_guesses(trials$rt, setup, params)
  warn_range_ends(setup, params)
  warn_condition_accuracy(trials, setup, params)
  if (!fit$convergence$converged) {
    warning("the optimiser did not converge: ", fit$convergence$message, call. = FALSE)
  }
  invisible()
}

# A flat objective, trials beyond the model's window, and data the model
# gives probability 0.
warn_fit_objective <- function(fit, trials, setup) {
  pred <- fit$prediction
  impossible <- fit$impossible
  value <- fit$objective
  flat <- length(setup$free) > 0L &&
    all(abs(fit$starts$initial - value) < 1e-9 * max(1, abs(value)))
  if (flat) {
    warning("the objective is flat: no starting point improved on its start, ",
            "so the estimates say nothing about the data; check that the data ",
            "vary in RT and accuracy and that the free parameters matter",
            call. = FALSE)
  }
  beyond <- sum(rt_steps(trials$rt) > pred$first_step + length(pred$rt) - 1)
  if (beyond > 0L) {
    warning(sprintf(paste(
      "%d trial%s slower than the fitted model can respond (nondecision +",
      "nondecision_range / 2 + step_limit = %s s) and count only as",
      "contaminants; raise `step_limit`, or leave it out so that the fit",
      "chooses one that covers the data"),
      beyond, if (beyond == 1L) " is" else "s are",
      format(max(pred$rt))), call. = FALSE)
  }
  if (impossible > 0.1) {
    warning(sprintf(paste(
      "%.0f%% of the data have probability 0 under the fitted model and are",
      "explained only as contaminants (RTs faster than the non-decision time,",
      "later than step_limit, or of the wrong parity when nondecision_range",
      "and start_range are both 0); the estimates are not trustworthy.%s"),
      100 * impossible,
      if (!"nondecision_range" %in% setup$free && setup$base$nondecision_range == 0) {
        " Free `nondecision_range` to let RTs of both parities occur."
      } else ""), call. = FALSE)
  }
  invisible()
}

# Estimates at the end of the range they were searched over.
warn_range_ends <- function(setup, params) {
  if ("spot_width" %in% setup$free && params$spot_width > 0.99 * max_spot_width) {
    warning(sprintf(paste(
      "spot_width ran to the edge of its range (%s item widths): the data do not",
      "tell a wide spotlight that shrinks fast from a narrower one that shrinks",
      "slowly; report the time it needs to narrow, spot_width / shrink_rate = %.1f ms,",
      "or fix spot_width"), format(max_spot_width),
      params$spot_width / params$shrink_rate), call. = FALSE)
  }
  # The starting points spread over the whole walk: the data cannot tell a
  # wider spread, and every interval of it ends at the edge.
  at_edge <- intersect(setup$free[parameter_of(setup$free) == "start_range"], names(params))
  at_edge <- at_edge[vapply(at_edge, function(name) {
    params[[name]] > 0.99 * params$boundary
  }, NA)]
  if (length(at_edge) > 0L) {
    warning(sprintf(paste("%s ran to the edge of its range (the boundary, %s): the starting",
                          "points spread over the whole walk, and the data may not identify",
                          "the spread; fix it, or compare the fit with start_range 0 by",
                          "anova()"), paste(at_edge, collapse = ", "),
                    format(params$boundary)), call. = FALSE)
  }
  if ("boundary" %in% setup$free &&
      boundary_steps(params$boundary) %in% fit_steps_range) {
    warning(sprintf(paste("boundary ended at the edge of its search range (%d walk steps",
                          "from the middle, boundary %s): the best fit may lie beyond it"),
                    boundary_steps(params$boundary), format(params$boundary)), call. = FALSE)
  }
  estimated <- estimated_weights(setup$weights)
  edge <- estimated[abs(vapply(estimated, function(name) params[[name]], 0)) > 0.999]
  if (length(edge) > 0L) {
    warning(sprintf(paste("%s ended at the edge of its range (-1 to 1): the condition acts",
                          "like a fully congruent or incongruent one, or the data cannot",
                          "tell its weight"), paste(edge, collapse = ", ")), call. = FALSE)
  }
  invisible()
}

# Conditions with few trials, and accuracy that looks reversed, at chance,
# without errors or in an order the weights do not give.
warn_condition_accuracy <- function(trials, setup, params) {
  counts <- table(trials$condition)
  small <- counts[counts > 0L & counts < 10L]
  if (length(small) > 0L) {
    warning(sprintf("few trials to fit in %s; estimates from fewer than about 10 trials a condition are unreliable",
                    paste(sprintf("%s (%d)", dQuote(names(small), FALSE), small),
                          collapse = ", ")), call. = FALSE)
  }
  # Accuracy below chance in a congruent-like condition is rarely a
  # participant's: it is the mark of responses coded the wrong way round,
  # such as a block with the response keys reversed.
  accuracy <- tapply(trials$correct, trials$condition, mean)
  shown <- counts[names(accuracy)]
  weights <- cell_weights(setup, params)[names(accuracy)]
  reversed <- names(accuracy)[shown >= 20L & accuracy < 0.4 & !is.na(weights) & weights >= 0]
  if (length(reversed) > 0L) {
    warning(sprintf(paste("accuracy is below chance in %s, where the flankers do not oppose",
                          "the target: check that the responses are coded the right way round",
                          "(a block with the response keys reversed?), and drop or recode",
                          "such trials before fitting"),
                    paste(sprintf("%s (%.2f)", dQuote(reversed, FALSE), accuracy[reversed]),
                          collapse = ", ")), call. = FALSE)
  }
  warn_chance_accuracy(accuracy, shown, weights)
  warn_no_errors(trials$correct, shown, weights)
  if (length(reversed) == 0L) warn_accuracy_order(trials, setup, params, counts, accuracy)
  invisible()
}

# Where the flankers do not oppose the target, accuracy not clearly above
# chance (less than 2 standard errors of a coin's above 0.5, from 20 trials
# on; below 0.4 the responses look reversed instead) is the mark of a
# `correct` column that codes the key pressed rather than whether it was
# right, or of a participant who responded at random: either way the data
# say nothing of the drift. `accuracy`, `counts` and `weights` are by
# condition, in the same order.
warn_chance_accuracy <- function(accuracy, counts, weights) {
  counts <- as.vector(counts)
  above_chance <- (accuracy - 0.5) / sqrt(0.25 / counts)
  chance <- counts >= 20L & accuracy >= 0.4 & above_chance < 2 & !is.na(weights) &
    weights >= 0
  chance[is.na(chance)] <- FALSE
  if (any(chance)) {
    warning(sprintf(paste("accuracy is at chance in %s, where the flankers do not oppose the",
                          "target: check that `correct` says whether each response was",
                          "correct (not which key was pressed), and whether the participant",
                          "responded at random; such data say nothing of the drift"),
                    paste(sprintf("%s (%.2f of %d trials)", dQuote(names(accuracy)[chance], FALSE),
                                  accuracy[chance], counts[chance]), collapse = ", ")),
            call. = FALSE)
  }
  invisible()
}

# Data without a single error, though 100 or more of their trials had
# flankers that oppose the target, are most often data whose error trials
# were removed (as for an analysis of correct RTs): the model fits both
# responses together, and without the errors it puts the boundary far out.
# A participant 97% correct there makes no error in 100 such trials once in
# 20. `counts` and `weights` are by condition, in the same order.
warn_no_errors <- function(correct, counts, weights) {
  opposing <- sum(as.vector(counts)[!is.na(weights) & weights < 0])
  if (!all(correct) || opposing < 100) return(invisible())
  warning(sprintf(paste("no response in the data is an error (%d trials, %d of them where the",
                        "flankers oppose the target): if error trials were removed (as for",
                        "an analysis of correct RTs), put them back; the model fits correct",
                        "and error responses together, and without the errors its estimates",
                        "are distorted"), length(correct), as.integer(opposing)), call. = FALSE)
  invisible()
}

# The model makes a condition at least as accurate as any whose flankers
# favour the target less (all else equal, as within one set of varied
# levels). Data that are clearly less accurate where the flankers favour
# the target more cannot be fitted: a block with the response keys
# reversed, or swapped labels or weights, are the usual causes.
warn_accuracy_order <- function(trials, setup, params, counts, accuracy) {
  weights <- cell_weights(setup, params)
  groups <- if (is.null(setup$cells)) {
    list(names(accuracy))
  } else {
    lapply(cell_groups(setup$cells, setup$vary), function(rows) setup$cells$cell[rows])
  }
  correct <- tapply(trials$correct, trials$condition, sum)
  found <- character(0)
  for (cells in groups) {
    cells <- cells[counts[cells] >= 20L & !is.na(weights[cells])]
    for (high in cells) {
      for (low in cells[weights[cells] <= weights[[high]] & cells != high]) {
        n <- c(counts[[high]], counts[[low]])
        pooled <- (correct[[high]] + correct[[low]]) / sum(n)
        gap <- accuracy[[low]] - accuracy[[high]]
        z <- gap / sqrt(pooled * (1 - pooled) * sum(1 / n))
        if (is.finite(z) && z > 3.5) {
          found <- c(found, sprintf("%s (%.2f, weight %s) below %s (%.2f, weight %s)",
                                    dQuote(high, FALSE), accuracy[[high]],
                                    format(signif(weights[[high]], 3)), dQuote(low, FALSE),
                                    accuracy[[low]], format(signif(weights[[low]], 3))))
        }
      }
    }
  }
  if (length(found) > 0L) {
    warning(sprintf(paste("accuracy is lower where the flankers favour the target more, which",
                          "the model cannot fit: %s; check for a block with the response keys",
                          "reversed, or for swapped condition labels or weights"),
                    paste(found, collapse = "; ")), call. = FALSE)
  }
  invisible()
}

# The spotlight's width and shrink rate act only through the difference
# between conditions' flanker weights: with one condition, or weights all
# alike, the data cannot tell them apart.
check_identifiable <- function(trials, setup) {
  spotlight <- intersect(c("spot_width", "shrink_rate"), parameter_of(setup$free))
  if (length(spotlight) == 0L) return(invisible())
  present <- levels(droplevels(trials$condition))
  if (!is.null(setup$cells)) {
    present <- unique(setup$cells$condition[match(present, setup$cells$cell)])
  }
  weights <- unique(unname(setup$weights[present]))
  if (length(weights) < 2L) {
    stop(sprintf(paste(
      "the data cannot identify %s: they have %s, and the spotlight matters only",
      "through the difference between conditions' flanker weights; fix %s, for",
      "instance `fixed = list(spot_width = 0.001, shrink_rate = 0)` for a",
      "spotlight on the target from the start (an ordinary diffusion model)"),
      paste(spotlight, collapse = " and "),
      if (length(present) == 1L) sprintf("one condition (%s)", dQuote(present, FALSE))
      else sprintf("conditions whose flanker weights are all %s", format(weights)),
      if (length(spotlight) == 1L) "it" else "them"), call. = FALSE)
  }
  invisible()
}
