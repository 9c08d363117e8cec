#' Average per-participant statistics across participants
#'
#' Takes the per-group table that [spot_quantiles()], [spot_caf()] or
#' [spot_delta()] give with `by =` and averages it across the groups, cell
#' by cell: RT quantiles are Vincentised (each quantile averaged over
#' participants), CAF bins are averaged bin by bin and delta functions
#' quantile by quantile. Every averaged value comes with its standard error
#' across groups (the standard deviation over groups divided by the square
#' root of their number), so that group curves can be drawn with error bars.
#'
#' @param x A table from [spot_quantiles()], [spot_caf()] or [spot_delta()]
#'   computed with `by =`.
#' @return A data frame with the table's cell columns (condition and
#'   outcome and prob, condition and bin, or the delta's two conditions and
#'   prob), `groups` (the number of
#'   groups with an RT quantile, an accuracy or a delta in the cell), and for
#'   each averaged column its mean
#'   and a column `<name>_se`: `p_response` and `rt` for quantiles, `rt` and
#'   `accuracy` for a CAF, `reference`, `comparison`, `mean` and `delta` for
#'   a delta function. Groups whose value is `NA` in a cell are left out of
#'   that cell.
#' @examples
#' q <- spot_quantiles(flanker_example, by = "participant")
#' spot_average(q)
#' spot_average(spot_caf(flanker_example, by = "participant"))
#' @export
spot_average <- function(x) {
  by <- attr(x, "by")
  if (!is.data.frame(x) || is.null(by) || !by %in% names(x)) {
    stop_arg("x", "a table from spot_quantiles(), spot_caf() or spot_delta() computed with `by =`",
             x)
  }
  shapes <- list(
    quantiles = list(keys = c("condition", "outcome", "prob"), values = c("p_response", "rt")),
    caf = list(keys = c("condition", "bin"), values = c("rt", "accuracy")),
    delta = list(keys = c("reference_condition", "comparison_condition", "prob"), values = c("reference", "comparison", "mean", "delta")))
  shape <- Filter(function(s) all(c(s$keys, s$values) %in% names(x)), shapes)
  if (length(shape) == 0L) {
    stop_arg("x", "a table from spot_quantiles(), spot_caf() or spot_delta() computed with `by =`",
             x)
  }
  shape <- shape[[1]]
  cells <- unique(x[shape$keys])
  rownames(cells) <- NULL
  cell_of <- match(do.call(paste, c(x[shape$keys], sep = "\r")),
                   do.call(paste, c(cells, sep = "\r")))
  out <- cells
  main <- x[[shape$values[length(shape$values)]]]
  out$groups <- as.integer(tapply(!is.na(main), factor(cell_of, levels = seq_len(nrow(cells))),
                                  sum))
  for (value in shape$values) {
    seen <- !is.na(x[[value]])
    mean_of <- tapply(x[[value]][seen], factor(cell_of[seen], levels = seq_len(nrow(cells))), mean)
    sd_of <- tapply(x[[value]][seen], factor(cell_of[seen], levels = seq_len(nrow(cells))),
                    function(v) if (length(v) > 1L) stats::sd(v) / sqrt(length(v)) else NA_real_)
    out[[value]] <- as.vector(mean_of)
    out[[paste0(value, "_se")]] <- as.vector(sd_of)
  }
  attr(out, "conditions") <- attr(x, "conditions")
  class(out) <- class(x)
  out
}
