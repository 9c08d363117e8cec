#' Parametric bootstrap of a fit
#'
#' Simulates `R` data sets like the observed one (the same number of
#' trials in each condition) from the fit's estimates and refits each,
#' with the same free and fixed parameters and flanker weights, starting
#' from the estimates. The spread of the refitted estimates gives standard
#' errors and percentile intervals that do not rest on the curvature of the
#' likelihood. They are no better calibrated than [confint()]'s, though:
#' `bench/bench-uncertainty.R` measures the coverage of both, and the
#' `bench/README.md` in the sources gives its latest figures.
#'
#' Each data set has its own seed, drawn from the session's generator with
#' [sample.int()] before any fit, so `set.seed()` before the call
#' reproduces the result, sequentially or in parallel, and afterwards the
#' generator is where those `R` draws leave it, as after any of R's own
#' random functions. When the suggested package future.apply is installed,
#' the refits run through [future.apply::future_lapply()] on the backend
#' chosen with [future::plan()]; with progressr installed, progress is
#' reported through [progressr::with_progress()]. A refit that fails gives
#' a row of `NA` and its message. When the call is interrupted (or fails),
#' the workers that `plan(multisession)` or `plan(multicore)` started and
#' that are still refitting for it are stopped, with a message, and the
#' plan's workers start afresh, so that the next call does not wait for
#' them; a cluster of your own given to `plan(cluster)` is left alone.
#'
#' @param fit A `spot_fit` from [spot_fit()].
#' @param R Number of bootstrap data sets; a whole number from 1 to 100000.
#' @return An object of class `spot_boot`: a list with `estimate` (the
#'   fit's coefficients), `replicates` (a matrix with one row per data set
#'   and one column per coefficient), `seeds`, `messages` (`NA` where the
#'   refit worked) and `fit`. It has methods `print()`, `summary()` (the
#'   estimate, bootstrap mean, bias, standard error and percentile interval
#'   of each coefficient), `confint()` (percentile intervals) and `plot()`
#'   (a histogram per coefficient).
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, free = c("nondecision", "drift_mean"), starts = 1,
#'                 fixed = flanker_parameters[1, c("boundary", "nondecision_range",
#'                                                 "spot_width", "shrink_rate",
#'                                                 "step_limit")])
#' set.seed(1)
#' boot <- spot_boot(fit, R = 20)
#' boot
#' confint(boot)
#' }
#' @template nondecision-range
#' @export
spot_boot <- function(fit, R = 200) {
  if (!inherits(fit, "spot_fit")) stop_arg("fit", "a spot_fit from spot_fit()", fit)
  R <- check_whole(R, "R", min = 1, max = 1e5)
  if (length(coef(fit)) == 0L) {
    stop("`fit` has no free parameter: a bootstrap would refit nothing", call. = FALSE)
  }
  seeds <- sample.int(.Machine$integer.max, R)
  kinds <- RNGkind()
  # The refits run under their own seeds; the caller's generator ends where
  # the seeds' draws left it, whatever the backend did.
  after <- rng_snapshot()
  on.exit(rng_restore(after), add = TRUE)
  setup <- refit_setup(fit, nested = NULL, starts = 0L,
                       user_starts = as.data.frame(as.list(coef(fit))),
                       step_limit_given = TRUE,
                       parameters = list(step_limit = fit$parameters$step_limit))
  progress <- progress_bar(R)
  refits <- if (has_package("future.apply")) {
    run_futures(function(note) {
      future.apply::future_lapply(seeds, by_name("boot_refit"), fit = fit, setup = setup,
                                  kinds = kinds, progress = progress, note = note,
                                  future.seed = TRUE, future.packages = "quorvel")
    })
  } else {
    lapply(seeds, boot_refit, fit = fit, setup = setup, kinds = kinds, progress = progress)
  }
  parameter_names <- names(coef(fit))
  replicates <- matrix(NA_real_, R, length(parameter_names), dimnames = list(NULL, parameter_names))
  messages <- rep(NA_character_, R)
  for (i in seq_len(R)) {
    if (is.character(refits[[i]])) messages[i] <- refits[[i]] else replicates[i, ] <- refits[[i]]
  }
  structure(list(estimate = coef(fit), replicates = replicates, seeds = seeds,
                 messages = messages, fit = fit), class = "spot_boot")
}

# One bootstrap replicate: a data set simulated under its own seed and
# refitted from the estimates. The coefficients, or the error's message.
# The caller's generator kinds are used everywhere, so that parallel
# workers (which the future framework gives streams of their own kind)
# draw exactly what a sequential run draws.
boot_refit <- function(seed, fit, setup, kinds, progress, note = function() invisible()) {
  note()
  set.seed(seed, kind = kinds[1], normal.kind = kinds[2], sample.kind = kinds[3])
  sim <- stats::simulate(fit)
  result <- tryCatch({
    vary <- setup$vary
    # The simulated data hold the conditions in "condition" and every other
    # varied column under its own name.
    if (!is.null(vary)) vary[vary == trials_of(fit)$condition_column] <- "condition"
    # A simulated trial without a response is dropped, as in the data.
    trials <- suppressMessages(fit_data(sim, "rt", "correct", "condition", setup$weights, vary))
    refit <- withCallingHandlers(fit_trials(trials, setup),
                                 warning = function(w) invokeRestart("muffleWarning"))
    coef(refit)
  }, error = function(e) conditionMessage(e))
  progress()
  result
}

#' @export
print.spot_boot <- function(x, digits = 4, ...) {
  failed <- sum(!is.na(x$messages))
  cat(sprintf("<spot_boot: %d parametric bootstrap refits%s>\n", nrow(x$replicates),
              if (failed > 0L) sprintf(", %d failed", failed) else ""))
  s <- summary(x)
  print(s[c("estimate", "bias", "std_error")], digits = digits)
  invisible(x)
}

#' @rdname spot_boot
#' @param object,x A `spot_boot` from `spot_boot()`.
#' @param level The confidence level of the percentile intervals.
#' @param parm Names of coefficients; by default all.
#' @param ... Not used.
#' @export
summary.spot_boot <- function(object, level = 0.95, ...) {
  r <- object$replicates
  limits <- confint.spot_boot(object, level = level)
  data.frame(estimate = object$estimate,
             mean = colMeans(r, na.rm = TRUE),
             bias = colMeans(r, na.rm = TRUE) - object$estimate,
             std_error = apply(r, 2, stats::sd, na.rm = TRUE),
             lower = limits[, 1], upper = limits[, 2],
             row.names = names(object$estimate))
}

#' @rdname spot_boot
#' @export
confint.spot_boot <- function(object, parm, level = 0.95, ...) {
  level <- check_number(level, "level", min = 0, min_open = TRUE)
  if (level >= 1) stop_arg("level", "a single number between 0 and 1", level)
  parameter_names <- colnames(object$replicates)
  if (missing(parm)) parm <- parameter_names
  if (!is.character(parm) || !all(parm %in% parameter_names)) {
    stop_arg("parm", paste0("names of coefficients (",
                            paste(parameter_names, collapse = ", "), ")"),
             parm)
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  out <- t(vapply(parm, function(name) {
    stats::quantile(object$replicates[, name], probs, na.rm = TRUE, names = FALSE)
  }, c(0, 0)))
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * probs, trim = TRUE)))
  out
}

#' @rdname spot_boot
#' @export
plot.spot_boot <- function(x, ...) {
  parameter_names <- colnames(x$replicates)
  old <- open_panels(length(parameter_names), comfortable = c(2, 1.8),
                     titles = lapply(parameter_names, parameter_title))
  on.exit(close_panels(old), add = TRUE)
  graphics::par(mgp = c(2.6, 0.7, 0))
  for (name in parameter_names) {
    values <- x$replicates[, name]
    values <- values[!is.na(values)]
    if (length(values) == 0L) {
      graphics::plot.new()
      panel_labels(parameter_title(name))
      next
    }
    graphics::hist(values, breaks = "Sturges", col = "grey85", border = "grey40",
                   main = "", xlab = "", ylab = "")
    panel_labels(parameter_title(name), parameter_label(name), "Simulated data sets")
    graphics::abline(v = x$estimate[[name]], lwd = 2)
  }
  invisible(x)
}
