# The optimisers a fit's search runs: R's own Nelder-Mead, in compiled code
# or through optim(), and the others optim() offers.

# Optimiser adapters: each minimises f from x, on coordinates scaled so
# that the first steps are `steps`, and returns par, value, evaluations,
# code, message, converged and the optimiser that ran, so the fitting code
# has one path. A single coordinate goes to nlminb, Nelder-Mead being
# unreliable in one dimension. `minimise`, if given, runs Nelder-Mead over
# f in compiled code: from the scale of the coordinates and the control
# list, what optim() would return.
run_optimizer <- function(optimizer, x, steps, f, control, minimise = NULL) {
  if (length(x) == 0L) {
    return(list(par = x, value = f(x), evaluations = 1L, code = 0L,
                message = "nothing to optimise", converged = TRUE,
                optimizer = "none"))
  }
  scale <- 10 * steps
  g <- function(z) f(x + z * scale)
  if (optimizer == "nlminb" || length(x) == 1L) {
    res <- stats::nlminb(numeric(length(x)), g,
                         control = list(iter.max = control$maxit,
                                        eval.max = 2 * control$maxit,
                                        rel.tol = control$reltol))
    return(list(par = x + res$par * scale, value = res$objective,
                evaluations = unname(res$evaluations[["function"]]),
                code = res$convergence, message = res$message,
                converged = res$convergence == 0L, optimizer = "nlminb"))
  }
  res <- if (is.null(minimise) || !(control$maxit >= 1)) {
    stats::optim(numeric(length(x)), g, method = "Nelder-Mead",
                 control = list(maxit = control$maxit, reltol = control$reltol))
  } else {
    minimise(scale, control)
  }
  message <- switch(as.character(res$convergence),
                    "0" = "relative tolerance reached",
                    "1" = "iteration limit reached",
                    "10" = "the simplex degenerated",
                    paste("optim code", res$convergence))
  list(par = x + res$par * scale, value = res$value,
       evaluations = unname(res$counts[["function"]]), code = res$convergence,
       message = message, converged = res$convergence == 0L,
       optimizer = "Nelder-Mead")
}
