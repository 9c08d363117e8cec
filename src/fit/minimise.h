// A fit's Nelder-Mead runs in compiled code: the coordinates are mapped,
// the drift's rule built (fit/drift_rule.h), the objectives computed and
// the simplex moved without a call into R. The optimiser is
// R's own (nmmin(), which optim() runs for "Nelder-Mead"), with optim()'s
// default constants, so a run takes the same path, point for point, as
// optim() over the same objective written in R.
#ifndef QUORVEL_FIT_MINIMISE_H
#define QUORVEL_FIT_MINIMISE_H

#include <Rinternals.h>

// Minimises, over z, the objective at the coordinates x in which
// x[moving[i] - 1] = start[moving[i] - 1] + z[i] * scale[i] (the others as
// in start), from z = 0, to relative tolerance control[0] within control[1]
// evaluations, the drift integrated with at most control[2] Gauss-Hermite
// nodes and, where control[3] is 1, the coarse rule.
// Every list is read by its elements' names:
// - map: list(slots, at, kinds, links, constants, boundary) with the
//   slots as numbers and the rest as fit_unpack() takes them;
// - parts: the objectives whose sum is minimised (one per group of design
//   cells), each list(wiring, objective):
//   - wiring: the slots (from 1) of boundary, nondecision, spot_width,
//     shrink_rate, nondecision_range, start_range, drift_mean and
//     drift_sd, then, for each condition, the slot of its estimated weight
//     or 0;
//   - objective: list(step_limit, flanker_weights, method, offsets, points,
//     observed, guess, totals, contaminant, max_step, drift_kind,
//     workspace, threads),
//     as fit_objective() takes them (estimated weights are filled in);
// - summed: whether the parts are added to 0, as R adds them, or the one
//   part's value is taken as it stands;
// - rule: the drift rule's tables (read_drift_rule_tables()), holding
//   every Gauss-Hermite rule of up to control[2] nodes that it can take.
// A point an objective refuses, or whose value is not finite, has the
// value kWorst. Returns list(par = z, value, evaluations, calls, fail,
// status): evaluations as nmmin() counts them, calls of the objective as
// made, fail as nmmin() gives it (0 converged, 1 evaluation limit, 10
// degenerate simplex), status kNoRoom if a workspace was too small for a
// point or kNoRule if the tables lacked a rule (the run is then
// meaningless) and kOk otherwise (contract/contract.h).
extern "C" SEXP fit_minimise(SEXP start, SEXP moving, SEXP scale, SEXP control, SEXP map,
                             SEXP parts, SEXP summed, SEXP rule);

#endif
