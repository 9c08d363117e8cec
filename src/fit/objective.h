// The fitting objectives, evaluated in compiled code from the parameters
// and the data reduced once per fit: minus the log-likelihood of every
// response with its RT (in whole steps), or G2 over RT bins, each mixed
// with a share of contaminant guesses. Both read the exact first-passage
// computation that spot_predict() uses.
#ifndef QUORVEL_FIT_OBJECTIVE_H
#define QUORVEL_FIT_OBJECTIVE_H

#include <Rinternals.h>

// Doubles of workspace that fit_objective() needs for any parameters a fit
// may try: walks of at most *max_upper positions, a step limit of
// *step_limit and observed RTs up to *max_step steps, for method 0 (ml) or
// 1 (G2). Written into *doubles; -1 when that many cannot be addressed.
extern "C" void fit_workspace(double* max_upper, int* step_limit,
                              double* max_step, int* method, double* doubles);

// The objective at one set of parameters, called through .Call so that the
// workspace, allocated once per fit, is written in place and nothing is
// copied: boundary, nondecision, spot_width, shrink_rate, nondecision_range
// and start_range in parameters[0..5], the step limit, the conditions'
// flanker weights and the drift given as values with their weights.
//
// The data come in 2 * k groups for k conditions, condition c's upper
// (correct) responses in group 2c and its lower ones in group 2c + 1; group
// g's points are points[offsets[g] .. offsets[g + 1] - 1].
// - method 0: the points are RTs in steps and observed[i] their counts;
//   the value is -sum(observed * log((1 - contaminant) * p + guess[0])).
// - method 1: the points are a group's bin edges in steps (a bin holds the
//   RTs above its lower edge up to its upper one), and bin k of group g has
//   index offsets[g] + g + k in observed (trial counts) and guess (the
//   contaminant's share of the bin); totals[c] is condition c's number of
//   trials; the value is G2.
// Returns c(value, status): status 0 when the value was computed, 3 when
// the parameters are outside what can be computed (value NaN) and 4 when
// the workspace is too small. Vectors of the wrong type or length are an R
// error, raised before anything is computed.
extern "C" SEXP fit_objective(SEXP parameters, SEXP step_limit, SEXP flanker_weights,
                              SEXP drift_values, SEXP drift_weights, SEXP method,
                              SEXP offsets, SEXP points, SEXP observed, SEXP guess,
                              SEXP totals, SEXP contaminant, SEXP max_step,
                              SEXP workspace);

#endif
