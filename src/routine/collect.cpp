/*
 * Checks all input before allocating anything, then joins the conditions' times into three
 * parallel columns. The checks settle one n for every vector, which lets the copying loops index
 * without tests of their own.
 */
#include "routine/collect.h"

#include <cmath>
#include <cstdint>

#include <R_ext/Error.h>

namespace {

// The n of a condition's outputs, checked to be the same for all of them.
R_xlen_t trials_of(SEXP lower, SEXP upper) {
  if (TYPEOF(lower) != VECSXP || TYPEOF(upper) != VECSXP ||
      XLENGTH(lower) != XLENGTH(upper) || XLENGTH(lower) == 0) {
    Rf_error("collect_trials() needs two lists of the same positive length");
  }
  // -1 means that no pair has been seen yet; 0 is a valid n, from vectors of length 1, and gives
  // empty columns.
  R_xlen_t n = -1;
  for (R_xlen_t c = 0; c < XLENGTH(lower); ++c) {
    SEXP lo = VECTOR_ELT(lower, c), up = VECTOR_ELT(upper, c);
    if (TYPEOF(lo) != REALSXP || TYPEOF(up) != REALSXP || XLENGTH(lo) != XLENGTH(up) ||
        XLENGTH(lo) == 0 || (n >= 0 && XLENGTH(lo) - 1 != n)) {
      Rf_error("collect_trials() needs double vectors of one length n + 1");
    }
    n = XLENGTH(lo) - 1;
  }
  return n;
}

}  // namespace

extern "C" SEXP collect_trials(SEXP lower, SEXP upper, SEXP step_seconds) {
  const R_xlen_t n = trials_of(lower, upper);
  if (TYPEOF(step_seconds) != REALSXP || XLENGTH(step_seconds) != 1) {
    Rf_error("collect_trials() needs a single number of seconds per step");
  }
  const double seconds = REAL(step_seconds)[0];
  const R_xlen_t k = XLENGTH(lower);
  // Dividing tests the size without forming k * n, which could overflow; k is at least 1 here.
  if (n > R_XLEN_T_MAX / k) Rf_error("collect_trials(): too many trials");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  // Each vector is reachable from the protected list once stored, so the next allocation cannot
  // free it and one UNPROTECT suffices.
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, k * n));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, k * n));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(LGLSXP, k * n));
  double* rt = REAL(VECTOR_ELT(out, 0));
  int* code = INTEGER(VECTOR_ELT(out, 1));
  int* correct = LOGICAL(VECTOR_ELT(out, 2));
  for (R_xlen_t c = 0; c < k; ++c) {
    const double* lo = REAL(VECTOR_ELT(lower, c)) + 1;
    const double* up = REAL(VECTOR_ELT(upper, c)) + 1;
    for (R_xlen_t i = 0; i < n; ++i) {
      // With n = 100, the first trial of condition c = 2 lands at 200.
      const R_xlen_t at = c * n + i;
      // A trial writes at most one of its times; NA and NaN both mean none.
      const bool has_lower = !std::isnan(lo[i]);
      const double steps = has_lower ? lo[i] : up[i];
      // A missing time stays missing through the product; 350 steps of 0.001 give 0.35 seconds.
      rt[at] = steps * seconds;
      if (std::isnan(steps)) {
        code[at] = NA_INTEGER;
        correct[at] = NA_LOGICAL;
      } else {
        code[at] = has_lower ? 2 : 1;
        correct[at] = has_lower ? 0 : 1;
      }
    }
  }
  UNPROTECT(1);
  return out;
}
