/*
 * Turns a fit's unconstrained coordinates into parameter values and returns a copy of a parameter
 * list with them filled in. The entry point has its R arguments checked first, since the mapping
 * then indexes without testing again. It copies the slots into a plain array of doubles, sets the
 * boundary if one is given, and maps the coordinates in order within that array. Only the slots
 * that were set go back into the copied list, so the caller's list stays as it was.
 */
#include "fit/coordinates.h"

#include <Rmath.h>

#include <cmath>
#include <cstddef>

namespace quorvel {

namespace {

// min(x, cap) as R takes it: NaN stays NaN.
double capped(double x, double cap) { return std::isnan(x) || x < cap ? x : cap; }

// Slot `position` (from 1; 0 for none) as a number.
double number_at(const double* number, R_xlen_t size, int position) {
  return position < 1 || position > size ? NA_REAL : number[position - 1];
}

}  // namespace

// The map returned borrows the vectors' own memory, so `at`, `kinds`, `links` and `constants` must
// outlive it.
CoordinateMap read_coordinate_map(R_xlen_t size, SEXP x, SEXP at, SEXP kinds, SEXP links,
                                  SEXP constants, SEXP boundary) {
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
  const R_xlen_t count = XLENGTH(at);
  const int* where = INTEGER(at);
  const int* kind = INTEGER(kinds);
  const int* link = INTEGER(links);
  // An NA index is the smallest int, so the test against 1 rejects it too.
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
  return CoordinateMap{size, count, where, kind, link, REAL(constants)};
}

// The slots are read as they stand when each coordinate is mapped: the
// shrink rate and the start range follow the width and the boundary set
// before them. Slot indices were checked by read_coordinate_map(); the
// links may point nowhere, and then read NA.
void map_coordinates(const CoordinateMap& map, const double* x, double* number) {
  const double* constant = map.constant;
  for (R_xlen_t i = 0; i < map.count; ++i) {
    const double v = x[i];
    double mapped = v;
    switch (map.kind[i]) {
      case kCoordinateExp:
        mapped = std::exp(v);
        break;
      case kCoordinateSquare:
        mapped = v * v;
        break;
      case kCoordinateWidthShare:
        // The logistic keeps the result between 0 and constant[0]; v = 0 gives half of it.
        mapped = constant[0] * Rf_plogis(v, 0.0, 1.0, 1, 0);
        break;
      case kCoordinateNarrowingTime:
        // The cap stops the divisor growing past exp(constant[1]); v = 0 leaves the linked slot's
        // value unchanged.
        mapped = number_at(number, map.size, map.link[1]) / std::exp(capped(v, constant[1]));
        break;
      case kCoordinateTanh:
        mapped = std::tanh(v);
        break;
      case kCoordinateBoundaryShare: {
        const double share = std::sin(v);
        // The squared sine lies in 0 .. 1, so the result never exceeds a positive boundary: v =
        // pi/6 gives a quarter of it.
        mapped = number_at(number, map.size, map.link[0]) * (share * share);
        break;
      }
      default:
        break;
    }
    // Written at once, because a later coordinate may read this slot through a link.
    number[map.where[i] - 1] = mapped;
  }
}

}  // namespace quorvel

extern "C" SEXP fit_unpack(SEXP slots, SEXP x, SEXP at, SEXP kinds, SEXP links,
                           SEXP constants, SEXP boundary) {
  if (TYPEOF(slots) != VECSXP) Rf_error("fit_unpack: `slots` must be a list");
  const R_xlen_t size = XLENGTH(slots);
  const quorvel::CoordinateMap map =
      quorvel::read_coordinate_map(size, x, at, kinds, links, constants, boundary);
  // The slots as numbers: a double's first element, NA for anything else.
  double* number = reinterpret_cast<double*>(R_alloc(static_cast<std::size_t>(size) + 1,
                                                     sizeof(double)));
  // R reclaims the array when the call ends, also after an error. An integer element reads as NA,
  // not as its value.
  for (R_xlen_t i = 0; i < size; ++i) {
    SEXP value = VECTOR_ELT(slots, i);
    number[i] = TYPEOF(value) == REALSXP && XLENGTH(value) >= 1 ? REAL(value)[0] : NA_REAL;
  }
  const bool set_boundary = XLENGTH(boundary) == 1;
  // Must precede the mapping, which may take a share of this boundary.
  if (set_boundary) number[map.link[0] - 1] = REAL(boundary)[0];
  quorvel::map_coordinates(map, REAL(x), number);

  SEXP out = PROTECT(Rf_shallow_duplicate(slots));
  if (set_boundary) {
    SET_VECTOR_ELT(out, map.link[0] - 1, Rf_ScalarReal(number[map.link[0] - 1]));
  }
  // Where two coordinates name one slot, both store the later one's value.
  for (R_xlen_t i = 0; i < map.count; ++i) {
    SET_VECTOR_ELT(out, map.where[i] - 1, Rf_ScalarReal(number[map.where[i] - 1]));
  }
  UNPROTECT(1);
  return out;
}
