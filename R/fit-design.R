# Parameters that differ between design cells (`vary =` of spot_fit()).
#
# With `vary = list(drift_mean = "difficulty")` every level of the data's
# column "difficulty" has its own drift, a coefficient "drift_mean.<level>".
# The data are then cut into design cells: each flanker condition within
# each combination of the varied columns' levels, labelled
# "<condition>:<level>" (a column that is the condition column itself adds
# nothing to the label). The cells take the place of the conditions
# wherever a fit shows its data or predictions; the cells that share their
# varied levels share one parameter set and are computed together.

check_vary <- function(vary, free) {
  if (is.null(vary) || length(vary) == 0L) return(NULL)
  if (is.character(vary) && !is.null(names(vary))) vary <- as.list(vary)
  rule <- "a named list of column names, such as list(drift_mean = \"difficulty\")"
  if (!is.list(vary) || is.null(names(vary)) || any(names(vary) == "") ||
      !all(vapply(vary, function(v) is.character(v) && length(v) == 1L && !is.na(v), NA))) {
    stop_arg("vary", rule, vary)
  }
  if ("boundary" %in% names(vary)) {
    stop("`vary` cannot vary `boundary`: it sets the walk's lattice, which the fit searches ",
         "once for all cells", call. = FALSE)
  }
  unknown <- setdiff(names(vary), setdiff(fittable_parameters, "boundary"))
  if (length(unknown) > 0L) stop_arg("vary", rule, unknown[1])
  fixed <- setdiff(names(vary), free)
  if (length(fixed) > 0L) {
    stop(sprintf("`vary` names parameters that are not free: %s; add them to `free`",
                 paste(dQuote(fixed, FALSE), collapse = ", ")), call. = FALSE)
  }
  if (anyDuplicated(names(vary))) stop("`vary` names a parameter twice", call. = FALSE)
  lapply(vary, identity)
}

# The data with a column of design cells, and the table of cells: their
# label, their condition and, for each varied parameter, their level. Rows
# missing a varied column's value are dropped with a message.
design_cells <- function(data, condition, vary) {
  columns <- unique(unlist(vary))
  for (column in columns) {
    if (!column %in% names(data)) {
      stop(sprintf("`data` has no column %s, which `vary` names", dQuote(column, FALSE)),
           call. = FALSE)
    }
    check_unique_column(data, column)
  }
  if (!condition %in% names(data)) {
    stop(sprintf("`data` has no column %s; set `condition =` to the name of its condition column",
                 dQuote(condition, FALSE)), call. = FALSE)
  }
  missing <- Reduce(`|`, lapply(columns, function(column) is.na(data[[column]])))
  message_dropped(sum(missing & !is.na(data[[condition]])),
                  sprintf("without a value in %s, which `vary` names",
                          paste(dQuote(columns, FALSE), collapse = ", ")))
  data <- data[!missing, , drop = FALSE]
  level_sets <- lapply(stats::setNames(columns, columns), function(column) {
    values <- data[[column]]
    if (is.factor(values)) {
      levels(droplevels(values))
    } else if (is.numeric(values)) {
      # Set sizes 2, 4 and 10 in that order, not as text.
      as.character(sort(unique(values)))
    } else {
      sort(unique(as.character(values)))
    }
  })
  extra <- setdiff(columns, condition)
  label <- as.character(data[[condition]])
  for (column in extra) label <- paste(label, as.character(data[[column]]), sep = ":")
  label[is.na(data[[condition]])] <- NA
  data$.quorvel_cell <- label
  list(data = data, levels = level_sets)
}

# The cell table of trials whose condition column holds cell labels, in
# the order of the conditions' weights and then of each varied column's
# levels.
cell_table <- function(data, condition, vary, levels, weights) {
  seen <- !is.na(data$.quorvel_cell) & data[[condition]] %in% names(weights)
  rows <- data[seen, , drop = FALSE]
  cells <- unique(data.frame(cell = rows$.quorvel_cell,
                             condition = as.character(rows[[condition]]),
                             stringsAsFactors = FALSE))
  for (name in names(vary)) {
    cells[[name]] <- as.character(rows[[vary[[name]]]][match(cells$cell, rows$.quorvel_cell)])
  }
  order_keys <- c(list(match(cells$condition, names(weights))),
                  lapply(names(vary), function(name) {
                    match(cells[[name]], levels[[vary[[name]]]])
                  }))
  cells <- cells[do.call(order, order_keys), , drop = FALSE]
  rownames(cells) <- NULL
  cells
}

# The free parameters with each varied one replaced by one per level.
expand_free <- function(free, vary, levels) {
  unlist(lapply(free, function(name) {
    if (name %in% names(vary)) paste0(name, ".", levels[[vary[[name]]]]) else name
  }), use.names = FALSE)
}

# The parameters of the cells whose varied levels are `levels` (a one-row
# data frame or named list, by parameter).
group_parameters <- function(params, levels) {
  for (name in names(levels)) params[[name]] <- params[[paste0(name, ".", levels[[name]])]]
  params
}

# The cells that share their varied levels: a list of row indices into the
# cell table.
cell_groups <- function(cells, vary) {
  key <- do.call(paste, c(unname(as.list(cells[names(vary)])), sep = "\r"))
  unname(split(seq_len(nrow(cells)), factor(key, levels = unique(key))))
}

# The objective of a fit as one function of the parameters: one compiled
# objective for a design without varied parameters, or one per group of
# cells, summed.
make_evaluator <- function(trials, setup, step_limit, max_upper) {
  cells <- setup$cells
  if (is.null(cells)) {
    data <- fit_objective_data(trials, setup$method, setup$contaminant)
    objective <- compiled_objective(data, setup$weights, step_limit, max_upper,
                                    schedule = model_schedule(setup))
    evaluate <- objective
    attr(evaluate, "minimiser") <- function(map) {
      compiled_minimiser(list(objective), list(list()), map, summed = FALSE)
    }
    return(evaluate)
  }
  span <- range(rt_steps(trials$rt))
  parts <- lapply(cell_groups(cells, setup$vary), function(rows) {
    labels <- cells$cell[rows]
    weights <- stats::setNames(unname(setup$weights[cells$condition[rows]]), labels)
    estimated_names <- paste0(weight_prefix, cells$condition[rows])[is.na(weights)]
    data <- fit_objective_data(cell_subset(trials, labels), setup$method, setup$contaminant,
                               span)
    list(evaluate = compiled_objective(data, weights, step_limit, max_upper,
                                      fill = estimated_names,
                                      schedule = model_schedule(setup)),
         levels = as.list(cells[rows[1], names(setup$vary), drop = FALSE]))
  })
  evaluate <- function(params, nodes, coarse = FALSE, refused = NULL) {
    total <- 0
    for (part in parts) {
      total <- total + part$evaluate(group_parameters(params, part$levels), nodes, coarse,
                                     refused)
    }
    total
  }
  attr(evaluate, "minimiser") <- function(map) {
    compiled_minimiser(lapply(parts, `[[`, "evaluate"), lapply(parts, `[[`, "levels"), map,
                       summed = TRUE)
  }
  evaluate
}

# The optimiser can run in compiled code over the sum of compiled
# objectives (each for the cells at its `levels`), at the coordinates of
# `map` (see coordinate_map()): the function that runs it from a point at
# lattice point l with at most `nodes` drift nodes, or NULL when some
# objective reads a slot that is not a single number. `summed`: the
# objectives are added to 0, as the evaluator in R adds them.
compiled_minimiser <- function(objectives, levels, map, summed) {
  parts <- Map(function(objective, at) attr(objective, "part")(map, at), objectives, levels)
  if (any(vapply(parts, is.null, NA))) return(NULL)
  function(start, moving, scale, reltol, maxit, l, nodes, coarse) {
    run_fit_minimise(start, moving, scale, reltol, maxit, map$compiled(l), parts, summed,
                     nodes, coarse)
  }
}

# The trials of some cells, with those cells as the conditions.
cell_subset <- function(trials, labels) {
  keep <- as.character(trials$condition) %in% labels
  out <- trials
  out$rt <- trials$rt[keep]
  out$correct <- trials$correct[keep]
  out$condition <- factor(as.character(trials$condition[keep]), levels = labels)
  out
}

# The weight of every cell (or condition), estimated ones filled in.
cell_weights <- function(setup, params) {
  weights <- filled_weights(setup$weights, params)
  if (is.null(setup$cells)) return(weights)
  stats::setNames(unname(weights[setup$cells$condition]), setup$cells$cell)
}

# Exact predictions for every cell at `params`, as one spot_pred whose
# conditions are the cells.
predict_cells <- function(params, setup, nodes) {
  weights <- cell_weights(setup, params)
  schedule <- model_schedule(setup)
  if (is.null(setup$cells)) return(predict_checked(params, weights, nodes, schedule))
  cells <- setup$cells
  parts <- lapply(cell_groups(cells, setup$vary), function(rows) {
    varied_levels <- as.list(cells[rows[1], names(setup$vary), drop = FALSE])
    predict_checked(group_parameters(params, varied_levels), weights[cells$cell[rows]], nodes,
                    schedule)
  })
  combined <- combine_predictions(parts)
  # The cells in the order of the fit's conditions, not of their groups.
  combined$upper <- combined$upper[, cells$cell, drop = FALSE]
  combined$lower <- combined$lower[, cells$cell, drop = FALSE]
  combined$no_response <- combined$no_response[cells$cell]
  combined$parameters <- c(params[model_parameter_names],
                           list(flanker_weight = weights, drift_nodes = nodes))
  combined
}

# Several spot_preds as one, on a common grid of times.
combine_predictions <- function(parts) {
  first <- min(vapply(parts, `[[`, 0L, "first_step"))
  last <- max(vapply(parts, function(p) p$first_step + length(p$rt) - 1L, 0))
  n <- last - first + 1L
  pad <- function(part, which) {
    out <- matrix(0, n, ncol(part[[which]]), dimnames = list(NULL, colnames(part[[which]])))
    rows <- part$first_step - first + seq_along(part$rt)
    out[rows, ] <- part[[which]]
    out
  }
  new_spot_pred(first, do.call(cbind, lapply(parts, pad, "upper")),
                do.call(cbind, lapply(parts, pad, "lower")),
                unlist(lapply(parts, `[[`, "no_response")), parts[[1]]$parameters)
}

# The full parameter list of each cell (or condition) of a fit.
cell_parameters <- function(fit) {
  params <- c(fit$parameters[model_parameter_names], as.list(coef(fit)))
  cells <- settings_of(fit)$cells
  weights <- fit$parameters$flanker_weight
  lapply(stats::setNames(names(weights), names(weights)), function(label) {
    if (is.null(cells)) return(fit$parameters[model_parameter_names])
    row <- match(label, cells$cell)
    group_parameters(params, as.list(cells[row, names(settings_of(fit)$vary), drop = FALSE]))[
      model_parameter_names]
  })
}

# The setup of one data set's fit: with varied parameters, its cells and
# the free parameters per level (done once; refits keep it).
expand_design <- function(setup, trials) {
  if (is.null(setup$vary) || !is.null(setup$cells)) return(setup)
  free <- expand_free(setup$free, setup$vary, trials$levels)
  refit_setup(setup, cells = trials$cells, free = free,
              user_starts = if (is.null(setup$start)) setup$user_starts else
                fit_user_starts(setup$start, free))
}

# The trials of a fit with varied parameters: as fit_data() reads them,
# with the design cells as their conditions and the cell table alongside.
design_data <- function(data, rt, correct, condition, weights, vary) {
  if (!is.data.frame(data)) stop_arg("data", "a data frame of trials", data)
  design <- design_cells(data, condition, vary)
  rows <- design$data
  unlabelled <- is.na(rows[[condition]])
  message_dropped(sum(unlabelled), sprintf("without a condition (NA in column %s)",
                                           dQuote(condition, FALSE)))
  rows <- rows[!unlabelled, , drop = FALSE]
  check_weighted(as.character(rows[[condition]]), weights)
  if (is.character(rt) && length(rt) == 1L && rt %in% names(rows)) {
    check_estimable(as.character(rows[[condition]][!is.na(rows[[rt]])]), weights)
  }
  cells <- cell_table(rows, condition, vary, design$levels, weights)
  trials <- fit_data(rows, rt, correct, ".quorvel_cell",
                     stats::setNames(unname(weights[cells$condition]), cells$cell))
  trials$cells <- cells
  trials$levels <- design$levels
  trials$condition_column <- condition
  trials
}
