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
#' @section Functions by task:
#' \describe{
#'   \item{Simulate}{[spot_simulate()] trials in bulk, from R's generator
#'     (so `set.seed()` reproduces them); [spot_traces()] a few trials step
#'     by step, with the spotlight's drift; [spot_attention()] the
#'     spotlight alone.}
#'   \item{Summarise}{[spot_quantiles()], [spot_caf()] (conditional accuracy)
#'     and [spot_delta()] of simulated, predicted or observed data, by group
#'     with `by =`; [spot_average()] averages groups with standard errors.}
#'   \item{Predict}{[spot_predict()] the exact distribution of response
#'     times; [dspot()] its density at given responses.}
#'   \item{Fit}{[spot_fit()] by maximum likelihood or G², one participant
#'     or every group with `by =` ([spot_fits], [spot_fits_methods]);
#'     [anova()][anova.spot_fit()] compares nested models.}
#'   \item{Uncertainty}{[vcov()][vcov.spot_fit()] and
#'     [confint()][confint.spot_fit()] (Wald or profile), [spot_boot()] a
#'     parametric bootstrap.}
#'   \item{Bayesian estimation}{[spot_mcmc()] samples the posterior of one
#'     participant, of each of a group, or of a hierarchical model of the
#'     group, with priors from [spot_prior()], until the chains converge;
#'     [spot_resume()] goes on with a run; [summary()][spot_mcmc_methods],
#'     [confint()][spot_mcmc_model], [loo()][loo.spot_mcmc()] and
#'     [spot_plot()][spot_ppc] (a posterior predictive check) read it.}
#'   \item{Report}{`summary()` of a group of fits ([spot_fits]) prints a
#'     paper's table of estimates, standard errors and intervals on the
#'     conventional scale; `tidy()` and `glance()` ([spot_tidy]) give fits
#'     and posteriors as data frames.}
#'   \item{Figures}{[spot_plot()] of any data frame of trials and `plot()`
#'     of every object: RT distributions, quantile-probability, CAF and
#'     delta plots, observed against predicted for fits, and group figures.}
#'   \item{Explore}{[spot_explore()] a Shiny app with a slider for every
#'     parameter and the exact predictions redrawn as they move.}
#'   \item{Scales}{[spot_convert()] to and from the conventional diffusion
#'     parameters of published fits (`a`, `ter`, `st`, `v`, `sd_a`, `rd`, ...).}
#' }
#'
#' The walk's parameters have their own units; [spot_convert()] converts
#' them to and from the conventional diffusion-model scale of published
#' fits. Cite the model as below (`citation("quorvel")`).
#'
#' @section Options:
#' \describe{
#'   \item{`quorvel.threads`}{The threads on which the likelihood of a fit,
#'     of its intervals and of [spot_mcmc()] walks its conditions and drift
#'     nodes side by side (a whole number from 1 to 64; by default half the
#'     cores, at most 8). The results do not depend on it; see the section
#'     Threads of [spot_fit()].}
#' }
#'
#' @template nondecision-range
#' @examples
#' # Simulate congruent and incongruent trials and look at them.
#' set.seed(1)
#' sim <- spot_simulate(500)
#' summary(sim)
#' spot_caf(sim)
#' # Fit one participant of the example data, with uncertainty.
#' p01 <- flanker_example[flanker_example$participant == "p01", ]
#' fit <- spot_fit(p01, starts = 2)
#' summary(fit)
#' plot(fit)
#' spot_convert(fit)
#' @references White, C. N., Ratcliff, R., & Starns, J. J. (2011). Diffusion
#'   models of the flanker task: Discrete versus gradual attentional
#'   selection. *Cognitive Psychology, 63*(4), 210--238.
#'   \doi{10.1016/j.cogpsych.2011.08.001}
#' @useDynLib quorvel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats anova BIC coef confint fitted logLik nobs predict residuals simulate vcov
"_PACKAGE"
