# Priors of spot_mcmc(): one distribution per parameter on the scale the
# package reports it, and the sampler's coordinate for each parameter.
#' @include models.R
NULL

#' Prior distributions for Bayesian fits
#'
#' `spot_prior()` gives the priors of [spot_mcmc()]: one distribution for
#' each parameter, on the scale on which the package reports it, with
#' defaults for those not given. `prior_normal()`, `prior_lognormal()` and
#' `prior_uniform()` make the distributions.
#'
#' @section The defaults:
#' The defaults are weakly informative on the conventional diffusion scale
#' that [spot_convert()] gives (at `s = 0.1`): each covers the range of
#' published estimates with room on both sides, and none confines a
#' parameter to it.
#'
#' | parameter | prior | conventional scale (central 95%) |
#' |---|---|---|
#' | `boundary` | lognormal(log 12, 0.6) on the walk's lattice, 0.09 to 146 | `a` 0.06 to 0.19 |
#' | `nondecision` | lognormal(log 0.3, 0.4) | `ter` about 0.14 to 0.66 s |
#' | `nondecision_range` | normal(0, 0.2) above 0 | `st` below 0.22 s |
#' | `drift_mean` | normal(0.4, 0.3) | `p` (`v`) -0.19 to 0.99 |
#' | `spot_width` | lognormal(log 2, 0.6) below 10 | `sd_a` 0.6 to 6.4 item widths |
#' | `shrink_rate` | lognormal(log 0.02, 0.8) | `rd` 0.004 to 0.096 per ms |
#' | `drift_sd` | normal(0, 0.2) above 0 | `eta` below 0.45 |
#' | `start_range` | uniform(0, 1), as a share of `boundary` | `sz / a` 0.025 to 0.975 |
#' | estimated weights | uniform(-1, 1) | |
#'
#' The prior of `start_range` is on its share of the boundary (`sz` as a
#' share of `a`), which the model bounds by 1 whatever the boundary. A
#' parameter varied over design cells (`vary =` in [spot_mcmc()]) has its
#' parameter's prior at every level. `spot_width` cannot exceed 10 item
#' widths, as in [spot_fit()].
#'
#' @section Groups:
#' In a hierarchical fit each participant's parameters are normal around
#' group means with group standard deviations, on the sampler's coordinate
#' scale: the log of `boundary`, `nondecision`, `nondecision_range`,
#' `shrink_rate` and `drift_sd`; `drift_mean` itself; the logit of
#' `spot_width / 10` and of `start_range / boundary`; the inverse
#' hyperbolic tangent of a weight. The participants' priors above then
#' give the hyper-priors:
#'
#' * a group mean is normal, with the median of the parameter's prior as
#'   its centre and half the distance between the prior's 16% and 84%
#'   quantiles as its SD (both on the coordinate scale);
#' * a group variance is inverse gamma with shape 2 and scale
#'   `group_sd^2`, so that its prior mean is `group_sd^2`; by default
#'   `group_sd` is half the group mean's prior SD.
#'
#' @param ... Priors by parameter name, such as `boundary =
#'   prior_lognormal(log(10), 0.5)`. Varied parameters and weights take
#'   their coefficients' names (`drift_mean.easy`,
#'   `flanker_weight.neutral`) for a prior of their own.
#' @param model The model whose parameters the priors are of (see
#'   [spot_models()]): `"ssp"` or `"ddm"`, whose default priors are the
#'   spotlight model's for the parameters they share, and normal(0.3, 0.3)
#'   for each condition's drift.
#' @param group_sd A named vector of typical between-participant SDs on the
#'   coordinate scale, for the group variances' hyper-priors (see Groups).
#' @param mean,sd Mean and standard deviation of a normal distribution.
#' @param meanlog,sdlog Mean and standard deviation of the log of a
#'   lognormal distribution.
#' @param lower,upper Limits: a normal or lognormal distribution is
#'   truncated to them; a uniform one spans them.
#' @return `spot_prior()`: an object of class `spot_prior`, a list of
#'   distributions by parameter with the attribute `"group_sd"`. The
#'   distribution makers return objects of class `spot_distribution`.
#' @seealso [spot_mcmc()]
#' @examples
#' spot_prior()
#' spot_prior(boundary = prior_lognormal(log(10), 0.4, lower = 1, upper = 100),
#'            nondecision = prior_uniform(0.1, 0.5))
#' @export
spot_prior <- function(..., group_sd = NULL, model = "ssp") {
  model <- model_of(model)$name
  defaults <- if (model == "ssp") default_priors else default_priors_of(model)
  given <- list(...)
  if (length(given) > 0L && (is.null(names(given)) || any(names(given) == ""))) {
    stop("`spot_prior()` takes priors by parameter name, such as ",
         "`boundary = prior_lognormal(log(12), 0.6)`", call. = FALSE)
  }
  if (anyDuplicated(names(given))) {
    stop(sprintf("`spot_prior()` was given two priors for %s",
                 dQuote(names(given)[anyDuplicated(names(given))], FALSE)), call. = FALSE)
  }
  for (name in names(given)) {
    if (!inherits(given[[name]], "spot_distribution")) {
      stop_arg(name, "a distribution from prior_normal(), prior_lognormal() or prior_uniform()",
               given[[name]])
    }
    known <- parameter_of(name) %in% names(defaults) || startsWith(name, weight_prefix)
    if (!known) {
      stop(sprintf("`spot_prior()` has no parameter %s; the model's are %s", dQuote(name, FALSE),
                   paste(dQuote(names(defaults), FALSE), collapse = ", ")), call. = FALSE)
    }
    check_support(name, given[[name]], model)
  }
  if (!is.null(group_sd)) {
    if (!is.numeric(group_sd) || is.null(names(group_sd)) || any(!is.finite(group_sd)) ||
        any(group_sd <= 0)) {
      stop_arg("group_sd", "a named vector of positive numbers", group_sd)
    }
    unknown <- names(group_sd)[!(parameter_of(names(group_sd)) %in% names(defaults) |
                                   startsWith(names(group_sd), weight_prefix))]
    if (length(unknown) > 0L) {
      stop(sprintf("`group_sd` has no parameter %s; the model's are %s",
                   paste(dQuote(unknown, FALSE), collapse = ", "),
                   paste(dQuote(names(defaults), FALSE), collapse = ", ")), call. = FALSE)
    }
  }
  priors <- utils::modifyList(defaults, given)
  structure(priors, group_sd = group_sd, model = model, class = "spot_prior")
}

#' @rdname spot_prior
#' @export
prior_normal <- function(mean, sd, lower = -Inf, upper = Inf) {
  mean <- check_number(mean, "mean")
  sd <- check_number(sd, "sd", min = 0, min_open = TRUE)
  check_limits(lower, upper)
  if (stats::pnorm(upper, mean, sd) - stats::pnorm(lower, mean, sd) < 1e-12) {
    stop(sprintf("a normal prior with mean %s and sd %s has no mass between %s and %s",
                 format(mean), format(sd), format(lower), format(upper)), call. = FALSE)
  }
  distribution("normal", list(mean = mean, sd = sd), lower, upper)
}

#' @rdname spot_prior
#' @export
prior_lognormal <- function(meanlog, sdlog, lower = 0, upper = Inf) {
  meanlog <- check_number(meanlog, "meanlog")
  sdlog <- check_number(sdlog, "sdlog", min = 0, min_open = TRUE)
  check_limits(lower, upper)
  if (lower < 0) stop_arg("lower", "a number >= 0 for a lognormal distribution", lower)
  distribution("lognormal", list(meanlog = meanlog, sdlog = sdlog), lower, upper)
}

#' @rdname spot_prior
#' @export
prior_uniform <- function(lower, upper) {
  if (!is_single_number(lower)) stop_arg("lower", "a single finite number", lower)
  if (!is_single_number(upper)) stop_arg("upper", "a single finite number", upper)
  check_limits(lower, upper)
  distribution("uniform", list(), lower, upper)
}

check_limits <- function(lower, upper) {
  if (!(is.numeric(lower) && length(lower) == 1L && !is.na(lower))) {
    stop_arg("lower", "a single number (or -Inf)", lower)
  }
  if (!(is.numeric(upper) && length(upper) == 1L && !is.na(upper))) {
    stop_arg("upper", "a single number (or Inf)", upper)
  }
  if (!(upper > lower)) {
    stop(sprintf("a prior's `upper` limit must lie above its `lower` one, not %s to %s",
                 format(lower), format(upper)), call. = FALSE)
  }
  invisible()
}

# A distribution knows its log density (up to a constant), its quantiles
# and its cumulative probability, each within [lower, upper].
distribution <- function(family, args, lower, upper) {
  cdf <- switch(family,
                normal = function(q) stats::pnorm(q, args$mean, args$sd),
                lognormal = function(q) stats::plnorm(q, args$meanlog, args$sdlog),
                uniform = function(q) stats::punif(q, lower, upper))
  inverse <- switch(family,
                    normal = function(p) stats::qnorm(p, args$mean, args$sd),
                    lognormal = function(p) stats::qlnorm(p, args$meanlog, args$sdlog),
                    uniform = function(p) stats::qunif(p, lower, upper))
  log_density <- switch(family,
                        normal = function(v) stats::dnorm(v, args$mean, args$sd, log = TRUE),
                        lognormal = function(v) stats::dlnorm(v, args$meanlog, args$sdlog,
                                                              log = TRUE),
                        uniform = function(v) rep(-log(upper - lower), length(v)))
  below <- cdf(lower)
  mass <- cdf(upper) - below
  log_mass <- log(mass)
  structure(list(family = family, args = args, lower = lower, upper = upper,
                 log_density = function(v) {
                   if (length(v) == 1L) {
                     return(if (!is.na(v) && v >= lower && v <= upper) {
                       log_density(v) - log_mass
                     } else {
                       -Inf
                     })
                   }
                   out <- rep(-Inf, length(v))
                   inside <- !is.na(v) & v >= lower & v <= upper
                   out[inside] <- log_density(v[inside]) - log_mass
                   out
                 },
                 quantile = function(p) pmin(pmax(inverse(below + p * mass), lower), upper)),
            class = "spot_distribution")
}

#' @export
format.spot_distribution <- function(x, ...) {
  limits <- function() {
    if (x$family == "uniform") return("")
    natural <- if (x$family == "lognormal") c(0, Inf) else c(-Inf, Inf)
    parts <- c(if (x$lower > natural[1]) paste(">=", format(signif(x$lower, 4))),
               if (x$upper < natural[2]) paste("<=", format(signif(x$upper, 4))))
    if (length(parts) == 0L) "" else paste0(", ", paste(parts, collapse = " and "))
  }
  numbers <- function(...) paste(vapply(list(...), function(v) format(signif(v, 4)), ""),
                                 collapse = ", ")
  switch(x$family,
         normal = sprintf("normal(%s)%s", numbers(x$args$mean, x$args$sd), limits()),
         lognormal = sprintf("lognormal(%s)%s", numbers(x$args$meanlog, x$args$sdlog),
                             limits()),
         uniform = sprintf("uniform(%s)", numbers(x$lower, x$upper)))
}

#' @export
print.spot_distribution <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @export
print.spot_prior <- function(x, ...) {
  cat("Priors of a Bayesian fit, on the reported scale:\n")
  rows <- vapply(x, format, "")
  notes <- ifelse(names(x) == "start_range", "  (share of boundary)", "")
  cat(sprintf("  %-*s %s%s\n", max(nchar(names(x))), names(x), rows, notes), sep = "")
  if (!is.null(attr(x, "group_sd"))) {
    cat("Typical group SDs (coordinate scale): ",
        paste(names(attr(x, "group_sd")), format(signif(attr(x, "group_sd"), 3)),
              sep = " = ", collapse = ", "), "\n", sep = "")
  }
  invisible(x)
}

# The range each parameter can take, on the scale of its prior: the
# boundary's lattice points that fits search, a share of the boundary
# within 0 to 1, and otherwise the range its sampler's scale reaches.
parameter_support <- function(name, model = "ssp") {
  if (parameter_of(name) == "boundary") {
    return(c(lattice_edges(fit_steps_range[1])[1], lattice_edges(fit_steps_range[2])[2]))
  }
  if (parameter_of(name) %in% model_of(model)$in_boundary_units) return(c(0, 1))
  layer_range(name, "sampler", model)
}

# A prior must put all its mass where the parameter can be.
check_support <- function(name, prior, model = "ssp") {
  range <- parameter_support(name, model)
  if (prior$lower < range[1] || prior$upper > range[2]) {
    stop(sprintf(paste("the prior of %s, %s, puts mass outside the range the parameter",
                       "can take, %s to %s; give it `lower` and `upper` limits inside it"),
                 dQuote(name, FALSE), format(prior), format(signif(range[1], 4)),
                 format(signif(range[2], 4))), call. = FALSE)
  }
  invisible()
}

default_priors <- default_priors_of("ssp")

default_weight_prior <- prior_uniform(-1, 1)

# The prior of a coefficient: its own, or its parameter's.
prior_of <- function(prior, name) {
  if (!is.null(prior[[name]])) return(prior[[name]])
  if (startsWith(name, weight_prefix)) return(default_weight_prior)
  prior[[parameter_of(name)]]
}

# The sampler's coordinates: unconstrained and one to one, so that the
# chains' differences, from which differential evolution proposes, mean
# the same everywhere. Each has `to` (coordinate to the prior's scale),
# `from` and `log_jacobian` (log |d value / d coordinate|). The optimiser's
# squares and squared sine fold two coordinates onto one value, which a
# sampler cannot use; logs and logits take their place.
sampler_coordinate <- function(name, model = "ssp") {
  scale <- parameter_scale(name, "sampler", model)
  list(to = scale$value, from = scale$coordinate, log_jacobian = scale$log_jacobian)
}

# A normal approximation of a prior on the coordinate scale: its median,
# and half the distance between its 16% and 84% quantiles.
coordinate_normal <- function(prior, coordinate) {
  q <- coordinate$from(prior$quantile(c(0.16, 0.5, 0.84)))
  c(mean = q[2], sd = max((q[3] - q[1]) / 2, 1e-3))
}
