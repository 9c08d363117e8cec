#include "walk/attention.h"

#include "walk/exact_arith.h"

#include <Rmath.h>

#include <cmath>

namespace quorvel {

namespace {

// The display, in item widths: the target covers [2, 3], the two inner
// flankers [1, 2] and [3, 4]; the spotlight is centred on the target.
constexpr double kCentre = 2.5;

double spotlight_cdf(double x, double sd) {
  return Rf_pnorm5(x, kCentre, sd, 1, 0);
}

// The spotlight's mass below the target's two edges, kCentre -+ 0.5: the
// same doubles as spotlight_cdf() at 2 and 3, from one evaluation. Both
// edges are 0.5 from the centre, exactly, so they standardise to -z and z,
// and R's normal CDF computes either tail from |z| alike: the lower tail
// at -z is the upper tail at z. R's own checks of sigma come first, as in
// pnorm5().
void target_edges(double sd, double* below, double* above) {
  if (std::isnan(sd) || !(sd > 0.0) || !std::isfinite(0.5 / sd)) {
    *below = spotlight_cdf(2.0, sd);
    *above = spotlight_cdf(3.0, sd);
    return;
  }
  double upper_tail = 0.0;
  Rf_pnorm_both(0.5 / sd, above, &upper_tail, 2, 0);
  *below = upper_tail;
}

}  // namespace

void build_attention(double spot_width, double shrink_rate, std::int64_t first,
                     std::int64_t last, std::ptrdiff_t stride, double* spot_sd,
                     double* target, double* inner, double* outer) {
  double last_sd = 0.0;  // widths are >= kSpotFloor or NaN, never 0
  for (std::int64_t j = first; j <= last; ++j) {
    double sd = spot_width - materialize(static_cast<double>(j) * shrink_rate);
    if (sd < kSpotFloor) sd = kSpotFloor;
    const std::ptrdiff_t at = j * stride;
    if (spot_sd != nullptr) spot_sd[at] = sd;

    // Once the spotlight sits on its floor (or never shrinks) every step has
    // the same width; the shares are a pure function of it, so reuse them.
    if (j > first && sd == last_sd) {
      target[at] = target[at - stride];
      inner[at] = inner[at - stride];
      outer[at] = outer[at - stride];
      continue;
    }
    last_sd = sd;

    double below_target = 0.0, above_target = 0.0;
    target_edges(sd, &below_target, &above_target);
    const double below_inner = spotlight_cdf(1.0, sd);
    const double one_flanker = below_target - below_inner;
    inner[at] = one_flanker + one_flanker;
    target[at] = above_target - below_target;
    outer[at] = (1.0 - inner[at]) - target[at];
  }
}

}  // namespace quorvel

extern "C" void attention_schedule(double* spot_width, double* shrink_rate,
                                   int* steps, double* spot_sd, double* target,
                                   double* inner, double* outer) {
  quorvel::build_attention(*spot_width, *shrink_rate, 1, *steps, 1, spot_sd,
                           target, inner, outer);
}
