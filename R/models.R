# The models the package knows, each one value: a table of its parameters
# and what the model does with them. Every list of parameter names,
# defaults, ranges, transforms, priors and starting boxes that the rest of
# the package keeps is read from here.

# ---- Scales -----------------------------------------------------------------
#
# The scales on which a parameter is searched, sampled or given an
# interval. Each scale is written here once, for every layer that uses
# it:
# - `domain`: the values the scale reaches, in the parameter's units (a
#   share of the boundary counts as any value from 0 up);
# - `kind`: how the compiled coordinate map turns a fit's coordinate into
#   the value (coordinate_kinds), NA for a scale the fit does not use;
# - `fit_coordinate(v, p)`: the fit's coordinate of value v, given the
#   parameters p so far;
# - `at_end(v, p)`: whether value v lies at an end of the fit's range,
#   where the likelihood has no curvature to read (absent: no such end);
# - `value(x)`, `coordinate(v)` and `log_jacobian(x)` (log |dv / dx|):
#   the sampler's map, which must be one to one, so that the chains'
#   differences mean the same everywhere;
# - `interval_coordinate(v)` and `interval_value(u)`: the scale of a Wald
#   interval, which keeps it inside the parameter's range.
# A scale lacks the parts of a layer that cannot use it: the square and
# the squared sine fold two coordinates onto one value, which a sampler
# cannot have.

# The widest spotlight a fit or sampler considers, in item widths. Far
# wider ones act alike (the flankers hold all the attention until the
# spotlight has nearly narrowed), so the likelihood runs flat along them.
max_spot_width <- 10

# The longest time to narrow a fit considers, in ms: a spotlight that
# narrows more slowly keeps its width, within 0.1%, over any window of RTs
# shorter than 10 s, so the likelihood runs flat beyond it.
max_narrowing <- 1e7

model_scales <- list(
  identity = list(
    domain = c(-Inf, Inf), kind = "identity", fit_coordinate = function(v, p) v,
    value = identity, coordinate = identity, log_jacobian = function(x) 0,
    interval_coordinate = identity, interval_value = identity),
  log = list(
    domain = c(0, Inf), kind = "exp", fit_coordinate = function(v, p) log(v),
    value = exp, coordinate = log, log_jacobian = function(x) x,
    interval_coordinate = log, interval_value = exp),
  # A spread whose natural bound, 0, the search must be able to reach.
  root = list(
    domain = c(0, Inf), kind = "square", fit_coordinate = function(v, p) sqrt(v),
    at_end = function(v, p) v < 1e-8,
    interval_coordinate = function(v) sqrt(max(v, 0)),
    interval_value = function(u) pmax(u, 0)^2),
  # The spotlight's width as a logistic share of the widest, which acts
  # like the log scale for the usual widths of 1 to 3; its interval is on
  # the log scale, capped at the widest.
  width_share = list(
    domain = c(0, max_spot_width), kind = "width_share",
    fit_coordinate = function(v, p) stats::qlogis(min(v / max_spot_width, 1 - 1e-9)),
    at_end = function(v, p) v > 0.99 * max_spot_width,
    value = function(x) max_spot_width * stats::plogis(x),
    coordinate = function(v) stats::qlogis(v / max_spot_width),
    log_jacobian = function(x) {
      log(max_spot_width) + stats::plogis(x, log.p = TRUE) + stats::plogis(-x, log.p = TRUE)
    },
    interval_coordinate = log,
    interval_value = function(u) pmin(exp(u), max_spot_width)),
  # The shrink rate from the log of the time the spotlight takes to shrink
  # to nothing, spot_width / shrink_rate, when both are free: the data pin
  # that time down, while width and rate alone trade off along a ridge.
  narrowing_time = list(
    domain = c(0, Inf), kind = "narrowing_time",
    fit_coordinate = function(v, p) min(log(p$spot_width / v), log(max_narrowing))),
  # A share of the boundary (the start range): a squared sine for the
  # search, which reaches both ends, and a logit of the share for the
  # sampler, whose prior is on the share.
  boundary_share = list(
    domain = c(0, Inf), kind = "boundary_share",
    fit_coordinate = function(v, p) asin(sqrt(min(v / p$boundary, 1))),
    at_end = function(v, p) v > 0.99 * p$boundary || v < 1e-8,
    value = stats::plogis, coordinate = stats::qlogis,
    log_jacobian = function(x) stats::plogis(x, log.p = TRUE) + stats::plogis(-x, log.p = TRUE)),
  # A weight within -1 to 1.
  tanh = list(
    domain = c(-1, 1), kind = "tanh",
    fit_coordinate = function(v, p) atanh(max(min(v, 1 - 1e-9), -1 + 1e-9)),
    at_end = function(v, p) abs(v) > 1 - 1e-6,
    value = tanh, coordinate = atanh, log_jacobian = function(x) log1p(-tanh(x)^2),
    interval_coordinate = function(v) atanh(max(min(v, 1 - 1e-12), -1 + 1e-12)),
    interval_value = tanh)
)

# ---- Parameters -------------------------------------------------------------

# One parameter's row of a model's table. `lower` and `upper` are its
# range (`open` when the lower bound itself is not allowed); `fit`,
# `sampler` and `interval` name its scale in model_scales for each layer
# ("lattice" for a fit: searched over the walk's lattice points), `step` is
# the search's first step on the fit's scale; `prior` makes its default
# prior and `group_sd` gives the typical SD between participants of its
# sampler coordinate, for the group's hyperprior (NA: the model's
# `hyperprior` default, see default_hyperprior); `box` is the range its starting points are spread over (NULL:
# the model's start_box hook gives it); `free` whether fits free it by
# default; `conventional` its symbol in published fits.
model_parameter <- function(name, unit, meaning, default, lower = -Inf, upper = Inf,
                            open = FALSE, fit = NA_character_, step = NA_real_,
                            sampler = NA_character_, interval = NA_character_,
                            prior = NULL, group_sd = NA_real_, box = NULL, free = FALSE,
                            conventional = NA_character_) {
  layers <- c(fit, sampler, interval)
  known <- c(names(model_scales), "lattice", NA)
  if (!all(layers %in% known)) stop("internal error: unknown scale for ", name)
  list(name = name, unit = unit, meaning = meaning, default = default, lower = lower,
       upper = upper, open = open, fit = fit, step = step, sampler = sampler,
       interval = interval, prior = prior, group_sd = group_sd, box = box, free = free,
       conventional = conventional)
}

# The group level of a hierarchical fit (see ?spot_prior): on the
# sampler's coordinates, each group mean is normal, centred on the median
# of the participants' prior of its parameter with that prior's SD, and
# each group variance is inverse gamma with shape `variance_shape` and
# scale group_sd^2 (its prior mean). A parameter's group_sd is its row's,
# or by default `typical_share` of its group mean's SD.
default_hyperprior <- list(variance_shape = 2, typical_share = 0.5)

# ---- The shrinking-spotlight model --------------------------------------

spotlight_model <- list(
  name = "ssp",
  title = "Shrinking-spotlight diffusion model",
  # How headings name its fits ("Shrinking-spotlight fits of ..."), and
  # its Bayesian fits ("Bayesian spotlight fit").
  heading = "shrinking-spotlight",
  short = "spotlight",
  reference = "White, Ratcliff & Starns (2011), Cognitive Psychology, 63, 210-238",
  # How conditions enter: each has a flanker weight, the sign and size of
  # the flankers' pull on the drift.
  conditions = "flanker_weight",
  condition_default = c(congruent = 1, incongruent = -1),
  parameters = list(
    model_parameter(
      "boundary", "walk units", "separation of the two response boundaries",
      default = 12.1, lower = 0, open = TRUE, fit = "lattice", sampler = "log",
      prior = function() {
        prior_lognormal(log(12), 0.6, lower = lattice_edges(fit_steps_range[1])[1],
                        upper = lattice_edges(fit_steps_range[2])[2])
      },
      free = TRUE, conventional = "a"),
    model_parameter(
      "nondecision", "s", "shortest non-decision time",
      default = 0.3, lower = 0, fit = "log", step = 0.05, sampler = "log",
      interval = "log", prior = function() prior_lognormal(log(0.3), 0.4),
      free = TRUE, conventional = "ter"),
    model_parameter(
      "drift_mean", "per s (s = 0.1)", "mean drift rate of each item",
      default = 0.3, fit = "identity", step = 0.05, sampler = "identity",
      interval = "identity", prior = function() prior_normal(0.4, 0.3),
      box = c(0.2, 0.8), free = TRUE, conventional = "v"),
    model_parameter(
      "spot_width", "item widths", "SD of the attention spotlight at the start of a trial",
      default = 1.68, lower = 0, upper = max_spot_width, open = TRUE, fit = "width_share",
      step = 0.2, sampler = "width_share", interval = "width_share",
      prior = function() prior_lognormal(log(2), 0.6, upper = 10),
      box = c(1, 2.5), free = TRUE, conventional = "sd_a"),
    model_parameter(
      "shrink_rate", "item widths per ms", "how fast the spotlight narrows",
      default = 0.017, fit = "log", step = 0.2, sampler = "log", interval = "log",
      prior = function() prior_lognormal(log(0.02), 0.8),
      box = c(0.008, 0.04), free = TRUE, conventional = "rd"),
    model_parameter(
      "nondecision_range", "s", "range of the uniform spread of non-decision times",
      default = 0.08, lower = 0, fit = "root", step = 0.04, sampler = "log",
      interval = "root", prior = function() prior_normal(0, 0.2, lower = 0),
      box = c(0.01, 0.12), free = TRUE, conventional = "st"),
    model_parameter(
      "start_range", "walk units", "range of the uniform spread of starting points",
      default = 0, lower = 0, fit = "boundary_share", step = 0.1,
      sampler = "boundary_share", interval = "root",
      prior = function() prior_uniform(0, 1), box = c(0.05, 0.4), conventional = "sz"),
    model_parameter(
      "drift_sd", "per s (s = 0.1)", "SD of the drift across trials",
      default = 0, lower = 0, fit = "root", step = 0.05, sampler = "log", interval = "root",
      prior = function() prior_normal(0, 0.2, lower = 0), box = c(0.02, 0.3),
      conventional = "eta"),
    model_parameter(
      "step_limit", "steps (ms)", "longest walk; slower trials give no response",
      default = 3000, lower = 1)
  ),
  # The order in which a fit lays out its coordinates: the spotlight's
  # width before its shrink rate, whose coordinate may read it.
  fit_order = c("boundary", "nondecision", "nondecision_range", "drift_mean", "spot_width",
                "shrink_rate", "drift_sd", "start_range"),
  # The published symbols in their usual order; z, the starting point,
  # is the middle of the boundaries in this model.
  symbols = c("a", "ter", "st", "z", "sz", "v", "eta", "sd_a", "rd"),
  # The search's own stages (search_hooks in R/fit-search.R): the best
  # profile point is also refined with a spotlight that never narrows, and
  # with its range of base times in the other mode.
  search_variants = c("spotlight_modes", "range_modes"),
  # The parameters the walk's boundary scales (given in its units).
  in_boundary_units = "start_range",
  hyperprior = default_hyperprior,
  # How the exact computation and the fit fill the walk's drift at each
  # step (src/walk/schedule.h): from the attention shares as the spotlight
  # narrows, the flankers' times the condition's weight.
  schedule = "spotlight",
  drift_course = paste("the items' drifts weighted by the spotlight's shares of attention",
                       "as it narrows onto the target")
)

# ---- The diffusion model ------------------------------------------------

# A row of the spotlight model's table, with the fields given changed.
spotlight_row <- function(name, ...) {
  rows <- spotlight_model$parameters
  utils::modifyList(rows[[match(name, vapply(rows, `[[`, "", "name"))]], list(...))
}

# The standard diffusion model, the baseline that conflict models are
# compared with: a constant drift in each condition. The exact computation
# and the fit walk it with the constant drift schedule. The simulator walks
# the spotlight with all attention on the target from the first step (at
# its narrowest, and not narrowing), where the flankers' shares are
# exactly 0 and the drift is exactly the condition's: the same steps.
diffusion_model <- list(
  name = "ddm",
  title = "Diffusion model",
  heading = "diffusion-model",
  short = "diffusion-model",
  reference = "Ratcliff (1978), Psychological Review, 85, 59-108",
  # How conditions enter: each has a drift of its own.
  conditions = "drift_mean",
  condition_default = c(congruent = 0.35, incongruent = 0.25),
  # The spotlight model's rows, with the diffusion model's own symbols, a
  # prior for a drift of each condition, and t0 and st0 for the
  # non-decision times.
  parameters = list(
    spotlight_row("boundary"),
    spotlight_row("nondecision", conventional = "t0"),
    spotlight_row("drift_mean", meaning = "drift rate, one per condition",
                  prior = function() prior_normal(0.3, 0.3)),
    spotlight_row("nondecision_range", conventional = "st0",
                  meaning = "twice the width of the uniform spread of non-decision times"),
    spotlight_row("start_range"),
    spotlight_row("drift_sd", conventional = "sv"),
    spotlight_row("step_limit")
  ),
  fit_order = c("boundary", "nondecision", "nondecision_range", "drift_mean", "drift_sd",
                "start_range"),
  symbols = c("a", "v", "t0", "z", "sz", "sv", "st0"),
  search_variants = "range_modes",
  in_boundary_units = "start_range",
  hyperprior = default_hyperprior,
  schedule = "constant",
  drift_course = "the condition's own, the same at every step",
  # The spotlight's values that hold all attention on the target.
  walk = function() list(spot_width = native_contract()$spot_floor, shrink_rate = 0)
)

# ---- Reading a model ------------------------------------------------------

# The models by name.
known_models <- list(ssp = spotlight_model, ddm = diffusion_model)

# Whether a model's drift comes from an attention spotlight (which
# spot_attention() and the explorer's figure of it show).
has_spotlight <- function(model) identical(model_of(model)$schedule, "spotlight")

# The model called `model`, checked.
model_of <- function(model = "ssp") {
  if (is.list(model) && !is.null(model$parameters)) return(model)
  if (!is.character(model) || length(model) != 1L || is.na(model) ||
      !(model %in% names(known_models))) {
    stop_arg("model", sprintf("one of %s", paste(dQuote(names(known_models), FALSE),
                                                 collapse = ", ")), model)
  }
  known_models[[model]]
}

# A field of every parameter, named by parameter.
parameter_field <- function(model, field) {
  rows <- model_of(model)$parameters
  stats::setNames(lapply(rows, `[[`, field), vapply(rows, `[[`, "", "name"))
}

# The row of parameter `name` (a coefficient's parameter: "drift_mean" of
# "drift_mean.easy"), NULL for one the model does not have.
parameter_row <- function(name, model = "ssp") {
  rows <- model_of(model)$parameters
  i <- match(sub("\\..*$", "", name), vapply(rows, `[[`, "", "name"))
  if (is.na(i)) NULL else rows[[i]]
}

# The scale that a layer ("fit", "sampler" or "interval") uses for
# coefficient `name`: an estimated weight's, or its parameter's.
parameter_scale <- function(name, layer, model = "ssp") {
  if (startsWith(name, weight_prefix)) return(model_scales$tanh)
  model_scales[[parameter_row(name, model)[[layer]]]]
}

# The parameters in the order the routines take them.
parameter_names_of <- function(model = "ssp") names(parameter_field(model, "name"))

# The parameters a fit can estimate, in the order it lays them out.
fittable_of <- function(model = "ssp") model_of(model)$fit_order

# Defaults of the parameters and of the conditions.
defaults_of <- function(model = "ssp") {
  m <- model_of(model)
  values <- parameter_field(m, "default")
  c(values, stats::setNames(list(m$condition_default), m$conditions))
}

# The parameters that fits free by default, in the fit's order.
free_by_default <- function(model = "ssp") {
  order <- fittable_of(model)
  free <- unlist(parameter_field(model, "free"))
  intersect(order, names(free)[free])
}

# The default priors, in the fit's order.
default_priors_of <- function(model = "ssp") {
  makers <- parameter_field(model, "prior")[fittable_of(model)]
  lapply(makers, function(make) make())
}

# The ranges of the parameters that have a lower bound: the bound and
# whether it may be reached (c(bound, TRUE)), by name.
lower_bounds_of <- function(model = "ssp", names = NULL) {
  rows <- model_of(model)$parameters
  rows <- rows[vapply(rows, function(r) is.finite(r$lower) && r$name != "step_limit", NA)]
  out <- lapply(rows, function(r) c(r$lower, !r$open))
  stats::setNames(out, vapply(rows, function(r) if (is.null(names)) r$name else r[[names]], ""))
}

# The range a fitted or sampled coefficient can take: its parameter's range
# within what the layer's scale reaches (a weight's within -1 to 1).
layer_range <- function(name, layer, model = "ssp") {
  if (startsWith(name, weight_prefix)) return(model_scales$tanh$domain)
  row <- parameter_row(name, model)
  domain <- if (identical(row[[layer]], "lattice")) c(0, Inf) else
    model_scales[[row[[layer]]]]$domain
  c(max(row$lower, domain[1]), min(row$upper, domain[2]))
}

# The starting box of each parameter that has one, in the fit's order.
start_boxes_of <- function(model = "ssp") {
  boxes <- parameter_field(model, "box")[fittable_of(model)]
  boxes[!vapply(boxes, is.null, NA)]
}

# ---- A model's walks ---------------------------------------------------------

# The compiled walk of each condition for `model`, from the values of the
# calling function's model arguments (`values`, by name) of which `given`
# were given by the caller: `params`, the walk's checked parameters for
# each condition; `weights`, each condition's flanker weight, named by
# condition; `shared`, whether every condition has the same parameters
# (one computation then serves them all); and `reported`, the parameters
# as results show them. Arguments of another model are refused.
model_walks <- function(model, values, given) {
  m <- model_of(model)
  own <- c(parameter_names_of(m), m$conditions)
  foreign <- setdiff(intersect(given, names(model_defaults)), own)
  if (length(foreign) > 0L) {
    stop(sprintf("`%s` is not a parameter of the %s (model = \"%s\"); its parameters are %s",
                 foreign[1], tolower(m$title), m$name,
                 paste(own, collapse = ", ")), call. = FALSE)
  }
  if (m$name == "ssp") {
    return(do.call(spotlight_walks, values[c("flanker_weight", model_parameter_names)]))
  }
  drifts <- if ("drift_mean" %in% given) {
    check_flanker_weight(values$drift_mean, arg = "drift_mean", what = "drifts",
                         example = "c(congruent = 0.35, incongruent = 0.25)")
  } else {
    m$condition_default
  }
  walk <- m$walk()
  values[names(walk)] <- walk
  values$drift_mean <- drifts[[1]]
  params <- do.call(check_parameters, values[model_parameter_names])
  per_condition <- lapply(drifts, function(v) replace(params, "drift_mean", v))
  reported <- params[parameter_names_of(m)]
  reported$drift_mean <- drifts
  list(params = per_condition, weights = stats::setNames(rep(1, length(drifts)), names(drifts)),
       shared = length(unique(drifts)) == 1L, reported = reported)
}

# The spotlight's walks: one set of parameters, a weight per condition.
spotlight_walks <- function(flanker_weight, boundary, nondecision, drift_mean, spot_width,
                            shrink_rate, nondecision_range, start_range, drift_sd,
                            step_limit) {
  weights <- check_flanker_weight(flanker_weight)
  params <- check_parameters(boundary, nondecision, drift_mean, spot_width, shrink_rate,
                             nondecision_range, start_range, drift_sd, step_limit)
  list(params = stats::setNames(rep(list(params), length(weights)), names(weights)),
       weights = weights, shared = TRUE,
       reported = c(params, list(flanker_weight = weights)))
}

# The model arguments of the calling function, as they stand in its frame
# `env` (their defaults where not given), by name.
model_values <- function(env) {
  names <- intersect(c(model_parameter_names, "flanker_weight"), ls(env))
  mget(names, envir = env)
}

# The arguments a call gave by name or position.
given_arguments <- function(call) setdiff(names(as.list(call))[-1], "")

# ---- A model's fit ------------------------------------------------------------

# What spot_fit() and spot_mcmc() fit for `model`: the free parameters
# (`free`, NULL for the model's default ones less the fixed), the fixed
# values, the conditions' flanker weights (`flanker_weight`, NULL when not
# given) and the varied parameters, as the spotlight's walk takes them.
# The diffusion model fixes the spotlight on the target and varies its
# drift over the conditions (the column `condition` of `data`); its
# conditions' weights, which its walk does not read, are those their
# labels say (1 otherwise), so that delta functions pair them as usual.
model_fit_arguments <- function(model, data, free, fixed, flanker_weight, vary, condition) {
  m <- model_of(model)
  if (m$name == "ssp") {
    if (is.null(flanker_weight)) flanker_weight <- weights_from_labels(data, condition)
    if (is.null(free)) free <- unfixed_defaults(fixed)
    return(list(free = free, fixed = fixed, flanker_weight = flanker_weight, vary = vary,
                model = "ssp"))
  }
  own <- parameter_names_of(m)
  refuse <- function(name, where) {
    stop(sprintf("`%s` %s is not a parameter of the %s (model = \"%s\"); its parameters are %s",
                 name, where, tolower(m$title), m$name, paste(own, collapse = ", ")),
         call. = FALSE)
  }
  if (!is.null(flanker_weight)) refuse("flanker_weight", "")
  if (is.numeric(fixed) && !is.object(fixed) && !is.null(names(fixed))) fixed <- as.list(fixed)
  if (!is.list(fixed)) stop_arg("fixed", "a named list of parameter values", fixed)
  for (name in setdiff(names(fixed), own)) refuse(name, "in `fixed`")
  if (is.null(free)) free <- setdiff(free_by_default(m), names(fixed))
  if (is.character(free)) for (name in setdiff(free, own)) refuse(name, "in `free`")
  if (!is.null(vary) && "drift_mean" %in% names(vary)) {
    stop(sprintf("the %s's drift already varies over the conditions; `vary` takes the other",
                 tolower(m$title)), " parameters", call. = FALSE)
  }
  labels <- condition_labels(data, condition)
  known <- labelled_weights(labels)
  weights <- if (length(labels) > 0L && !anyNA(known)) known else
    stats::setNames(rep(1, length(labels)), labels)
  walk <- m$walk()
  fixed[names(walk)] <- walk
  if ("drift_mean" %in% free && length(labels) > 1L) {
    vary <- c(vary, list(drift_mean = condition))
  }
  list(free = free, fixed = fixed, flanker_weight = weights[order(-weights)], vary = vary,
       model = m$name)
}

# The condition labels of `data` (column `condition`): a factor's levels
# that occur, or the values in the order they first occur.
condition_labels <- function(data, condition) {
  if (!is.data.frame(data) || !is.character(condition) || length(condition) != 1L ||
      is.na(condition) || !condition %in% names(data)) {
    return(character(0))
  }
  x <- data[[condition]]
  if (is.factor(x)) return(levels(droplevels(x)))
  unique(as.character(x[!is.na(x)]))
}

# ---- The list for users ---------------------------------------------------

#' The models the package fits
#'
#' `spot_models()` lists the models the package knows, with each model's
#' parameters: their units and meaning, their defaults and ranges, whether
#' a fit frees them by default, and their symbols in published fits
#' (those of [spot_convert()]).
#'
#' @param model The name of one model, or `NULL` for all of them.
#' @return A data frame of class `spot_models`, a row per parameter:
#'   `model`, `parameter`, `unit`, `meaning`, `default`, `lower`, `upper`,
#'   `free` (freed by a fit by default) and `conventional`. Its attribute
#'   `"models"` holds each model's title, reference, the parameter through
#'   which its conditions enter (`flanker_weight`, or the diffusion model's
#'   drift per condition) and that parameter's default conditions.
#' @examples
#' spot_models()
#' @export
spot_models <- function(model = NULL) {
  names <- if (is.null(model)) names(known_models) else model_of(model)$name
  rows <- lapply(names, function(name) {
    m <- known_models[[name]]
    p <- m$parameters
    field <- function(f, type) vapply(p, function(r) r[[f]], type)
    data.frame(model = name, parameter = field("name", ""), unit = field("unit", ""),
               meaning = field("meaning", ""), default = field("default", 0),
               lower = field("lower", 0), upper = field("upper", 0),
               free = field("free", NA), conventional = field("conventional", ""),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  titles <- lapply(known_models[names], function(m) {
    m[c("title", "reference", "conditions", "condition_default", "drift_course")]
  })
  structure(out, models = titles, class = c("spot_models", "data.frame"))
}

#' @export
print.spot_models <- function(x, ...) {
  models <- attr(x, "models")
  for (name in names(models)) {
    m <- models[[name]]
    cat(sprintf("%s (model = \"%s\"): %s\n", m$title, name, m$reference))
    rows <- x[x$model == name, ]
    table <- data.frame(parameter = rows$parameter,
                        default = vapply(rows$default, format, ""),
                        range = sprintf("%s to %s", format(rows$lower), format(rows$upper)),
                        free = ifelse(rows$free, "yes", ""),
                        symbol = ifelse(is.na(rows$conventional), "", rows$conventional),
                        unit = rows$unit)
    print(table, right = FALSE, row.names = FALSE)
    meaning <- sprintf("  %-*s %s", max(nchar(rows$parameter)), rows$parameter, rows$meaning)
    cat(meaning, sep = "\n")
    cat(sprintf("Conditions enter through `%s`, by default %s.\n", m$conditions,
                paste(names(m$condition_default), m$condition_default, sep = " = ",
                      collapse = ", ")))
    cat(strwrap(sprintf("The drift at each step of a trial: %s.", m$drift_course)),
        sep = "\n")
    cat("\n")
  }
  invisible(x)
}
