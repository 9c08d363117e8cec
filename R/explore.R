# An interactive explorer of the model, for teaching and intuition: a
# Shiny app whose sliders set the parameters, and whose figures are the
# exact prediction at them (a prediction takes well under a millisecond
# to a few, so they follow the sliders).

# The spotlight model's sliders: each parameter's range, step and label
# (with its unit).
explore_sliders <- data.frame(
  name = c("boundary", "nondecision", "nondecision_range", "drift_mean", "drift_sd",
           "spot_width", "shrink_rate", "start_range"),
  label = c("Boundary (walk units)", "Non-decision time (s)", "Non-decision range (s)",
            "Drift per item (s = 0.1)", "Drift SD (s = 0.1)", "Spotlight SD (items)",
            "Shrink rate (items/ms)", "Start range (walk units)"),
  min = c(1, 0.1, 0, -0.5, 0, 0.05, 0, 0),
  max = c(40, 0.7, 0.3, 1.5, 1, 10, 0.1, 20),
  step = c(0.01, 0.001, 0.001, 0.001, 0.001, 0.01, 0.0001, 0.01),
  stringsAsFactors = FALSE)

# The sliders of `model` (a model's table) for conditions `weights`, with
# their starting values: the spotlight's, or for a model whose drift is
# each condition's own, a drift slider per condition in place of the one
# drift ("drift_mean.congruent", ...), and no spotlight.
explore_slider_table <- function(model, weights) {
  sliders <- explore_sliders[explore_sliders$name %in% parameter_names_of(model), ]
  defaults <- defaults_of(model)
  sliders$value <- vapply(sliders$name, function(name) as.double(defaults[[name]]), 0)
  if (identical(model$conditions, "flanker_weight")) return(sliders)
  drift <- sliders[sliders$name == "drift_mean", ]
  drifts <- drift[rep(1L, length(weights)), ]
  drifts$name <- paste0("drift_mean.", names(weights))
  drifts$label <- sprintf("Drift, %s (s = 0.1)", names(weights))
  known <- model$condition_default[names(weights)]
  drifts$value <- ifelse(is.na(known), drift$value, known)
  at <- match("drift_mean", sliders$name)
  out <- rbind(sliders[seq_len(at - 1L), ], drifts, sliders[-seq_len(at), ])
  rownames(out) <- NULL
  out
}

#' Explore the model interactively
#'
#' Opens a Shiny app with a slider for every parameter of the model. As the
#' sliders move, the app draws the exact predicted RT distributions,
#' conditional accuracy and delta function ([spot_predict()]), and the
#' spotlight's attention over a trial ([spot_attention()]), and prints the
#' prediction's summary. Given a participant's data, it draws them over
#' the prediction, shows their log-likelihood at the sliders' values, and a
#' button fits the model from there ([spot_fit()]) and moves the sliders to
#' the estimates. What the model says of the values (a start range wider
#' than the boundary is narrowed, say) is shown beside the figures, and a
#' value it refuses shows the reason in place of them.
#'
#' The app needs the shiny package, which quorvel suggests but does not
#' depend on.
#'
#' @param data Optional: one participant's trials, as for [spot_fit()].
#' @param flanker_weight The conditions' flanker weights; by default those
#'   the data's labels say (congruent 1, incongruent -1), or those two
#'   conditions without data. Every weight must be given (no `NA`). For
#'   the diffusion model, only their names count: the conditions, each
#'   with a drift slider of its own.
#' @param model The model, `"ssp"` (the shrinking spotlight, the default)
#'   or `"ddm"` (the diffusion model: a drift slider per condition, and no
#'   spotlight); see [spot_models()].
#' @param rt,correct,condition The data's columns, as for [spot_fit()].
#' @param launch.browser,port Passed to [shiny::runApp()].
#' @return `spot_explore()` runs the app until it is closed, and returns
#'   what [shiny::runApp()] returns. `spot_explorer()` returns the app, a
#'   `shiny.appobj`, to run, deploy or test.
#' @examples
#' if (interactive() && requireNamespace("shiny", quietly = TRUE)) {
#'   p01 <- flanker_example[flanker_example$participant == "p01", ]
#'   spot_explore(p01)
#' }
#' @export
spot_explore <- function(data = NULL, flanker_weight = NULL, rt = "rt", correct = "correct",
                         condition = "condition", launch.browser = interactive(),
                         port = NULL, model = "ssp") {
  app <- spot_explorer(data, flanker_weight, rt, correct, condition, model)
  shiny::runApp(app, launch.browser = launch.browser, port = port)
}

#' @rdname spot_explore
#' @export
spot_explorer <- function(data = NULL, flanker_weight = NULL, rt = "rt", correct = "correct",
                          condition = "condition", model = "ssp") {
  model <- model_of(model)
  if (!has_package("shiny")) {
    stop("the explorer needs the shiny package: install it with install.packages(\"shiny\")",
         call. = FALSE)
  }
  if (is.null(flanker_weight)) {
    flanker_weight <- if (is.null(data)) c(congruent = 1, incongruent = -1) else
      weights_from_labels(data, condition)
  }
  if (is.numeric(flanker_weight) && anyNA(flanker_weight)) {
    stop_arg("flanker_weight", "weights for every condition (the explorer estimates none)",
             flanker_weight)
  }
  weights <- check_flanker_weight(flanker_weight)
  trials <- if (!is.null(data)) fit_data(data, rt, correct, condition, weights)
  # Long enough for the slowest response, as a fit makes it.
  step_limit <- if (is.null(trials)) 3000L else max(3000L, ceiling(1000 * max(trials$rt)) + 1L)
  sliders <- explore_slider_table(model, weights)
  shiny::shinyApp(explore_ui(sliders, model, !is.null(trials)),
                  explore_server(weights, trials, step_limit, model, sliders))
}

explore_ui <- function(sliders, model, with_data) {
  inputs <- lapply(seq_len(nrow(sliders)), function(i) {
    row <- sliders[i, ]
    shiny::sliderInput(row$name, row$label, min = row$min, max = row$max, value = row$value,
                       step = row$step)
  })
  shiny::fluidPage(
    shiny::titlePanel(sprintf("The %s", model_explorer_title(model))),
    shiny::sidebarLayout(
      shiny::sidebarPanel(
        inputs,
        if (with_data) shiny::actionButton("fit", "Fit from these values"),
        width = 3),
      shiny::mainPanel(
        shiny::plotOutput("views", height = "330px"),
        if (has_spotlight(model)) shiny::plotOutput("attention", height = "230px"),
        shiny::textOutput("said"),
        if (with_data) shiny::textOutput("log_lik"),
        shiny::verbatimTextOutput("summary"),
        width = 9)))
}

# The heading's name of a model: "shrinking-spotlight model".
model_explorer_title <- function(model) paste(model$heading, "model")

# The values the sliders hold, by slider.
explore_values <- function(input, sliders) {
  stats::setNames(lapply(sliders$name, function(name) input[[name]]), sliders$name)
}

# The sliders' values as spot_predict() takes them for `model`: a model
# whose conditions each have a drift gets them as one named `drift_mean`.
explore_arguments <- function(values, model, weights) {
  if (identical(model$conditions, "flanker_weight")) {
    return(c(values, list(flanker_weight = weights)))
  }
  drifts <- paste0("drift_mean.", names(weights))
  c(values[setdiff(names(values), drifts)],
    list(drift_mean = stats::setNames(unlist(values[drifts]), names(weights)),
         model = model$name))
}

explore_server <- function(weights, trials, step_limit, model, sliders) {
  function(input, output, session) {
    predicted <- explore_prediction(input, weights, step_limit, model, sliders)
    prediction <- shiny::reactive(predicted()$prediction)
    output$said <- shiny::renderText(paste(predicted()$said, collapse = "\n"))
    output$views <- shiny::renderPlot(explore_views(prediction(), trials, weights))
    if (has_spotlight(model)) {
      output$attention <- shiny::renderPlot({
        pred <- prediction()
        values <- explore_values(input, sliders)
        plot(spot_attention(spot_width = values$spot_width, shrink_rate = values$shrink_rate,
                            steps = min(step_limit, 1500L)))
      })
    }
    output$summary <- shiny::renderText({
      paste(utils::capture.output(print(summary(prediction()))), collapse = "\n")
    })
    if (!is.null(trials)) {
      explore_data_outputs(input, output, session, prediction, trials, weights, step_limit,
                           model, sliders)
    }
  }
}

# The prediction at the sliders' values, with what the model said of them
# (a start range wider than the boundary is narrowed, say); a value it
# refuses stops every output with the reason.
explore_prediction <- function(input, weights, step_limit, model, sliders) {
  shiny::reactive({
    values <- explore_values(input, sliders)
    shiny::req(!any(vapply(values, is.null, NA)))
    said <- character(0)
    pred <- tryCatch(
      withCallingHandlers(
        do.call(spot_predict, c(explore_arguments(values, model, weights),
                                list(step_limit = step_limit))),
        warning = function(w) {
          said <<- c(said, conditionMessage(w))
          invokeRestart("muffleWarning")
        }),
      error = function(e) e)
    shiny::validate(shiny::need(!inherits(pred, "error"),
                                if (inherits(pred, "error")) conditionMessage(pred)))
    list(prediction = pred, said = said)
  })
}

# The prediction's figure, with the participant's data over it when there
# are data.
explore_views <- function(pred, trials, weights) {
  if (is.null(trials)) return(plot(pred))
  conditions <- levels(trials$condition)
  observed <- data.frame(rt = trials$rt, correct = trials$correct,
                         condition = trials$condition)
  views <- function(source) {
    source_views(source, "all", conditions, function(s) {
      spot_delta(s, flanker_weight = if (is.data.frame(s)) weights)
    })
  }
  draw_views(views(observed), views(pred), conditions)
}

# With a participant's data: their log-likelihood at the sliders' values,
# as spot_fit() values them (the exact prediction mixed with its default
# share of contaminants), and a fit from the sliders that moves them to
# its estimates.
explore_data_outputs <- function(input, output, session, prediction, trials, weights,
                                 step_limit, model, sliders) {
  contaminant <- eval(formals(spot_fit)$contaminant)
  objective <- ml_objective(trials, contaminant)
  output$log_lik <- shiny::renderText({
    sprintf("Log-likelihood of the %d trials at these values: %s (contaminant share %s)",
            length(trials$rt), format(objective$log_lik(prediction()), nsmall = 1,
                                      digits = 7), format(contaminant))
  })
  shiny::observeEvent(input$fit, {
    fit <- tryCatch(explore_fit(explore_values(input, sliders), model, weights, trials,
                                step_limit),
                    error = function(e) e)
    if (inherits(fit, "error")) {
      shiny::showNotification(conditionMessage(fit), type = "error")
      return()
    }
    for (name in names(coef(fit))) {
      shiny::updateSliderInput(session, name, value = unname(coef(fit)[[name]]))
    }
    shiny::showNotification(sprintf("Fitted: log-likelihood %s",
                                    format(fit$log_lik, nsmall = 1, digits = 7)))
  })
}

# The fit from the sliders' `values`: the model's default free parameters
# (a drift of each condition is its slider) started there, the others
# held there.
explore_fit <- function(values, model, weights, trials, step_limit) {
  free <- free_by_default(model)
  started <- names(values)[parameter_of(names(values)) %in% free]
  held <- values[setdiff(names(values), started)]
  conditions <- if (identical(model$conditions, "flanker_weight")) {
    list(flanker_weight = weights)
  }
  suppressWarnings(do.call(spot_fit, c(list(
    data.frame(rt = trials$rt, correct = trials$correct, condition = trials$condition),
    free = free, start = values[started], fixed = c(held, list(step_limit = step_limit)),
    model = model$name), conditions)))
}
