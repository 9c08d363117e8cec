#include "distribution.h"

#include "steps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

#include <R_ext/Error.h>
#include <R_ext/Memory.h>

namespace quorvel {

namespace {

// Mass still walking below which a drift node is taken as finished.
constexpr double kNegligibleMass = 1e-15;

enum Status { kOk = 0, kWindowTooSmall = 2, kInvalid = 3 };

// Limits within which the whole-number casts below are exact and the state
// vector stays of a size worth computing with.
constexpr double kMaxPositions = 1e6;
constexpr double kMaxSteps = 2147483647.0;

inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// Positions a walk can occupy before its first step are 2 .. A - 2, or
// A - 2 alone when A < 4 (which is 0 or -2); after a step it may stand one
// further out. The state vector covers -3 .. A + 1, offset by 3.
constexpr std::int64_t kLowest = -3;

// A distribution over the whole numbers first .. first + count - 1.
struct Spread {
  std::int64_t first;
  std::size_t count;
  double* mass;
};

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

// Scratch memory of a call. It is carved from one block that R hands out
// and takes back when the call ends, also when it ends by an interrupt or
// an error, so no frame here owns anything that a longjmp could leak.
struct Scratch {
  std::size_t horizon;  // steps + 1; entry 0 of the step tables is unused
  std::size_t width;    // slots of the state vector
  double* target;       // attention schedule
  double* inner;
  double* outer;
  double* weighted_inner;  // flanker shares times the condition's weight
  double* weighted_outer;
  double* now;  // state vectors
  double* next;
  double* passage_lower;  // first passages by walk step
  double* passage_upper;
  Spread start;  // starting position
  Spread base;   // base time in steps
};

static_assert(std::is_trivially_destructible<Spread>::value, "");
static_assert(std::is_trivially_destructible<Request>::value, "");
static_assert(std::is_trivially_destructible<Scratch>::value, "");

// Entries of the starting-position distribution: 2 .. A - 2, or A - 2
// alone when A < 4 or there is no spread.
std::size_t start_count(const Geometry& g, double start_range) {
  const double width = start_range / g.step_unit;
  if (g.upper < 4.0 || !(width > 0.0)) return 1;
  return static_cast<std::size_t>(g.upper - 3.0);
}

// Distribution of the starting position: u1 uniform on (0, 1), the offset
// round((u1 - 0.5) * start_range / h), added to l and clamped to
// [2, A - 2], the raise first.
void fill_start(const Geometry& g, double start_range, Spread& s) {
  const std::int64_t upper = static_cast<std::int64_t>(g.upper);
  const std::int64_t l = static_cast<std::int64_t>(g.half_steps);
  const double width = start_range / g.step_unit;  // (u1 - 0.5) * width
  if (s.count == 1) {
    s.first = upper < 4 ? upper - 2 : l;
    s.mass[0] = 1.0;
    return;
  }
  // P(offset <= k): the offset is k for (u1 - 0.5) * width in
  // [k - 0.5, k + 0.5), up to ties of probability zero. A spread too wide
  // for a double sends every start to one side or the other.
  const auto at_most = [width](double k) {
    if (std::isinf(width)) return 0.5;
    return clamp01((k + 0.5 + width * 0.5) / width);
  };
  s.first = 2;
  double below = 0.0;
  for (std::int64_t p = 2; p <= upper - 2; ++p) {
    const double through = p == upper - 2 ? 1.0 : at_most(static_cast<double>(p - l));
    s.mass[static_cast<std::size_t>(p - 2)] = through - below;
    below = through;
  }
}

// Distribution of the base time in steps: round(u2 * spread + t) with u2
// uniform on (0, 1), spread = (0.5 * nondecision_range) / 0.001 and
// t = nondecision / 0.001.
void fill_base_time(double nondecision, double nondecision_range,
                    const TimeWindow& w, Spread& s) {
  const double t = nondecision / kStep;
  const double spread = (0.5 * nondecision_range) / kStep;
  s.first = static_cast<std::int64_t>(w.first_base);
  if (s.count == 1) {
    s.mass[0] = 1.0;
    return;
  }
  const std::int64_t last = static_cast<std::int64_t>(w.last_base);
  double below = 0.0;
  for (std::int64_t b = s.first; b <= last; ++b) {
    const double through =
        b == last ? 1.0 : clamp01((static_cast<double>(b) + 0.5 - t) / spread);
    s.mass[static_cast<std::size_t>(b - s.first)] = through - below;
    below = through;
  }
}

// First-passage probabilities by walk step at each boundary, summed over
// the drift nodes, into scratch.passage_lower and passage_upper; returns
// the probability still walking after the last step.
double first_passage(const Request& r, Scratch& s, double w,
                     std::int64_t upper_bound, InterruptPoll& poll) {
  // State over positions kLowest .. A + 1; slots at or below `zero` and at
  // or above `top` are absorbed after every step, lower boundary first.
  const std::size_t width = s.width;
  const auto slot = [](std::int64_t p) { return static_cast<std::size_t>(p - kLowest); };
  const std::size_t zero = slot(0);
  const std::size_t top = slot(upper_bound);
  for (std::size_t j = 1; j < s.horizon; ++j) {
    s.weighted_inner[j] = weigh_inner(s.inner[j], w);
    s.weighted_outer[j] = weigh_outer(s.outer[j], w);
    s.passage_lower[j] = 0.0;
    s.passage_upper[j] = 0.0;
  }

  double still_walking = 0.0;
  for (int k = 0; k < r.nodes; ++k) {
    const double d = r.drift_values[k];
    const double weight = r.drift_weights[k];
    double* now = s.now;
    double* next = s.next;
    std::fill(now, now + width, 0.0);
    std::fill(next, next + width, 0.0);
    for (std::size_t i = 0; i < s.start.count; ++i) {
      now[slot(s.start.first + static_cast<std::int64_t>(i))] = s.start.mass[i];
    }
    double walking = 1.0;
    for (std::int64_t j = 1; j <= r.steps && walking >= kNegligibleMass; ++j) {
      const std::size_t at = static_cast<std::size_t>(j);
      const double q = down_probability(s.target[at], s.weighted_inner[at],
                                        s.weighted_outer[at], d);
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
          std::copy(now, now + width, next);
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
        std::fill(now, now + width, 0.0);
      }
      s.passage_lower[at] += weight * ended_low;
      s.passage_upper[at] += weight * ended_high;
      std::swap(now, next);
      poll.spend(static_cast<std::int64_t>(width));
    }
    still_walking += weight * walking;
  }
  return still_walking;
}

// Whether a request can be computed without any conversion of a double out
// of range; the R interface never sends one that cannot.
bool valid(const Request& r, const Geometry& g, const TimeWindow& w) {
  return r.steps >= 1 && r.nodes >= 1 && r.conditions >= 1 && r.time_count >= 1 &&
         g.upper >= 0.0 && g.upper <= kMaxPositions &&
         std::fabs(w.first_base) <= kMaxSteps && std::fabs(w.last_base) <= kMaxSteps &&
         r.nondecision_range >= 0.0;
}

// Doubles of scratch memory, false when they do not fit in a size_t.
bool scratch_size(std::uint64_t horizon, std::uint64_t width,
                  std::uint64_t start, std::uint64_t base, std::size_t* doubles) {
  // Every term is below 2^33, so the sum cannot wrap in 64 bits.
  const std::uint64_t total = 7 * horizon + 2 * width + start + base;
  if (total > std::numeric_limits<std::size_t>::max() / sizeof(double)) return false;
  *doubles = static_cast<std::size_t>(total);
  return true;
}

Status distribution(const Request& r) {
  const Geometry g = walk_geometry(r.boundary);
  const TimeWindow window =
      response_window(r.nondecision, r.nondecision_range, static_cast<double>(r.steps));
  if (!valid(r, g, window)) return kInvalid;
  const std::int64_t base_last = static_cast<std::int64_t>(window.last_base);
  const std::int64_t base_first = static_cast<std::int64_t>(window.first_base);
  if (base_first + 1 < r.first_time || base_last + r.steps >= r.first_time + r.time_count) {
    return kWindowTooSmall;
  }

  const std::int64_t upper_bound = static_cast<std::int64_t>(g.upper);
  Scratch s{};
  s.horizon = static_cast<std::size_t>(r.steps) + 1;
  s.width = static_cast<std::size_t>(upper_bound - kLowest + 2);
  s.start.count = start_count(g, r.start_range);
  s.base.count = (0.5 * r.nondecision_range) / kStep > 0.0
                     ? static_cast<std::size_t>(base_last - base_first + 1)
                     : 1;
  std::size_t doubles = 0;
  if (!scratch_size(s.horizon, s.width, s.start.count, s.base.count, &doubles)) {
    Rf_error("cannot allocate the exact distribution's scratch memory");
  }
  double* block = reinterpret_cast<double*>(R_alloc(doubles, sizeof(double)));
  for (double** table : {&s.target, &s.inner, &s.outer, &s.weighted_inner,
                         &s.weighted_outer, &s.passage_lower, &s.passage_upper}) {
    *table = block;
    block += s.horizon;
  }
  s.now = block;
  s.next = block + s.width;
  s.start.mass = s.next + s.width;
  s.base.mass = s.start.mass + s.start.count;
  fill_start(g, r.start_range, s.start);
  fill_base_time(r.nondecision, r.nondecision_range, window, s.base);

  InterruptPoll poll;
  for (std::int64_t first = 1; first <= r.steps; first += InterruptPoll::kEvery) {
    const std::int64_t last = std::min(r.steps, first + InterruptPoll::kEvery - 1);
    build_attention(r.spot_width, r.shrink_rate, first, last, 1, nullptr, s.target,
                    s.inner, s.outer);
    poll.spend(last - first + 1);
  }

  for (int c = 0; c < r.conditions; ++c) {
    const double walking =
        first_passage(r, s, r.flanker_weights[c], upper_bound, poll);

    // Response time = base time + walk steps.
    double* upper = r.upper + static_cast<std::ptrdiff_t>(c) * r.time_count;
    double* lower = r.lower + static_cast<std::ptrdiff_t>(c) * r.time_count;
    std::fill(upper, upper + r.time_count, 0.0);
    std::fill(lower, lower + r.time_count, 0.0);
    for (std::size_t b = 0; b < s.base.count; ++b) {
      const double p = s.base.mass[b];
      if (p == 0.0) continue;
      const std::int64_t offset = s.base.first + static_cast<std::int64_t>(b) - r.first_time;
      for (std::size_t j = 1; j < s.horizon; ++j) {
        const std::size_t at = static_cast<std::size_t>(offset) + j;
        upper[at] += p * s.passage_upper[j];
        lower[at] += p * s.passage_lower[j];
      }
      poll.spend(static_cast<std::int64_t>(s.horizon));
    }
    r.no_response[c] = walking;
  }
  return kOk;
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
