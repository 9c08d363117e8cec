// The map from a fit's search coordinates to its parameter list, which
// runs at every evaluation of the objective and so is compiled.
#ifndef QUORVEL_FIT_COORDINATES_H
#define QUORVEL_FIT_COORDINATES_H

#include <Rinternals.h>

// How a coordinate x becomes its parameter's value (R/fit-parameters.R
// assigns them):
// 0 x, 1 exp(x), 2 x^2, 3 constants[0] * plogis(x) (a share of the widest
// spotlight), 4 spot_width / exp(min(x, constants[1])) (the shrink rate
// from the log time to narrow), 5 tanh(x), 6 boundary * sin(x)^2 (the
// start range as a share of the boundary).
enum CoordinateKind {
  kCoordinateIdentity = 0,
  kCoordinateExp = 1,
  kCoordinateSquare = 2,
  kCoordinateWidthShare = 3,
  kCoordinateNarrowingTime = 4,
  kCoordinateTanh = 5,
  kCoordinateBoundaryShare = 6
};

namespace quorvel {

// A coordinate map's description, as fit_unpack() takes it: the slots
// (from 1) the coordinates fill, their kinds, the links to the boundary
// and the spot width, and the two constants.
struct CoordinateMap {
  R_xlen_t size;  // slots
  R_xlen_t count;  // coordinates
  const int* where;
  const int* kind;
  const int* link;
  const double* constant;
};

// The map from fit_unpack()'s arguments of those names, for a list of
// `size` slots, with `boundary` of length 0 or 1; malformed ones are an R
// error, raised before anything is allocated.
CoordinateMap read_coordinate_map(R_xlen_t size, SEXP x, SEXP at, SEXP kinds, SEXP links,
                                  SEXP constants, SEXP boundary);

// Fills number[where[i] - 1] with the value of coordinate x[i], in order:
// `number` holds the list's `size` slots as numbers (NA for a slot that is
// not one), the boundary already set.
void map_coordinates(const CoordinateMap& map, const double* x, double* number);

}  // namespace quorvel

// A copy of the list `slots` (its elements shared) in which element at[i]
// (from 1) is the value of coordinate x[i] of kind kinds[i], in the order
// given, after the element links[0] (the boundary) has become `boundary`
// when that has length 1. Kinds 4 and 6 read the spot width (element
// links[1]) and the boundary from the list as it stands by then; a link of
// 0 or to an element that is not a number reads NA.
extern "C" SEXP fit_unpack(SEXP slots, SEXP x, SEXP at, SEXP kinds, SEXP links,
                           SEXP constants, SEXP boundary);

#endif
