// What every step of a walk needs: the walk's lattice, the per-step table
// of attention shares and the down-probability they give. The simulator and
// the exact distribution both read the walk through this header, so they
// cannot disagree about it.
#ifndef QUORVEL_SIMULATION_STEPS_H
#define QUORVEL_SIMULATION_STEPS_H

#include "attention.h"
#include "exact_arith.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace quorvel {

// One step is 0.001 time units; times are divided by it, never multiplied by
// 1000, since the two differ in the last bit for many inputs.
constexpr double kStep = 0.001;
// Both constants are formed in double arithmetic on purpose: 0.1 * 0.1 is
// one ulp above 0.01, and that ulp decides the geometry of several common
// boundaries (0.09, 0.49, 2.25, ...).
constexpr double kNoise = 0.1 * 0.1;
inline const double kDriftToProbability = std::sqrt(0.001) / 0.1;

// The lattice of a walk with boundary separation b: unit h, l steps from the
// middle to either boundary, positions 0 (lower) to upper = 2l.
struct Geometry {
  double step_unit;
  double half_steps;
  double upper;
};

inline Geometry walk_geometry(double b) {
  const double h = std::sqrt(kNoise * b);
  const double l = round_away((b * 0.5) / h);
  return {h, l, l + l};
}

// Probability that the walk steps down at a step with trial drift d, given
// the step's target share and its two flanker shares already multiplied by
// the flanker weight. The products are rounded one by one and summed in a
// fixed order: see materialize().
inline double down_probability(double target, double weighted_inner,
                               double weighted_outer, double d) {
  const double from_inner = materialize(weighted_inner * d);
  const double from_target = materialize(target * d);
  const double from_outer = materialize(weighted_outer * d);
  const double c =
      materialize(((from_inner + from_target) + from_outer) * kDriftToProbability);
  return (1.0 - c) * 0.5;
}

// The flankers' shares enter the drift only through their products with
// the flanker weight, formed as (inner * w) and (w * outer).
inline double weigh_inner(double inner, double w) { return inner * w; }
inline double weigh_outer(double outer, double w) { return w * outer; }

// What a trial needs to know about each step, interleaved so that one
// step's values share a cache line and one pointer reaches them all. Entry
// 0 is not used.
class StepTable {
 public:
  // Allocates and fills the table for steps 1..steps: the attention
  // schedule, the flanker shares times the weight w and, when `fixed_drift`
  // holds, the down-probability at drift d. False when the memory cannot
  // be had. Nothing is allocated for steps <= 0.
  bool prepare(double spot_width, double shrink_rate, std::int64_t steps,
               double w, bool fixed_drift, double d) {
    if (!allocate(steps)) return false;
    build_attention(spot_width, shrink_rate, steps, kStride, nullptr,
                    column(kTarget), column(kInner), column(kOuter));
    may_stall_ = false;
    for (std::int64_t j = 1; j <= steps; ++j) {
      double* s = step(j);
      s[kInner] = weigh_inner(s[kInner], w);
      s[kOuter] = weigh_outer(s[kOuter], w);
      if (fixed_drift) {
        s[kDown] = down_probability(s[kTarget], s[kInner], s[kOuter], d);
        may_stall_ = may_stall_ || std::isnan(s[kDown]);
      }
    }
    return true;
  }

  // Down-probability of step j at trial drift d.
  double down(std::int64_t j, double d) const {
    const double* s = step(j);
    return down_probability(s[kTarget], s[kInner], s[kOuter], d);
  }
  // The down-probability prepare() stored for a fixed drift.
  double fixed_down(std::int64_t j) const { return step(j)[kDown]; }
  // Whether some stored down-probability is NaN, so that the walk can stall.
  bool may_stall() const { return may_stall_; }

 private:
  static constexpr std::ptrdiff_t kStride = 4;
  static constexpr std::ptrdiff_t kTarget = 0;  // target share
  static constexpr std::ptrdiff_t kInner = 1;   // inner flankers' share, times w
  static constexpr std::ptrdiff_t kOuter = 2;   // outer share, times w
  static constexpr std::ptrdiff_t kDown = 3;    // down-probability at a fixed drift

  bool allocate(std::int64_t steps) {
    if (steps <= 0) return true;
    const std::uint64_t entries = static_cast<std::uint64_t>(steps) + 1;
    const std::uint64_t max_entries =
        std::numeric_limits<std::size_t>::max() / (kStride * sizeof(double));
    if (entries > max_entries) return false;
    block_.reset(new (std::nothrow) double[static_cast<std::size_t>(entries) * kStride]);
    return block_ != nullptr;
  }

  // Entry 0 of one of the interleaved columns (null when nothing was
  // allocated, where no entry is ever written).
  double* column(std::ptrdiff_t which) {
    return block_ ? block_.get() + which : nullptr;
  }
  double* step(std::int64_t j) { return block_.get() + kStride * j; }
  const double* step(std::int64_t j) const { return block_.get() + kStride * j; }

  std::unique_ptr<double[]> block_;
  bool may_stall_ = false;
};

}  // namespace quorvel

#endif
