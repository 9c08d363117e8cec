# The model methods of a set of fits by group: each group's fit is a model
# of its own data, and the set is the model of the whole data set, so the
# log-likelihoods, degrees of freedom and trials add up, and a comparison
# of two sets is one likelihood-ratio test summed over the groups and one
# per group.

#' Model methods for fits by group
#'
#' A `spot_fits` table from `spot_fit(..., by = )` is a model of the whole
#' data set: one fit per group, with nothing shared between groups. Its
#' methods work as they do for one fit, group by group, and add up where a
#' single number is wanted.
#'
#' * `coef()`: a matrix of the estimates, one row per group (rows of
#'   groups whose fit failed are `NA`) and one column per parameter.
#' * `vcov()`: a named list of each group's [vcov()] matrix (`NULL` for a
#'   failed group).
#' * `confint()`: a long data frame with the group, the parameter, its
#'   estimate and the limits of its interval from [confint.spot_fit()].
#' * `logLik()`: the sum of the groups' log-likelihoods, with the summed
#'   degrees of freedom and trials, so that `AIC()` is that of the whole
#'   set; `nobs()` is the number of trials fitted. `BIC()` is the sum of the
#'   groups' own BICs, as the table and `summary()` give them: each group's
#'   parameters are fitted to its own trials alone, so each pays the log of
#'   its own number of trials, not of the whole set's.
#' * `anova()`: two or more sets fitted to the same groups, compared by the
#'   likelihood-ratio test summed over the groups (the statistics and their
#'   degrees of freedom add up) and by a test per group.
#' * `fitted()` and `residuals()`: each group's G² cells, stacked with the
#'   group in a first column, as [fitted.spot_fit()] gives them.
#' * `predict()`: a named list of each group's prediction at its estimates
#'   ([predict.spot_fit()]; `flanker_weight` predicts other conditions),
#'   without the groups whose fit failed.
#' * `simulate()`: data sets drawn from every group's fitted model, as many
#'   trials per condition as the group had ([simulate.spot_fit()]), stacked
#'   with the group in a first column and the data set's number in `sim`,
#'   so that `spot_fit(sims[sims$sim == 1, ], by = )` refits the groups as
#'   it fitted their data; `seed` works as in [stats::simulate()].
#' * `update()`: refits the groups that the rows hold with the arguments
#'   changed, as `update()` does for a single fit. A fit taken from the set
#'   (`attr(fits, "fits")[["p01"]]` or `as.data.frame(fits)$fit[[1]]`)
#'   updates on its own group's rows.
#'
#' A subset of the rows, such as `fits[fits$subject != "p12", ]`, is a set
#' of those groups only: every method, statistic and figure uses just the
#' fits of the rows it has, each group once however many rows name it, and
#' `update()` refits just those groups. A subset of the columns that keeps
#' the groups' column is still a set (its coefficients are the fits'); one
#' without it is a plain data frame. Groups whose fit failed are left out of the
#' sums, with a warning.
#'
#' @param object A `spot_fits` table from [spot_fit()] with `by`.
#' @param parm,level,method As in [confint.spot_fit()].
#' @param type As in [residuals.spot_fit()].
#' @param newdata,flanker_weight As in [predict.spot_fit()].
#' @param nsim,seed As in [simulate.spot_fit()].
#' @param ... For `anova()`, further `spot_fits` tables; otherwise passed
#'   on to the method for a single fit.
#' @return See above. The `anova()` table has one row per set, with the
#'   summed log-likelihood, free parameters and test; its attribute
#'   `"groups"` (printed below it) has the test per group.
#' @examples
#' \donttest{
#' three <- flanker_example[flanker_example$participant %in% c("p01", "p02", "p03"), ]
#' fits <- spot_fit(three, by = "participant", starts = 2)
#' coef(fits)
#' confint(fits, c("drift_mean", "nondecision"))
#' logLik(fits)
#' AIC(fits)
#' # An ordinary diffusion model for everyone: the spotlight on the target
#' # from the start.
#' target_only <- update(fits, free = c("boundary", "nondecision", "nondecision_range",
#'                                      "drift_mean"),
#'                       fixed = list(spot_width = 0.001, shrink_rate = 0))
#' anova(target_only, fits)
#' }
#' @template nondecision-range
#' @name spot_fits_methods
NULL

# The name of the grouping column of a spot_fits table.
fits_by <- function(x) attr(x, "by") %||% names(x)[1]

# The fits of the groups that the rows of `x` hold, named by group, in the
# rows' order, each group once however many rows name it; a failed group's
# entry is NULL, and `successful` drops it.
group_fits <- function(x, successful = FALSE) {
  labels <- unique(as.character(x[[fits_by(x)]]))
  fits <- attr(x, "fits")[labels]
  names(fits) <- labels
  if (successful) fits <- Filter(Negate(is.null), fits)
  fits
}

# The value of `expr`, its warnings and messages raised again with the
# group they are about ("subject s03: ...").
naming_group <- function(expr, by, label) {
  withCallingHandlers(expr, warning = function(w) {
    warning(sprintf("%s %s: %s", by, label, conditionMessage(w)), call. = FALSE)
    invokeRestart("muffleWarning")
  }, message = function(m) {
    message(sprintf("%s %s: %s", by, label, conditionMessage(m)), appendLF = FALSE)
    invokeRestart("muffleMessage")
  })
}

# The fits that count towards a sum over the set, saying which are left out.
summed_fits <- function(x) {
  fits <- group_fits(x)
  failed <- vapply(fits, is.null, NA)
  if (all(failed)) stop("`object` has no successful fits", call. = FALSE)
  if (any(failed)) {
    warning(sprintf("%s %s: the fit failed, and is left out", fits_by(x),
                    paste(names(fits)[failed], collapse = ", ")), call. = FALSE)
  }
  fits[!failed]
}

#' @rdname spot_fits_methods
#' @export
coef.spot_fits <- function(object, ...) {
  fits <- group_fits(object)
  # The fits' own coefficients, whatever columns the table still shows.
  parameters <- unique(unlist(lapply(fits, function(fit) names(coef(fit)))))
  if (is.null(parameters)) parameters <- fitted_parameters(object)
  out <- matrix(NA_real_, length(fits), length(parameters),
                dimnames = list(names(fits), parameters))
  for (label in names(fits)) {
    fit <- fits[[label]]
    if (!is.null(fit)) out[label, names(coef(fit))] <- coef(fit)
  }
  out
}

#' @rdname spot_fits_methods
#' @export
vcov.spot_fits <- function(object, ...) {
  fits <- group_fits(object)
  by <- fits_by(object)
  stats::setNames(lapply(names(fits), function(label) {
    if (!is.null(fits[[label]])) naming_group(stats::vcov(fits[[label]], ...), by, label)
  }), names(fits))
}

#' @rdname spot_fits_methods
#' @export
confint.spot_fits <- function(object, parm, level = 0.95,
                              method = c("auto", "wald", "profile"), ...) {
  method <- check_choice(method, c("auto", "wald", "profile"), "method")
  fits <- group_fits(object, successful = TRUE)
  if (length(fits) == 0L) stop("`object` has no successful fits", call. = FALSE)
  by <- fits_by(object)
  every <- missing(parm)
  if (!every) {
    known <- unique(unlist(lapply(fits, function(fit) names(coef(fit)))))
    if (!is.character(parm) || !all(parm %in% known)) {
      stop_arg("parm", paste0("names of free parameters (", paste(known, collapse = ", "), ")"),
               parm)
    }
  }
  rows <- lapply(names(fits), function(label) {
    fit <- fits[[label]]
    wanted <- if (every) names(coef(fit)) else intersect(parm, names(coef(fit)))
    limits <- if (length(wanted) > 0L) {
      naming_group(stats::confint(fit, wanted, level = level, method = method), by, label)
    } else {
      matrix(numeric(0), 0L, 2L)
    }
    out <- data.frame(group = rep(label, length(wanted)), parameter = wanted,
                      estimate = unname(coef(fit)[wanted]), lower = limits[, 1],
                      upper = limits[, 2], row.names = NULL, stringsAsFactors = FALSE)
    names(out)[1] <- by
    out
  })
  out <- do.call(rbind, rows)
  out[[by]] <- factor(out[[by]], levels = names(fits))
  attr(out, "level") <- level
  out
}

#' @rdname spot_fits_methods
#' @export
logLik.spot_fits <- function(object, ...) {
  fits <- summed_fits(object)
  structure(sum(vapply(fits, `[[`, 0, "log_lik")),
            df = sum(vapply(fits, `[[`, 0L, "df")),
            nobs = sum(vapply(fits, `[[`, 0L, "nobs")), class = "logLik")
}

#' @rdname spot_fits_methods
#' @export
BIC.spot_fits <- function(object, ...) {
  if (length(list(...)) > 0L) {
    stop("BIC() of a set of fits takes one set; compare sets with anova() or their BICs",
         call. = FALSE)
  }
  sum(vapply(summed_fits(object), stats::BIC, 0))
}

#' @rdname spot_fits_methods
#' @export
nobs.spot_fits <- function(object, ...) {
  sum(vapply(group_fits(object, successful = TRUE), `[[`, 0L, "nobs"))
}

#' @rdname spot_fits_methods
#' @export
fitted.spot_fits <- function(object, ...) {
  stack_fits(object, function(fit) fitted.spot_fit(fit))
}

#' @rdname spot_fits_methods
#' @export
residuals.spot_fits <- function(object, type = c("pearson", "response"), ...) {
  type <- check_choice(type, c("pearson", "response"), "type")
  unlist(lapply(group_fits(object, successful = TRUE), residuals.spot_fit, type = type),
         use.names = FALSE)
}

#' @rdname spot_fits_methods
#' @export
predict.spot_fits <- function(object, newdata, flanker_weight = NULL, ...) {
  if (!missing(newdata)) {
    stop("predict() of a set of fits gives each group's exact distribution at its ",
         "estimates, which does not depend on trials, so `newdata` is not used; for other ",
         "conditions give `flanker_weight`, and for simulated trials use simulate()",
         call. = FALSE)
  }
  fits <- group_fits(object, successful = TRUE)
  if (length(fits) == 0L) stop("`object` has no successful fits", call. = FALSE)
  by <- fits_by(object)
  stats::setNames(lapply(names(fits), function(label) {
    naming_group(stats::predict(fits[[label]], flanker_weight = flanker_weight), by, label)
  }), names(fits))
}

#' @rdname spot_fits_methods
#' @export
simulate.spot_fits <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_whole(nsim, "nsim", min = 1, max = 1e6)
  fits <- group_fits(object, successful = TRUE)
  if (length(fits) == 0L) stop("`object` has no successful fits", call. = FALSE)
  by <- fits_by(object)
  simulation_seed(seed, function(state) {
    parts <- lapply(names(fits), function(label) {
      sims <- plain_data_frame(simulate_fit(fits[[label]], nsim))
      cbind(stats::setNames(data.frame(rep(label, nrow(sims))), by), sims)
    })
    out <- do.call(rbind, parts)
    out[[by]] <- factor(out[[by]], levels = names(fits))
    rownames(out) <- NULL
    attr(out, "seed") <- state
    out
  })
}

# A table from every successful group's fit, stacked with the group first.
stack_fits <- function(x, table) {
  fits <- group_fits(x, successful = TRUE)
  if (length(fits) == 0L) stop("`x` has no successful fits", call. = FALSE)
  stack_groups(fits, table, fits_by(x))
}

# The call that made the set, its data narrowed to the groups the rows
# hold when they are fewer than it fitted, so that update() refits those.
#' @importFrom stats getCall
#' @export
getCall.spot_fits <- function(x, ...) {
  call <- attr(x, "call")
  groups <- unique(as.character(x[[fits_by(x)]]))
  if (is.null(call) || is.null(call$data) ||
      setequal(groups, names(attr(x, "fits")))) {
    return(call)
  }
  call$data <- bquote(local({
    data <- .(call$data)
    data[as.character(data[[.(fits_by(x))]]) %in% .(groups), , drop = FALSE]
  }))
  call
}

# A subset of a set's rows or columns: a set of the groups it holds while
# it keeps the groups' column, a plain data frame once it drops it.
#' @export
`[.spot_fits` <- function(x, i, j, drop) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  if (!(fits_by(x) %in% names(out))) {
    attr(out, "fits") <- NULL
    attr(out, "call") <- NULL
    class(out) <- "data.frame"
    return(out)
  }
  for (name in c("fits", "by", "call")) attr(out, name) <- attr(x, name)
  class(out) <- class(x)
  out
}

#' @rdname spot_fits_methods
#' @export
anova.spot_fits <- function(object, ...) {
  sets <- c(list(object), list(...))
  if (length(sets) < 2L || !all(vapply(sets, inherits, NA, "spot_fits"))) {
    stop("anova() of fits by group compares two or more spot_fits tables", call. = FALSE)
  }
  fits <- lapply(sets, group_fits, successful = TRUE)
  labels <- Reduce(intersect, lapply(fits, names))
  differ <- setdiff(unique(unlist(lapply(fits, names))), labels)
  if (length(differ) > 0L) {
    stop(sprintf(paste("anova() compares sets fitted to the same groups, but %s %s has a",
                       "fit in only some of them; subset them to the same groups first"),
                 fits_by(object), paste(differ, collapse = ", ")), call. = FALSE)
  }
  # Each group's test checks that its fits are nested and of the same data.
  per_group <- lapply(labels, function(label) {
    tryCatch(naming_group(do.call(anova.spot_fit, lapply(fits, `[[`, label)),
                          fits_by(object), label),
             error = function(e) {
               stop(sprintf("%s %s: %s", fits_by(object), label, conditionMessage(e)),
                    call. = FALSE)
             })
  })
  names(per_group) <- labels
  # The models in the order of their free parameters, as each test has them.
  table <- likelihood_ratio_table(Reduce(`+`, lapply(per_group, `[[`, "logLik")),
                                  Reduce(`+`, lapply(per_group, `[[`, "Df")))
  groups <- do.call(rbind, lapply(labels, function(label) {
    group_table <- per_group[[label]]
    data.frame(group = label, comparison = paste(rownames(group_table)[-1], "vs",
                                                 rownames(group_table)[-nrow(group_table)]),
               Chisq = group_table$Chisq[-1], `Chi Df` = group_table$`Chi Df`[-1],
               `Pr(>Chisq)` = group_table$`Pr(>Chisq)`[-1], check.names = FALSE)
  }))
  names(groups)[1] <- fits_by(object)
  heading <- attr(per_group[[1]], "heading")
  heading[1] <- sprintf("Likelihood-ratio tests of nested %s fits, summed over %d %ss\n",
                        model_fits_title(fits[[1]][[1]]), length(labels), fits_by(object))
  structure(table, heading = heading, groups = groups,
            class = c("anova_spot_fits", "anova", "data.frame"))
}

#' @export
print.anova_spot_fits <- function(x, digits = max(getOption("digits") - 2L, 3L), ...) {
  groups <- attr(x, "groups")
  attr(x, "groups") <- NULL
  class(x) <- c("anova", "data.frame")
  print(x, digits = digits, ...)
  cat(sprintf("\nPer %s:\n", names(groups)[1]))
  print(groups, digits = digits, row.names = FALSE)
  invisible(x)
}

# A single fit's call refitting its group alone: the group's rows of the
# data that the whole set was fitted to.
group_call <- function(call, by, label) {
  data <- call$data
  call$by <- NULL
  call$data <- bquote(.(data)[!is.na(.(data)[[.(by)]]) & .(data)[[.(by)]] %in% .(label), ,
                              drop = FALSE])
  call
}
