// The standard normal quantile that R's Inversion normals pass their
// uniforms through, written out so that the inlined generator does not call
// into R once per trial. It is Wichura's AS 241 with R's coefficients and
// R's order of operations, so each value is the double that R's
// qnorm(p, 0, 1) gives, provided R's own build rounds every product before
// the next sum. Whether it does is checked once against R itself
// (inlined_quantile_agrees()); when it does not, the generator calls R.
#ifndef QUORVEL_GENERATOR_NORMAL_QUANTILE_H
#define QUORVEL_GENERATOR_NORMAL_QUANTILE_H

#include "walk/exact_arith.h"

#include <cmath>

namespace quorvel {

namespace detail {

// c[0] + r * (c[1] + r * (... + r * c[7])), evaluated from the inside out
// as R writes it, each product rounded on its own.
inline double horner8(double r, const double (&c)[8]) {
  double v = materialize(r * c[7]) + c[6];
  for (int k = 5; k >= 0; --k) v = materialize(v * r) + c[k];
  return v;
}

}  // namespace detail

// qnorm(p, 0, 1) for 0 < p <= 1 with -log(min(p, 1 - p)) <= 729 for p < 1,
// which takes in every p that an Inversion normal draw can produce: at
// least 2^-59, and at most 1 (which rounding reaches once in about 2^54
// draws, and which gives Inf).
inline double inversion_quantile(double p) {
  // Coefficients in R's digits, lowest power first.
  static constexpr double central_num[8] = {
      3.387132872796366608,   133.14166789178437745, 1971.5909503065514427,
      13731.693765509461125,  45921.953931549871457, 67265.770927008700853,
      33430.575583588128105,  2509.0809287301226727};
  static constexpr double central_den[8] = {
      1.,                     42.313330701600911252, 687.1870074920579083,
      5394.1960214247511077,  21213.794301586595867, 39307.89580009271061,
      28729.085735721942674,  5226.495278852854561};
  static constexpr double near_num[8] = {
      1.42343711074968357734, 4.6303378461565452959,  5.7694972214606914055,
      3.64784832476320460504, 1.27045825245236838258, .24178072517745061177,
      .0227238449892691845833, 7.7454501427834140764e-4};
  static constexpr double near_den[8] = {
      1.,                       2.05319162663775882187, 1.6763848301838038494,
      .68976733498510000455,    .14810397642748007459,  .0151986665636164571966,
      5.475938084995344946e-4,  1.05075007164441684324e-9};
  static constexpr double far_num[8] = {
      6.6579046435011037772,   5.4637849111641143699,   1.7848265399172913358,
      .29656057182850489123,   .026532189526576123093,  .0012426609473880784386,
      2.71155556874348757815e-5, 2.01033439929228813265e-7};
  static constexpr double far_den[8] = {
      1.,                      .59983220655588793769,   .13692988092273580531,
      .0148753612908506148525, 7.868691311456132591e-4, 1.8463183175100546818e-5,
      1.4215117583164458887e-7, 2.04426310338993978564e-15};

  const double q = p - 0.5;
  if (std::fabs(q) <= .425) {
    const double r = .180625 - materialize(q * q);
    return materialize(q * detail::horner8(r, central_num)) /
           detail::horner8(r, central_den);
  }
  if (p >= 1.0) return INFINITY;
  // R forms 1 - p as 0.5 - p + 0.5.
  double r = std::sqrt(-std::log(q > 0 ? (0.5 - p) + 0.5 : p));
  double val;
  if (r <= 5.) {
    r += -1.6;
    val = detail::horner8(r, near_num) / detail::horner8(r, near_den);
  } else {
    r += -5.;
    val = detail::horner8(r, far_num) / detail::horner8(r, far_den);
  }
  return q < 0.0 ? -val : val;
}

// Whether inversion_quantile() gives R's own qnorm() value on a few
// thousand probes spread over all three of its branches. Decided once per
// process.
bool inlined_quantile_agrees();

}  // namespace quorvel

#endif
