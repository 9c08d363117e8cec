# The result of spot_mcmc() and how to read it.

new_spot_mcmc <- function(run, models, optima, trials, labels, by, hierarchical, prior,
                          settings, call, warn = TRUE) {
  model <- models[[1]]
  parameter_names <- model$names
  participants <- if (is.null(by)) NA_character_ else labels
  # Draws on the coordinate scale, iterations x chains x coefficients, on
  # the reported one.
  reported <- function(x, i) {
    dims <- dim(x)
    flat <- matrix(x, prod(dims[1:2]), dims[3])
    values <- models[[i]]$reported(models[[i]]$values_of(flat))
    array(values, dims)
  }
  # Only the kept iterations that the run reached: all of them, unless an
  # error stopped it.
  reached <- seq_len(sum(mcmc_kept(settings) <= run$done))
  for (name in c("draws", "log_lik", "mean", "sd")) {
    if (is.null(run[[name]])) next
    index <- c(list(reached), rep(list(TRUE), length(dim(run[[name]])) - 1L))
    run[[name]] <- do.call(`[`, c(list(run[[name]]), index, list(drop = FALSE)))
  }
  draws <- run$draws
  for (i in seq_along(models)) {
    own <- run$draws[, , i, , drop = FALSE]
    dim(own) <- dim(run$draws)[-3]
    draws[, , i, ] <- reported(own, i)
  }
  group <- if (hierarchical) {
    mean <- reported(run$mean, 1L)
    dimnames(mean) <- dimnames(run$sd) <- dimnames(run$mean) <-
      list(NULL, NULL, parameter_names)
    list(mean = mean, sd = run$sd, coordinate_mean = run$mean)
  }
  dimnames(draws) <- list(NULL, NULL, participants, parameter_names)
  out <- structure(list(draws = draws, group = group, log_lik = run$log_lik,
                        optima = stats::setNames(optima, labels), trials = trials,
                        models = lapply(models, model_record), by = by,
                        hierarchical = hierarchical, prior = prior,
                        settings = settings, acceptance = run$acceptance,
                        hyper = if (hierarchical) run$hyper, call = call,
                        sampler = run$resume, stopped = stopped_at(run)),
                   class = "spot_mcmc")
  if (!warn) return(out)
  if (is.null(out$stopped)) {
    warn_convergence(out)
  } else {
    warning(stopped_message(out), call. = FALSE)
  }
  out
}

# The iterations a run keeps.
mcmc_kept <- function(settings) {
  seq.int(settings$warmup + settings$thin, settings$iter, by = settings$thin)
}

# Where an error stopped a run, and why; NULL for a run that finished.
stopped_at <- function(run) {
  if (is.null(run$stopped)) return(NULL)
  list(iteration = run$done + 1L, message = conditionMessage(run$stopped))
}

stopped_message <- function(x) {
  kept <- dim(x$draws)[1]
  sprintf(paste("the run stopped at iteration %d of %d: %s. It kept the %d draws per chain",
                "made before; spot_resume() goes on from where it stopped, with the",
                "generator as it was then"),
          x$stopped$iteration, x$settings$iter, x$stopped$message, kept)
}

# One row per quantity: the group's means and SDs (for a group) and each
# participant's parameters, with posterior summaries and diagnostics.
mcmc_summary <- function(object, probs = c(0.025, 0.975), own_scale = FALSE) {
  rows <- list()
  add <- function(level, participant, parameter, x) {
    value <- as.vector(x)
    q <- stats::quantile(value, c(0.5, probs), names = FALSE)
    rows[[length(rows) + 1L]] <<- data.frame(
      level = level, participant = participant, parameter = parameter,
      mean = mean(value), sd = stats::sd(value), median = q[1], lower = q[2], upper = q[3],
      rhat = mcmc_rhat(x), ess_bulk = mcmc_ess_bulk(x), ess_tail = mcmc_ess_tail(x))
  }
  parameter_names <- dimnames(object$draws)[[4]]
  if (!is.null(object$group)) {
    for (name in parameter_names) {
      add("group mean", NA_character_, name, object$group$mean[, , name])
    }
    for (name in parameter_names) {
      add("group sd", NA_character_, name, object$group$sd[, , name])
    }
    if (own_scale) {
      spread <- group_value_sds(object)
      for (name in parameter_names) add("group sd, own scale", NA_character_, name,
                                        spread[, , name])
    }
  }
  participants <- dimnames(object$draws)[[3]]
  for (i in seq_along(participants)) {
    for (name in parameter_names) {
      add("participant", participants[i], name, matrix(object$draws[, , i, name],
                                                        dim(object$draws)[1]))
    }
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The quantities of a run that fall short of the targets: R-hat at most
# 1.01, bulk and tail ESS at least 400. A diagnostic that cannot be
# computed (draws that never moved, say) vouches for nothing.
convergence_problems <- function(object) {
  table <- mcmc_summary(object)
  list(table = table, rhat = is.na(table$rhat) | table$rhat > mcmc_targets$rhat,
       bulk = is.na(table$ess_bulk) | table$ess_bulk < mcmc_targets$ess,
       tail = is.na(table$ess_tail) | table$ess_tail < mcmc_targets$ess)
}

mcmc_targets <- list(rhat = 1.01, ess = 400)

converged <- function(problems) !any(problems$rhat | problems$bulk | problems$tail)

# Names the quantities that have not converged, and what to do.
warn_convergence <- function(object, problems = convergence_problems(object)) {
  if (converged(problems)) return(invisible())
  table <- problems$table
  label <- function(rows) {
    ids <- ifelse(is.na(table$participant[rows]), table$level[rows],
                  paste(object$by, table$participant[rows]))
    shown <- unique(sprintf("%s (%s)", table$parameter[rows], ids))
    if (length(shown) > 6L) shown <- c(shown[1:6], sprintf("and %d more", length(shown) - 6L))
    paste(shown, collapse = ", ")
  }
  short <- function(rows, what, target) {
    if (any(rows)) sprintf("%s %s or unknown: %s", what, format(target), label(which(rows)))
  }
  what <- c(short(problems$rhat, "R-hat above", mcmc_targets$rhat),
            short(problems$bulk, "bulk ESS below", mcmc_targets$ess),
            short(problems$tail, "tail ESS below", mcmc_targets$ess))
  ran <- object$settings$iter
  limit <- object$settings$max_iter
  advice <- if (!is.null(limit) && ran >= limit && limit > object$settings$asked) {
    sprintf(paste(". The run went on from %d to %d iterations, the most `max_iter` allows;",
                  "go on with spot_resume(x, iter = %d) or more"),
            object$settings$asked, ran, 2L * ran)
  } else if (isTRUE(object$settings$out_of_time)) {
    sprintf(paste(". The run stopped at %d iterations, when `max_time` ran out; go on with",
                  "spot_resume(x, iter = %d) or more"), ran, 2L * ran)
  } else {
    sprintf(paste(". Run longer (spot_resume(x, iter = %d), or a larger `iter` and",
                  "`warmup`) or with more `chains`"), 2L * ran)
  }
  warning(paste0("the chains have not converged well enough to trust every summary; ",
                 paste(what, collapse = "; "), advice, ", and check plot() of the draws"),
          call. = FALSE)
}

#' Summaries of a Bayesian spotlight fit
#'
#' `print()` and `summary()` give, for each parameter, the posterior mean,
#' SD, median and 95% credible interval with the split, rank-normalised
#' R-hat and the bulk and tail effective sample sizes (see [mcmc_rhat()]);
#' for a group, the group means (the parameters of the group's median
#' participant) and SDs first: on the sampler's coordinate scale (log for
#' most parameters, see [spot_mcmc()]), and on the parameters' own scale,
#' the SD of a participant's value when its coordinates are drawn from the
#' group's normals (integrated at each draw over a fixed lattice of 1597
#' points that holds each coordinate's normal quantiles). `coef()` gives
#' posterior medians (or means), and `as.data.frame()` every draw in long
#' form.
#'
#' @param object,x A `spot_mcmc` from [spot_mcmc()].
#' @param level For `summary()` and `coef()`: `"participant"` or, for a
#'   group, `"group"`.
#' @param prob The credible level of the intervals.
#' @param statistic For `coef()`: `"median"` or `"mean"`.
#' @param row.names,optional Unused; for the generic.
#' @param ... Unused.
#' @return `summary()`: a data frame of class `summary.spot_mcmc`, one row
#'   per quantity (level, participant, parameter, mean, sd, median, lower,
#'   upper, rhat, ess_bulk, ess_tail); for a group the levels are
#'   `"group mean"`, `"group sd"` (coordinate scale), `"group sd, own
#'   scale"` and `"participant"`. `coef()`: a named vector for one
#'   participant, or a matrix participants x parameters; for
#'   `level = "group"` the group means. `as.data.frame()`: columns draw,
#'   chain, participant, parameter and value, the group means with
#'   participant `"(group mean)"` and the group SDs with `"(group sd)"`.
#' @seealso [spot_mcmc()]
#' @name spot_mcmc_methods
NULL

#' @rdname spot_mcmc_methods
#' @export
summary.spot_mcmc <- function(object, prob = 0.95, ...) {
  if (!is_single_number(prob) || prob <= 0 || prob >= 1) {
    stop_arg("prob", "a single number between 0 and 1", prob)
  }
  table <- mcmc_summary(object, c((1 - prob) / 2, (1 + prob) / 2), own_scale = TRUE)
  structure(table, prob = prob, class = c("summary.spot_mcmc", "data.frame"))
}

#' @export
print.summary.spot_mcmc <- function(x, digits = 3, ...) {
  columns <- c("level", "participant", "parameter", "mean", "sd", "median", "lower", "upper",
               "rhat", "ess_bulk", "ess_tail")
  if (!all(columns %in% names(x)) || is.null(attr(x, "prob"))) {
    print(structure(x, class = "data.frame"), digits = digits, ...)
    return(invisible(x))
  }
  table <- as.data.frame(unclass(x))
  attributes(table) <- attributes(table)[c("names", "row.names", "class")]
  class(table) <- "data.frame"
  shown <- data.frame(parameter = table$parameter)
  for (column in c("mean", "sd", "median", "lower", "upper")) {
    shown[[column]] <- vapply(table[[column]], function(v) {
      format(signif(v, digits), drop0trailing = TRUE)
    }, "")
  }
  tails <- c((1 - attr(x, "prob")) / 2, (1 + attr(x, "prob")) / 2)
  names(shown)[names(shown) %in% c("lower", "upper")] <- paste0(format(100 * tails), "%")
  shown$rhat <- round(table$rhat, 3)
  shown$ess_bulk <- round(table$ess_bulk)
  shown$ess_tail <- round(table$ess_tail)
  blocks <- paste(table$level, ifelse(is.na(table$participant), "", table$participant))
  blocks <- factor(blocks, unique(blocks))
  for (block in levels(blocks)) {
    here <- blocks == block
    level <- table$level[here][1]
    who <- table$participant[here][1]
    cat(if (level == "group mean") "Group means (median participant):" else
      if (level == "group sd") "Group SDs (coordinate scale):" else
        if (level == "group sd, own scale") "Group SDs (the parameters' own scale):" else
          if (is.na(who)) "Posterior:" else sprintf("Participant %s:", who), "\n", sep = "")
    print(shown[here, , drop = FALSE], row.names = FALSE)
    cat("\n")
  }
  invisible(x)
}

#' @rdname spot_mcmc_methods
#' @export
print.spot_mcmc <- function(x, ...) {
  participants <- dim(x$draws)[3]
  cat(sprintf("Bayesian %s fit (DE-MCMC), %s\n%d chains x %d draws kept",
              model_of(model_name(x$optima[[1]]))$short,
              if (x$hierarchical) sprintf("hierarchical, %d participants", participants) else
                if (participants > 1L) sprintf("%d participants, each on its own", participants) else
                  "one participant",
              x$settings$chains, dim(x$draws)[1]),
      sprintf("(%d iterations, %d warm-up, thinned by %d)\n\n", x$settings$iter,
              x$settings$warmup, x$settings$thin))
  if (!is.null(x$stopped)) {
    cat(sprintf("Stopped by an error at iteration %d: %s\nspot_resume() goes on from there.\n\n",
                x$stopped$iteration, x$stopped$message))
  }
  if (dim(x$draws)[1] < 2L) {
    cat("Too few draws kept to summarise.\n")
    return(invisible(x))
  }
  table <- summary(x)
  if (x$hierarchical || participants > 5L) {
    shown <- table[table$level != "participant", , drop = FALSE]
    if (nrow(shown) == 0L) shown <- table[table$participant == table$participant[1], ]
    print(structure(shown, class = class(table), prob = attr(table, "prob")))
    cat("Each participant's posterior: summary()\n")
  } else {
    print(table)
  }
  invisible(x)
}

#' @rdname spot_mcmc_methods
#' @export
coef.spot_mcmc <- function(object, level = c("participant", "group"),
                           statistic = c("median", "mean"), ...) {
  level <- check_choice(level, c("participant", "group"), "level")
  statistic <- check_choice(statistic, c("median", "mean"), "statistic")
  summarise <- if (statistic == "median") stats::median else mean
  if (level == "group") {
    if (is.null(object$group)) {
      stop("`level = \"group\"` needs a hierarchical fit (`by` with `hierarchical = TRUE`)",
           call. = FALSE)
    }
    return(apply(object$group$mean, 3, summarise))
  }
  out <- apply(object$draws, c(3, 4), summarise)
  if (nrow(out) == 1L && is.na(rownames(out))) return(out[1, ])
  out
}

#' @rdname spot_mcmc_methods
#' @export
as.data.frame.spot_mcmc <- function(x, row.names = NULL, optional = FALSE, ...) {
  long <- function(values, participant) {
    dims <- dim(values)
    data.frame(draw = rep(seq_len(dims[1]), times = dims[2] * dims[3]),
               chain = rep(rep(seq_len(dims[2]), each = dims[1]), times = dims[3]),
               participant = participant,
               parameter = rep(dimnames(values)[[3]], each = dims[1] * dims[2]),
               value = as.vector(values))
  }
  participants <- dimnames(x$draws)[[3]]
  parts <- lapply(seq_along(participants), function(i) {
    values <- x$draws[, , i, , drop = FALSE]
    dim(values) <- dim(x$draws)[-3]
    dimnames(values) <- list(NULL, NULL, dimnames(x$draws)[[4]])
    long(values, participants[i])
  })
  if (!is.null(x$group)) {
    parts <- c(list(long(x$group$mean, "(group mean)"), long(x$group$sd, "(group sd)")), parts)
  }
  do.call(rbind, parts)
}

#' Pointwise log-likelihood of a Bayesian fit
#'
#' `log_lik()` gives the log-likelihood of every trial at every kept draw,
#' the matrix that `loo::loo()` and `loo::waic()` take. Each trial's
#' likelihood is that of [spot_fit()]: the exact probability of its
#' response at its RT step, mixed with the contaminant.
#'
#' @param object A `spot_mcmc` from [spot_mcmc()].
#' @param draws How many draws to use, at most all those kept: shared out
#'   over the chains as evenly as they divide (the first chains take one
#'   more where they do not), and spaced evenly within each. `loo()` takes
#'   the same number from every chain, `draws` rounded down to a multiple
#'   of the chains.
#' @param ... Unused.
#' @return A matrix, draws x trials (the draws chain by chain; the trials
#'   participant by participant, in the order of the data without the rows
#'   left out), with the attribute `"chain"`, each draw's chain, for
#'   `loo::relative_eff()`.
#' @examples
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- suppressWarnings(spot_mcmc(p01, iter = 300, warmup = 150))
#' dim(log_lik(post))
#' }
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.spot_mcmc <- function(object, draws = 4000, ...) {
  draws <- check_whole(draws, "draws", min = 1)
  dims <- dim(object$draws)
  # `draws` draws in all (or every one), shared out evenly over the chains
  # and spaced evenly within each.
  wanted <- min(draws, dims[1] * dims[2])
  per_chain <- wanted %/% dims[2] + (seq_len(dims[2]) <= wanted %% dims[2])
  picks <- lapply(per_chain, function(m) {
    if (m == 0L) integer(0) else unique(round(seq(1, dims[1], length.out = m)))
  })
  columns <- lapply(seq_len(dims[3]), function(i) {
    model <- object$models[[i]]
    out <- matrix(NA_real_, wanted, length(model$trials$rt))
    row <- 0L
    for (k in seq_len(dims[2])) {
      for (s in picks[[k]]) {
        row <- row + 1L
        out[row, ] <- trial_log_lik(model, object$draws[s, k, i, ])
      }
    }
    out
  })
  out <- do.call(cbind, columns)
  attr(out, "chain") <- rep(seq_len(dims[2]), lengths(picks))
  out
}

# Every draw as one matrix per quantity, iterations x chains, named for the
# posterior package: "boundary" for one participant; "mean[boundary]",
# "sd[boundary]" and "p01[boundary]" for a group.
mcmc_quantities <- function(x) {
  parameter_names <- dimnames(x$draws)[[4]]
  participants <- dimnames(x$draws)[[3]]
  out <- list()
  if (!is.null(x$group)) {
    for (name in parameter_names) out[[sprintf("mean[%s]", name)]] <- x$group$mean[, , name]
    for (name in parameter_names) out[[sprintf("sd[%s]", name)]] <- x$group$sd[, , name]
  }
  for (i in seq_along(participants)) {
    for (name in parameter_names) {
      label <- if (is.na(participants[i])) name else sprintf("%s[%s]", participants[i], name)
      out[[label]] <- matrix(x$draws[, , i, name], dim(x$draws)[1])
    }
  }
  out
}

#' The draws as a posterior `draws_array`
#'
#' Registered as a method of `posterior::as_draws()` when the posterior
#' package is installed. The variables are the parameters (`boundary`) for
#' one participant; for a group, the group means (`mean[boundary]`), the
#' group SDs on the coordinate scale (`sd[boundary]`) and each participant's
#' parameters (`p01[boundary]`).
#' @param x A `spot_mcmc` from [spot_mcmc()].
#' @param ... Unused.
#' @return A `draws_array`.
#' @examplesIf requireNamespace("posterior", quietly = TRUE)
#' \donttest{
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' set.seed(1)
#' post <- suppressWarnings(spot_mcmc(p01, iter = 400, warmup = 200))
#' posterior::summarise_draws(posterior::as_draws(post))
#' }
#' @exportS3Method posterior::as_draws
as_draws.spot_mcmc <- function(x, ...) {
  quantities <- mcmc_quantities(x)
  dims <- dim(quantities[[1]])
  values <- array(unlist(quantities), c(dims, length(quantities)),
                  dimnames = list(NULL, NULL, names(quantities)))
  posterior::as_draws_array(values)
}

#' Leave-one-out cross-validation of a Bayesian fit
#'
#' Registered as a method of `loo::loo()` when the loo package is
#' installed: PSIS-LOO of the pointwise log-likelihood ([log_lik()]) with
#' the relative efficiencies of its chains.
#' @param x A `spot_mcmc` from [spot_mcmc()].
#' @param draws The most draws to use (see [log_lik()]).
#' @param ... Passed to `loo::loo()`.
#' @return A `psis_loo` object; compare models with `loo::loo_compare()`.
#' @exportS3Method loo::loo
loo.spot_mcmc <- function(x, draws = 4000, ...) {
  # The relative efficiency needs as many draws from every chain.
  chains <- dim(x$draws)[2]
  draws <- check_whole(draws, "draws", min = 1)
  ll <- log_lik(x, draws = max(chains, draws %/% chains * chains))
  r_eff <- loo::relative_eff(exp(ll), chain_id = attr(ll, "chain"))
  attr(ll, "chain") <- NULL
  loo::loo(ll, r_eff = r_eff, ...)
}

#' Draw the chains of a Bayesian fit
#'
#' `type = "trace"` draws each parameter's chains against the iteration,
#' `type = "density"` the posterior density of each parameter with its 95%
#' interval, and for a group `type = "group"` the group mean of each
#' parameter with its 95% interval beside every participant's posterior
#' median and interval.
#'
#' Traces need tall panels to tell the chains apart: they are drawn a few
#' parameters to a page, as many as fit the device at about 2.4 x 1.4 in
#' each (four on a 7 x 3.5 in device, two in a 3.5 in column), on as many
#' pages as it takes; an interactive device asks before each new page.
#' Every panel's text is scaled to the device, as for the other figures.
#'
#' @param x A `spot_mcmc` from [spot_mcmc()].
#' @param type What to draw.
#' @param participant For traces and densities, the participant (a label
#'   or number) whose parameters are drawn; for a group, `NULL` draws the
#'   group means.
#' @param parameters The parameters to draw, by name; by default all.
#' @param ask For traces over several pages, whether to ask before each
#'   new one (as [plot.lm()] does).
#' @param ... Unused.
#' @return `x`, invisibly.
#' @export
plot.spot_mcmc <- function(x, type = c("trace", "density", "group"), participant = NULL,
                           parameters = NULL, ask = grDevices::dev.interactive(), ...) {
  type <- check_choice(type, c("trace", "density", "group"), "type")
  parameter_names <- dimnames(x$draws)[[4]]
  if (!is.null(parameters)) {
    if (!is.character(parameters) || length(parameters) == 0L ||
        !all(parameters %in% parameter_names)) {
      stop_arg("parameters", sprintf("names of the fit's parameters (%s)",
                                     paste(parameter_names, collapse = ", ")), parameters)
    }
    parameter_names <- unique(parameters)
  }
  ask <- check_flag(ask, "ask")
  labels <- dimnames(x$draws)[[3]]
  if (type == "group") {
    if (is.null(x$group)) stop("`type = \"group\"` needs a hierarchical fit", call. = FALSE)
    return(invisible(plot_group_estimates(x, parameter_names, labels)))
  }
  quantities <- if (is.null(participant) && !is.null(x$group)) {
    lapply(stats::setNames(parameter_names, parameter_names), function(name) x$group$mean[, , name])
  } else {
    i <- if (is.null(participant)) 1L else if (is.character(participant)) {
      match(participant, labels)
    } else participant
    if (length(i) != 1L || is.na(i) || i < 1L || i > length(labels)) {
      stop_arg("participant", sprintf("one of the fit's participants (%s)",
                                      paste(labels, collapse = ", ")), participant)
    }
    lapply(stats::setNames(parameter_names, parameter_names),
           function(name) matrix(x$draws[, , i, name], dim(x$draws)[1]))
  }
  device <- graphics::par("din")
  per_page <- if (type == "trace") {
    max(1L, floor(device[1] / 2.4)) * max(1L, floor(device[2] / 1.4))
  } else {
    length(parameter_names)
  }
  pages <- split(parameter_names, ceiling(seq_along(parameter_names) / per_page))
  if (length(pages) > 1L && ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  colours <- grDevices::hcl.colors(ncol(quantities[[1]]), "Dark 3")
  for (page in pages) {
    old <- open_panels(length(page), comfortable = if (type == "trace") c(2.4, 1.4) else c(2, 1.6),
                       titles = lapply(page, parameter_title))
    for (name in page) {
      values <- quantities[[name]]
      if (type == "trace") {
        graphics::matplot(values, type = "l", lty = 1, lwd = 0.8, col = colours, xlab = "",
                          ylab = "")
        panel_labels(parameter_title(name), "Iteration after warm-up", parameter_label(name))
      } else {
        density <- stats::density(as.vector(values))
        interval <- stats::quantile(values, c(0.025, 0.975), names = FALSE)
        graphics::plot(density, main = "", xlab = "", ylab = "")
        panel_labels(parameter_title(name), parameter_label(name), "Posterior density")
        graphics::abline(v = interval, lty = 2, col = "grey40")
      }
    }
    close_panels(old)
  }
  invisible(x)
}

# Each parameter's group mean with its 95% interval (a band) and every
# participant's posterior median with its 95% interval.
plot_group_estimates <- function(x, names, labels) {
  old <- open_panels(length(names), comfortable = c(2.3, 1.9),
                     titles = lapply(names, parameter_title))
  on.exit(close_panels(old), add = TRUE)
  n <- length(labels)
  # Every participant is named, the labels turned upright, small enough
  # that they do not overlap.
  graphics::par(mar = c(1.2 + 0.55 * max(nchar(labels)), 4.4, 2.5, 1))
  for (name in names) {
    own <- apply(x$draws[, , , name, drop = FALSE], 3, stats::quantile,
                 c(0.025, 0.5, 0.975))
    group <- stats::quantile(x$group$mean[, , name], c(0.025, 0.5, 0.975), names = FALSE)
    graphics::plot(seq_len(n), own[2, ], ylim = range(own, group), pch = 19, xlab = "",
                   ylab = "", xaxt = "n")
    panel_labels(parameter_title(name), ylab = parameter_label(name))
    spacing <- graphics::par("pin")[1] / n
    graphics::axis(1, at = seq_len(n), labels = labels, las = 2, gap.axis = -1,
                   cex.axis = min(0.9, spacing / (1.2 * graphics::strheight("M", "inches"))))
    graphics::rect(0, group[1], n + 1, group[3], col = grDevices::adjustcolor("steelblue", 0.2),
                   border = NA)
    graphics::abline(h = group[2], col = "steelblue")
    graphics::segments(seq_len(n), own[1, ], seq_len(n), own[3, ])
  }
  x
}

# Every draw as a full parameter set, one row per draw and participant
# (the group means first, for a group), with the fixed parameters' values.
mcmc_parameter_draws <- function(x) {
  parameter_names <- dimnames(x$draws)[[4]]
  labels <- dimnames(x$draws)[[3]]
  dims <- dim(x$draws)
  rows <- function(values, participant, base) {
    out <- data.frame(draw = rep(seq_len(dims[1]), dims[2]),
                      chain = rep(seq_len(dims[2]), each = dims[1]),
                      participant = participant)
    for (name in setdiff(model_parameter_names, "step_limit")) {
      out[[name]] <- if (name %in% parameter_names) as.vector(values[, , name]) else base[[name]]
    }
    for (name in setdiff(parameter_names, model_parameter_names)) {
      out[[name]] <- as.vector(values[, , name])
    }
    out
  }
  parts <- lapply(seq_along(labels), function(i) {
    values <- x$draws[, , i, , drop = FALSE]
    dim(values) <- dims[-3]
    dimnames(values) <- list(NULL, NULL, parameter_names)
    rows(values, labels[i], x$models[[i]]$base)
  })
  if (!is.null(x$group)) parts <- c(list(rows(x$group$mean, "(group mean)", x$models[[1]]$base)),
                                    parts)
  do.call(rbind, parts)
}

# The log-likelihood of each of a participant's trials at one set of its
# sampled parameters' values, as spot_fit() has it: the exact probability
# of the response at its RT step, mixed with the contaminant.
trial_log_lik <- function(model, values) {
  trials <- model$trials
  steps <- rt_steps(trials$rt)
  pred <- predict_cells(draw_parameters(model, values), model$setup,
                        model$setup$control$drift_nodes)
  guess <- model$setup$contaminant * contaminant_share(steps)
  keep <- 1 - model$setup$contaminant
  log(keep * response_probability(pred, steps, as.integer(trials$condition), trials$correct) +
        guess)
}

# A participant's parameters at one draw: the model's fixed values with the
# sampled ones, given in the order of `model$names`, in their places.
draw_parameters <- function(model, values) {
  params <- model$base
  for (j in seq_along(values)) params[[model$names[j]]] <- values[[j]]
  params
}
