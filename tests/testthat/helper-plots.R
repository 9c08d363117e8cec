# What a figure drew, read from the graphics engine's display list: the
# titles and axis labels, the plot windows, every series of points or
# lines with its type and colour, the texts and the graphical parameters
# set while drawing. Tests check these instead of only that a plot ran.
record_plot <- function(expr, width = 7, height = 3.5) {
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  calls <- grDevices::recordPlot()[[1]]
  name <- vapply(calls, function(e) e[[2]][[1]]$name %||% "", "")
  args <- lapply(calls, function(e) e[[2]][-1])
  of <- function(what) args[name == what]
  titles <- of("C_title")
  list(
    titles = Filter(nzchar, unlist(lapply(titles, function(a) a[[1]]))),
    xlabs = unlist(lapply(titles, function(a) a[[3]])),
    ylabs = unlist(lapply(titles, function(a) a[[4]])),
    windows = lapply(of("C_plot_window"), function(a) list(xlim = a[[1]], ylim = a[[2]])),
    series = lapply(of("C_plotXY"), function(a) {
      list(x = a[[1]]$x, y = a[[1]]$y, type = a[[2]], col = a[[5]])
    }),
    texts = unlist(lapply(of("C_text"), function(a) as.character(a[[2]]))),
    par = do.call(c, lapply(of("C_par"), function(a) a[[1]]))
  )
}

# The panels each plot type draws, by its titles.
panel_titles <- list(all = c("RT distributions", "Conditional accuracy", "Delta plot"),
                     cdf = "RT distributions", caf = "Conditional accuracy",
                     delta = "Delta plot", qp = "Quantile probability")

`%||%` <- function(x, y) if (is.null(x)) y else x
