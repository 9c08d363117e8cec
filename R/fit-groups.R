# Fitting every group of a data set: in parallel through the future
# framework when future.apply is installed, one after another otherwise,
# with the same results; progress goes through progressr when it is there.

fit_groups <- function(data, by, setup, rt, correct, condition,
                       parallel = has_package("future.apply")) {
  groups <- split_groups(data, by)
  if (length(groups) == 0L) stop("`data` has no groups to fit", call. = FALSE)

  # Fits draw no random numbers, and neither may the machinery around them:
  # the caller's generator (its kinds and seed) is left exactly as it was.
  rng <- rng_snapshot()
  on.exit(rng_restore(rng), add = TRUE)
  progress <- if (has_package("progressr")) {
    progressr::progressor(steps = length(groups))
  } else {
    function(...) invisible()
  }
  labels <- sprintf("%s %s", by, names(groups))
  fits <- if (parallel) {
    future.apply::future_Map(
      fit_group, groups, labels, MoreArgs = list(setup = setup, rt = rt, correct = correct,
                                                 condition = condition, progress = progress),
      future.seed = FALSE, future.packages = "quorvel")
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
fit_group <- function(group, label, setup, rt, correct, condition, progress) {
  warnings_seen <- character(0)
  fit <- tryCatch(
    withCallingHandlers(
      fit_trials(fit_data(group, rt, correct, condition, setup$weights), setup),
      warning = function(w) {
        warnings_seen <<- c(warnings_seen, conditionMessage(w))
        invokeRestart("muffleWarning")
      },
      message = function(m) {
        message(label, ": ", conditionMessage(m), appendLF = FALSE)
        invokeRestart("muffleMessage")
      }),
    error = function(e) e)
  progress()
  if (!inherits(fit, "error")) fit$warnings <- warnings_seen
  fit
}

group_table <- function(fits, labels, by, setup) {
  rows <- lapply(seq_along(fits), function(i) {
    fit <- fits[[i]]
    row <- data.frame(group = labels[i])
    names(row) <- by
    failed <- inherits(fit, "error")
    for (name in setup$free) {
      row[[name]] <- if (failed) NA_real_ else unname(coef(fit)[name])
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

#' @export
print.spot_fits <- function(x, digits = 4, ...) {
  failed <- sum(is.na(x$converged))
  cat(sprintf("<spot_fits: %d group%s fitted%s>\n", nrow(x),
              if (nrow(x) == 1L) "" else "s",
              if (failed > 0L) sprintf(", %d failed", failed) else ""))
  print(plain_data_frame(x), digits = digits, ...)
  invisible(x)
}
