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
    xlabs = Filter(nzchar, unlist(lapply(titles, function(a) a[[3]]))),
    ylabs = Filter(nzchar, unlist(lapply(titles, function(a) a[[4]]))),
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

# Every title and axis label a figure drew, as it was drawn: its text, its
# size in points, its width in inches and the room it had (the figure
# region's width for a title or an x label, its height for a y label),
# with the figure region's place on the page; and every legend's box as a
# share of the width of the plot region it was drawn in. Tracing graphics::title() and legend()
# sees what the display list does not keep: the region each was drawn in.
drawn_text <- function(expr, width, height) {
  labels <- list()
  legends <- list()
  note <- function(kind, text, cex, font) {
    if (is.null(text) || !nzchar(text[1])) return(invisible())
    cex <- if (is.null(cex)) 1 else cex
    size <- cex * graphics::par("cex")
    room <- if (kind == "ylab") graphics::par("fin")[2] else graphics::par("fin")[1]
    labels[[length(labels) + 1L]] <<- data.frame(
      kind = kind, text = text[1], points = size * graphics::par("ps"),
      width = graphics::strwidth(text[1], units = "inches", cex = cex, font = font),
      room = room, row = graphics::par("fig")[3], column = graphics::par("fig")[1])
  }
  title_tracer <- function(main, xlab, ylab, extra) {
    note("main", main, extra$cex.main, 2L)
    note("xlab", xlab, extra$cex.lab, 1L)
    note("ylab", ylab, extra$cex.lab, 1L)
  }
  legend_tracer <- function(box) {
    usr <- graphics::par("usr")
    share <- function(x) (x - usr[1]) / (usr[2] - usr[1])
    legends[[length(legends) + 1L]] <<- data.frame(left = share(box$rect$left),
                                                   right = share(box$rect$left + box$rect$w))
  }
  environment(title_tracer)$note <- note
  suppressMessages({
    trace("title", where = asNamespace("graphics"), print = FALSE,
          tracer = bquote(.(title_tracer)(main, xlab, ylab, list(...))))
    trace("legend", where = asNamespace("graphics"), print = FALSE,
          exit = bquote(.(legend_tracer)(returnValue())))
  })
  on.exit(suppressMessages({
    untrace("title", where = asNamespace("graphics"))
    untrace("legend", where = asNamespace("graphics"))
  }), add = TRUE)
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(expr)
  list(labels = do.call(rbind, labels), legends = do.call(rbind, legends))
}
