#' quorvel: the shrinking-spotlight diffusion model of the flanker task
#'
#' In the flanker task a participant names a central target while ignoring
#' the items beside it, which point the same way (congruent trials) or the
#' other way (incongruent trials). The shrinking-spotlight diffusion model
#' explains the typical pattern: fast errors on incongruent trials, which
#' make the conditional accuracy function dip for the fastest responses,
#' and a congruency effect on correct RTs that grows over the RT
#' distribution (a rising delta function). Evidence
#' accumulates as a random walk between two boundaries, and its drift comes
#' from an attention spotlight that starts wide, taking in the flankers, and
#' narrows onto the target.
#'
#' The walk takes one step per millisecond, up or down by one lattice unit,
#' and runs in compiled code; [spot_attention()] shows the schedule of the
#' spotlight that drives it.
#'
#' @keywords internal
#' @useDynLib quorvel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef logLik nobs predict
"_PACKAGE"
