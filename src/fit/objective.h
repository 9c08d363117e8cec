// The fitting objectives, evaluated in compiled code from the parameters
// and the data reduced once per fit: minus the log-likelihood of every
// response with its RT (in whole steps), or G2 over RT bins, each mixed
// with a share of contaminant guesses. Both read the exact first-passage
// computation that spot_predict() uses.
#ifndef QUORVEL_FIT_OBJECTIVE_H
#define QUORVEL_FIT_OBJECTIVE_H

#include <Rinternals.h>

#include "contract/contract.h"
#include "walk/schedule.h"

#include <cstddef>
#include <cstdint>

namespace quorvel {

// The data of a fit's objective, reduced once per fit (the layout is
// described at fit_objective() in objective.cpp); the pointers are into R
// vectors that outlive every evaluation.
struct ObjectiveData {
  int method;
  int conditions;
  const double* weights;
  const int* offsets;
  const double* points;
  const double* observed;
  const double* guess;
  const double* totals;
  double contaminant;
  std::int64_t max_step;
  DriftKind drift_kind;  // how the walk's drift schedule is filled
};

// The data from fit_objective()'s arguments of those names, for
// `conditions` conditions (weights left null); malformed vectors are an R
// error, raised before anything is allocated.
ObjectiveData read_objective_data(int conditions, SEXP method, SEXP offsets, SEXP points,
                                  SEXP observed, SEXP guess, SEXP totals, SEXP contaminant,
                                  SEXP max_step, SEXP drift_kind);

// The objective at parameters[0..5] (boundary, nondecision, spot_width,
// shrink_rate, nondecision_range, start_range; the spotlight's two read by
// its schedule alone) with the data's weights and
// the drift's nodes, in `workspace`, with the conditions and nodes walked
// on `threads` threads where that pays (worth_threads()) and the workspace
// has their room: the Status (kOk, kRefused or kNoRoom) and, when computed, *value (the same
// whatever the threads), and in *walked_on (unless null) the threads used.
int evaluate_objective(const ObjectiveData& data, const double* parameters, int step_limit,
                       int drift_nodes, const double* drift_values,
                       const double* drift_weights, int threads, double* workspace,
                       std::size_t workspace_length, double* value,
                       int* walked_on = nullptr);

}  // namespace quorvel

// The workspace, in doubles, that fit_objective() needs for walks of up to
// *max_upper positions, *step_limit steps and RTs up to *max_step steps,
// for method 0 (ml) or 1 (G2), with *conditions conditions walked on
// *threads threads; -1 when that many cannot be addressed.
extern "C" void fit_workspace(double* max_upper, int* step_limit,
                              double* max_step, int* method, int* conditions,
                              int* threads, double* doubles);

// The objective at one set of parameters, through .Call so that the
// workspace, allocated once per fit, is written in place. The data come in
// two groups per condition (its upper responses, then its lower ones):
// RTs in steps with their counts for ml, bin edges with their counts for
// G2. objective.cpp gives the layout. Returns c(value, status, threads),
// with the statuses of R/native.R (0 computed, 3 refused: value NaN, 4
// workspace too small) and the threads the walks ran on; vectors of the
// wrong type or length, and an unknown kind of drift schedule, are an R
// error, raised before anything is computed.
// `threads` walks the conditions and drift nodes on that many threads
// where that pays and the workspace was sized for them.
extern "C" SEXP fit_objective(SEXP parameters, SEXP step_limit, SEXP flanker_weights,
                              SEXP drift_values, SEXP drift_weights, SEXP method,
                              SEXP offsets, SEXP points, SEXP observed, SEXP guess,
                              SEXP totals, SEXP contaminant, SEXP max_step,
                              SEXP drift_kind, SEXP workspace, SEXP threads);

#endif
