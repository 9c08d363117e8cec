// The columns of a simulated data set, built in one pass over the times
// that spotdiffusion() wrote.
#ifndef QUORVEL_ROUTINE_COLLECT_H
#define QUORVEL_ROUTINE_COLLECT_H

#include <Rinternals.h>

// `lower` and `upper` are lists with one pair of spotdiffusion() outputs
// per condition, each of length n + 1 (element 0 unused). Returns a list of
// three vectors of length k * n, condition after condition: the response
// time in seconds (steps times `step_seconds`), the boundary reached as an
// integer code (1 upper, 2 lower) and whether it was the upper one; all
// three NA for a trial without a response. A trial's time is its lower
// time when that is not NA, otherwise its upper time.
extern "C" SEXP collect_trials(SEXP lower, SEXP upper, SEXP step_seconds);

#endif
