#' @section The range of non-decision times:
#' `nondecision_range` is not the conventional \eqn{s_t}{st}: the trials'
#' base times spread uniformly over only half of it, from `nondecision` to
#' `nondecision + nondecision_range / 2`. The conventional full width is
#' therefore `st = nondecision_range / 2`, and the conventional mean
#' `ter = nondecision + nondecision_range / 4`. Published values typed in
#' as they stand give half the spread and a shorter non-decision time than
#' meant: convert them with [spot_convert()] (`to = "package"`).
