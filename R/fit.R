#' Fit the shrinking-spotlight model to one participant's data
#'
#' Estimates the model's parameters from trial-level flanker data with the
#' exact predictions of [spot_predict()], so every evaluation is
#' deterministic. The data are reduced once to counts per condition,
#' response and millisecond (or to G² bins), and each evaluation of the
#' objective is one call of compiled code, so a fit of the default
#' parameters to a thousand trials takes well under a second.
#'
#' @section Methods:
#' `"ml"` maximises the likelihood of every trial's response and RT (rounded
#' to the millisecond) from [dspot()]. `"g2"` minimises the G² statistic over
#' RT bins, as is usual in this field: within each condition, correct and
#' error RTs are cut at their observed .1, .3, .5, .7 and .9 quantiles (a
#' response with fewer than 10 trials forms one bin) and observed counts are
#' compared with exact predicted counts.
#'
#' @section Contaminants:
#' Both methods mix the model with a small share `contaminant` of guesses,
#' uniform over the observed RT range and equally likely to be either
#' response. A response the model cannot produce, because it is faster than
#' the non-decision time, later than `step_limit` or of the wrong parity
#' (see below), then lowers the likelihood instead of making it zero.
#' Fast guesses (RTs below about 0.2 s, at chance) are often more than the
#' default share of 0.001 can take in: a fit then lets its non-decision
#' time fall far enough to produce them, which distorts every estimate. A
#' fit whose free non-decision time ends below 0.15 s while at least 1% of
#' the RTs (and 5 or more) are below 0.2 s warns and says so; exclude such
#' RTs, or give a larger `contaminant` (such as 0.05), and compare.
#'
#' @section The lattice:
#' The walk lives on a lattice of \eqn{l} steps from its middle to either
#' boundary, \eqn{5 \sqrt{boundary}} rounded to a whole number (computed
#' as the simulator computes it, so that exact ties such as boundary 0.49,
#' \eqn{5 \sqrt{b} = 3.5}, may round down; see [spot_simulate()]). All boundaries with the same \eqn{l}
#' give the same walk and differ only in the unit of the start spread, which
#' `start_range` absorbs; with `start_range` 0 they are the same model. So
#' `boundary` is searched over whole numbers of steps \eqn{l} (from 2 to
#' 60), the continuous parameters are optimised at each, and the fitted
#' boundary is reported as \eqn{(l/5)^2}, the middle of its range. With
#' `nondecision_range` 0 the non-decision time is a whole number of steps,
#' and with `start_range` 0 as well every response time of a block has the
#' same parity, odd or even; measured RTs have both. Keep
#' `nondecision_range` free (as by default): a spread of a few milliseconds
#' smooths both. A fit in which more than 10% of the data have probability
#' 0 under the model warns and says why. RTs recorded in even steps (2, 10
#' or 20 ms) all have one parity too, and RTs on a grid of 15 ms or more
#' (such as frames at 60 Hz) are as sparse; the fit then collapses the
#' spread onto them: it warns, and says how to spread each RT over its
#' step.
#'
#' @section The search:
#' The likelihood is not unimodal in \eqn{l}, so the whole lattice is
#' searched: each starting point is first optimised loosely at its own
#' \eqn{l}; then every \eqn{l} is optimised loosely, each from the optimum of
#' its neighbour, outwards from the best start (a direction stops only once
#' the fit has been more than 50 log-likelihood units worse than the best
#' for four \eqn{l} in a row, or 10 units once the drift varies over
#' trials, where far \eqn{l} are costly and a free `start_range` keeps
#' them from falling away); then the best three, and the best with each
#' free spread (`nondecision_range`, `drift_sd`, `start_range`) set near 0,
#' where the likelihood often has a second mode, with a free
#' `start_range` at half the boundary, another such mode, with a spotlight
#' that never narrows, and, unless starting points spread, with
#' `nondecision_range` in its other mode (a range below 0.2 s at 0.4 s,
#' whose first base time comes early enough to take in fast guesses, a
#' wider one at 0.05 s; the non-decision time moved to keep the mean base
#' time), are optimised more tightly by Nelder-Mead, then the neighbouring
#' \eqn{l} of the best, from its optimum and from their own, for as long as
#' that improves the best; the best is then restarted from its optimum,
#' alternately with a wide first simplex that steps over the kinks that
#' whole-millisecond base times put into the likelihood, until a restart
#' gains nothing. Last, unless starting
#' points spread, the likelihood's ripple (a period of 2 ms in the first and
#' in the last base time) is searched: the non-decision time is profiled a
#' millisecond at a time up to 4 ms either way, then the range two
#' milliseconds at a time, and the deepest point found is settled; where
#' the drift does not vary over trials, each neighbouring \eqn{l} of the
#' settled best is then optimised tightly from it, and a deeper one is
#' settled and its ripple searched in turn; a range of base times that
#' ends below 30 ms, where how evenly the few base times
#' split between the walk's two parities outweighs where they lie, is then
#' also tried at 40 and 80 ms (the non-decision time moved down to keep the
#' mean base time), and a deeper optimum found there is kept; the
#' shallower of the two modes is kept with the fit for
#' [confint.spot_fit()]. A free `start_range` that ends spread over more
#' than a tenth of the boundary is also tried at half the boundary at the
#' best's own \eqn{l} (where the drift varies, with all drift nodes only
#' if a tight run with the loose stages' nodes comes within 0.01 units of
#' the best). With
#' `drift_sd` free or non-zero the loose stages ask for 5 Gauss-Hermite
#' nodes and the final polish for `control$drift_nodes`; a spread far below
#' the drift's scale takes fewer, and one too wide for them the composite
#' rule of [spot_predict()] (the loose stages on panels twice as wide). A
#' fit that frees all the default parameters and
#' more also starts from the default fit's optimum (with the added
#' parameters at their fixed values), so its log-likelihood is never below
#' that nested fit's.
#'
#' @section Threads:
#' Each evaluation of the likelihood walks every condition at every drift
#' node (one node where the drift does not vary over trials), and those
#' walks run side by side on several threads: as many as
#' `getOption("quorvel.threads")`, or by default half the CPUs the process
#' may run on (its affinity mask and control group's quota, where Linux
#' says them), at most 8 (2 under `R CMD check`), and
#' no more than the system's load over the last minute leaves idle: a step
#' that waits for a thread sharing its CPU waits for all. Threads waiting
#' for the next walks yield their CPU, and sleep after about a millisecond,
#' so they do not take it from other processes. Every walk is
#' its own, and the nodes' first passages are added up in one order (in
#' pairs of neighbouring nodes, then pair by pair) on any number of
#' threads, so a fit, its standard errors and its intervals are the same
#' to the last bit whatever the threads; only the time differs. Where
#' the drift does not vary and the spotlight narrows within 256 steps,
#' each walk takes a few microseconds, less than handing it to a thread,
#' and the walks run on one thread; so does a fit to one condition with a
#' drift that does not vary. Work already
#' spread over processes walks on one thread in each: the future workers
#' of `by =` fits and of [spot_boot()], and the worker processes of
#' [spot_mcmc()] (`cores`). A process forked from the one that loaded
#' the package (by [parallel::mclapply()], say) walks on one thread as
#' well, since threads do not survive a fork. Set
#' `options(quorvel.threads = 1)` to keep a session to one core.
#'
#' @section Parameters and ranges:
#' Parameters are optimised on a transformed scale: `nondecision` on the
#' log scale, `spot_width` as a logistic share of 10 item widths (like the
#' log scale for usual widths; far wider spotlights act alike, and a fit
#' that runs to the edge warns), `nondecision_range` and `drift_sd` as
#' squares and `start_range` as a squared sine times `boundary`, so that
#' these three can reach their bound of 0, and `drift_mean` as it is. With
#' both spotlight parameters free, the second coordinate is the log of the
#' time the spotlight needs to shrink to nothing, `spot_width /
#' shrink_rate`, which the data identify well, rather than `shrink_rate`
#' itself: width and rate alone trade off along a ridge. Starting points are spread
#' deterministically (a Halton sequence, leaving the random stream alone)
#' over a box: `nondecision` from 0.5 times the 1% quantile of the RTs to
#' 0.95 times their 5% quantile (so that a few fast guesses do not hold
#' every start below the real responses),
#' `nondecision_range` 0.01 to 0.12, `drift_mean` 0.2 to 0.8, `spot_width`
#' 1 to 2.5, `shrink_rate` 0.008 to 0.04, `drift_sd` 0.02 to 0.3,
#' `start_range` 0.05 to 0.4 of the boundary and \eqn{l} from 4 to 25.
#'
#' @param data A data frame of trials: response time in seconds, correctness
#'   and condition (see [spot_quantiles()] for the column arguments). Rows
#'   with a missing RT or correctness are dropped with a message.
#' @param free Names of the parameters to estimate, from `"boundary"`,
#'   `"nondecision"`, `"nondecision_range"`, `"drift_mean"`, `"spot_width"`,
#'   `"shrink_rate"`, `"start_range"` and `"drift_sd"`. [spot_simulate()]
#'   gives each one's meaning, unit, typical range and conventional
#'   counterpart; [spot_convert()] puts estimates on the conventional scale.
#'   Without `free`, the six in its default less those that `fixed` gives
#'   a value, so that `fixed = list(shrink_rate = 0)` fits a spotlight that
#'   never narrows. A parameter named in both is refused.
#' @param fixed Named list (or named numeric vector) of values for
#'   parameters that are not free; the rest take the defaults of
#'   [spot_simulate()], except `step_limit`: without a value here it is the
#'   slowest RT in the data (in milliseconds), so that no response is cut
#'   off. A given `step_limit` that the data's RTs exceed gets a warning
#'   with the number of trials it leaves to the contaminants. `step_limit` is always
#'   fixed.
#' @param flanker_weight Named flanker weights, as in [spot_simulate()]:
#'   the names are the condition labels in the data, the values their
#'   weights (1 congruent, -1 incongruent, in between for neutral
#'   flankers). Every condition in the data needs one. A weight given as
#'   `NA` is estimated, within -1 to 1, and appears in `coef()` as
#'   `flanker_weight.<label>`: `c(congruent = 1, neutral = NA, incongruent
#'   = -1)` estimates the neutral weight. Left out, the weights are 1 and
#'   -1 for the congruent and incongruent conditions under whatever case
#'   the data's labels use (`"Congruent"`, `"INCONGRUENT"`), or
#'   `"compatible"` and `"incompatible"`.
#' @param method `"ml"` or `"g2"`; see Methods.
#' @param starts Number of starting points spread over the box; a whole
#'   number from 0 to 100 (0 only with `start`).
#' @param start Starting points of your own: a named list or vector of
#'   values for the free parameters, or a data frame with one row per
#'   start; or a fit of the same data, whose values (free or fixed there,
#'   and its condition weights) give the start. A fit that frees more
#'   than another ends no lower than the one it starts from, so
#'   `update(larger, start = smaller)` mends a larger fit that ended
#'   below a fit it contains.
#' @param by Name of a grouping column (such as `"participant"`): each group
#'   is fitted on its own, in parallel where the future framework is
#'   installed (see Details).
#' @param vary Parameters that differ between levels of a data column: a
#'   named list such as `list(drift_mean = "difficulty", nondecision =
#'   "condition")`. Each named parameter (free, and not `boundary`) takes
#'   one value per level of its column, a coefficient
#'   `<parameter>.<level>` such as `drift_mean.easy`; the flanker weight
#'   still comes from the condition column. The fit then treats each
#'   condition within each combination of levels as a design cell,
#'   labelled `"<condition>:<level>"`, which `predict()`, `plot()` and the
#'   other methods show. Levels come in the order of a factor's levels,
#'   of numbers' values, or else alphabetically. Starting values given in
#'   `start` name the parameters per level.
#' @param rt,correct,condition Column names.
#' @param contaminant Share of contaminant guesses, from 0 to 0.5.
#' @param optimizer `"Nelder-Mead"` ([stats::optim()]) or `"nlminb"`
#'   ([stats::nlminb()]).
#' @param model The model to fit (see [spot_models()]): `"ssp"` or `"ddm"`.
#'   The diffusion model frees by default the boundary, the non-decision
#'   time and its range, and a drift for each condition (coefficients
#'   `drift_mean.<condition>`); `free` and `fixed` take its parameters'
#'   names, and `flanker_weight` is not given. Its fits compare with the
#'   spotlight model's by `AIC()` and `BIC()`, not by `anova()`: neither
#'   model contains the other.
#' @param control List of `maxit` (most iterations per optimisation,
#'   default 2000), `reltol` (relative tolerance, default 1e-8) and
#'   `drift_nodes` (default 16, from 1 to 200: the Gauss-Hermite nodes of
#'   the drift integral where they are accurate; wider spreads take more,
#'   as in [spot_predict()]); other names are refused.
#' @details With `by`, each group is fitted on its own; rows without a group
#'   (`NA` in the `by` column) are dropped with a message. When the
#'   suggested package future.apply is installed, the groups are fitted with
#'   [future.apply::future_lapply()], so the backend is yours to choose with
#'   [future::plan()] (sequential without a plan, several local processes
#'   with `plan(multisession)`, a cluster or a scheduler); without it they
#'   are fitted one after another, with the same results. Set
#'   `options(socketOptions = "no-delay")` before a plan of socket workers
#'   (`multisession`, `cluster`): without it, each piece of work can wait
#'   40 ms on the sockets (the first such call of a session says so). With progressr
#'   installed, progress is reported through [progressr::with_progress()].
#'   An interrupt stops the workers of `plan(multisession)` or
#'   `plan(multicore)` still fitting for the call, as [spot_boot()] does.
#'   Fits draw no random numbers: `RNGkind()` and `.Random.seed` (or its
#'   absence) are the same after a fit as before it. A group whose fit fails
#'   gets a row with the error message; the others go on.
#' @return A `spot_fit` object. Its methods: `print()`, [summary()][summary.spot_fit()]
#'   (estimates with standard errors and the time to narrow), `coef()`,
#'   [vcov()][vcov.spot_fit()] and [confint()][confint.spot_fit()] (Wald or
#'   profile intervals), `logLik()` (so `AIC()` and `BIC()` work), `nobs()`,
#'   [anova()][anova.spot_fit()] (likelihood-ratio tests of nested fits),
#'   [predict()][predict.spot_fit()] (the `spot_pred` at the estimates),
#'   [simulate()][simulate.spot_fit()], [fitted()][fitted.spot_fit()] and
#'   `residuals()` (the G² cells), `update()` (a refit with arguments
#'   changed) and [plot()][plot.spot_fit()]; [spot_boot()] gives a parametric
#'   bootstrap and [spot_convert()] the estimates on the conventional
#'   scale.
#'
#'   With `by`, a data frame of class `spot_fits` with one row per group:
#'   the group, the estimates, the time to narrow (`narrowing`, ms, when
#'   both spotlight parameters are free), the log-likelihood (or G²), AIC,
#'   BIC, the trials, convergence and any error message; the fits are kept
#'   in its attribute `"fits"`. It is a model of the whole data set, with
#'   `coef()`, `vcov()`, `confint()`, `logLik()`, `AIC()`, `BIC()`, `nobs()`,
#'   `anova()`, `fitted()`, `residuals()` and `update()` (see
#'   [spot_fits_methods]), and statistics, figures and `as.data.frame()`
#'   with standard errors (see [spot_fits]).
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @seealso [summary.spot_fit()], [confint.spot_fit()], [anova.spot_fit()],
#'   [spot_boot()] and [spot_convert()] for one fit; [spot_fits] and
#'   [spot_fits_methods] for fits by group; [spot_predict()] and [dspot()]
#'   for the exact distribution a fit is made with.
#' @examples
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' fit
#' AIC(fit)
#' \donttest{
#' fits <- spot_fit(flanker_example[flanker_example$participant %in% c("p01", "p02"), ],
#'                  by = "participant", starts = 2)
#' fits
#' }
#' @template nondecision-range
#' @export
spot_fit <- function(data,
                     free,
                     fixed = list(),
                     flanker_weight = c(congruent = 1, incongruent = -1),
                     method = c("ml", "g2"), starts = 5, start = NULL, by = NULL,
                     vary = NULL,
                     rt = "rt", correct = "correct", condition = "condition",
                     contaminant = 0.001, optimizer = c("Nelder-Mead", "nlminb"),
                     control = list(), model = "ssp") {
  method <- check_choice(method, c("ml", "g2"), "method")
  optimizer <- check_choice(optimizer, c("Nelder-Mead", "nlminb"), "optimizer")
  args <- model_fit_arguments(model, data, if (!missing(free)) free, fixed,
                              if (!missing(flanker_weight)) flanker_weight, vary, condition)
  setup <- fit_setup(args$free, args$fixed, args$flanker_weight, starts, start, contaminant,
                     control, args$vary, method = method, optimizer = optimizer,
                     model = args$model)
  if (!is.null(by)) {
    fits <- fit_groups(data, by, setup, rt, correct, condition)
    call <- match.call()
    attr(fits, "call") <- call
    attr(fits, "by") <- by
    members <- attr(fits, "fits")
    for (label in names(members)) {
      if (!is.null(members[[label]])) members[[label]]$call <- group_call(call, by, label)
    }
    attr(fits, "fits") <- members
    return(fits)
  }
  note_pooling(data, by)
  trials <- fit_data(data, rt, correct, condition, setup$weights, setup$vary)
  fit <- with_covariance(fit_trials(trials, setup))
  fit$call <- match.call()
  fit
}
formals(spot_fit)$free <- as_typed(default_free)

# The weights of a fit that was given none: 1 and -1 for the congruent and
# the incongruent condition, named as the data's labels name them when
# these say congruent and incongruent (or compatible and incompatible) in
# another case; otherwise the usual names, which the data are then checked
# against.
weights_from_labels <- function(data, condition) {
  usual <- c(congruent = 1, incongruent = -1)
  if (!is.data.frame(data) || !is.character(condition) || length(condition) != 1L ||
      is.na(condition) || !condition %in% names(data)) {
    return(usual)
  }
  labels <- unique(as.character(data[[condition]]))
  labels <- labels[!is.na(labels)]
  said <- labelled_weights(labels)
  if (length(labels) == 0L || anyNA(said) || any(abs(said) != 1) ||
      all(labels %in% names(usual))) {
    return(usual)
  }
  said[order(-said)]
}

# The flanker weights of a fit: as for a simulation, except that a weight
# given as NA is estimated (within -1 to 1), which needs the conditions
# named.
check_fit_weights <- function(flanker_weight) {
  if (!(is.numeric(flanker_weight) || is.logical(flanker_weight)) ||
      is.object(flanker_weight)) {
    return(check_flanker_weight(flanker_weight))
  }
  estimated <- is.na(flanker_weight) & !is.nan(flanker_weight)
  if (!any(estimated)) return(check_flanker_weight(flanker_weight))
  if (is.null(names(flanker_weight)) || any(names(flanker_weight) == "")) {
    stop("`flanker_weight` must name every condition when a weight is NA (estimated), ",
         "as in c(congruent = 1, neutral = NA, incongruent = -1)", call. = FALSE)
  }
  if (all(estimated)) {
    stop("`flanker_weight` must fix at least one weight; the weights are on the scale of ",
         "the congruent (1) and incongruent (-1) conditions", call. = FALSE)
  }
  filled <- stats::setNames(as.double(replace(flanker_weight, estimated, 0)), names(flanker_weight))
  weights <- check_flanker_weight(filled)
  weights[estimated] <- NA_real_
  weights
}

# A weight to estimate needs trials of its condition: without them any
# value fits, and every standard error would be lost with it.
check_estimable <- function(labels, weights) {
  estimated <- names(weights)[is.na(weights)]
  empty <- setdiff(estimated, labels)
  if (length(empty) > 0L) {
    stop(sprintf(paste("`flanker_weight` asks to estimate the weight of %s, but the data",
                       "have no trials with a response there; give %s a fixed weight or",
                       "leave it out of `flanker_weight`"),
                 paste(dQuote(empty, FALSE), collapse = ", "),
                 if (length(empty) == 1L) "it" else "them"), call. = FALSE)
  }
  invisible()
}

# Every condition label must have a flanker weight. Where each label
# without one says its weight (congruent, neutral, incongruent, in any
# case), the error shows the whole vector to give; a neutral condition's
# weight is the modeller's choice, so it shows how to estimate or fix it.
check_weighted <- function(labels, weights) {
  present <- unique(labels[!is.na(labels)])
  unknown <- setdiff(present, names(weights))
  if (length(unknown) > 0L) {
    said <- labelled_weights(unknown)
    hint <- ""
    if (!anyNA(said)) {
      full <- c(weights[intersect(names(weights), present)], said)
      full <- full[condition_order(names(full), full)]
      neutral <- names(said)[said == 0]
      hint <- if (length(neutral) > 0L) {
        sprintf("; estimate a weight with %s or fix one such as %s = 0",
                weights_call(replace(full, neutral, NA)), r_name(neutral[1]))
      } else {
        sprintf("; name the weights as the data name the conditions, such as %s",
                weights_call(full))
      }
    }
    stop(sprintf(paste("the data have conditions that `flanker_weight` gives no weight: %s",
                       "(weights given for %s)%s"),
                 paste(dQuote(unknown, FALSE), collapse = ", "),
                 paste(dQuote(names(weights), FALSE), collapse = ", "), hint), call. = FALSE)
  }
  invisible()
}

# A named weight vector as R code, c(congruent = 1, ...), with names that
# are not syntactic in backticks.
weights_call <- function(weights) {
  sprintf("c(%s)", paste(sprintf("%s = %s", r_name(names(weights)), as.character(weights)),
                         collapse = ", "))
}

r_name <- function(name) ifelse(make.names(name) == name, name, sprintf("`%s`", name))

# The trials of one fit, with conditions in the order of the weights.
fit_data <- function(data, rt, correct, condition, weights, vary = NULL) {
  if (!is.null(vary)) return(design_data(data, rt, correct, condition, weights, vary))
  trials <- trial_data(data, rt, correct, condition, weights)
  labels <- as.character(trials$condition)
  check_weighted(labels, weights)
  if (length(labels) == 0L) stop("`data` has no trials with a response to fit", call. = FALSE)
  check_estimable(labels, weights)
  trials$condition <- factor(labels, levels = condition_order(names(weights), weights))
  trials
}
