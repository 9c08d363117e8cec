#include "distribution.h"

#include "steps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

namespace {

// Mass still walking below which a drift node is taken as finished.
constexpr double kNegligibleMass = 1e-15;

enum Status { kOk = 0, kNoMemory = 1, kWindowTooSmall = 2, kInvalid = 3 };

// Limits within which the whole-number casts below are exact and the state
// vector stays of a size worth computing with.
constexpr double kMaxPositions = 1e6;
constexpr double kMaxSteps = 2147483647.0;

inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// Positions a walk can occupy before its first step are 2 .. A - 2, or
// A - 2 alone when A < 4 (which is 0 or -2); after a step it may stand one
// further out. The state vector covers -3 .. A + 1, offset by 3.
constexpr std::int64_t kLowest = -3;

struct Spread {
  std::int64_t first;  // value of entry 0
  std::vector<double> mass;
};

// Distribution of the starting position: u1 uniform on (0, 1), the offset
// round((u1 - 0.5) * start_range / h), added to l and clamped to
// [2, A - 2], the raise first.
Spread start_distribution(const Geometry& g, double start_range) {
  const std::int64_t upper = static_cast<std::int64_t>(g.upper);
  const std::int64_t l = static_cast<std::int64_t>(g.half_steps);
  if (upper < 4) return {upper - 2, {1.0}};
  const double width = start_range / g.step_unit;  // (u1 - 0.5) * width
  if (!(width > 0.0)) return {l, {1.0}};
  // P(offset <= k): the offset is k for (u1 - 0.5) * width in
  // [k - 0.5, k + 0.5), up to ties of probability zero.
  const auto at_most = [width](double k) {
    return clamp01((k + 0.5 + width * 0.5) / width);
  };
  Spread s{2, std::vector<double>(static_cast<std::size_t>(upper - 3), 0.0)};
  double below = 0.0;
  for (std::int64_t p = 2; p <= upper - 2; ++p) {
    const double through = p == upper - 2 ? 1.0 : at_most(static_cast<double>(p - l));
    s.mass[static_cast<std::size_t>(p - 2)] = through - below;
    below = through;
  }
  return s;
}

// Distribution of the base time in steps: round(u2 * spread + t) with u2
// uniform on (0, 1), spread = (0.5 * nondecision_range) / 0.001 and
// t = nondecision / 0.001.
Spread base_time_distribution(double nondecision, double nondecision_range) {
  const double t = nondecision / kStep;
  const double spread = (0.5 * nondecision_range) / kStep;
  const std::int64_t first = static_cast<std::int64_t>(round_away(t));
  if (!(spread > 0.0)) return {first, {1.0}};
  const std::int64_t last = static_cast<std::int64_t>(round_away(t + spread));
  Spread s{first, std::vector<double>(static_cast<std::size_t>(last - first + 1), 0.0)};
  double below = 0.0;
  for (std::int64_t b = first; b <= last; ++b) {
    const double through =
        b == last ? 1.0 : clamp01((static_cast<double>(b) + 0.5 - t) / spread);
    s.mass[static_cast<std::size_t>(b - first)] = through - below;
    below = through;
  }
  return s;
}

struct Request {
  double boundary, nondecision, spot_width, shrink_rate, nondecision_range,
      start_range;
  int conditions;
  const double* flanker_weights;
  std::int64_t steps;
  int nodes;
  const double* drift_values;
  const double* drift_weights;
  std::int64_t first_time, time_count;
  double* upper;        // time_count x conditions, by column
  double* lower;
  double* no_response;  // one per condition
};

// The attention schedule, shared by all conditions of a call.
struct Schedule {
  std::vector<double> target, inner, outer;
  explicit Schedule(double spot_width, double shrink_rate, std::int64_t steps)
      : target(static_cast<std::size_t>(steps) + 1),
        inner(target.size()),
        outer(target.size()) {
    build_attention(spot_width, shrink_rate, 1, steps, 1, nullptr, target.data(),
                    inner.data(), outer.data());
  }
};

// First-passage probabilities by walk step at each boundary, summed over
// the drift nodes, and the probability still walking after the last step.
struct Passage {
  std::vector<double> lower, upper;
  double walking = 0.0;
};

void first_passage(const Request& r, const Schedule& schedule, double w,
                   const Spread& start, std::int64_t upper_bound,
                   Passage& out) {
  // State over positions kLowest .. A + 1; slots at or below `zero` and at
  // or above `top` are absorbed after every step, lower boundary first.
  const std::size_t width = static_cast<std::size_t>(upper_bound - kLowest + 2);
  const auto slot = [](std::int64_t p) { return static_cast<std::size_t>(p - kLowest); };
  const std::size_t zero = slot(0);
  const std::size_t top = slot(upper_bound);
  std::vector<double> now(width), next(width);
  std::vector<double> weighted_inner(schedule.inner.size()), weighted_outer(schedule.outer.size());
  for (std::size_t j = 1; j < schedule.inner.size(); ++j) {
    weighted_inner[j] = weigh_inner(schedule.inner[j], w);
    weighted_outer[j] = weigh_outer(schedule.outer[j], w);
  }

  for (int k = 0; k < r.nodes; ++k) {
    const double d = r.drift_values[k];
    const double weight = r.drift_weights[k];
    std::fill(now.begin(), now.end(), 0.0);
    for (std::size_t i = 0; i < start.mass.size(); ++i) {
      now[slot(start.first + static_cast<std::int64_t>(i))] = start.mass[i];
    }
    double walking = 1.0;
    for (std::int64_t j = 1; j <= r.steps && walking >= kNegligibleMass; ++j) {
      const std::size_t at = static_cast<std::size_t>(j);
      const double q = down_probability(schedule.target[at], weighted_inner[at],
                                        weighted_outer[at], d);
      double ended_low = 0.0, ended_high = 0.0;
      if (j > 1 && !std::isnan(q)) {
        // From step 2 on all mass is inside (positions 1 .. A - 1), and a
        // step reaches a boundary only from its neighbour.
        const double p_down = clamp01(q);  // u < q moves down
        const double p_up = 1.0 - p_down;
        ended_low = p_down * now[zero + 1];
        ended_high = p_up * now[top - 1];
        walking = 0.0;
        for (std::size_t i = zero + 1; i < top; ++i) {
          next[i] = p_down * now[i + 1] + p_up * now[i - 1];
          walking += next[i];
        }
      } else {
        // The first step may start on or beyond a boundary, and a NaN
        // probability leaves the walk where it is; the boundary test runs
        // after the step either way.
        if (std::isnan(q)) {
          next = now;
        } else {
          const double p_down = clamp01(q);
          const double p_up = 1.0 - p_down;
          next[0] = p_down * now[1];
          for (std::size_t i = 1; i + 1 < width; ++i) {
            next[i] = p_down * now[i + 1] + p_up * now[i - 1];
          }
          next[width - 1] = p_up * now[width - 2];
        }
        for (std::size_t i = 0; i <= zero; ++i) {
          ended_low += next[i];
          next[i] = 0.0;
        }
        for (std::size_t i = top; i < width; ++i) {
          ended_high += next[i];
          next[i] = 0.0;
        }
        walking = 0.0;
        for (std::size_t i = zero + 1; i < top; ++i) walking += next[i];
        // The buffer that becomes `next` may hold a start outside; the
        // steps after the first write only its inside.
        std::fill(now.begin(), now.end(), 0.0);
      }
      out.lower[at] += weight * ended_low;
      out.upper[at] += weight * ended_high;
      now.swap(next);
    }
    out.walking += weight * walking;
  }
}

// Whether a request can be computed without any conversion of a double out
// of range; the R interface never sends one that cannot.
bool valid(const Request& r, const Geometry& g) {
  const double t = r.nondecision / kStep;
  const double last_base = t + (0.5 * r.nondecision_range) / kStep;
  return r.steps >= 1 && r.nodes >= 1 && r.conditions >= 1 && r.time_count >= 1 &&
         g.upper >= 0.0 && g.upper <= kMaxPositions && std::fabs(t) <= kMaxSteps &&
         std::fabs(last_base) <= kMaxSteps && r.nondecision_range >= 0.0;
}

Status distribution(const Request& r) noexcept {
  try {
    const Geometry g = walk_geometry(r.boundary);
    if (!valid(r, g)) return kInvalid;
    const std::int64_t upper_bound = static_cast<std::int64_t>(g.upper);
    const Spread start = start_distribution(g, r.start_range);
    const Spread base = base_time_distribution(r.nondecision, r.nondecision_range);
    const std::int64_t base_last =
        base.first + static_cast<std::int64_t>(base.mass.size()) - 1;
    if (base.first + 1 < r.first_time ||
        base_last + r.steps >= r.first_time + r.time_count) {
      return kWindowTooSmall;
    }
    const Schedule schedule(r.spot_width, r.shrink_rate, r.steps);
    const std::size_t horizon = static_cast<std::size_t>(r.steps) + 1;

    for (int c = 0; c < r.conditions; ++c) {
      Passage passage{std::vector<double>(horizon, 0.0),
                      std::vector<double>(horizon, 0.0)};
      first_passage(r, schedule, r.flanker_weights[c], start, upper_bound, passage);

      // Response time = base time + walk steps.
      double* upper = r.upper + static_cast<std::ptrdiff_t>(c) * r.time_count;
      double* lower = r.lower + static_cast<std::ptrdiff_t>(c) * r.time_count;
      std::fill(upper, upper + r.time_count, 0.0);
      std::fill(lower, lower + r.time_count, 0.0);
      for (std::size_t b = 0; b < base.mass.size(); ++b) {
        const double p = base.mass[b];
        if (p == 0.0) continue;
        const std::int64_t offset =
            base.first + static_cast<std::int64_t>(b) - r.first_time;
        for (std::size_t j = 1; j < horizon; ++j) {
          const std::size_t at = static_cast<std::size_t>(offset) + j;
          upper[at] += p * passage.upper[j];
          lower[at] += p * passage.lower[j];
        }
      }
      r.no_response[c] = passage.walking;
    }
    return kOk;
  } catch (...) {  // std::bad_alloc from the vectors: nothing escapes to R
    return kNoMemory;
  }
}

}  // namespace

}  // namespace quorvel

extern "C" void spot_distribution(double* boundary, double* nondecision,
                                  double* spot_width, double* shrink_rate,
                                  double* nondecision_range,
                                  double* start_range, int* condition_count,
                                  double* flanker_weights, int* step_limit,
                                  int* node_count, double* drift_values,
                                  double* drift_weights, int* first_time,
                                  int* time_count, double* upper,
                                  double* lower, double* no_response,
                                  int* status) {
  const quorvel::Request request{
      *boundary,     *nondecision,     *spot_width,    *shrink_rate,
      *nondecision_range, *start_range, *condition_count, flanker_weights,
      *step_limit,   *node_count,      drift_values,   drift_weights,
      *first_time,   *time_count,      upper,          lower,
      no_response};
  *status = quorvel::distribution(request);
}
