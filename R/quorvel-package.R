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
#' The walk's parameters have their own units; [spot_convert()] converts
#' them to and from the conventional diffusion-model scale of published
#' fits. Cite the model as below (`citation("quorvel")`).
#'
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @keywords internal
#' @useDynLib quorvel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats anova coef confint fitted logLik nobs predict residuals simulate vcov
"_PACKAGE"
