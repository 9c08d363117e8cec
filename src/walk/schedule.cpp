#include "walk/schedule.h"

#include "walk/attention.h"
#include "walk/exact_arith.h"

#include <cmath>

namespace quorvel {

namespace {

// The width at step j is spot_width - j * shrink_rate, clamped to
// kSpotFloor, as build_attention() forms it; for a positive rate, reaching
// the floor is monotone in j.
std::int64_t spotlight_steady_step(double width, double rate, std::int64_t last_step) {
  if (last_step < 1 || !std::isfinite(width) || !std::isfinite(rate) || rate < 0.0) {
    return last_step + 1;
  }
  if (rate == 0.0) return 1;
  const auto on_floor = [=](std::int64_t j) {
    return width - materialize(static_cast<double>(j) * rate) < kSpotFloor;
  };
  if (!on_floor(last_step)) return last_step + 1;
  std::int64_t low = 1, high = last_step;  // on_floor(high) holds
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    if (on_floor(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return high;
}

}  // namespace

std::int64_t steady_step(const DriftSource& source, std::int64_t last_step) {
  if (source.kind == kConstantDrift) return last_step < 1 ? last_step + 1 : 1;
  return spotlight_steady_step(source.spot_width, source.shrink_rate, last_step);
}

void fill_shared_terms(const DriftSource& source, std::int64_t first, std::int64_t last,
                       double* target, double* inner, double* outer) {
  if (source.kind == kConstantDrift) {
    for (std::int64_t j = first; j <= last; ++j) {
      target[j] = 1.0;
      inner[j] = 0.0;
      outer[j] = 0.0;
    }
    return;
  }
  build_attention(source.spot_width, source.shrink_rate, first, last, 1, nullptr, target,
                  inner, outer);
}

}  // namespace quorvel
