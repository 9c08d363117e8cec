# The sampler's results read as a model: credible intervals, the
# posterior covariance, the log-likelihood at the posterior medians, the
# number of trials, broom's tables, and the group's SDs on the
# parameters' own scale.

# A rank-1 lattice of 1597 points in as many dimensions as a model has
# coordinates (Korobov's, generators 391^j mod 1597): every column holds
# each quantile (i - 1/2) / 1597 of the standard normal once, and every
# pair of the first ten columns is spread over the plane (the generator
# has the largest smallest Zaremba index over those pairs of the first
# 400 tried), so that functions of two coordinates (the shrink rate of the
# narrowing time and the width, a start range as a share of the boundary)
# are integrated as well as those of one.
normal_lattice <- function(k, n = 1597L, a = 391L) {
  generators <- integer(k)
  generators[1] <- 1L
  for (j in seq_len(k)[-1]) generators[j] <- (generators[j - 1L] * a) %% n
  i <- seq_len(n) - 1L
  vapply(generators, function(g) stats::qnorm(((i * g) %% n + 0.5) / n), numeric(n))
}

# The group's SDs on the parameters' own scale, iterations x chains x
# parameters: at each draw, the SD of a participant's values when its
# coordinates are drawn from the group's normals (truncated to the
# support, as the model has them), integrated over normal_lattice().
# NULL for a run without a group, or one saved before the group's
# coordinate means were kept.
group_value_sds <- function(x) {
  mu <- x$group$coordinate_mean
  sigma <- x$group$sd
  if (is.null(mu)) return(NULL)
  model <- mcmc_models(x)[[1]]
  dims <- dim(mu)
  k <- dims[3]
  z <- normal_lattice(k)
  n <- nrow(z)
  mu <- matrix(mu, ncol = k)
  sigma <- matrix(sigma, ncol = k)
  out <- matrix(NA_real_, nrow(mu), k)
  # A hundred draws at a time keep the points' matrix small.
  for (start in seq(1L, nrow(mu), by = 100L)) {
    rows <- start:min(start + 99L, nrow(mu))
    draw <- rep(seq_along(rows), each = n)
    points <- mu[rows[draw], , drop = FALSE] +
      sigma[rows[draw], , drop = FALSE] * z[rep(seq_len(n), length(rows)), , drop = FALSE]
    inside <- rep(TRUE, nrow(points))
    for (j in seq_len(k)) {
      inside <- inside & points[, j] >= model$support["lower", j] &
        points[, j] <= model$support["upper", j]
    }
    values <- model$reported(model$values_of(points))
    for (j in seq_len(k)) {
      v <- ifelse(inside, values[, j], NA_real_)
      centre <- rowsum(v, draw, na.rm = TRUE) / rowsum(as.numeric(inside), draw)
      spread <- rowsum((v - centre[draw])^2, draw, na.rm = TRUE) /
        rowsum(as.numeric(inside), draw)
      out[rows, j] <- sqrt(spread)
    }
  }
  array(out, dims, dimnames = dimnames(x$group$mean))
}

# The draws of each participant's parameters, or of the group's means and
# SDs, as one matrix per quantity (iterations x chains), named as in
# summary(): the parameter for one participant, "p01[boundary]" for many,
# "mean[boundary]" and "sd[boundary]" (own scale) for the group.
quantity_draws <- function(x, group) {
  parameter_names <- dimnames(x$draws)[[4]]
  if (group) {
    if (is.null(x$group)) {
      stop("`group = TRUE` needs a hierarchical fit (`by` with `hierarchical = TRUE`)",
           call. = FALSE)
    }
    spread <- group_value_sds(x) %||% x$group$sd
    out <- c(lapply(stats::setNames(parameter_names, sprintf("mean[%s]", parameter_names)),
                    function(name) x$group$mean[, , name]),
             lapply(stats::setNames(parameter_names, sprintf("sd[%s]", parameter_names)),
                    function(name) spread[, , name]))
    return(out)
  }
  participants <- dimnames(x$draws)[[3]]
  out <- list()
  for (i in seq_along(participants)) {
    for (name in parameter_names) {
      label <- if (is.na(participants[i])) name else sprintf("%s[%s]", participants[i], name)
      out[[label]] <- matrix(x$draws[, , i, name], dim(x$draws)[1])
    }
  }
  out
}

#' A Bayesian fit as a model
#'
#' `confint()` gives central credible intervals (the posterior's
#' quantiles), `vcov()` the posterior covariance of the parameters, and
#' `logLik()` the log-likelihood of the data at the posterior medians, with
#' `nobs()` the number of trials. With `group = TRUE` the first two
#' describe the group of a hierarchical fit: its means (the parameters of
#' its median participant) and its SDs on the parameters' own scale (see
#' [summary()][spot_mcmc_methods]).
#'
#' The log-likelihood at the posterior medians is a point estimate's: each
#' median is one of the draws' values (the lower of the middle two), so
#' that the boundary stays on the lattice of its walk, and the degrees of
#' freedom are the sampled parameters. `AIC()` and `BIC()` of it ignore
#' the prior; [loo()][loo.spot_mcmc()] compares Bayesian fits.
#'
#' @param object A `spot_mcmc` from [spot_mcmc()].
#' @param parm Names of the quantities, as the rows of the result name
#'   them (by default all).
#' @param level The credible level.
#' @param group Whether to describe the group (`TRUE`) or each
#'   participant (`FALSE`).
#' @param ... Unused.
#' @return `confint()`: a matrix with a row per quantity (the parameter
#'   for one participant; `p01[boundary]` for a group's participants;
#'   `mean[boundary]` and `sd[boundary]` with `group = TRUE`) and the
#'   lower and upper quantiles. `vcov()`: the covariance matrix of those
#'   quantities' draws; for several participants, a list of one matrix
#'   each, named by participant. `logLik()`: a `logLik` object with
#'   attributes `df` and `nobs`. `nobs()`: the number of trials.
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- suppressWarnings(spot_mcmc(p01, iter = 300, warmup = 150))
#' confint(post)
#' sqrt(diag(vcov(post)))
#' logLik(post)
#' }
#' @name spot_mcmc_model
NULL

#' @rdname spot_mcmc_model
#' @export
confint.spot_mcmc <- function(object, parm, level = 0.95, group = FALSE, ...) {
  level <- check_number(level, "level", min = 0, min_open = TRUE)
  if (level >= 1) stop_arg("level", "a single number between 0 and 1", level)
  group <- check_flag(group, "group")
  quantities <- quantity_draws(object, group)
  if (missing(parm)) parm <- names(quantities)
  if (!is.character(parm) || length(parm) == 0L || !all(parm %in% names(quantities))) {
    stop_arg("parm", paste0("names of the fit's quantities (",
                            paste(utils::head(names(quantities), 8L), collapse = ", "),
                            if (length(quantities) > 8L) ", ..." else "", ")"), parm)
  }
  tails <- c((1 - level) / 2, (1 + level) / 2)
  out <- t(vapply(quantities[parm], function(v) {
    stats::quantile(as.vector(v), tails, names = FALSE)
  }, c(0, 0)))
  dimnames(out) <- list(parm, sprintf("%s %%", format(100 * tails, trim = TRUE)))
  out
}

#' @rdname spot_mcmc_model
#' @export
vcov.spot_mcmc <- function(object, group = FALSE, ...) {
  group <- check_flag(group, "group")
  covariance <- function(quantities) {
    stats::cov(vapply(quantities, as.vector, numeric(length(quantities[[1]]))))
  }
  if (group) return(covariance(quantity_draws(object, TRUE)))
  participants <- dimnames(object$draws)[[3]]
  parameter_names <- dimnames(object$draws)[[4]]
  one <- function(i) {
    values <- matrix(object$draws[, , i, ], ncol = length(parameter_names),
                     dimnames = list(NULL, parameter_names))
    stats::cov(values)
  }
  if (length(participants) == 1L && is.na(participants)) return(one(1L))
  stats::setNames(lapply(seq_along(participants), one), participants)
}

# Each participant's parameters at the posterior medians: the lower middle
# draw of each, a value the sampler took.
draw_medians <- function(x) {
  apply(x$draws, c(3, 4), function(v) stats::quantile(v, 0.5, type = 1, names = FALSE))
}

#' @rdname spot_mcmc_model
#' @export
logLik.spot_mcmc <- function(object, ...) {
  medians <- draw_medians(object)
  total <- sum(vapply(seq_along(object$models), function(i) {
    sum(trial_log_lik(object$models[[i]], medians[i, ]))
  }, 0))
  structure(total, df = length(medians), nobs = nobs.spot_mcmc(object), class = "logLik")
}

#' @rdname spot_mcmc_model
#' @export
nobs.spot_mcmc <- function(object, ...) {
  sum(vapply(object$models, function(model) length(model$trials$rt), 0L))
}

#' @rdname spot_tidy
#' @exportS3Method generics::tidy
tidy.spot_mcmc <- function(x, level = c("participant", "group"), conf.int = FALSE,
                           conf.level = 0.95, ...) {
  level <- check_choice(level, c("participant", "group"), "level")
  conf.int <- check_flag(conf.int, "conf.int")
  prob <- check_conf_level(conf.level)
  if (level == "group" && is.null(x$group)) {
    stop("`level = \"group\"` needs a hierarchical fit (`by` with `hierarchical = TRUE`)",
         call. = FALSE)
  }
  table <- mcmc_summary(x, c((1 - prob) / 2, (1 + prob) / 2), own_scale = level == "group")
  table <- if (level == "group") {
    table[startsWith(table$level, "group"), ]
  } else {
    table[table$level == "participant", ]
  }
  out <- data.frame(term = table$parameter, estimate = table$mean, std.error = table$sd,
                    conf.low = table$lower, conf.high = table$upper, rhat = table$rhat,
                    ess_bulk = table$ess_bulk, ess_tail = table$ess_tail,
                    stringsAsFactors = FALSE)
  if (!conf.int) out <- out[setdiff(names(out), c("conf.low", "conf.high"))]
  if (level == "group") {
    out <- cbind(data.frame(level = sub(",.*", "", table$level),
                            group_scale = ifelse(table$level == "group sd", "coordinate",
                                                 "parameter"),
                            stringsAsFactors = FALSE), out)
  } else if (!all(is.na(table$participant))) {
    out <- cbind(data.frame(participant = table$participant, stringsAsFactors = FALSE), out)
  }
  rownames(out) <- NULL
  out
}

#' @rdname spot_tidy
#' @exportS3Method generics::glance
glance.spot_mcmc <- function(x, ...) {
  problems <- convergence_problems(x)
  table <- problems$table
  # A diagnostic that could not be computed anywhere is NA, not -Inf.
  extreme <- function(v, f) if (all(is.na(v))) NA_real_ else f(v, na.rm = TRUE)
  data.frame(participants = dim(x$draws)[3], chains = dim(x$draws)[2],
             draws = prod(dim(x$draws)[1:2]), iterations = x$settings$iter,
             hierarchical = x$hierarchical, max_rhat = extreme(table$rhat, max),
             min_ess_bulk = extreme(table$ess_bulk, min),
             min_ess_tail = extreme(table$ess_tail, min),
             converged = converged(problems) && is.null(x$stopped),
             nobs = nobs.spot_mcmc(x))
}
