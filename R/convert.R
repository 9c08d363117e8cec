#' Convert parameters to and from the conventional diffusion scale
#'
#' Published fits of the shrinking-spotlight model, like those of other
#' diffusion models, give a boundary separation `a`, a non-decision time
#' `ter` with a uniform spread `st`, a starting point `z` with spread `sz`
#' and drift rates, all on the scale of a diffusion coefficient `s` (0.1 in
#' this literature). quorvel's walk has its own units. `spot_convert()`
#' takes a set of parameters on one scale and returns it on the other.
#'
#' @section The formulas:
#' The walk takes one step per millisecond (\eqn{\Delta = 0.001} s) of
#' \eqn{h = \sqrt{0.01 \cdot boundary}}{h = sqrt(0.01 * boundary)} up or
#' down, up with probability \eqn{(1 + c)/2} where \eqn{c = d
#' \sqrt{\Delta}/0.1}{c = d * sqrt(0.001) / 0.1} for a drift \eqn{d}. Per
#' second its mean displacement is \eqn{h c / \Delta} and its variance
#' \eqn{h^2/\Delta = 10 \cdot boundary}{h^2 / 0.001 = 10 * boundary}.
#' Dividing the boundary separation and the drift by the noise's standard
#' deviation gives the scale-free separation \eqn{\sqrt{boundary/10}} and
#' drift \eqn{d / 0.1}; on the scale of a diffusion coefficient \eqn{s}
#' they are multiplied by \eqn{s}:
#' \deqn{a = s \sqrt{boundary / 10}, \qquad boundary = 10 (a/s)^2,}{a = s * sqrt(boundary / 10), boundary = 10 * (a / s)^2,}
#' that is \eqn{boundary = 1000 a^2} at \eqn{s = 0.1}, and
#' \deqn{v = 10 s \cdot drift\_mean, \qquad \eta = 10 s \cdot drift\_sd,}{v = 10 * s * drift_mean, eta = 10 * s * drift_sd,}
#' so that at \eqn{s = 0.1} the drift (the literature's perceptual input
#' `p` of each item) and its spread are the same numbers on both scales.
#'
#' The non-decision time is spread uniformly over `nondecision` to
#' `nondecision + nondecision_range / 2`. Its conventional description is
#' the centre `ter` and the full width `st` of that uniform spread:
#' \deqn{ter = nondecision + nondecision\_range / 4, \qquad st = nondecision\_range / 2.}{ter = nondecision + nondecision_range / 4, st = nondecision_range / 2.}
#'
#' The starting point is uniform over a width `start_range`, in the units
#' of `boundary`, around the middle, so \eqn{z = a/2} always (the model
#' has no response bias) and \eqn{sz = a \cdot start\_range /
#' boundary}{sz = a * start_range / boundary}. With `shares = TRUE`, `z`
#' and `sz` are given as shares of `a` (0.5 and `start_range / boundary`).
#'
#' The spotlight's width `sd_a` (in item widths) and its shrink rate `rd`
#' (item widths per millisecond) are the same numbers as `spot_width` and
#' `shrink_rate`.
#'
#' The walk's boundaries lie on its lattice: it realises the separation
#' \eqn{2 l s \sqrt{\Delta}}{2 * l * s * sqrt(0.001)}, with \eqn{l} the
#' steps from the middle to either boundary (see [spot_simulate()]). At
#' \eqn{s = 0.1} that is a multiple of 0.0063, so `a = 0.11` is walked as
#' 0.1075.
#'
#' @param x Parameters: a named numeric vector, a named list, or a data frame
#'   with one set per row (such as [flanker_parameters] or a `spot_fits`
#'   table). A `spot_fit` gives its estimates and fixed values (one row
#'   per design cell when parameters vary over cells). To convert
#'   to the conventional scale, the names are the package's: `boundary`,
#'   `nondecision`, `nondecision_range`, `drift_mean`, `drift_sd`,
#'   `start_range`, `spot_width` and `shrink_rate`. To convert to the
#'   package's scale, they are `a`, `ter`, `st`, `z`, `sz`, `v`, `eta`,
#'   `sd_a` and `rd`; `p`, the literature's name for the drift of each item,
#'   is taken as `v`. Other columns, such as a participant id or
#'   `step_limit`, pass through unchanged, but not a name that differs from
#'   a parameter's only in case or by one letter (`Ter`, `bondary`), which is
#'   refused as a misspelling. Without `st` (or `nondecision_range`) the
#'   spread is taken as 0, and a message says so.
#'
#'   A `spot_fits` table gives one row per group: the conventional
#'   estimates of its free parameters (the fixed ones enter the formulas,
#'   such as a fixed `nondecision_range` in `ter`), each followed by its
#'   standard error by the delta method from the group's [vcov()] (`_se`
#'   columns; `a` has none, as `boundary` moves on a lattice, and the others
#'   are conditional on its lattice point), then the time the spotlight
#'   needs to narrow with its standard error and the fit statistics; a
#'   table of fits whose parameters vary over design cells gives one row
#'   per group and cell, as a single such fit does, without standard
#'   errors. The
#'   intervals of [confint()] of a fit convert as well: each conventional
#'   parameter that follows from one parameter by a monotone formula has
#'   that parameter's limits converted (`sz` at the estimated boundary; a
#'   limit the data leave unbounded, `Inf`, stays unbounded), and `ter`,
#'   which adds `nondecision` and a quarter of
#'   `nondecision_range`, has a Wald interval from their covariance when
#'   both are free.
#'
#'   A `spot_mcmc` from [spot_mcmc()] gives every posterior draw on the
#'   conventional scale: one row per draw and participant (for a group,
#'   the group means' draws first, as participant `"(group mean)"`), with
#'   columns `draw`, `chain` and `participant`. Summaries of a conventional
#'   parameter's posterior are then summaries of its column. The table
#'   prints as a summary of each column (mean, SD, median and 95%
#'   interval); `as.data.frame()` and any subset of it give the draws as a
#'   plain data frame.
#' @param to `"conventional"` or `"package"`.
#' @param s The diffusion coefficient of the conventional scale.
#' @param shares Whether `z` and `sz` are shares of `a` (`TRUE`) or in the
#'   units of `a` (`FALSE`).
#' @param model For parameters given as values, the model they are of:
#'   `"ssp"` (the default) or `"ddm"`, whose conventional parameters are
#'   `a`, `v` (per condition, `v.congruent`, ...), `t0` (the shortest
#'   non-decision time, `nondecision`), `st0` (the full width of the
#'   non-decision times' spread, `nondecision_range / 2`), `z` (the
#'   relative starting point, 0.5), `sz` (in the units of `a`, or with
#'   `shares` as a share of it) and `sv`. Results (fits, tables of fits,
#'   intervals and draws) are converted as the model they are of.
#' @param se With a `spot_fit`, `TRUE` gives a data frame of the
#'   conventional parameters that follow from the free ones (`parameter`,
#'   `value`, `std_error`), with standard errors by the delta method as for
#'   a `spot_fits` table, and the time to narrow.
#' @return `x` on the other scale, of the same kind (vector, list or data
#'   frame), with the converted parameters in place of the given ones and
#'   everything else as it was. Going to the package's scale, `z`, when
#'   given, must be the middle of the boundaries.
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @examples
#' # A published block: a = 0.11, ter = 0.33 s, p = 0.38, sd_a = 1.68,
#' # rd = 0.017 (s = 0.1).
#' block <- spot_convert(c(a = 0.11, ter = 0.33, p = 0.38, sd_a = 1.68, rd = 0.017),
#'                       to = "package")
#' block
#' set.seed(1)
#' sim <- do.call(spot_simulate, c(list(n = 2000, step_limit = 3000), as.list(block)))
#' summary(sim)
#' spot_convert(block)
#' spot_convert(flanker_parameters[1:3, ])
#' # A fit's estimates with standard errors, and its intervals:
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' spot_convert(fit, se = TRUE)
#' spot_convert(confint(fit, c("nondecision", "nondecision_range", "drift_mean")))
#' @template nondecision-range
#' @export
spot_convert <- function(x, to = c("conventional", "package"), s = 0.1, shares = FALSE,
                         se = FALSE, model = NULL) {
  to <- check_choice(to, c("conventional", "package"), "to")
  s <- check_number(s, "s", min = 0, min_open = TRUE)
  shares <- check_flag(shares, "shares")
  se <- check_flag(se, "se")
  model <- convert_model(x, model)
  if (se) {
    if (!inherits(x, "spot_fit") || to != "conventional") {
      stop("`se` can be TRUE only for a spot_fit going to the conventional scale: it ",
           "converts a fit's estimates with their standard errors", call. = FALSE)
    }
    values <- conventional_estimates(x, s, shares)
    estimates <- values[!grepl("_se$", names(values))]
    return(data.frame(parameter = names(estimates), value = unname(estimates),
                      std_error = unname(values[paste0(names(estimates), "_se")]),
                      row.names = NULL))
  }
  if (model != "ssp") return(convert_other_model(x, to, s, shares, model))
  if (inherits(x, "spot_fits") && to == "conventional") return(convert_fits(x, s, shares))
  if (inherits(x, "spot_mcmc")) {
    if (to != "conventional") {
      stop("a spot_mcmc's draws are on the package's scale: convert them with ",
           "`to = \"conventional\"`", call. = FALSE)
    }
    draws <- spot_convert(mcmc_parameter_draws(x), s = s, shares = shares)
    return(structure(draws, class = c("spot_draws", "data.frame")))
  }
  if (inherits(x, "spot_confint") && to == "conventional") {
    return(convert_confint(x, s, shares))
  }
  if (inherits(x, "spot_fit")) {
    x <- if (is.null(settings_of(x)$vary)) {
      unlist(x$parameters[model_parameter_names])
    } else {
      # Parameters varied over design cells: one row per cell.
      cells <- cell_parameters(x)
      data.frame(cell = names(cells),
                 do.call(rbind, lapply(cells, function(p) as.data.frame(p))),
                 row.names = NULL)
    }
  }
  convert_as_given(x, function(values) {
    check_convert_names(names(values))
    check_ranges(values, if (to == "conventional") package_ranges else conventional_ranges,
                 shares)
    if (to == "conventional") to_conventional(values, s, shares) else
      to_package(values, s, shares)
  })
}

# `x`, a named numeric vector, a named list or a data frame of parameters,
# converted by `convert(values)` (a named list in, a named list out) and
# given back as the same kind.
convert_as_given <- function(x, convert) {
  kind <- if (is.data.frame(x)) "data.frame" else if (is.list(x)) "list" else "vector"
  rule <- "a named numeric vector, a named list or a data frame of parameters"
  if (kind == "vector" && (!is.numeric(x) || is.object(x))) stop_arg("x", rule, x)
  if (is.null(names(x)) || any(names(x) == "")) stop_arg("x", rule, x)
  if (anyDuplicated(names(x))) {
    twice <- names(x)[anyDuplicated(names(x))]
    stop(sprintf("`x` gives %s more than once; give each parameter once",
                 dQuote(twice, FALSE)), call. = FALSE)
  }
  converted <- convert(as.list(x))
  switch(kind,
         data.frame = {
           out <- as.data.frame(converted, optional = TRUE)
           if (inherits(x, "spot_fits")) attr(out, "fits") <- NULL
           rownames(out) <- rownames(x)
           out
         },
         list = converted,
         vector = unlist(converted))
}

#' @include models.R
NULL

conventional_names <- model_of("ssp")$symbols

# Names that spot_convert() passes on unconverted (a participant's id, a
# label) must not be a parameter's name misspelt or in other case: it would
# pass through while a default stood in for the parameter.
check_convert_names <- function(names) {
  known <- c(model_parameter_names, conventional_names, "p", "flanker_weight")
  coefficient <- startsWith(names, weight_prefix) | parameter_of(names) %in% model_parameter_names
  other <- names[!(names %in% known) & !coefficient]
  if (length(other) == 0L) return(invisible())
  long <- known[nchar(known) >= 3L]
  close <- vapply(other, function(name) {
    same_case <- known[tolower(known) == tolower(name)]
    if (length(same_case) > 0L) return(same_case[1])
    if (nchar(name) < 3L) return(NA_character_)
    distance <- utils::adist(name, long, ignore.case = TRUE)[1, ]
    if (min(distance) <= 1) long[which.min(distance)] else NA_character_
  }, "")
  if (any(!is.na(close))) {
    i <- which(!is.na(close))[1]
    stop(sprintf("`x` has no parameter %s; did you mean %s? Names are case-sensitive",
                 dQuote(other[i], FALSE), dQuote(close[[i]], FALSE)), call. = FALSE)
  }
  invisible()
}

# The range of each parameter that has one, as a lower bound and whether
# it may be reached. Values outside have no meaning on either scale.
package_ranges <- lower_bounds_of("ssp")
conventional_ranges <- lower_bounds_of("ssp", names = "conventional")

check_ranges <- function(values, ranges, shares = FALSE) {
  for (name in intersect(names(ranges), names(values))) {
    value <- values[[name]]
    if (!is.numeric(value) || is.object(value)) next  # conversion_value() says so
    bound <- ranges[[name]][1]
    bad <- if (ranges[[name]][2]) value < bound else value <= bound
    if (any(bad, na.rm = TRUE)) {
      stop_arg(sprintf("x$%s", name),
               sprintf("%s %s", if (ranges[[name]][2]) "at least" else "greater than",
                       format(bound)),
               value[which(bad)[1]])
    }
  }
  # Spreads within what they spread over.
  if (all(c("start_range", "boundary") %in% names(values)) &&
      any(values$start_range > values$boundary, na.rm = TRUE)) {
    stop("`x$start_range` must be at most `x$boundary`: the starting points lie between ",
         "the boundaries", call. = FALSE)
  }
  if ("sz" %in% names(values) && (shares || "a" %in% names(values)) &&
      any(values$sz > if (shares) 1 else values$a, na.rm = TRUE)) {
    stop(sprintf("`x$sz` must be at most %s: the starting points lie between the boundaries",
                 if (shares) "1 (a share of `a`)" else "`x$a`"), call. = FALSE)
  }
  if (all(c("ter", "st") %in% names(values)) &&
      any(values$st / 2 > values$ter, na.rm = TRUE)) {
    stop("`x$st` must be at most twice `x$ter`: the non-decision times, ter - st / 2 to ",
         "ter + st / 2, cannot start below 0", call. = FALSE)
  }
  invisible()
}

# Each converted parameter takes the place of the first of its sources, so
# that a table keeps its column order.
replace_columns <- function(values, sources, results) {
  position <- min(match(sources, names(values)), na.rm = TRUE)
  kept <- values[setdiff(names(values), sources)]
  early <- match(names(kept), names(values)) < position
  c(kept[early], results, kept[!early])
}

# A parameter's values; NA (such as a failed fit's row of a table) stays NA.
conversion_value <- function(values, name) {
  value <- values[[name]]
  if (!is.numeric(value) && is.logical(value) && all(is.na(value))) value <- as.double(value)
  if (!is.numeric(value) || is.object(value) || any(is.infinite(value) | is.nan(value))) {
    stop_arg(sprintf("x$%s", name), "finite numbers (or NA)", value)
  }
  as.double(value)
}

# The parameters that convert by a factor alone: the package's name, the
# conventional one, and the factor from the package's scale to the
# conventional one at diffusion coefficient s.
scaled_parameters <- function(s) {
  data.frame(package = c("drift_mean", "drift_sd", "spot_width", "shrink_rate"),
             conventional = c("v", "eta", "sd_a", "rd"),
             factor = c(10 * s, 10 * s, 1, 1), stringsAsFactors = FALSE)
}

# Each of `from` that `values` has, multiplied by its factor and renamed
# to its counterpart in `to`, in its place.
rescale <- function(values, from, to, factor) {
  for (i in which(from %in% names(values))) {
    value <- conversion_value(values, from[i]) * factor[i]
    values <- replace_columns(values, from[i], stats::setNames(list(value), to[i]))
  }
  values
}

# Parameters already on the scale being converted to are refused, naming
# the direction that would convert them.
refuse_other_scale <- function(values, names, what, direction) {
  clash <- intersect(names(values), names)
  if (length(clash) > 0L) {
    stop(sprintf("`x` has %s (%s); to convert them use `to = \"%s\"`", what,
                 paste(dQuote(clash, FALSE), collapse = ", "), direction), call. = FALSE)
  }
  invisible()
}

to_conventional <- function(values, s, shares) {
  refuse_other_scale(values, c(conventional_names, "p"), "conventional parameters", "package")
  has <- function(name) name %in% names(values)
  value_of <- function(name) conversion_value(values, name)
  if (!any(vapply(model_parameter_names, has, NA))) {
    stop("`x` names none of the model's parameters (",
         paste(setdiff(model_parameter_names, "step_limit"), collapse = ", "), ")",
         call. = FALSE)
  }
  if (has("start_range") && !has("boundary")) {
    stop("`x` must give `boundary` to convert `start_range`, which is in its units",
         call. = FALSE)
  }
  if (has("boundary")) {
    boundary <- value_of("boundary")
    a <- s * sqrt(boundary / 10)
    extra <- list(a = a, z = if (shares) rep(0.5, length(a)) else a / 2)
    if (has("start_range")) {
      share <- value_of("start_range") / boundary
      extra$sz <- if (shares) share else share * a
    }
    values <- replace_columns(values, c("boundary", "start_range"), extra)
  }
  if (has("nondecision") || has("nondecision_range")) {
    if (!has("nondecision")) {
      stop("`x` must give `nondecision` to convert `nondecision_range`", call. = FALSE)
    }
    if (!has("nondecision_range")) {
      message("`x` gives no `nondecision_range`: took it as 0, so that ter = nondecision")
    }
    spread <- if (has("nondecision_range")) value_of("nondecision_range") else 0
    values <- replace_columns(values, c("nondecision", "nondecision_range"),
                              list(ter = value_of("nondecision") + spread / 4, st = spread / 2))
  }
  scaled <- scaled_parameters(s)
  rescale(values, scaled$package, scaled$conventional, scaled$factor)
}

to_package <- function(values, s, shares) {
  refuse_other_scale(values, setdiff(model_parameter_names, "step_limit"),
                     "the package's own parameters", "conventional")
  if ("p" %in% names(values)) {
    if ("v" %in% names(values)) {
      stop("`x` gives the drift twice, as `p` and as `v`", call. = FALSE)
    }
    names(values)[names(values) == "p"] <- "v"
  }
  has <- function(name) name %in% names(values)
  value_of <- function(name) conversion_value(values, name)
  if (!any(vapply(conventional_names, has, NA))) {
    stop("`x` names none of the conventional parameters (",
         paste(conventional_names, collapse = ", "), ")", call. = FALSE)
  }
  if ((has("z") || has("sz")) && !has("a") && !shares) {
    stop("`x` must give `a` to convert `z` and `sz`, which are in its units",
         call. = FALSE)
  }
  if (has("a")) {
    a <- value_of("a")
    if (any(a <= 0, na.rm = TRUE)) stop_arg("x$a", "positive numbers", a)
    boundary <- 10 * (a / s)^2
    if (has("z")) {
      middle <- if (shares) 0.5 else a / 2
      if (any(abs(value_of("z") - middle) > 1e-9 * pmax(1, abs(middle)))) {
        stop(sprintf(paste("`x$z` must be the middle of the boundaries (%s), since",
                           "the model has no response bias, not %s"),
                     if (shares) "0.5" else "a / 2",
                     paste(format(value_of("z")), collapse = ", ")), call. = FALSE)
      }
    }
    extra <- list(boundary = boundary)
    if (has("sz")) {
      share <- if (shares) value_of("sz") else value_of("sz") / a
      extra$start_range <- share * boundary
    }
    values <- replace_columns(values, c("a", "z", "sz"), extra)
  } else if (has("z") || has("sz")) {
    stop("`x` must give `a` to convert `z` and `sz`", call. = FALSE)
  }
  if (has("ter") || has("st")) {
    if (!has("ter")) stop("`x` must give `ter` to convert `st`", call. = FALSE)
    if (!has("st")) message("`x` gives no `st`: took st = 0, so that nondecision = ter")
    spread <- if (has("st")) value_of("st") else 0
    values <- replace_columns(values, c("ter", "st"),
                              list(nondecision = value_of("ter") - spread / 2,
                                   nondecision_range = 2 * spread))
  }
  scaled <- scaled_parameters(s)
  rescale(values, scaled$conventional, scaled$package, 1 / scaled$factor)
}

# The model whose parameters `x` holds: a result's own (which `model`, when
# given, must name), or `model`, by default the spotlight's.
convert_model <- function(x, model) {
  if (!is.null(model)) model <- model_of(model)$name
  own <- if (inherits(x, c("spot_fit", "spot_mcmc"))) {
    model_name(x$setup %||% x$optima[[1]]$setup)
  } else if (inherits(x, "spot_fits")) {
    fits <- group_fits(x, successful = TRUE)
    if (length(fits) > 0L) model_name(fits[[1]]) else "ssp"
  } else if (inherits(x, "spot_confint")) {
    attr(x, "model") %||% "ssp"
  }
  if (!is.null(own) && !is.null(model) && own != model) {
    stop(sprintf("`x` holds parameters of model \"%s\", not of `model` = \"%s\"", own, model),
         call. = FALSE)
  }
  own %||% model %||% "ssp"
}

# The conventional values of package values of `model`, and back.
conventional_values <- function(values, s, shares, model = "ssp") {
  if (model == "ddm") ddm_to_conventional(values, s, shares) else
    to_conventional(values, s, shares)
}

# spot_convert() of a model other than the spotlight's, whose parameters
# each follow from one of the other scale's (`sz` from `start_range` at the
# boundary): a vector, list or data frame of values, a fit's values, a
# table of fits (one row per group, with standard errors), intervals, or a
# sampler's draws.
convert_other_model <- function(x, to, s, shares, model) {
  if (inherits(x, c("spot_fit", "spot_fits", "spot_mcmc", "spot_confint")) &&
      to != "conventional") {
    stop("a result's values are on the package's scale: convert them with ",
         "`to = \"conventional\"`", call. = FALSE)
  }
  if (inherits(x, "spot_fits")) return(convert_fits(x, s, shares))
  if (inherits(x, "spot_confint")) return(convert_confint(x, s, shares))
  if (inherits(x, "spot_mcmc")) {
    draws <- convert_other_model(mcmc_parameter_draws(x), to, s, shares, model)
    return(structure(draws, class = c("spot_draws", "data.frame")))
  }
  if (inherits(x, "spot_fit")) x <- unlist(fit_values(x)[setdiff(names(fit_values(x)),
                                                                 "flanker_weight")])
  convert_as_given(x, function(values) {
    if (to == "conventional") ddm_to_conventional(values, s, shares) else
      ddm_to_package(values, s, shares)
  })
}

# The diffusion model's parameters and their symbols: a, t0, st0 (the
# full width of the uniform spread of non-decision times), sz, v (per
# condition, v.<condition>) and sv; z, the relative starting point, is
# 0.5. With `shares`, sz is a share of a.
ddm_symbols <- c(boundary = "a", nondecision = "t0", nondecision_range = "st0",
                 start_range = "sz", drift_mean = "v", drift_sd = "sv")

ddm_to_conventional <- function(values, s, shares) {
  # The values the walk holds for the model (the spotlight's), and a drift
  # that varies over the conditions, given per condition, are not its own.
  walk <- c(names(diffusion_model$walk()), "flanker_weight")
  placeholder <- names(values) == "drift_mean" & vapply(values, function(v) all(is.na(v)), NA)
  values <- values[!(names(values) %in% walk | placeholder)]
  names <- names(values)
  symbol <- function(name) {
    parts <- strsplit(name, ".", fixed = TRUE)[[1]]
    paste(c(ddm_symbols[[parts[1]]], parts[-1]), collapse = ".")
  }
  if (!any(parameter_of(names) %in% names(ddm_symbols))) {
    stop("`x` names none of the diffusion model's parameters (",
         paste(names(ddm_symbols), collapse = ", "), ")", call. = FALSE)
  }
  if ("start_range" %in% names && !"boundary" %in% names) {
    stop("`x` must give `boundary` to convert `start_range`, which is in its units",
         call. = FALSE)
  }
  out <- list()
  for (name in names) {
    if (!parameter_of(name) %in% names(ddm_symbols)) {
      out[[name]] <- values[[name]]  # an id, a label or step_limit passes through
      next
    }
    v <- conversion_value(values, name)
    out[[symbol(name)]] <- switch(parameter_of(name),
      boundary = s * sqrt(v / 10),
      nondecision = v,
      nondecision_range = v / 2,
      start_range = {
        share <- v / conversion_value(values, "boundary")
        if (shares) share else share * s * sqrt(conversion_value(values, "boundary") / 10)
      },
      drift_mean = , drift_sd = 10 * s * v)
    if (name == "boundary") out$z <- rep(0.5, length(v))
  }
  out
}

ddm_to_package <- function(values, s, shares) {
  names <- names(values)
  package <- stats::setNames(names(ddm_symbols), ddm_symbols)
  known <- parameter_of(names) %in% c(ddm_symbols, "z")
  if (!any(known)) {
    stop("`x` names none of the diffusion model's conventional parameters (",
         paste(c(ddm_symbols, "z"), collapse = ", "), ")", call. = FALSE)
  }
  if ("z" %in% names && any(abs(conversion_value(values, "z") - 0.5) > 1e-9, na.rm = TRUE)) {
    stop("`x$z` must be 0.5, the middle of the boundaries: the model, fitted to accuracy, ",
         "has no bias towards the correct response", call. = FALSE)
  }
  if ("sz" %in% names && !"a" %in% names && !shares) {
    stop("`x` must give `a` to convert `sz`, which is in its units", call. = FALSE)
  }
  out <- values[!known]
  for (name in names[known & names != "z"]) {
    parts <- strsplit(name, ".", fixed = TRUE)[[1]]
    target <- paste(c(package[[parts[1]]], parts[-1]), collapse = ".")
    v <- conversion_value(values, name)
    if (parts[1] == "a" && any(v <= 0, na.rm = TRUE)) stop_arg("x$a", "positive numbers", v)
    out[[target]] <- switch(parts[1],
      a = 10 * (v / s)^2,
      t0 = v,
      st0 = 2 * v,
      sz = {
        if (!"a" %in% names) stop("`x` must give `a` to convert `sz`", call. = FALSE)
        a <- conversion_value(values, "a")
        (if (shares) v else v / a) * 10 * (a / s)^2
      },
      v = , sv = v / (10 * s))
  }
  out
}

# Whether a fit's parameters vary over design cells that convert one row
# each: the spotlight's; the diffusion model's drifts, which vary over its
# conditions alone, convert as one row.
cells_apart <- function(fit) {
  !is.null(settings_of(fit)$vary) && !(model_name(fit) != "ssp" && conditions_are_cells(fit))
}

# A spot_fits table on the conventional scale, with standard errors by the
# delta method from each group's vcov().
convert_fits <- function(x, s, shares) {
  by <- fits_by(x)
  fits <- group_fits(x)
  if (any(vapply(fits, function(fit) cells_apart(fit), NA))) {
    # Parameters varied over design cells: each group's cells, stacked.
    return(stack_fits(x, function(fit) spot_convert(fit, s = s, shares = shares)))
  }
  parts <- lapply(seq_along(fits), function(i) {
    fit <- fits[[i]]
    if (is.null(fit)) return(NULL)
    naming_group(conventional_estimates(fit, s, shares), by, names(fits)[i])
  })
  columns <- unique(unlist(lapply(parts, names)))
  out <- data.frame(x[[by]])
  names(out) <- by
  for (name in columns) {
    out[[name]] <- vapply(parts, function(part) {
      if (is.null(part) || !name %in% names(part)) NA_real_ else part[[name]]
    }, 0)
  }
  kept <- intersect(c("logLik", "G2", "AIC", "BIC", "trials", "converged", "message"),
                    names(x))
  # The table's own columns: as.data.frame() would compute every group's
  # standard errors again, and warn again.
  out <- cbind(out, plain_fits_table(x)[kept])
  rownames(out) <- rownames(x)
  out
}

# A fit's free parameters on the conventional scale, each followed by its
# delta-method standard error, then the narrowing time with its own.
conventional_estimates <- function(fit, s, shares) {
  if (cells_apart(fit)) {
    stop("a fit whose parameters vary over design cells converts one row per cell: ",
         "use spot_convert() on the fit itself", call. = FALSE)
  }
  free <- names(coef(fit))
  base <- fit_values(fit)
  model <- model_name(fit)
  convert <- function(values) unlist(conventional_values(values, s, shares, model))
  at <- convert(base)
  # Which conventional values follow from which free parameter.
  jacobian <- matrix(0, length(at), length(free), dimnames = list(names(at), free))
  for (name in free) {
    h <- 1e-6 * max(abs(base[[name]]), 1e-3)
    up <- down <- base
    up[[name]] <- up[[name]] + h
    down[[name]] <- max(down[[name]] - h, 0)
    jacobian[, name] <- (convert(up) - convert(down)) / (up[[name]] - down[[name]])
  }
  shown <- rownames(jacobian)[apply(abs(jacobian) > 1e-12, 1L, any)]
  covariance <- stats::vcov(fit)
  # The boundary's lattice point is held where it is, so a, its half z
  # and nothing else lose their standard error to it.
  lattice <- intersect("boundary", free)
  held <- covariance
  held[lattice, ] <- 0
  held[, lattice] <- 0
  variance <- diag(propagate(jacobian[shown, , drop = FALSE], held))
  only_lattice <- apply(abs(jacobian[shown, setdiff(free, lattice), drop = FALSE]) <= 1e-12,
                        1L, all)
  variance[only_lattice] <- NA
  out <- list()
  for (name in shown) {
    out[[name]] <- at[[name]]
    out[[paste0(name, "_se")]] <- sqrt(max(variance[[name]], 0))
  }
  narrowing <- narrowing_time(fit, covariance)
  if (!is.null(narrowing)) {
    out$narrowing <- narrowing$estimate
    out$narrowing_se <- narrowing$std_error
  }
  unlist(out)
}

# Limits of confint() on the conventional scale; see spot_convert().
convert_confint <- function(x, s, shares) {
  estimates <- attr(x, "estimates")
  covariance <- attr(x, "covariance")
  level <- attr(x, "level")
  limits <- unclass(x)
  attributes(limits) <- attributes(limits)[c("dim", "dimnames")]
  rows <- rownames(limits)
  model <- attr(x, "model") %||% "ssp"
  # A parameter varied over the conditions has no single value.
  if (model != "ssp") estimates <- estimates[!vapply(estimates, anyNA, NA)]
  convert <- function(values) unlist(conventional_values(values, s, shares, model))
  at <- convert(estimates)
  out <- list()
  for (name in rows) {
    ends <- lapply(1:2, function(side) {
      moved <- estimates
      moved[[name]] <- limits[name, side]
      if (anyNA(unlist(moved))) return(NULL)
      if (is.finite(moved[[name]])) return(convert(moved))
      # A side the data leave unbounded: each value it moves runs to the
      # infinity it moves towards, told by a far finite value.
      moved[[name]] <- sign(moved[[name]]) * 1e6 * max(1, abs(estimates[[name]]))
      far <- tryCatch(convert(moved), error = function(e) NULL)
      if (is.null(far)) return(NULL)
      ifelse(far == at, at, sign(far - at) * Inf)
    })
    if (is.null(ends[[1]]) || is.null(ends[[2]])) {
      # The values this parameter enters have no interval either.
      nudged <- estimates
      nudged[[name]] <- nudged[[name]] * (1 + 1e-6) + 1e-9
      affected <- names(at)[convert(nudged) != at & !names(at) %in% names(out)]
      for (target in affected) out[[target]] <- c(NA_real_, NA_real_)
      next
    }
    moved <- names(at)[ends[[1]] != at | ends[[2]] != at]
    for (target in moved) {
      if (target == "ter" && all(c("nondecision", "nondecision_range") %in% rows) &&
          model == "ssp") next
      out[[target]] <- sort(c(ends[[1]][[target]], ends[[2]][[target]]))
    }
  }
  if (all(c("nondecision", "nondecision_range") %in% rows) && model == "ssp") {
    gradient <- c(nondecision = 1, nondecision_range = 0.25)
    block <- covariance[names(gradient), names(gradient)]
    se <- sqrt(max(drop(t(gradient) %*% block %*% gradient), 0))
    out$ter <- at[["ter"]] + c(-1, 1) * stats::qnorm((1 + level) / 2) * se
  }
  order <- intersect(names(at), names(out))
  result <- do.call(rbind, out[order])
  dimnames(result) <- list(order, colnames(limits))
  result
}


# Draws on the conventional scale print as a summary: every draw would
# fill the console. They are a data frame otherwise, and a subset of them
# is a plain one.
#' @export
print.spot_draws <- function(x, digits = 3, ...) {
  draws <- as.data.frame(x)
  columns <- setdiff(names(draws), c("draw", "chain", "participant"))
  columns <- columns[vapply(draws[columns], function(v) {
    is.numeric(v) && isTRUE(stats::var(v) > 0)
  }, NA)]
  ids <- ifelse(is.na(draws$participant), "", as.character(draws$participant))
  who <- factor(ids, levels = unique(ids))
  cat(sprintf("<%d posterior draws of %d %s on the conventional scale; as.data.frame() gives %s>\n",
              sum(who == levels(who)[1]), nlevels(who),
              if (nlevels(who) == 1L) "set of parameters" else "sets of parameters",
              "each of them"))
  rows <- list()
  for (level in levels(who)) {
    for (name in columns) {
      v <- draws[[name]][who == level]
      q <- stats::quantile(v, c(0.025, 0.5, 0.975), names = FALSE)
      rows[[length(rows) + 1L]] <- data.frame(participant = level, parameter = name,
                                              mean = mean(v), sd = stats::sd(v),
                                              `2.5%` = q[1], median = q[2], `97.5%` = q[3],
                                              check.names = FALSE)
    }
  }
  table <- do.call(rbind, rows)
  if (all(table$participant == "")) table$participant <- NULL
  numbers <- vapply(table, is.double, NA)
  table[numbers] <- lapply(table[numbers], function(v) signif(v, digits))
  print(table, row.names = FALSE)
  invisible(x)
}

#' @export
`[.spot_draws` <- function(x, ...) {
  class(x) <- "data.frame"
  x[...]
}
