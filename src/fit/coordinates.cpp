#include "fit/coordinates.h"

#include <Rmath.h>

#include <cmath>

namespace {

// Element `position` (from 1; 0 for none) of a list as a number, or NA.
double number_at(SEXP list, int position) {
  if (position < 1 || position > XLENGTH(list)) return NA_REAL;
  SEXP value = VECTOR_ELT(list, position - 1);
  return TYPEOF(value) == REALSXP && XLENGTH(value) >= 1 ? REAL(value)[0] : NA_REAL;
}

// min(x, cap) as R takes it: NaN stays NaN.
double capped(double x, double cap) { return std::isnan(x) || x < cap ? x : cap; }

}  // namespace

extern "C" SEXP fit_unpack(SEXP slots, SEXP x, SEXP at, SEXP kinds, SEXP links,
                           SEXP constants, SEXP boundary) {
  if (TYPEOF(slots) != VECSXP) Rf_error("fit_unpack: `slots` must be a list");
  if (TYPEOF(at) != INTSXP || TYPEOF(kinds) != INTSXP || XLENGTH(kinds) != XLENGTH(at)) {
    Rf_error("fit_unpack: `at` and `kinds` must be integer vectors of one length");
  }
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < XLENGTH(at)) {
    Rf_error("fit_unpack: `x` must be a double vector with a value for every coordinate");
  }
  if (TYPEOF(links) != INTSXP || XLENGTH(links) != 2 || TYPEOF(constants) != REALSXP ||
      XLENGTH(constants) != 2 || TYPEOF(boundary) != REALSXP || XLENGTH(boundary) > 1) {
    Rf_error("fit_unpack: `links`, `constants` or `boundary` is malformed");
  }
  const R_xlen_t size = XLENGTH(slots);
  const R_xlen_t count = XLENGTH(at);
  const int* where = INTEGER(at);
  const int* kind = INTEGER(kinds);
  const int* link = INTEGER(links);
  for (R_xlen_t i = 0; i < count; ++i) {
    if (where[i] < 1 || where[i] > size || kind[i] < kCoordinateIdentity ||
        kind[i] > kCoordinateBoundaryShare) {
      Rf_error("fit_unpack: coordinate %ld has no slot or an unknown kind",
               static_cast<long>(i + 1));
    }
  }
  if (XLENGTH(boundary) == 1 && (link[0] < 1 || link[0] > size)) {
    Rf_error("fit_unpack: the boundary has no slot");
  }

  const double* value = REAL(x);
  const double* constant = REAL(constants);
  SEXP out = PROTECT(Rf_shallow_duplicate(slots));
  if (XLENGTH(boundary) == 1) SET_VECTOR_ELT(out, link[0] - 1, Rf_ScalarReal(REAL(boundary)[0]));
  for (R_xlen_t i = 0; i < count; ++i) {
    const double v = value[i];
    double mapped = v;
    switch (kind[i]) {
      case kCoordinateExp:
        mapped = std::exp(v);
        break;
      case kCoordinateSquare:
        mapped = v * v;
        break;
      case kCoordinateWidthShare:
        mapped = constant[0] * Rf_plogis(v, 0.0, 1.0, 1, 0);
        break;
      case kCoordinateNarrowingTime:
        mapped = number_at(out, link[1]) / std::exp(capped(v, constant[1]));
        break;
      case kCoordinateTanh:
        mapped = std::tanh(v);
        break;
      case kCoordinateBoundaryShare: {
        const double share = std::sin(v);
        mapped = number_at(out, link[0]) * (share * share);
        break;
      }
      default:
        break;
    }
    SET_VECTOR_ELT(out, where[i] - 1, Rf_ScalarReal(mapped));
  }
  UNPROTECT(1);
  return out;
}
