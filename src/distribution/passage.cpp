#include "distribution/passage.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace quorvel {

namespace {

// Mass still walking below which a drift node is taken as finished.
constexpr double kNegligibleMass = 1e-15;

// Limits within which the whole-number casts below are exact and the state
// vector stays of a size worth computing with.
constexpr double kMaxPositions = 1e6;
constexpr double kMaxSteps = 2147483647.0;

// Positions a walk can occupy before its first step are 2 .. A - 2, or
// A - 2 alone when A < 4 (which is 0 or -2); after a step it may stand one
// further out. The state vector covers -3 .. A + 1, offset by 3.
constexpr std::int64_t kLowest = -3;

inline double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// The mass in slots first .. last - 1, summed in four interleaved running
// sums: one running sum would make every addition wait for the one before,
// and this sum is taken at every step of the walk.
inline double inside_mass(const double* state, std::size_t first, std::size_t last) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = first;
  for (; i + 4 <= last; i += 4) {
    sums[0] += state[i];
    sums[1] += state[i + 1];
    sums[2] += state[i + 2];
    sums[3] += state[i + 3];
  }
  for (; i < last; ++i) sums[0] += state[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// The same over every other slot, first, first + 2, ... below last.
inline double inside_mass_every_other(const double* state, std::size_t first,
                                      std::size_t last) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = first;
  for (; i + 7 < last; i += 8) {
    sums[0] += state[i];
    sums[1] += state[i + 2];
    sums[2] += state[i + 4];
    sums[3] += state[i + 6];
  }
  for (; i < last; i += 2) sums[0] += state[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// One step of the walk into the slots first, first + 2, ... below last.
// The two state vectors never overlap.
inline void step_every_other(const double* __restrict from, double* __restrict to,
                             std::size_t first, std::size_t last, double p_down,
                             double p_up) {
  double below = from[first - 1];
  for (std::size_t i = first; i < last; i += 2) {
    const double above = from[i + 1];
    to[i] = p_down * above + p_up * below;
    below = above;
  }
}

// Slot parities: a walk from one starting position occupies slots of one
// parity at each step, the other parity at the next.
constexpr int kMixedParity = -1;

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
// t = nondecision / 0.001, over the window's base times; only the first
// s.count of them are filled in.
void fill_base_time(double nondecision, double nondecision_range,
                    const TimeWindow& w, Spread& s) {
  const double t = nondecision / kStep;
  const double spread = (0.5 * nondecision_range) / kStep;
  s.first = static_cast<std::int64_t>(w.first_base);
  const std::int64_t last = static_cast<std::int64_t>(w.last_base);
  if (!(spread > 0.0)) {
    s.mass[0] = 1.0;
    return;
  }
  double below = 0.0;
  for (std::size_t i = 0; i < s.count; ++i) {
    const std::int64_t b = s.first + static_cast<std::int64_t>(i);
    const double through =
        b == last ? 1.0 : clamp01((static_cast<double>(b) + 0.5 - t) / spread);
    s.mass[i] = through - below;
    below = through;
  }
}

}  // namespace

bool plan_passage(const WalkModel& model, std::int64_t last_step,
                  std::int64_t last_base, Passage* p) {
  const Geometry g = walk_geometry(model.boundary);
  const TimeWindow w = response_window(model.nondecision, model.nondecision_range,
                                       static_cast<double>(model.steps));
  if (!(model.steps >= 1 && model.nodes >= 1 && g.upper >= 0.0 &&
        g.upper <= kMaxPositions && std::fabs(w.first_base) <= kMaxSteps &&
        std::fabs(w.last_base) <= kMaxSteps && model.nondecision_range >= 0.0)) {
    return false;
  }
  p->geometry = g;
  p->window = w;
  p->last_step = std::max<std::int64_t>(0, std::min(last_step, model.steps));
  p->horizon = static_cast<std::size_t>(p->last_step) + 1;
  p->width = static_cast<std::size_t>(static_cast<std::int64_t>(g.upper) - kLowest + 2);
  const double start_width = model.start_range / g.step_unit;
  p->start.count = g.upper < 4.0 || !(start_width > 0.0)
                       ? 1
                       : static_cast<std::size_t>(g.upper - 3.0);
  const std::int64_t first_base = static_cast<std::int64_t>(w.first_base);
  const std::int64_t all_bases =
      (0.5 * model.nondecision_range) / kStep > 0.0
          ? static_cast<std::int64_t>(w.last_base) - first_base + 1
          : 1;
  // Both ends of the window lie within 32 bits (checked above), so only a
  // `last_base` inside it needs the subtraction.
  const std::int64_t window_last = static_cast<std::int64_t>(w.last_base);
  const std::int64_t wanted =
      last_base >= window_last ? all_bases
      : last_base < first_base ? 0
                               : last_base - first_base + 1;
  p->base.count = static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(all_bases, wanted)));
  return true;
}

double passage_doubles(double last_step, double upper, double start_count,
                       double base_count) {
  // Seven step tables, two state vectors over the slots kLowest .. upper + 1.
  const double width = upper - static_cast<double>(kLowest) + 2.0;
  return 7.0 * (last_step + 1.0) + 2.0 * width + start_count + base_count;
}

std::size_t passage_doubles(const Passage& p) {
  // Each term is below 2^33, so the sum is exact in a double and cannot
  // wrap in 64 bits; a size_t narrower than that is refused by the callers'
  // own checks first.
  return static_cast<std::size_t>(passage_doubles(
      static_cast<double>(p.last_step), p.geometry.upper,
      static_cast<double>(p.start.count), static_cast<double>(p.base.count)));
}

void prepare_passage(const WalkModel& model, double* storage, Passage* p) {
  for (double** table : {&p->target, &p->inner, &p->outer, &p->weighted_inner,
                         &p->weighted_outer, &p->lower, &p->upper}) {
    *table = storage;
    storage += p->horizon;
  }
  p->now = storage;
  p->next = storage + p->width;
  p->start.mass = p->next + p->width;
  p->base.mass = p->start.mass + p->start.count;
  fill_start(p->geometry, model.start_range, p->start);
  fill_base_time(model.nondecision, model.nondecision_range, p->window, p->base);
  p->attention_through = 0;
}

namespace {

// Steps of attention shares built at a time.
constexpr std::int64_t kSharesPiece = 256;

// Builds the attention shares through step `through` (at most last_step).
void extend_attention(const WalkModel& model, Passage& p, std::int64_t through,
                      InterruptPoll& poll) {
  while (p.attention_through < through) {
    const std::int64_t first = p.attention_through + 1;
    const std::int64_t last = std::min(through, first + kSharesPiece - 1);
    build_attention(model.spot_width, model.shrink_rate, first, last, 1, nullptr,
                    p.target, p.inner, p.outer);
    poll.spend(last - first + 1);
    p.attention_through = last;
  }
}

}  // namespace

double first_passage(const WalkModel& model, Passage& p, double w,
                     InterruptPoll& poll) {
  // State over positions kLowest .. A + 1; slots at or below `zero` and at
  // or above `top` are absorbed after every step, lower boundary first.
  const std::size_t width = p.width;
  const auto slot = [](std::int64_t position) {
    return static_cast<std::size_t>(position - kLowest);
  };
  const std::size_t zero = slot(0);
  const std::size_t top = slot(static_cast<std::int64_t>(p.geometry.upper));
  for (std::size_t j = 1; j < p.horizon; ++j) {
    p.lower[j] = 0.0;
    p.upper[j] = 0.0;
  }
  // The flanker shares times w, built in pieces as far as a walk goes.
  std::int64_t weighted_through = 0;

  double still_walking = 0.0;
  for (int k = 0; k < model.nodes; ++k) {
    const double d = model.drift_values[k];
    const double weight = model.drift_weights[k];
    double* now = p.now;
    double* next = p.next;
    std::fill(now, now + width, 0.0);
    std::fill(next, next + width, 0.0);
    for (std::size_t i = 0; i < p.start.count; ++i) {
      now[slot(p.start.first + static_cast<std::int64_t>(i))] = p.start.mass[i];
    }
    // The parity of the slots `now` occupies, while it occupies one. The
    // slots of the other parity then hold 0 in both state vectors: `next`
    // last held the state two steps back, which had the parity `next` is
    // given, so a step need only write the slots of that parity.
    int parity = p.start.count == 1 ? static_cast<int>(slot(p.start.first) & 1u)
                                    : kMixedParity;
    double walking = 1.0;
    for (std::int64_t j = 1; j <= p.last_step && walking >= kNegligibleMass; ++j) {
      const std::size_t at = static_cast<std::size_t>(j);
      if (j > weighted_through) {
        weighted_through = std::min(p.last_step, j + kSharesPiece - 1);
        extend_attention(model, p, weighted_through, poll);
        for (std::int64_t k = j; k <= weighted_through; ++k) {
          const std::size_t i = static_cast<std::size_t>(k);
          p.weighted_inner[i] = weigh_inner(p.inner[i], w);
          p.weighted_outer[i] = weigh_outer(p.outer[i], w);
        }
      }
      const double q = down_probability(p.target[at], p.weighted_inner[at],
                                        p.weighted_outer[at], d);
      double ended_low = 0.0, ended_high = 0.0;
      if (j > 1 && !std::isnan(q)) {
        // From step 2 on all mass is inside (positions 1 .. A - 1), and a
        // step reaches a boundary only from its neighbour.
        const double p_down = clamp01(q);  // u < q moves down
        const double p_up = 1.0 - p_down;
        ended_low = p_down * now[zero + 1];
        ended_high = p_up * now[top - 1];
        if (parity == kMixedParity) {
          for (std::size_t i = zero + 1; i < top; ++i) {
            next[i] = p_down * now[i + 1] + p_up * now[i - 1];
          }
          walking = inside_mass(next, zero + 1, top);
        } else {
          parity ^= 1;
          const std::size_t first =
              zero + 1 + (static_cast<int>((zero + 1) & 1u) == parity ? 0 : 1);
          step_every_other(now, next, first, top, p_down, p_up);
          walking = inside_mass_every_other(next, first, top);
        }
      } else {
        // The first step may start on or beyond a boundary, and a NaN
        // probability leaves the walk where it is; the boundary test runs
        // after the step either way.
        if (std::isnan(q)) {
          std::copy(now, now + width, next);
        } else {
          if (parity != kMixedParity) parity ^= 1;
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
        walking = inside_mass(next, zero + 1, top);
        // The buffer that becomes `next` may hold a start outside; the
        // steps after the first write only its inside.
        std::fill(now, now + width, 0.0);
      }
      p.lower[at] += weight * ended_low;
      p.upper[at] += weight * ended_high;
      std::swap(now, next);
      poll.spend(static_cast<std::int64_t>(width));
    }
    still_walking += weight * walking;
  }
  return still_walking;
}

}  // namespace quorvel
