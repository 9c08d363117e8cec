# Tables of estimates for a paper: one row per parameter (and group) with
# its standard error and interval, on the package's scale or on the
# conventional one, and broom's tidy() and glance() on top of them.

# The package's parameter that each conventional one comes from, for the
# range its estimates can take.
conventional_sources <- c(a = "boundary", z = "boundary", sz = "start_range",
                          ter = "nondecision", st = "nondecision_range", v = "drift_mean",
                          eta = "drift_sd", sd_a = "spot_width", rd = "shrink_rate",
                          t0 = "nondecision", st0 = "nondecision_range", sv = "drift_sd")

check_scale <- function(scale) check_choice(scale, c("package", "conventional"), "scale")

# The scale a table of these fits is given on: the conventional one can
# not describe parameters that vary over design cells with one row each.
table_scale <- function(scale, fits) {
  varied <- any(vapply(fits, cells_apart, NA))
  if (is.null(scale)) return(if (varied) "package" else "conventional")
  scale <- check_scale(scale)
  if (scale == "conventional" && varied) {
    stop("`scale` cannot be \"conventional\" for fits whose parameters vary over design ",
         "cells; use scale = \"package\", or spot_convert() on each fit for its cells",
         call. = FALSE)
  }
  scale
}

# One fit's estimates: `parameter`, `estimate` and `std_error` (NA for the
# boundary, which moves on a lattice, and for what the curvature does not
# identify), and with a `level` the interval's `lower` and `upper` from
# confint() with `method`. The time the spotlight needs to narrow follows
# the parameters when both spotlight parameters are free; its interval is
# a Wald interval on the log scale, as the time is positive.
fit_estimates <- function(fit, scale = "package", s = 0.1, level = NULL, method = "auto") {
  covariance <- stats::vcov(fit)
  if (scale == "package") {
    free <- names(coef(fit))
    out <- data.frame(parameter = free, estimate = unname(coef(fit)),
                      std_error = unname(sqrt(pmax(diag(covariance), 0))[free]),
                      stringsAsFactors = FALSE)
  } else {
    # z is a / 2 in this model: it tells nothing a does not.
    values <- conventional_estimates(fit, s, FALSE)
    values <- values[setdiff(names(values), c("z", "z_se", "narrowing", "narrowing_se"))]
    shown <- names(values)[!endsWith(names(values), "_se")]
    out <- data.frame(parameter = shown, estimate = unname(values[shown]),
                      std_error = unname(values[paste0(shown, "_se")]),
                      stringsAsFactors = FALSE)
  }
  narrowing <- narrowing_time(fit, covariance)
  if (!is.null(narrowing)) {
    out <- rbind(out, data.frame(parameter = "narrowing", estimate = narrowing$estimate,
                                 std_error = narrowing$std_error, stringsAsFactors = FALSE))
  }
  if (is.null(level)) return(out)
  out$lower <- out$upper <- NA_real_
  if (length(coef(fit)) > 0L) {
    limits <- stats::confint(fit, level = level, method = method)
    if (scale == "conventional") limits <- convert_confint(limits, s, FALSE)
    at <- match(rownames(limits), out$parameter)
    out$lower[at[!is.na(at)]] <- limits[!is.na(at), 1]
    out$upper[at[!is.na(at)]] <- limits[!is.na(at), 2]
  }
  if (!is.null(narrowing) && is.finite(narrowing$std_error) && narrowing$estimate > 0 &&
      is.finite(narrowing$estimate)) {
    half <- stats::qnorm((1 + level) / 2) * narrowing$std_error / narrowing$estimate
    row <- out$parameter == "narrowing"
    out$lower[row] <- narrowing$estimate * exp(-half)
    out$upper[row] <- narrowing$estimate * exp(half)
  }
  out[c("parameter", "estimate", "std_error", "lower", "upper")]
}

# The estimates of every group whose fit worked, stacked, with the group's
# column first; warnings and messages name the group. Intervals profile
# each group's boundary, seconds a group, so with them the groups are
# spread over the future framework's workers when future.apply is
# installed, as the fits by group are (the same tables on any plan).
group_estimates <- function(x, scale, s, level = NULL, method = "auto") {
  fits <- group_fits(x, successful = TRUE)
  by <- fits_by(x)
  arguments <- list(by = by, scale = scale, s = s, level = level, method = method)
  rows <- if (!is.null(level) && has_package("future.apply")) {
    run_futures(function(note) {
      future.apply::future_Map(by_name("group_estimate"), fits, names(fits),
                               MoreArgs = c(arguments, list(note = note)),
                               future.seed = FALSE, future.packages = "quorvel")
    })
  } else {
    Map(group_estimate, fits, names(fits), MoreArgs = arguments)
  }
  out <- do.call(rbind, unname(rows))
  out[[by]] <- factor(out[[by]], levels = names(fits))
  rownames(out) <- NULL
  out
}

# One group's rows of group_estimates().
group_estimate <- function(fit, label, by, scale, s, level, method,
                           note = function() invisible()) {
  note()
  part <- naming_group(fit_estimates(fit, scale, s, level, method), by, label)
  cbind(stats::setNames(data.frame(rep(label, nrow(part)), stringsAsFactors = FALSE), by), part)
}

# An estimate table with broom's column names.
broom_columns <- function(table, conf.int) {
  names(table)[names(table) == "parameter"] <- "term"
  names(table)[names(table) == "std_error"] <- "std.error"
  names(table)[names(table) == "lower"] <- "conf.low"
  names(table)[names(table) == "upper"] <- "conf.high"
  if (!conf.int) table <- table[setdiff(names(table), c("conf.low", "conf.high"))]
  rownames(table) <- NULL
  table
}

check_conf_level <- function(conf.level) {
  level <- check_number(conf.level, "conf.level", min = 0, min_open = TRUE)
  if (level >= 1) stop_arg("conf.level", "a single number between 0 and 1", conf.level)
  level
}

#' Tidy tables of fits and posteriors
#'
#' `tidy()` gives one row per estimated parameter, with its estimate,
#' standard error and (with `conf.int = TRUE`) its interval; `glance()`
#' gives one row per fit with its fit statistics. They are methods for the
#' generics of the generics package (which broom re-exports), registered
#' when that package is installed, so that `broom::tidy(fit)` and
#' `generics::tidy(fit)` work without quorvel depending on either.
#'
#' For a fit the standard errors come from [vcov()] and the intervals from
#' [confint()] (`method` chooses Wald or profile intervals); `boundary`
#' moves on a lattice of walk steps, so it has no standard error and its
#' interval is its profile's. When both spotlight parameters are free, a
#' row `narrowing` gives the time the spotlight needs to narrow
#' (`spot_width / shrink_rate`, ms), with a Wald interval on the log scale.
#' With `scale = "conventional"` the estimates are those of
#' [spot_convert()] (`a`, `ter`, `st`, `v`, ... on the scale of a diffusion
#' coefficient `s`), with their delta-method standard errors and the
#' converted intervals.
#'
#' For a [spot_mcmc()] result, `estimate` is the posterior mean,
#' `std.error` the posterior SD, the interval the central credible
#' interval, and `rhat`, `ess_bulk` and `ess_tail` the convergence
#' diagnostics of each quantity.
#'
#' @param x A `spot_fit` from [spot_fit()], a `spot_fits` table from
#'   [spot_fit()] with `by`, or a `spot_mcmc` result from [spot_mcmc()].
#' @param conf.int Whether to add the interval's columns `conf.low` and
#'   `conf.high`. For fits they cost a profile over the boundary's lattice
#'   (under a second to a few seconds a fit).
#' @param conf.level Level of the intervals.
#' @param scale `"package"` (the parameters of [spot_fit()]) or
#'   `"conventional"` (those of [spot_convert()]).
#' @param s The conventional scale's diffusion coefficient.
#' @param method The intervals of a fit: see [confint.spot_fit()].
#' @param level Of a `spot_mcmc` result: `"participant"` for each
#'   participant's parameters, `"group"` for the group means and SDs of a
#'   hierarchical model.
#' @param ... Not used.
#' @return A data frame. `tidy()`: `term`, `estimate`, `std.error` (and
#'   `conf.low`, `conf.high`), after the group's column for a `spot_fits`
#'   table; for a `spot_mcmc` result also `participant` (or `level` and
#'   `group_scale` for the group's quantities: `"coordinate"` for the SDs
#'   on the sampler's scale, `"parameter"` for those on the parameters' own
#'   scale, see [spot_mcmc_methods]) and the diagnostics. `glance()`: for
#'   a fit `logLik`, `AIC`, `BIC`, `G2` (G2 fits), `deviance` (-2 logLik),
#'   `df`, `nobs`, `method`, `converged`, `contaminant` and `impossible`
#'   (the share of trials the model gives no probability); for a table one
#'   such row per group, after the group's column (`NA` for a failed
#'   group); for a `spot_mcmc` result the numbers of participants, chains
#'   and draws, the iterations, the largest R-hat, the smallest bulk and
#'   tail ESS, whether every quantity met the targets, and `nobs`.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   generics::tidy(fit)
#'   generics::tidy(fit, conf.int = TRUE, scale = "conventional")
#'   generics::glance(fit)
#' }
#' @name spot_tidy
NULL

#' @rdname spot_tidy
#' @exportS3Method generics::tidy
tidy.spot_fit <- function(x, conf.int = FALSE, conf.level = 0.95,
                          scale = c("package", "conventional"), s = 0.1,
                          method = c("auto", "wald", "profile"), ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  level <- check_conf_level(conf.level)
  scale <- table_scale(check_scale(scale), list(x))
  s <- check_number(s, "s", min = 0, min_open = TRUE)
  method <- check_choice(method, c("auto", "wald", "profile"), "method")
  broom_columns(fit_estimates(x, scale, s, if (conf.int) level, method), conf.int)
}

#' @rdname spot_tidy
#' @exportS3Method generics::tidy
tidy.spot_fits <- function(x, conf.int = FALSE, conf.level = 0.95,
                           scale = c("package", "conventional"), s = 0.1,
                           method = c("auto", "wald", "profile"), ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  level <- check_conf_level(conf.level)
  fits <- group_fits(x, successful = TRUE)
  if (length(fits) == 0L) stop("`x` has no successful fits", call. = FALSE)
  scale <- table_scale(check_scale(scale), fits)
  s <- check_number(s, "s", min = 0, min_open = TRUE)
  method <- check_choice(method, c("auto", "wald", "profile"), "method")
  broom_columns(group_estimates(x, scale, s, if (conf.int) level, method), conf.int)
}

# A fit's statistics as one row.
fit_glance <- function(fit) {
  data.frame(logLik = fit$log_lik, AIC = stats::AIC(fit), BIC = stats::BIC(fit),
             G2 = if (fit$method == "g2") fit$objective else NA_real_,
             deviance = -2 * fit$log_lik, df = fit$df, nobs = fit$nobs,
             method = fit$method, converged = fit$convergence$converged,
             contaminant = fit$contaminant, impossible = fit$impossible,
             stringsAsFactors = FALSE)
}

#' @rdname spot_tidy
#' @exportS3Method generics::glance
glance.spot_fit <- function(x, ...) fit_glance(x)

#' @rdname spot_tidy
#' @exportS3Method generics::glance
glance.spot_fits <- function(x, ...) {
  fits <- group_fits(x)
  by <- fits_by(x)
  worked <- Filter(Negate(is.null), fits)
  if (length(worked) == 0L) stop("`x` has no successful fits", call. = FALSE)
  failed <- fit_glance(worked[[1]])
  failed[] <- lapply(failed, function(v) v[NA_integer_])
  rows <- lapply(fits, function(fit) if (is.null(fit)) failed else fit_glance(fit))
  out <- cbind(stats::setNames(data.frame(factor(names(fits), levels = names(fits))), by),
               do.call(rbind, rows))
  rownames(out) <- NULL
  out
}
