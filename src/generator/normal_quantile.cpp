#include "generator/normal_quantile.h"
#include "testing/entry_points.h"

#include <cmath>

#include <Rmath.h>

namespace quorvel {

namespace {

bool agrees_at(double p) {
  return inversion_quantile(p) == Rf_qnorm5(p, 0.0, 1.0, 1, 0);
}

bool check_against_r() {
  // An even grid over (0, 1), which lies mostly in the central branch, and
  // tail probabilities exp(-t) down to 2^-59 on both sides (the upper ones
  // end at 1), which cross from the near tail (t <= 25) into the far one.
  constexpr int kGrid = 4096;
  for (int i = 0; i < kGrid; ++i) {
    if (!agrees_at((i + 0.123) / kGrid)) return false;
  }
  for (double t = 0.05; t <= 40.8; t += 0.0625) {
    const double p = std::exp(-t);
    if (!agrees_at(p) || !agrees_at((0.5 - p) + 0.5)) return false;
  }
  return true;
}

}  // namespace

bool inlined_quantile_agrees() {
  static const bool agrees = check_against_r();
  return agrees;
}

}  // namespace quorvel

// For the tests and benches only (testing/entry_points.h).
extern "C" void normal_quantile(double* p, int* n, double* value) {
  for (int i = 0; i < *n; ++i) {
    const double x = p[i];
    const bool covered =
        x == 1.0 || (x > 0.0 && x < 1.0 && -std::log(std::fmin(x, (0.5 - x) + 0.5)) <= 729.0);
    value[i] = covered ? quorvel::inversion_quantile(x) : NAN;
  }
}
