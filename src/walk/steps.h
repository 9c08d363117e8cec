// What every step of a walk needs: the walk's lattice, the per-step table
// of attention shares and the down-probability they give. The simulator and
// the exact distribution both read the walk through this header, so they
// cannot disagree about it.
#ifndef QUORVEL_WALK_STEPS_H
#define QUORVEL_WALK_STEPS_H

#include "walk/attention.h"
#include "walk/exact_arith.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <R_ext/Utils.h>

namespace quorvel {

// One step is 0.001 time units; times are divided by it, never multiplied by
// 1000, since the two differ in the last bit for many inputs.
constexpr double kStep = 0.001;
// Both constants are formed in double arithmetic on purpose: 0.1 * 0.1 is
// one ulp above 0.01, and that ulp decides the geometry of several common
// boundaries (0.09, 0.49, 2.25, ...).
constexpr double kNoise = 0.1 * 0.1;
inline const double kDriftToProbability = std::sqrt(0.001) / 0.1;

// Answers R's interrupt about every kEvery steps of work (a few
// milliseconds). R_CheckUserInterrupt() leaves by a longjmp; that is safe
// only where the frames it leaves own nothing, as in the simulator, whose
// scratch memory belongs to R.
class InterruptPoll {
 public:
  static constexpr std::int64_t kEvery = std::int64_t{1} << 20;
  // A poll for work off R's thread, where no interrupt may be answered: it
  // only counts the work spent, for R's thread to spend afterwards.
  static InterruptPoll counting() {
    InterruptPoll poll;
    poll.left_ = kNever;
    return poll;
  }
  std::int64_t counted() const { return kNever - left_; }
  // Draws that may be made before the next check.
  std::int64_t allowance() const { return left_; }
  void spend(std::int64_t draws) {
    left_ -= draws;
    if (left_ <= 0) {
      R_CheckUserInterrupt();
      left_ = kEvery;
    }
  }

 private:
  // Far more work than any computation spends.
  static constexpr std::int64_t kNever = std::int64_t{1} << 62;
  std::int64_t left_ = kEvery;
};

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

// The response times, in steps, that a call can produce: the base time runs
// from round(t) to round(t + spread), with t = nondecision / 0.001 and
// spread = (0.5 * nondecision_range) / 0.001, and a walk takes 1 to `steps`
// steps. Whole numbers as doubles (or NaN, or infinite).
struct TimeWindow {
  double first_base;
  double last_base;
  double first_time;
  double last_time;
};

inline TimeWindow response_window(double nondecision, double nondecision_range,
                                  double steps) {
  const double t = nondecision / kStep;
  const double first_base = round_away(t);
  const double last_base = round_away(t + (0.5 * nondecision_range) / kStep);
  return {first_base, last_base, first_base + 1.0, last_base + steps};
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
// 0 is not used. The table does not own its storage: the caller provides
// it, so that no object with a destructor has to outlive an R error or an
// interrupt.
class StepTable {
 public:
  // Doubles of storage for steps 1..steps, 0 when steps <= 0. False when
  // the count does not fit in a size_t.
  static bool storage_size(std::int64_t steps, std::size_t* doubles) {
    if (steps <= 0) {
      *doubles = 0;
      return true;
    }
    const std::uint64_t entries = static_cast<std::uint64_t>(steps) + 1;
    if (entries > std::numeric_limits<std::size_t>::max() / kStride) return false;
    *doubles = static_cast<std::size_t>(entries) * kStride;
    return true;
  }

  // Fills the table, in `storage` of storage_size(steps) doubles, for steps
  // 1..steps: the attention schedule, the flanker shares times the weight
  // w and, when `fixed_drift` holds, the down-probability at drift d.
  // A long schedule is built in pieces, answering interrupts in between.
  StepTable(double* storage, double spot_width, double shrink_rate,
            std::int64_t steps, double w, bool fixed_drift, double d,
            InterruptPoll& poll)
      : block_(storage) {
    for (std::int64_t first = 1; first <= steps; first += InterruptPoll::kEvery) {
      const std::int64_t last = std::min(steps, first + InterruptPoll::kEvery - 1);
      build_attention(spot_width, shrink_rate, first, last, kStride, nullptr,
                      block_ + kTarget, block_ + kInner, block_ + kOuter);
      for (std::int64_t j = first; j <= last; ++j) {
        double* s = block_ + kStride * j;
        s[kInner] = weigh_inner(s[kInner], w);
        s[kOuter] = weigh_outer(s[kOuter], w);
        if (fixed_drift) {
          s[kDown] = down_probability(s[kTarget], s[kInner], s[kOuter], d);
          may_stall_ = may_stall_ || std::isnan(s[kDown]);
        }
        largest_share_ = std::max({largest_share_, std::fabs(s[kTarget]),
                                   std::fabs(s[kInner]), std::fabs(s[kOuter])});
        shares_finite_ = shares_finite_ && std::isfinite(s[kTarget]) &&
                         std::isfinite(s[kInner]) && std::isfinite(s[kOuter]);
      }
      poll.spend(last - first + 1);
    }
  }

  // Down-probability of step j at trial drift d.
  double down(std::int64_t j, double d) const {
    const double* s = block_ + kStride * j;
    return down_probability(s[kTarget], s[kInner], s[kOuter], d);
  }
  // The down-probability stored for a fixed drift.
  double fixed_down(std::int64_t j) const { return block_[kStride * j + kDown]; }
  // Whether some stored down-probability is NaN, so that the walk can stall.
  bool may_stall() const { return may_stall_; }
  // Whether the down-probability at trial drift d can be NaN at some step.
  // It cannot when the shares (times the weight) and d are finite and small
  // enough that no product or sum overflows: then c and q are finite.
  bool may_stall_at(double d) const {
    return !(shares_finite_ && std::isfinite(d) && std::fabs(d) <= 1e300 &&
             largest_share_ <= 1e6);
  }

 private:
  static constexpr std::ptrdiff_t kStride = 4;
  static constexpr std::ptrdiff_t kTarget = 0;  // target share
  static constexpr std::ptrdiff_t kInner = 1;   // inner flankers' share, times w
  static constexpr std::ptrdiff_t kOuter = 2;   // outer share, times w
  static constexpr std::ptrdiff_t kDown = 3;    // down-probability at a fixed drift

  double* block_;
  bool may_stall_ = false;
  bool shares_finite_ = true;
  double largest_share_ = 0.0;
};

// Objects that live across an interrupt check must be trivially
// destructible: R_CheckUserInterrupt() may leave their frames by a longjmp.
static_assert(std::is_trivially_destructible<InterruptPoll>::value, "");
static_assert(std::is_trivially_destructible<StepTable>::value, "");
static_assert(std::is_trivially_destructible<Geometry>::value, "");

}  // namespace quorvel

// The .C entry point that lets R read the walk's layout from this header
// instead of computing it a second time.

// The lattice of `boundary` (step unit, steps to either boundary, upper
// boundary) and the window of response times of a call, in steps.
extern "C" void walk_layout(double* boundary, double* nondecision,
                            double* nondecision_range, int* step_limit,
                            double* step_unit, double* half_steps,
                            double* upper, double* first_time,
                            double* last_time);

#endif
