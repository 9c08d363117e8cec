# Fitting every group of a data set: in parallel through the future
# framework when future.apply is installed, one after another otherwise,
# with the same results; progress goes through progressr when it is there.

fit_groups <- function(data, by, setup, rt, correct, condition,
                       parallel = has_package("future.apply")) {
  groups <- split_groups(data, by)
  if (length(groups) == 0L) stop("`data` has no groups to fit", call. = FALSE)
  # A condition without a weight would fail every group alike: say it once.
  if (is.character(condition) && length(condition) == 1L && condition %in% names(data)) {
    check_weighted(as.character(data[[condition]][!is.na(data[[by]])]), setup$weights)
  }

  # Fits draw no random numbers, and neither may the machinery around them:
  # the caller's generator (its kinds and seed) is left exactly as it was.
  rng <- rng_snapshot()
  on.exit(rng_restore(rng), add = TRUE)
  progress <- progress_bar(length(groups))
  labels <- sprintf("%s %s", by, names(groups))
  fits <- if (parallel) {
    run_futures(function(note) {
      future.apply::future_Map(
        by_name("fit_group"), groups, labels,
        MoreArgs = list(setup = setup, rt = rt, correct = correct, condition = condition,
                        progress = progress, note = note),
        future.seed = FALSE, future.packages = "quorvel")
    })
  } else {
    suggest_parallel_fits()
    Map(fit_group, groups, labels,
        MoreArgs = list(setup = setup, rt = rt, correct = correct,
                        condition = condition, progress = progress))
  }
  group_table(fits, names(groups), by, setup)
}

has_package <- function(name) requireNamespace(name, quietly = TRUE)

# Said once a session.
suggest_parallel_fits <- function() {
  if (isTRUE(quorvel_state$parallel_hint_given)) return(invisible())
  quorvel_state$parallel_hint_given <- TRUE
  message("fitting the groups one after another; for parallel fits with progress, ",
          "install the packages future.apply and progressr, then choose a backend ",
          "with future::plan()")
}

quorvel_state <- new.env(parent = emptyenv())

# Fits one group; an error becomes the result, warnings are kept with the
# fit instead of being raised once per group, and messages say which group
# they are about.
fit_group <- function(group, label, setup, rt, correct, condition, progress,
                      note = function() invisible()) {
  note()
  fit <- withCallingHandlers(
    fit_keeping_warnings(
      with_covariance(fit_trials(fit_data(group, rt, correct, condition, setup$weights,
                                          setup$vary), setup))),
    message = function(m) {
      message(label, ": ", conditionMessage(m), appendLF = FALSE)
      invokeRestart("muffleMessage")
    })
  progress()
  fit
}

# The fit that `expr` makes, with the warnings it gave kept in its
# `warnings` field instead of raised, or the error that stopped it.
fit_keeping_warnings <- function(expr) {
  warnings_seen <- character(0)
  fit <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warnings_seen <<- c(warnings_seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  if (!inherits(fit, "error")) fit$warnings <- warnings_seen
  fit
}

group_table <- function(fits, labels, by, setup) {
  # With varied parameters each group's coefficients follow its levels.
  worked <- Filter(function(fit) !inherits(fit, "error"), fits)
  coefficient_names <- if (length(worked) > 0L) {
    unique(unlist(lapply(worked, function(fit) names(coef(fit)))))
  } else {
    setup$free
  }
  rows <- lapply(seq_along(fits), function(i) {
    fit <- fits[[i]]
    row <- data.frame(group = labels[i])
    names(row) <- by
    failed <- inherits(fit, "error")
    for (name in coefficient_names) {
      row[[name]] <- if (failed) NA_real_ else unname(coef(fit)[name])
    }
    if (all(c("spot_width", "shrink_rate") %in% coefficient_names)) {
      row$narrowing <- row$spot_width / row$shrink_rate
    }
    row$logLik <- if (failed) NA_real_ else fit$log_lik
    row$G2 <- if (failed || fit$method != "g2") NA_real_ else fit$objective
    row$AIC <- if (failed) NA_real_ else stats::AIC(fit)
    row$BIC <- if (failed) NA_real_ else stats::BIC(fit)
    row$trials <- if (failed) NA_integer_ else fit$nobs
    row$converged <- if (failed) NA else fit$convergence$converged
    row$message <- if (failed) {
      conditionMessage(fit)
    } else if (length(fit$warnings) > 0L) {
      paste(unique(fit$warnings), collapse = "; ")
    } else {
      NA_character_
    }
    row
  })
  out <- do.call(rbind, rows)
  if (setup$method != "g2") out$G2 <- NULL
  kept <- fits
  kept[vapply(kept, inherits, NA, "error")] <- list(NULL)
  attr(out, "fits") <- stats::setNames(kept, labels)
  class(out) <- c("spot_fits", "data.frame")
  out
}

#' Methods for a set of fits by group
#'
#' `spot_fit(..., by = )` returns a `spot_fits` table, one row per group,
#' with the time the spotlight needs to narrow, `narrowing` (ms, when both
#' spotlight parameters are free), next to the estimates.
#' `print()` shows it compactly, with any group's message below the table;
#' `summary()` describes the estimates across the groups (see Details);
#' `as.data.frame()` gives the table with a standard-error column after
#' each estimate and after `narrowing` (`<name>_se`, from each group's
#' [vcov()]; `boundary_se` is `NA`, as the boundary moves on a lattice) and
#' the fits as a list-column `fit`; [spot_convert()] gives the same on the
#' conventional scale. [spot_quantiles()], [spot_caf()] and [spot_delta()]
#' give each group's predicted (or observed) statistics, stacked like those
#' of data with `by =`, so that [spot_average()] averages them across
#' groups; `plot()` shows the estimates across groups (a group far from the
#' others in red, named) or the group's observed against predicted curves.
#' The model methods, `coef()`, `confint()`, `logLik()`, `anova()` and the
#' rest, are in [spot_fits_methods]. A subset of the rows keeps only its
#' groups in all of these.
#'
#' @param x,data A `spot_fits` table from [spot_fit()] with `by`.
#' @param digits Significant digits of the estimates.
#' @param row.names,optional Not used.
#' @param type `"estimates"` (a panel per free parameter, one point per
#'   group and a line at the median) or a group figure of averaged observed
#'   statistics (points with error bars of one standard error) against the
#'   averaged predictions (lines): `"all"` (quantile-probability, CAF and
#'   delta plots), `"qp"`, `"caf"` or `"delta"`. In a group
#'   quantile-probability plot a cell (condition and outcome) is shown only
#'   where at least half the groups have 5 or more responses in it; the
#'   legend names the cells left out.
#' @param which `"predicted"` for the statistics of each group's fitted
#'   model, `"observed"` for those of the data it was fitted to.
#' @param probs,bins Quantile probabilities and CAF bins.
#' @param ... Passed to the statistics (such as `reference` and
#'   `comparison` of [spot_delta()]).
#' @return `print()` and `plot()` return `x` invisibly; `as.data.frame()`
#'   a data frame; the statistics a table as with `by =`, without the
#'   groups whose fit failed. `summary()` returns a `summary.spot_fits`
#'   list with `participants` (each group's estimates: a data frame of the
#'   group's column, `parameter`, `estimate`, `std_error`, `lower` and
#'   `upper`, on the summary's `scale`), `estimates` (across the groups: a
#'   data frame of `parameter`, `groups`, `mean`,
#'   `sd`, `se`, `lower`, `upper`, `median`, `min`, `max` and
#'   `beyond_window`), the numbers of `groups`, of `failed` and of
#'   `unconverged` fits, the `trials`, the `level`, the `scale` and `s`,
#'   the summed `logLik`, `AIC` and `BIC`, the groups `noted` in the table
#'   with their `notes`, and the `interval_notes` that [confint()] gave on
#'   how some intervals were formed.
#' @examples
#' \donttest{
#' two <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
#' fits <- spot_fit(two, by = "participant", starts = 2)
#' fits
#' summary(fits)
#' spot_average(spot_quantiles(fits))
#' plot(fits)
#' plot(fits, type = "all")
#' as.data.frame(fits)$fit[[1]]
#' }
#' @name spot_fits
NULL

#' @rdname spot_fits
#' @export
print.spot_fits <- function(x, digits = 3, ...) {
  failed <- sum(is.na(x$converged))
  unconverged <- sum(!x$converged, na.rm = TRUE)
  by <- fits_by(x)
  cat(sprintf("<spot_fits: %d fit%s by %s%s%s>\n", nrow(x),
              if (nrow(x) == 1L) "" else "s", by,
              if (failed > 0L) sprintf(", %d failed", failed) else "",
              if (unconverged > 0L) sprintf(", %d not converged", unconverged)
              else if (failed == 0L) ", all converged" else ""))
  shown <- data.frame(x[[by]])
  names(shown) <- by
  for (name in fitted_parameters(x)) shown[[name]] <- signif(x[[name]], digits)
  # The boundary's lattice points are multiples of 0.04: shown as they are,
  # not rounded onto a value the walk does not take.
  if ("boundary" %in% names(shown)) shown$boundary <- round(x$boundary, 2)
  # A start spread that collapsed towards 0 keeps the others' notation.
  if ("start_range" %in% names(shown)) {
    shown$start_range <- format(signif(x$start_range, digits), scientific = FALSE,
                                drop0trailing = TRUE)
  }
  if ("narrowing" %in% names(x)) shown$narrowing <- signif(x$narrowing, digits)
  statistic <- if ("G2" %in% names(x)) "G2" else "logLik"
  shown[[statistic]] <- round(x[[statistic]], 1)
  shown$trials <- x$trials
  if (failed + unconverged > 0L) {
    shown$converged <- ifelse(is.na(x$converged), "failed", ifelse(x$converged, "yes", "NO"))
  }
  noted <- !is.na(x$message)
  if (any(noted)) shown$note <- ifelse(noted, paste0("[", cumsum(noted), "]"), "")
  # Long parameter names make the table wrap; shorten them when it would,
  # and then leave out the fit statistics and trial counts, which
  # as.data.frame() and summary() give.
  width <- function(shown) {
    sum(pmax(nchar(names(shown)), vapply(shown, function(v) max(nchar(format(v))), 1))) +
      ncol(shown)
  }
  if (width(shown) > getOption("width")) {
    short <- c(boundary = "bound", nondecision = "nondec", nondecision_range = "nd_range",
               drift_mean = "drift", spot_width = "width", shrink_rate = "shrink",
               start_range = "st_range", drift_sd = "drift_sd", narrowing = "narrow_ms")
    renamed <- names(shown) %in% names(short)
    names(shown)[renamed] <- short[names(shown)[renamed]]
    names(shown) <- short_weight_names(names(shown))
  }
  left_out <- character(0)
  for (name in c("trials", statistic)) {
    if (width(shown) <= getOption("width")) break
    shown[[name]] <- NULL
    left_out <- c(left_out, name)
  }
  print(shown, row.names = FALSE, right = TRUE)
  if (length(left_out) > 0L) {
    cat(strwrap(sprintf("(%s left out for the width; as.data.frame() gives every column)",
                        paste(left_out, collapse = " and "))), sep = "\n")
  }
  for (i in which(noted)) {
    cat(strwrap(sprintf("[%d] %s %s: %s", cumsum(noted)[i], by, x[[by]][i], x$message[i]),
                exdent = 4), sep = "\n")
  }
  invisible(x)
}

#' @rdname spot_fits
#' @param object A `spot_fits` table from [spot_fit()] with `by`.
#' @param level Level of the intervals: each group's (from [confint()])
#'   and those of the means across groups.
#' @param scale `"conventional"` (the default; the parameters of
#'   [spot_convert()], `a`, `ter`, `st`, `v`, `sd_a`, `rd`, ..., on the
#'   scale of a diffusion coefficient `s`) or `"package"` (those of
#'   [spot_fit()]). Fits whose parameters vary over design cells are
#'   described on the package's scale.
#' @param s The conventional scale's diffusion coefficient.
#' @param method The groups' intervals: `"auto"`, `"wald"` or `"profile"`,
#'   as for [confint.spot_fit()].
#' @details `summary()` gives the table of a paper: each group's estimates
#'   with their standard errors (from [vcov()], by the delta method on the
#'   conventional scale; `a` has none, as the boundary moves on a lattice)
#'   and their intervals at `level` (from [confint()], which profiles the
#'   boundary: this takes under a second to a few seconds a group), and
#'   the same for the mean across groups. It also describes the groups'
#'   estimates as a sample: for
#'   each estimated parameter and the narrowing time, the number of groups
#'   whose fit worked, the mean of their estimates, its SD, the standard
#'   error of the mean, a t interval for the mean at `level` (cut to the
#'   values the parameter can take: at least 0 for the spreads, times,
#'   boundary and shrink rate, at most 10 for the spotlight's width, within
#'   \eqn{[-1, 1]} for a flanker weight, so that it never holds values no
#'   group could have), the median and
#'   the range, together with the summed log-likelihood, AIC and BIC of the
#'   set. This is the usual two-stage report of a group: it treats each
#'   group's estimate as one observation and leaves out the uncertainty of
#'   each estimate, which [spot_mcmc()] with a hierarchical model takes
#'   into account. Where a group's spotlight does not narrow within the
#'   fit's window of decision times (its narrowing time is beyond the step
#'   limit, up to the fit's cap of 10^7 ms, or infinite), its data do not
#'   pin that time down; the narrowing time then has a median and a range
#'   but no mean, SD or interval, and the summary counts those groups
#'   (`beyond_window`, 0 for the other parameters). The notes of the table
#'   (warnings of the groups' fits) are printed below it.
#' @export
summary.spot_fits <- function(object, level = 0.95, scale = c("conventional", "package"),
                              s = 0.1, method = c("auto", "wald", "profile"), ...) {
  level <- check_number(level, "level", min = 0, min_open = TRUE)
  if (level >= 1) stop_arg("level", "a single number between 0 and 1", level)
  scale_given <- !missing(scale)
  scale <- check_choice(scale, c("conventional", "package"), "scale")
  s <- check_number(s, "s", min = 0, min_open = TRUE)
  method <- check_choice(method, c("auto", "wald", "profile"), "method")
  worked <- !is.na(object$converged)
  fits <- group_fits(object, successful = TRUE)
  scale <- if (length(fits) == 0L) "package" else table_scale(if (scale_given) scale, fits)
  # What confint() says about how it formed some intervals goes with the
  # notes, below the table, not before it.
  said <- character(0)
  participants <- if (length(fits) > 0L) {
    withCallingHandlers(group_estimates(object, scale, s, level, method),
                        message = function(m) {
                          said <<- c(said, sub("\n$", "", conditionMessage(m)))
                          invokeRestart("muffleMessage")
                        })
  }
  # Each group's value of every described quantity: the table's own
  # columns on the package's scale, the converted estimates otherwise.
  by <- fits_by(object)
  labels <- as.character(object[[by]][worked])
  values <- if (scale == "package") {
    columns <- c(fitted_parameters(object), intersect("narrowing", names(object)))
    object[worked, columns, drop = FALSE]
  } else {
    columns <- unique(as.character(participants$parameter))
    as.data.frame(lapply(stats::setNames(columns, columns), function(name) {
      here <- participants[participants$parameter == name, ]
      here$estimate[match(labels, as.character(here[[by]]))]
    }))
  }
  # The window of decision times of each group, for its narrowing time.
  windows <- vapply(group_fits(object), function(fit) {
    if (is.null(fit)) NA_real_ else as.numeric(fit$parameters$step_limit)
  }, 0)
  windows <- windows[match(labels, names(windows))]
  model <- if (length(fits) > 0L) model_name(fits[[1]]) else "ssp"
  estimates <- do.call(rbind, lapply(columns, function(name) {
    describe_estimates(name, values[[name]], windows, level, model)
  }))
  rownames(estimates) <- NULL
  noted <- !is.na(object$message)
  structure(list(
    model = model,
    by = by, groups = nrow(object), failed = sum(!worked),
    unconverged = sum(!object$converged, na.rm = TRUE),
    trials = sum(object$trials[worked]), level = level, scale = scale, s = s,
    participants = participants, estimates = estimates,
    logLik = sum(object$logLik[worked]), AIC = sum(object$AIC[worked]),
    BIC = sum(object$BIC[worked]),
    noted = as.character(object[[by]][noted]),
    notes = stats::setNames(object$message[noted], as.character(object[[by]][noted])),
    interval_notes = said),
    class = "summary.spot_fits")
}

# One described quantity across the groups (`values`, one a group, NA for
# a group without it): its mean, SD, the standard error of the mean and
# its t interval at `level` (cut to the values the quantity can take),
# median and range; a time to narrow beyond its group's window of
# decision times (`windows`) leaves them undefined, and is counted.
describe_estimates <- function(name, values, windows, level, model = "ssp") {
  beyond <- if (name == "narrowing") values > windows else logical(length(values))
  beyond <- beyond[!is.na(values)]
  values <- values[!is.na(values)]
  n <- length(values)
  defined <- all(is.finite(values)) && !any(beyond)
  spread <- if (n >= 2L && defined) stats::sd(values) else NA_real_
  centre <- if (n >= 1L && defined) mean(values) else NA_real_
  se <- spread / sqrt(n)
  half <- if (n >= 2L) stats::qt((1 + level) / 2, n - 1L) * se else NA_real_
  # The mean of estimates that cannot leave a range lies within it, so
  # the interval cut to the range covers it at least as often.
  range <- estimate_range(if (name %in% names(conventional_sources)) {
    conventional_sources[[name]]
  } else {
    name
  }, model)
  data.frame(parameter = name, groups = n, mean = centre, sd = spread, se = se,
             lower = max(centre - half, range[1]), upper = min(centre + half, range[2]),
             median = if (n > 0L) stats::median(values) else NA_real_,
             min = if (n > 0L) min(values) else NA_real_,
             max = if (n > 0L) max(values) else NA_real_,
             beyond_window = sum(beyond))
}

# The values a group's estimate of `name` can take: those its fit's scale
# reaches (a flanker weight within [-1, 1], a spotlight's width within
# (0, max_spot_width]); the time to narrow is at least 0.
estimate_range <- function(name, model = "ssp") {
  if (name == "narrowing") return(c(0, Inf))
  if (!startsWith(name, weight_prefix) && is.null(parameter_row(name, model))) return(c(-Inf, Inf))
  layer_range(name, "fit", model)
}

# The paper's table: a row per group and one for the mean across groups,
# a column per parameter, each cell "estimate (SE)" or "[lower, upper]".
paper_table <- function(x, cell, digits) {
  number <- function(v) ifelse(is.na(v), "NA", trimws(formatC(v, digits = digits, format = "g")))
  p <- x$participants
  by <- x$by
  groups <- levels(p[[by]])
  columns <- unique(as.character(p$parameter))
  table <- as.data.frame(lapply(stats::setNames(columns, columns), function(name) {
    here <- p[p$parameter == name, ]
    here <- here[match(groups, as.character(here[[by]])), ]
    across <- x$estimates[x$estimates$parameter == name, ]
    c(cell(here$estimate, here$std_error, here$lower, here$upper, number),
      cell(across$mean, across$se, across$lower, across$upper, number))
  }), check.names = FALSE, stringsAsFactors = FALSE)
  rownames(table) <- c(groups, "mean")
  names(table) <- short_weight_names(names(table))
  table
}

# Estimated weights' names as the tables print them: w.<condition>.
short_weight_names <- function(names) {
  weight <- startsWith(names, weight_prefix)
  names[weight] <- paste0("w.", substring(names[weight], nchar(weight_prefix) + 1L))
  names
}

#' @export
print.summary.spot_fits <- function(x, digits = 3, ...) {
  plural <- function(n) sprintf("%d %s%s", n, x$by, if (n == 1L) "" else "s")
  worked <- x$groups - x$failed
  cat(sprintf("%s fits of %s%s: %d trials\n", model_label(x$model %||% "ssp"),
              plural(x$groups),
              if (x$failed + x$unconverged == 0L) ", all converged" else
                paste0(if (x$failed > 0L) sprintf(", %d failed", x$failed),
                       if (x$unconverged > 0L) sprintf(", %d not converged", x$unconverged)),
              x$trials))
  if (worked == 0L) {
    cat("No group's fit worked.\n")
    return(invisible(x))
  }
  percent <- paste0(format(100 * x$level), "%")
  if (!is.null(x$participants)) {
    cat("\n")
    cat(strwrap(sprintf(paste("Estimates%s, with standard errors in parentheses (the mean's:",
                              "the standard error of the mean across the %s):"),
                        if (x$scale == "conventional") {
                          sprintf(" on the conventional scale (s = %s)", format(x$s))
                        } else {
                          ""
                        }, plural(worked))), sep = "\n")
    print(paper_table(x, function(estimate, se, lower, upper, number) {
      ifelse(is.na(se), number(estimate), sprintf("%s (%s)", number(estimate), number(se)))
    }, digits), right = TRUE)
    cat("\n")
    cat(strwrap(sprintf("%s intervals (the mean's: a t interval across the %s):", percent,
                        plural(worked))), sep = "\n")
    print(paper_table(x, function(estimate, se, lower, upper, number) {
      sprintf("[%s, %s]", number(lower), number(upper))
    }, digits), right = TRUE)
  }
  cat("\n")
  cat(strwrap(sprintf(paste("Across the %s whose fit worked: mean, SD, standard",
                            "error of the mean and its %s t interval (cut to the values",
                            "the parameter can take)"),
                      plural(worked), percent)), sep = "\n")
  # Each parameter has a scale of its own, so each number is rounded alone.
  shown <- x$estimates[setdiff(names(x$estimates), "beyond_window")]
  shown$parameter <- short_weight_names(shown$parameter)
  numbers <- vapply(shown, is.double, NA)
  shown[numbers] <- lapply(shown[numbers], function(v) {
    formatC(v, digits = digits, format = "g")
  })
  print(shown, row.names = FALSE, right = TRUE)
  beyond <- x$estimates$beyond_window[x$estimates$parameter == "narrowing"]
  if (length(beyond) == 1L && beyond > 0L) {
    cat(strwrap(sprintf(paste("The spotlight does not narrow within the window of decision",
                              "times in %d of the %s, whose data do not pin its narrowing",
                              "time down: it has a median and range, but no mean."),
                        beyond, plural(worked))), sep = "\n")
  }
  cat(sprintf("\nSummed over the groups: log-likelihood %.1f, AIC %.1f, BIC %.1f\n",
              x$logLik, x$AIC, x$BIC))
  if (length(x$notes) > 0L) {
    cat("\nNotes:\n")
    for (i in seq_along(x$notes)) {
      cat(strwrap(sprintf("[%d] %s %s: %s", i, x$by, names(x$notes)[i], x$notes[[i]]),
                  exdent = 4), sep = "\n")
    }
  }
  if (length(x$interval_notes) > 0L) {
    cat("\nHow some intervals were formed:\n")
    for (note in x$interval_notes) cat(strwrap(note, indent = 2, exdent = 4), sep = "\n")
  }
  invisible(x)
}

# The estimated parameters' columns of a spot_fits table.
fitted_parameters <- function(x) {
  setdiff(names(x), c(fits_by(x), "narrowing", "logLik", "G2", "AIC", "BIC", "trials",
                      "converged", "message", "fit", grep("_se$", names(x), value = TRUE)))
}

#' @rdname spot_fits
#' @export
as.data.frame.spot_fits <- function(x, row.names = NULL, optional = FALSE, ...) {
  fits <- group_fits(x)
  out <- with_standard_errors(x, fits)
  out$fit <- structure(unname(fits), class = "spot_fit_list")
  out
}

# The list-column of fits: each prints as a short tag, not as the deparsed
# fit, and a subset stays a list of fits.
#' @export
format.spot_fit_list <- function(x, ...) {
  vapply(x, function(fit) {
    if (is.null(fit)) "<failed>" else sprintf("<spot_fit: %d trials>", fit$nobs)
  }, "")
}

#' @export
print.spot_fit_list <- function(x, ...) {
  print(format(x), quote = FALSE)
  invisible(x)
}

#' @export
`[.spot_fit_list` <- function(x, i) structure(unclass(x)[i], class = "spot_fit_list")

# A spot_fits table as a plain data frame, without its fits.
plain_fits_table <- function(x) {
  out <- x
  attributes(out) <- attributes(x)[c("names", "row.names")]
  class(out) <- "data.frame"
  out
}

# The table with a standard-error column after each estimate's (and the
# narrowing time's), from each group's vcov(). Warnings, such as a singular
# Hessian, name their group.
with_standard_errors <- function(x, fits = group_fits(x)) {
  parameters <- fitted_parameters(x)
  by <- fits_by(x)
  se <- matrix(NA_real_, nrow(x), length(parameters) + 1L,
               dimnames = list(NULL, c(parameters, "narrowing")))
  for (i in seq_along(fits)) {
    fit <- fits[[i]]
    if (is.null(fit)) next
    covariance <- naming_group(stats::vcov(fit), by, names(fits)[i])
    se[i, rownames(covariance)] <- sqrt(pmax(diag(covariance), 0))
    narrowing <- narrowing_time(fit, covariance)
    if (!is.null(narrowing)) se[i, "narrowing"] <- narrowing$std_error
  }
  out <- plain_fits_table(x)
  for (name in intersect(c(parameters, "narrowing"), names(x))) {
    column <- match(name, names(out))
    added <- stats::setNames(data.frame(se[, name]), paste0(name, "_se"))
    out <- cbind(out[seq_len(column)], added,
                 out[setdiff(seq_along(out), seq_len(column))])
  }
  out
}

# The statistic of every group's fit (its prediction, or the data it was
# fitted to), stacked as statistic_by() stacks groups of data.
fits_statistic <- function(x, which, statistic) {
  which <- check_choice(which, c("predicted", "observed"), "which")
  stack_fits(x, function(fit) fit_statistic(fit, which, statistic))
}

#' @rdname spot_fits
#' @export
spot_quantiles.spot_fits <- function(data, probs = c(0.1, 0.3, 0.5, 0.7, 0.9),
                                     which = c("predicted", "observed"), ...) {
  refuse_fit_arguments(...)
  fits_statistic(data, which, function(source, fit) spot_quantiles(source, probs = probs))
}

#' @rdname spot_fits
#' @export
spot_caf.spot_fits <- function(data, bins = 5, which = c("predicted", "observed"), ...) {
  refuse_fit_arguments(...)
  fits_statistic(data, which, function(source, fit) spot_caf(source, bins = bins))
}

#' @rdname spot_fits
#' @export
spot_delta.spot_fits <- function(data, probs = seq(0.1, 0.9, 0.2),
                                 which = c("predicted", "observed"), ...) {
  # `reference` and `comparison` come after `which` here, so that calls
  # such as spot_delta(fits, probs, "observed") keep their meaning.
  pair <- function(reference = NULL, comparison = NULL, ...) {
    refuse_fit_arguments(...)
    list(reference = reference, comparison = comparison)
  }
  pair <- pair(...)
  fits_statistic(data, which, function(source, fit) {
    source_delta(source, fit, probs, reference = pair$reference, comparison = pair$comparison)
  })
}

#' @rdname spot_fits
#' @export
plot.spot_fits <- function(x, type = c("estimates", "all", "qp", "caf", "delta"), bins = 5,
                           probs = seq(0.1, 0.9, 0.2), ...) {
  type <- check_choice(type, c("estimates", "all", "qp", "caf", "delta"), "type")
  if (type == "estimates") {
    draw_estimates(x)
    return(invisible(x))
  }
  fits <- group_fits(x, successful = TRUE)
  if (length(fits) == 0L) stop("`x` has no successful fits", call. = FALSE)
  conditions <- levels(trials_of(fits[[1]])$condition)
  views <- function(which) {
    list(qp = if (type %in% c("all", "qp")) {
           average_quantiles(spot_quantiles(x, probs = probs, which = which))
         },
         caf = if (type %in% c("all", "caf")) {
           spot_average(spot_caf(x, bins = bins, which = which))
         },
         delta = if (type == "delta" || (type == "all" && length(conditions) > 1L)) {
           spot_average(spot_delta(x, probs = probs, which = which, ...))
         })
  }
  predicted <- views("predicted")
  # Averaged predictions are drawn as lines, without error bars.
  draw_views(views("observed"), predicted, conditions)
  invisible(x)
}

# One panel per free parameter (and the time the spotlight needs to
# narrow): each group's estimate, spread sideways so that equal values stay
# visible, and the median as a line. A group far from the others is drawn
# in red and named.
draw_estimates <- function(x) {
  free <- fitted_parameters(x)
  if ("narrowing" %in% names(x)) free <- c(free, "narrowing")
  if (length(free) == 0L) stop("`x` has no estimated parameters to plot", call. = FALSE)
  old <- open_panels(length(free), comfortable = c(1.5, 1.9),
                     titles = lapply(free, parameter_title))
  on.exit(close_panels(old), add = TRUE)
  graphics::par(mar = c(1.5, 4.4, 2.5, 0.8), mgp = c(2.9, 0.7, 0))
  labels <- as.character(x[[fits_by(x)]])
  spread <- (seq_len(nrow(x)) - 1) / max(1, nrow(x) - 1) - 0.5
  # A group far out on any parameter is red in every panel, so that it can
  # be followed across them, and named where it is far out.
  flagged <- Reduce(`|`, lapply(free, function(name) far_out(x[[name]])))
  for (name in free) {
    values <- x[[name]]
    ok <- !is.na(values) & is.finite(values)
    ylim <- if (any(ok)) range(values[ok]) else c(0, 1)
    outlying <- far_out(values)
    graphics::plot(0.6 * spread[ok], values[ok], xlim = c(-0.6, 0.6), ylim = ylim,
                   xaxt = "n", xlab = "", ylab = "", pch = 16,
                   col = ifelse(flagged[ok], "firebrick",
                                grDevices::adjustcolor("black", 0.7)))
    panel_labels(parameter_title(name), ylab = parameter_label(name))
    if (any(ok)) {
      graphics::segments(-0.45, stats::median(values[ok]), 0.45, stats::median(values[ok]),
                         lwd = 2, col = "grey40")
    }
    if (any(outlying)) {
      graphics::text(0.6 * spread[outlying], values[outlying], labels[outlying], pos = 4,
                     cex = 0.75, col = "firebrick", xpd = NA)
    }
  }
}