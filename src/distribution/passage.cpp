#include "distribution/passage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

namespace quorvel {

namespace {

// Mass still walking below which a drift node is taken as finished.
constexpr double kNegligibleMass = 1e-15;

// The drift nodes' first passages are added up in groups of this many
// consecutive nodes, each group's node by node, and then group by group in
// their order: the same sums whether the groups are walked one after
// another or side by side.
constexpr int kNodesPerGroup = 2;

// Limits within which the whole-number casts below are exact and the state
// vector stays of a size worth computing with.
constexpr double kMaxPositions = 1e6;
constexpr double kMaxSteps = 2147483647.0;

// Positions a walk can occupy before its first step are 2 .. A - 2, or
// A - 2 alone when A < 4 (which is 0 or -2); after a step it may stand one
// further out. The state vector covers -3 .. A + 1, offset by 3.
constexpr std::int64_t kLowest = -3;
static_assert(kLowest % 2 != 0, "slot and position parities differ");

// Scratch doubles of a steady walk carried on in closed form (SteadyTail):
// its modes, and the sums of their first passages at each step to come.
inline double steady_doubles(double last_step, double upper) {
  return 8.0 * (upper + 1.0) + 2.0 * (last_step + 1.0);
}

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

// One step of the walk into `count` positions: to[i] = p_down * above[i] +
// p_up * below[i], where above[i] and below[i] are the positions above and
// below to[i] (of the other parity, held apart from it, see
// first_passage(); or of a state laid out slot by slot). Returns the mass
// written, summed as inside_mass() sums it. `to` never shares storage with
// the state it is stepped from.
// Each product is rounded before the sum (product()), whatever the
// compiler and its flags, so that the distribution is the same double for
// double on every build.
inline double step_positions(const double* __restrict above, const double* __restrict below,
                             double* __restrict to, std::size_t count, double p_down,
                             double p_up) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
#if defined(QUORVEL_DOUBLE_PAIRS)
  // Positions i, i + 1 and i + 2, i + 3 as two pairs, each lane summed as
  // sums[] below sums it.
  const auto load = [](const double* from) {
    DoublePair v;
    std::memcpy(&v, from, sizeof v);
    return v;
  };
  const DoublePair down = {p_down, p_down};
  const DoublePair up = {p_up, p_up};
  DoublePair first_sums = {0.0, 0.0};
  DoublePair second_sums = {0.0, 0.0};
  for (; i + 4 <= count; i += 4) {
    const DoublePair ab =
        materialize(down * load(above + i)) + materialize(up * load(below + i));
    const DoublePair cd =
        materialize(down * load(above + i + 2)) + materialize(up * load(below + i + 2));
    std::memcpy(to + i, &ab, sizeof ab);
    std::memcpy(to + i + 2, &cd, sizeof cd);
    first_sums += ab;
    second_sums += cd;
  }
  sums[0] = first_sums[0];
  sums[1] = first_sums[1];
  sums[2] = second_sums[0];
  sums[3] = second_sums[1];
#else
  for (; i + 4 <= count; i += 4) {
    const double a = product(p_down, above[i]) + product(p_up, below[i]);
    const double b = product(p_down, above[i + 1]) + product(p_up, below[i + 1]);
    const double c = product(p_down, above[i + 2]) + product(p_up, below[i + 2]);
    const double d = product(p_down, above[i + 3]) + product(p_up, below[i + 3]);
    to[i] = a;
    to[i + 1] = b;
    to[i + 2] = c;
    to[i + 3] = d;
    sums[0] += a;
    sums[1] += b;
    sums[2] += c;
    sums[3] += d;
  }
#endif
  for (; i < count; ++i) {
    const double a = product(p_down, above[i]) + product(p_up, below[i]);
    to[i] = a;
    sums[0] += a;
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Slot parities: a walk from one starting position occupies slots of one
// parity at each step, the other parity at the next.
constexpr int kMixedParity = -1;

// The mass in slots first .. last - 1 of a state held by parity (see
// first_passage()), of which only the slots of parity `parity` are
// occupied; summed exactly as inside_mass() sums the same state laid out
// slot by slot, with 0 in the other slots.
double parity_mass(const double* state, std::size_t half, int parity, std::size_t first,
                   std::size_t last) {
  const auto at = [=](std::size_t s) {
    return static_cast<int>(s & 1u) == parity
               ? state[static_cast<std::size_t>(parity) * half + (s >> 1)]
               : 0.0;
  };
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = first;
  for (; i + 4 <= last; i += 4) {
    sums[0] += at(i);
    sums[1] += at(i + 1);
    sums[2] += at(i + 2);
    sums[3] += at(i + 3);
  }
  for (; i < last; ++i) sums[0] += at(i);
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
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

// Whether a walk of A = `upper` positions with `remaining` steps to go has
// the shape the closed form (SteadyTail) needs: at least one pair of modes,
// and fewer positions than steps, below which stepping is cheaper.
inline bool closed_form_shape(double upper, double remaining) {
  return upper >= 4.0 && upper < remaining;
}

// sin(m pi / A), m = 0 .. 2A - 1, the closed form's sines for a walk of A
// positions: the same for every drift node and flanker weight, made once
// per computation (prepare_passage()).
void fill_sines(std::int64_t a, double* sines) {
  const double pi = 3.14159265358979323846;
  for (std::int64_t m = 0; m < 2 * a; ++m) {
    sines[m] = std::sin(pi * static_cast<double>(m) / static_cast<double>(a));
  }
}

}  // namespace

bool plan_passage(const WalkModel& model, std::int64_t last_step,
                  std::int64_t last_base, Passage* p) {
  const Geometry g = walk_geometry(model.boundary);
  const TimeWindow w = response_window(model.nondecision, model.nondecision_range,
                                       static_cast<double>(model.steps));
  // A schedule of one phase, of a known kind, is walked.
  if (!(known_drift_kind(model.drift.kind) && model.drift.phases == 1 && model.steps >= 1 &&
        model.nodes >= 1 && g.upper >= 0.0 &&
        g.upper <= kMaxPositions && std::fabs(w.first_base) <= kMaxSteps &&
        std::fabs(w.last_base) <= kMaxSteps && model.nondecision_range >= 0.0)) {
    return false;
  }
  p->geometry = g;
  p->window = w;
  p->last_step = std::max<std::int64_t>(0, std::min(last_step, model.steps));
  p->horizon = static_cast<std::size_t>(p->last_step) + 1;
  p->width = static_cast<std::size_t>(static_cast<std::int64_t>(g.upper) - kLowest + 2);
  // Room for either layout of a state: slot by slot, or by parity in two
  // halves of (width + 1) / 2 slots each.
  p->state_size = p->width + 1;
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
  // Nine step tables, two state vectors over the slots kLowest .. upper + 1
  // (with one slot to spare, see plan_passage()).
  const double state_size = upper - static_cast<double>(kLowest) + 3.0;
  return 9.0 * (last_step + 1.0) + 2.0 * state_size + steady_doubles(last_step, upper) +
         start_count + base_count;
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
                         &p->weighted_outer, &p->lower, &p->upper, &p->group_lower,
                         &p->group_upper}) {
    *table = storage;
    storage += p->horizon;
  }
  p->now = storage;
  p->next = storage + p->state_size;
  p->steady = p->next + p->state_size;
  p->start.mass =
      p->steady + static_cast<std::size_t>(steady_doubles(static_cast<double>(p->last_step),
                                                          p->geometry.upper));
  p->base.mass = p->start.mass + p->start.count;
  fill_start(p->geometry, model.start_range, p->start);
  fill_base_time(model.nondecision, model.nondecision_range, p->window, p->base);
  p->terms_through = 0;
  // The closed form's sines, the same for every drift node and flanker
  // weight, where it can be used (on a walk shorter than the steps it
  // would carry).
  if (closed_form_shape(p->geometry.upper, static_cast<double>(p->last_step))) {
    fill_sines(static_cast<std::int64_t>(p->geometry.upper), p->steady);
  }
}

namespace {

// Steps of a schedule's terms filled at a time.
constexpr std::int64_t kTermsPiece = 256;

// Fills the schedule's shared terms through step `through` (at most
// last_step).
void extend_terms(const WalkModel& model, Passage& p, std::int64_t through,
                  InterruptPoll& poll) {
  while (p.terms_through < through) {
    const std::int64_t first = p.terms_through + 1;
    const std::int64_t last = std::min(through, first + kTermsPiece - 1);
    fill_shared_terms(model.drift, first, last, p.target, p.inner, p.outer);
    poll.spend(last - first + 1);
    p.terms_through = last;
  }
}

// Adds weight times the passages at s = first, first + stride, .. through
// `last`, each at least 0, to lower[s] and upper[s]: at the lower boundary
// the sum of the odd modes' terms and the even ones', at the upper r^A
// times their difference (see SteadyTail::carry()).
inline void add_passages(const double* __restrict odd_modes, const double* __restrict even_modes,
                         double r_a, std::int64_t first, std::int64_t last, std::int64_t stride,
                         double weight, double* __restrict lower, double* __restrict upper) {
  for (std::int64_t s = first; s <= last; s += stride) {
    const double low = odd_modes[s] + even_modes[s];
    const double high = product(r_a, odd_modes[s] - even_modes[s]);
    lower[s] += product(weight, std::max(low, 0.0));
    upper[s] += product(weight, std::max(high, 0.0));
  }
}

// Largest factor by which the modes of a steady walk may magnify its
// mass: the first passages are sums of modes whose terms are up to
// max(r, 1 / r)^(A) times the state's mass, r = sqrt(p_up / p_down), and
// each term carries a rounding error of its own. Beyond it the walk is
// stepped on.
constexpr double kMaxModeGain = 1e4;
// Size below which a mode's first passages, over all the steps to come,
// are dropped.
constexpr double kNegligibleMode = 1e-18;

// A walk whose every step has the same down-probability, in closed form.
// On the positions 1 .. A - 1 between the boundaries, the walk's step is
// the matrix with p_up below and p_down above its diagonal; scaled by r^i
// at position i, r = sqrt(p_up / p_down), it is sqrt(p_up p_down) times the
// symmetric one with ones beside the diagonal, whose eigenvectors are
// sin(i k pi / A) with eigenvalues 2 cos(k pi / A). So the first passages s
// steps on are sums over the modes k of coefficients times mu_k^s,
// mu_k = 2 sqrt(p_up p_down) cos(k pi / A). Modes k and A - k have
// eigenvalues mu and -mu and take a state's odd and even positions with
// the same sign and with opposite signs, so together they give a term
// mu^s times twice the projection of the odd positions when s is even, of
// the even ones when s is odd (a walk of one parity reaches a boundary
// every other step). The modes die out geometrically, the fastest first,
// so that the late steps cost a few modes each instead of a step over
// every position. (Classical; see Feller, An Introduction to Probability
// Theory and Its Applications, vol. 1, ch. XIV.)
class SteadyTail {
 public:
  // Whether the walk with A = `upper` and down-probability q, with
  // `remaining` steps to go, is carried on in closed form accurately and
  // more cheaply than step by step (its projections cost about A^2, a step
  // about A / 2 to A).
  static bool usable(double upper, double q, double remaining) {
    if (!(closed_form_shape(upper, remaining) && q > 0.0 && q < 1.0)) return false;
    const double ratio = (1.0 - q) / q;
    // max(r, 1 / r)^(A), checked in logs to stay finite.
    return 0.5 * std::fabs(std::log(ratio)) * upper <= std::log(kMaxModeGain);
  }

  // Carries on a walk on A = `upper` positions after step j0 through step
  // last_step, at down-probability q, adding weight times its first
  // passages to lower and upper. With `position_parity` 0 or 1 the state
  // occupies positions of that parity only and `state` is the half of a
  // state held by parity (see first_passage()) that holds them; with
  // kMixedParity it is laid out slot by slot. `mass` is the mass walking.
  // Returns the mass still walking after the last step, and sets *through
  // to the last step it gave a passage at. `scratch` holds
  // steady_doubles(last_step, upper) doubles, of which the first 2A hold
  // the sines of fill_sines() and are only read.
  static double carry(const double* state, std::int64_t upper, int position_parity,
                      double mass, double q, std::int64_t j0, std::int64_t last_step,
                      double weight, double* lower, double* upper_passages, double* scratch,
                      std::int64_t* through, InterruptPoll& poll) {
    const std::int64_t a = upper;
    const std::int64_t modes = a / 2 - 1;  // k = 1 .. A / 2 - 1, with A - k
    const double p_down = q;
    const double p_up = 1.0 - q;
    const double r = std::sqrt(p_up / p_down);
    const double* sines = scratch;    // sin(m pi / A), m = 0 .. 2A - 1 (fill_sines())
    double* even_s = scratch + 2 * a;  // mode k's term at the lower boundary, s even
    double* odd_s = even_s + modes;   // and s odd (the upper's: times +-r^A)
    double* mu = odd_s + modes;
    double* reach = mu + modes;       // the last s at which mode k still adds
    double* odd_part = reach + modes;  // the projections of the odd positions
    double* even_part = odd_part + modes;  // and of the even ones
    double* falling = even_part + modes;   // r^-(i - 1), i = 1 .. A - 1
    double* rising = falling + a;          // r^(i - 1)
    // The lower boundary's passages s = 1 .. steps - 1 steps on, summed
    // over the odd modes and over the even ones.
    const std::int64_t steps = last_step - j0;
    double* odd_modes = scratch + static_cast<std::size_t>(8 * (a + 1));
    double* even_modes = odd_modes + steps;
    {
      double down = 1.0, up = 1.0;
      for (std::int64_t i = 1; i < a; ++i) {
        falling[i] = down;
        rising[i] = up;
        down /= r;
        up *= r;
      }
    }
    const bool mixed = position_parity == kMixedParity;
    const auto mass_at = [=](std::int64_t position) {
      const std::size_t slot = static_cast<std::size_t>(position - kLowest);
      return mixed ? state[slot] : state[slot >> 1];
    };
    const auto occupied = [=](std::int64_t position) {
      return mixed || (position & 1) == position_parity;
    };
    // Each term of the sums below is the state's mass times a factor of at
    // most max(r, 1 / r)^(A) (see usable()).
    double r_a = 1.0;  // r^A: p_up / p_down = r^2, and position A - 1 is A - 2 further out
    for (std::int64_t i = 0; i < a; ++i) r_a *= r;
    const double root = 2.0 * std::sqrt(p_up * p_down);
    const double norm = 2.0 * (2.0 / static_cast<double>(a)) * p_down;
    std::int64_t last_s = 0;  // the last s any mode adds to
    for (std::int64_t k = 1; k <= modes; ++k) {
      // The projections of the odd and the even positions on mode k, each
      // position's mass scaled by r^-(i - 1).
      double odd = 0.0, even = 0.0;
      std::int64_t angle = 0;  // i k mod 2A
      for (std::int64_t i = 1; i < a; ++i) {
        angle += k;
        if (angle >= 2 * a) angle -= 2 * a;
        if (occupied(i)) {
          const double term = product(sines[angle], mass_at(i) * falling[i]);
          if ((i & 1) != 0) {
            odd += term;
          } else {
            even += term;
          }
        }
      }
      poll.spend(a);
      odd_part[k - 1] = odd;
      even_part[k - 1] = even;
      even_s[k - 1] = norm * sines[k] * odd;
      odd_s[k - 1] = norm * sines[k] * even;
      mu[k - 1] = root * sines[a / 2 - k];  // cos(k pi / A), in (0, 1)
      // A mode is dropped once all it would still add is negligible: from
      // the first s >= 1 at which size mu^s < kNegligibleMode (1 - mu) on.
      const double size =
          (std::fabs(even_s[k - 1]) + std::fabs(odd_s[k - 1])) * (1.0 + r_a);
      const double threshold = kNegligibleMode * (1.0 - mu[k - 1]);
      const double beyond = std::log(threshold / size) / std::log(mu[k - 1]);
      // NaN (a size of 0) and anything at or beyond the last step are
      // caught before the cast.
      const double last = !(beyond >= 1.0) ? 1.0
                          : !(beyond < static_cast<double>(steps - 1))
                              ? static_cast<double>(steps - 1)
                              : std::floor(beyond) + 1.0;
      reach[k - 1] = last;
      last_s = std::max(last_s, static_cast<std::int64_t>(reach[k - 1]));
    }
    std::fill(odd_modes, odd_modes + (last_s + 1), 0.0);
    std::fill(even_modes, even_modes + (last_s + 1), 0.0);
    // Mode k adds terms[k] mu^s at the lower boundary s steps on (terms the
    // even or the odd ones by the parity of s) and +-r^A times that at the
    // upper, + for odd k and - for even k (its sign at position A - 1): so
    // the odd modes and the even ones are summed apart, and the upper's
    // passages are r^A times the difference of the two sums. A walk of one
    // parity has no passages at every other step. Each parity of s is run
    // four terms at a time (eight steps apart), so that no multiplication
    // waits for the one before it.
    for (std::int64_t k = 1; k <= modes; ++k) {
      const double m = mu[k - 1];
      const double m2 = m * m;
      const double m4 = m2 * m2;
      const double m8 = m4 * m4;
      double* sums = (k & 1) != 0 ? odd_modes : even_modes;
      const std::int64_t last = static_cast<std::int64_t>(reach[k - 1]);
      for (std::int64_t first = 1; first <= 2; ++first) {
        if (!mixed && (position_parity + first) % 2 == 0) continue;
        const double term = (first & 1) == 0 ? even_s[k - 1] : odd_s[k - 1];
        double power = first == 1 ? m : m2;  // mu^s
        double later = power * m2;           // mu^(s + 2)
        double after = later * m2;           // mu^(s + 4)
        double last_power = after * m2;      // mu^(s + 6)
        std::int64_t s = first;
        for (; s + 6 <= last; s += 8) {
          sums[s] += product(term, power);
          sums[s + 2] += product(term, later);
          sums[s + 4] += product(term, after);
          sums[s + 6] += product(term, last_power);
          power *= m8;
          later *= m8;
          after *= m8;
          last_power *= m8;
        }
        for (; s <= last; s += 2) {
          sums[s] += product(term, power);
          power = later;
          later = after;
          after = last_power;
        }
      }
      poll.spend(last);
    }
    // A walk of one parity has passages only s = 1 - position_parity,
    // 3 - position_parity, ... steps on (both boundaries are of the parity
    // of A, which is even); the sums between them are 0 and add nothing.
    // The passages of the very next step (s = 0) come from the
    // boundaries' neighbours alone.
    const bool alternate = !mixed && a % 2 == 0;
    const std::int64_t first = alternate ? 1 - position_parity : 0;
    const std::int64_t stride = alternate ? 2 : 1;
    if (first == 0) {
      if (occupied(1)) lower[j0 + 1] += product(weight, p_down * mass_at(1));
      if (occupied(a - 1)) upper_passages[j0 + 1] += product(weight, p_up * mass_at(a - 1));
    }
    add_passages(odd_modes, even_modes, r_a, first == 0 ? stride : first, last_s, stride,
                 weight, lower + (j0 + 1), upper_passages + (j0 + 1));
    *through = j0 + 1 + last_s;
    // The mass still walking after step `through`, s = through - j0 steps
    // on, from the modes (mode k's part of position i is r^(i - 1) times
    // sin(i k pi / A) times its projection; mode A - k's, times (-1)^(i+1)
    // times that of -mu): a difference of the mass and the passages would
    // lose the small masses to rounding.
    const std::int64_t s = *through - j0;
    if (s == 0) return mass;
    double left = 0.0;
    for (std::int64_t k = 1; k <= modes; ++k) {
      const double decay = std::pow(mu[k - 1], static_cast<double>(s));
      const double odd = odd_part[k - 1];
      const double even = even_part[k - 1];
      // The walk's positions s steps on hold mu^s times (odd + even) from
      // mode k and (-mu)^s times (odd - even) from A - k, at odd positions,
      // and the same with the sign of mode A - k's turned, at even ones.
      const double from_k = odd + even;
      const double from_mirror = (s % 2 == 0 ? 1.0 : -1.0) * (odd - even);
      double sum = 0.0;
      std::int64_t angle = 0;
      for (std::int64_t i = 1; i < a; ++i) {
        angle += k;
        if (angle >= 2 * a) angle -= 2 * a;
        const double mirror = (i & 1) != 0 ? from_mirror : -from_mirror;
        sum += product(sines[angle] * rising[i], from_k + mirror);
      }
      poll.spend(a);
      left += product(decay, sum);
    }
    left *= 2.0 / static_cast<double>(a);
    return std::min(std::max(left, 0.0), mass);
  }
};

}  // namespace

namespace {

// A condition's flanker terms of steps first .. last into p's weighted
// tables: the shared terms of those steps times the flanker weight w, or 0
// where the schedule does not weigh them.
void weigh_steps(const DriftSource& source, Passage& p, double w, std::int64_t first,
                 std::int64_t last) {
  const bool weighted = weighted_terms(source);
  for (std::int64_t k = first; k <= last; ++k) {
    const std::size_t i = static_cast<std::size_t>(k);
    p.weighted_inner[i] = weighted ? weigh_inner(p.inner[i], w) : 0.0;
    p.weighted_outer[i] = weighted ? weigh_outer(p.outer[i], w) : 0.0;
  }
}

// One condition's drift schedule, filled in pieces as far as a walk goes,
// up to step `last`: from the first of its steady steps (steady_step()) on,
// every step has that step's terms, so walks read them there.
struct ConditionDrift {
  const WalkModel* model;
  Passage* p;
  double w;
  std::int64_t last;
  std::int64_t through;

  // The step whose terms step j reads.
  std::size_t at(std::int64_t j) const { return static_cast<std::size_t>(std::min(j, last)); }

  void extend(std::int64_t j, InterruptPoll& poll) {
    j = std::min(j, last);
    if (j <= through) return;
    const std::int64_t first = through + 1;
    through = std::min(last, j + kTermsPiece - 1);
    extend_terms(*model, *p, through, poll);
    weigh_steps(model->drift, *p, w, first, through);
  }

  // The down-probability at trial drift d of the step whose terms are at
  // `share` (from at()).
  double down(std::size_t share, double d) const {
    return down_probability(p->target[share], p->weighted_inner[share],
                            p->weighted_outer[share], d);
  }
};

static_assert(std::is_trivially_destructible<ConditionDrift>::value, "");

// Where one drift node's walk runs: its two state vectors and the closed
// form's scratch (whose first 2A doubles hold the sines), and the tables
// its first passages are added to.
struct NodeMemory {
  double* now;
  double* next;
  double* steady;
  double* lower;
  double* upper;
};

// What a drift node's walk left besides its first passages.
struct NodeEnd {
  double walking;       // mass still walking after the last step
  std::int64_t last;    // the last walk step its tables cover
  bool stalled;         // a step's probability was NaN
};

// The walk of drift node k, from the starting spread to the last step (or
// until a negligible mass walks), adding its weight times its first
// passages to m.lower and m.upper.
NodeEnd walk_node(const WalkModel& model, const Passage& p, ConditionDrift& schedule, int k,
                  std::int64_t steady_after, const NodeMemory& m, InterruptPoll& poll) {
  // State over positions kLowest .. A + 1; slots at or below `zero` and at
  // or above `top` are absorbed after every step, lower boundary first.
  const std::size_t width = p.width;
  const auto slot = [](std::int64_t position) {
    return static_cast<std::size_t>(position - kLowest);
  };
  const std::size_t zero = slot(0);
  const std::size_t top = slot(static_cast<std::int64_t>(p.geometry.upper));
  NodeEnd end{0.0, 0, false};
  const double d = model.drift_values[k];
  const double weight = model.drift_weights[k];
  double* now = m.now;
  double* next = m.next;
  std::fill(now, now + width, 0.0);
  std::fill(next, next + width, 0.0);
  for (std::size_t i = 0; i < p.start.count; ++i) {
    now[slot(p.start.first + static_cast<std::int64_t>(i))] = p.start.mass[i];
  }
  // The parity of the slots `now` occupies, while it occupies one. From
  // the second step on, such a state is held by parity: the slots of
  // parity 0 in order in the first half of the vector, those of parity 1
  // in the second, so that a step reads and writes positions next to each
  // other. Only the half of the state's parity is current; the other
  // half of each vector is never read. A state from a spread of starts
  // stays laid out slot by slot.
  int parity = p.start.count == 1 ? static_cast<int>(slot(p.start.first) & 1u)
                                  : kMixedParity;
  const std::size_t half = p.state_size / 2;
  double walking = 1.0;
  for (std::int64_t j = 1; j <= p.last_step && walking >= kNegligibleMass; ++j) {
    const std::size_t at = static_cast<std::size_t>(j);
    schedule.extend(j, poll);
    const double q = schedule.down(schedule.at(j), d);
    double ended_low = 0.0, ended_high = 0.0;
    if (j > 1 && !std::isnan(q)) {
      // From step 2 on all mass is inside (positions 1 .. A - 1), and a
      // step reaches a boundary only from its neighbour.
      const double p_down = clamp01(q);  // u < q moves down
      const double p_up = 1.0 - p_down;
      if (parity == kMixedParity) {
        ended_low = p_down * now[zero + 1];
        ended_high = p_up * now[top - 1];
        // Slots zero + 1 .. top - 1, each from its neighbours; the two
        // vectors never overlap.
        walking = step_positions(now + zero + 2, now + zero, next + zero + 1,
                                 top - zero - 1, p_down, p_up);
      } else {
        const std::size_t from = static_cast<std::size_t>(parity);
        const double* current = now + from * half;
        if (((zero + 1) & 1u) == from) ended_low = p_down * current[(zero + 1) >> 1];
        if (((top - 1) & 1u) == from) ended_high = p_up * current[(top - 1) >> 1];
        parity ^= 1;
        // Slot 2m + parity has the slots 2m + parity +- 1 of the other
        // parity above and below it: entries m + parity and
        // m + parity - 1 of that half.
        const std::size_t first =
            zero + 1 + (static_cast<int>((zero + 1) & 1u) == parity ? 0 : 1);
        walking = 0.0;
        if (first < top) {
          const std::size_t mid = first >> 1;
          const std::size_t to = static_cast<std::size_t>(parity);
          walking = step_positions(current + mid + to, current + mid + to - 1,
                                   next + to * half + mid, (top - first + 1) / 2, p_down,
                                   p_up);
        }
      }
    } else if (j > 1 && parity != kMixedParity) {
      // A NaN probability leaves the walk where it is.
      end.stalled = true;
      std::copy(now, now + p.state_size, next);
      walking = parity_mass(next, half, parity, zero + 1, top);
    } else {
      // The first step may start on or beyond a boundary, and a NaN
      // probability leaves the walk where it is; the boundary test runs
      // after the step either way.
      if (std::isnan(q)) {
        end.stalled = true;
        std::copy(now, now + width, next);
      } else {
        if (parity != kMixedParity) parity ^= 1;
        const double p_down = clamp01(q);
        const double p_up = 1.0 - p_down;
        next[0] = p_down * now[1];
        for (std::size_t i = 1; i + 1 < width; ++i) {
          next[i] = product(p_down, now[i + 1]) + product(p_up, now[i - 1]);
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
      // The steps after the first write only the inside of a state, so
      // the vector a step writes next must hold 0 elsewhere; a state of
      // one parity is now laid out by parity.
      std::fill(now, now + p.state_size, 0.0);
      if (parity != kMixedParity) {
        for (std::size_t i = 0; i < width; ++i) now[(i & 1u) * half + (i >> 1)] = next[i];
        std::fill(next, next + p.state_size, 0.0);
        std::swap(now, next);
      }
    }
    m.lower[at] += product(weight, ended_low);
    m.upper[at] += product(weight, ended_high);
    end.last = j;
    std::swap(now, next);
    poll.spend(static_cast<std::int64_t>(width));
    // Once every step to come has the same down-probability, the walk is
    // carried on in closed form if that is accurate and cheaper (which
    // later steps cannot change).
    if (j == steady_after && j < p.last_step && walking >= kNegligibleMass) {
      schedule.extend(j + 1, poll);
      const double steady_q = schedule.down(schedule.at(j + 1), d);
      if (SteadyTail::usable(p.geometry.upper, steady_q,
                             static_cast<double>(p.last_step - j))) {
        // Slot parity and position parity differ: kLowest is odd.
        const bool mixed = parity == kMixedParity;
        walking = SteadyTail::carry(
            mixed ? now : now + static_cast<std::size_t>(parity) * half,
            static_cast<std::int64_t>(p.geometry.upper), mixed ? kMixedParity : parity ^ 1,
            walking, steady_q, j, p.last_step, weight, m.lower, m.upper, m.steady, &end.last,
            poll);
        break;
      }
    }
  }
  end.walking = walking;
  return end;
}

// The walks of `count` nodes from node `first` on (at most kNodesPerGroup),
// their first passages added up node by node into m.lower and m.upper,
// which are set to 0 first; what each walk left goes to ends[]. Returns the
// last walk step the tables cover.
std::int64_t walk_group(const WalkModel& model, const Passage& p, ConditionDrift& schedule,
                        int first, int count, std::int64_t steady_after, const NodeMemory& m,
                        NodeEnd* ends, InterruptPoll& poll) {
  std::fill(m.lower, m.lower + p.horizon, 0.0);
  std::fill(m.upper, m.upper + p.horizon, 0.0);
  std::int64_t through = 0;
  for (int k = 0; k < count; ++k) {
    ends[k] = walk_node(model, p, schedule, first + k, steady_after, m, poll);
    through = std::max(through, ends[k].last);
  }
  return through;
}

// The steps of a walk's schedule, from the first of its steady steps
// (steady_step()): the step after which the walk may go on in closed form,
// and the last step whose terms a walk reads.
struct ScheduleSteps {
  std::int64_t steady_after;
  std::int64_t read_through;
};

ScheduleSteps schedule_steps(const WalkModel& model, const Passage& p) {
  const std::int64_t steady = steady_step(model.drift, p.last_step);
  return {std::max<std::int64_t>(1, steady - 1), std::min(p.last_step, steady)};
}

// Groups of drift nodes of each condition walked side by side, per
// thread: their first passages are held apart until they are added in
// group order.
constexpr int kGroupsPerThread = 2;

std::size_t batch_of(int threads) {
  return static_cast<std::size_t>(kGroupsPerThread) * static_cast<std::size_t>(threads);
}

// Doubles of one thread's walk: two state vectors and the closed form's
// scratch.
double thread_doubles(double state_size, double last_step, double upper) {
  return 2.0 * state_size + steady_doubles(last_step, upper);
}

// Doubles of one group's place in a batch: its first passages at each
// boundary, the last step they reach and the work its walks counted, and
// what each of its nodes left (NodeEnd's mass and stall).
double group_doubles(double horizon) { return 2.0 * horizon + 2.0 + 2.0 * kNodesPerGroup; }

// Doubles of one condition's own tables: its weighted terms and its first
// passages.
double condition_doubles(double horizon) { return 4.0 * horizon; }

// The parities of the walk steps at which first passages can occur (see
// Passage), before any step stalled.
void set_parities(Passage& p) {
  const bool one_start = p.start.count == 1 && p.geometry.upper >= 4.0;
  const std::int64_t start = p.start.first;
  p.lower_parity = one_start ? static_cast<int>(start & 1) : kMixedParity;
  p.upper_parity =
      one_start ? static_cast<int>((static_cast<std::int64_t>(p.geometry.upper) - start) & 1)
                : kMixedParity;
}

}  // namespace

double passage_thread_doubles(double last_step, double upper, int conditions, int threads) {
  if (threads < 2 || conditions < 1 || conditions > kMaxConditions) return 0.0;
  const double state_size = upper - static_cast<double>(kLowest) + 3.0;
  const double horizon = last_step + 1.0;
  return static_cast<double>(threads) * thread_doubles(state_size, last_step, upper) +
         static_cast<double>(conditions) *
             (condition_doubles(horizon) +
              static_cast<double>(batch_of(threads)) * group_doubles(horizon));
}

bool worth_threads(const WalkModel& model, const Passage& p) {
  return model.nodes > 1 || schedule_steps(model, p).read_through >= kThreadedSteps;
}

double first_passage(const WalkModel& model, Passage& p, double w, InterruptPoll& poll) {
  const ScheduleSteps steps = schedule_steps(model, p);
  ConditionDrift schedule{&model, &p, w, steps.read_through, 0};
  // A walk from one start strictly inside moves one position a step, so it
  // reaches each boundary only at steps of one parity.
  set_parities(p);
  // The nodes in groups of kNodesPerGroup, each group's passages added up
  // node by node, and the groups' added up in their order: the first
  // group's straight into p.lower and p.upper, each other one's in tables of
  // its own first. Threads walk the groups side by side in the same way.
  double still_walking = 0.0;
  NodeEnd ends[kNodesPerGroup];
  for (int first = 0; first < model.nodes;
       first += std::min(kNodesPerGroup, model.nodes - first)) {
    const int count = std::min(kNodesPerGroup, model.nodes - first);
    const NodeMemory m{p.now, p.next, p.steady, first == 0 ? p.lower : p.group_lower,
                       first == 0 ? p.upper : p.group_upper};
    const std::int64_t through =
        walk_group(model, p, schedule, first, count, steps.steady_after, m, ends, poll);
    for (int k = 0; k < count; ++k) {
      if (ends[k].stalled) p.lower_parity = p.upper_parity = kMixedParity;
      still_walking += product(model.drift_weights[first + k], ends[k].walking);
    }
    if (first > 0) {
      for (std::int64_t j = 1; j <= through; ++j) {
        const std::size_t at = static_cast<std::size_t>(j);
        p.lower[at] += m.lower[at];
        p.upper[at] += m.upper[at];
      }
    }
  }
  return still_walking;
}

void first_passages(const WalkModel& model, Passage& p, const double* weights, int conditions,
                    const PassageThreads& threads, Passage* views, double* walking,
                    InterruptPoll& poll) {
  // Every term a walk can read is filled first, so that the threads only
  // read them: the shared terms once and each condition's weighted ones
  // into tables of its own, in pieces of the steps side by side (each
  // step's terms are its own).
  const int count = threads.count;
  const ScheduleSteps steps = schedule_steps(model, p);
  const std::int64_t read_through = steps.read_through;
  const std::size_t horizon = p.horizon;
  const std::size_t per_thread = static_cast<std::size_t>(
      thread_doubles(static_cast<double>(p.state_size), static_cast<double>(p.last_step),
                     p.geometry.upper));
  const std::size_t per_group =
      static_cast<std::size_t>(group_doubles(static_cast<double>(horizon)));
  const std::size_t batch = batch_of(count);
  const std::size_t cells = static_cast<std::size_t>(conditions);
  double* const tables = threads.storage + static_cast<std::size_t>(count) * per_thread;
  double* const places = tables + cells * static_cast<std::size_t>(condition_doubles(
                                              static_cast<double>(horizon)));
  for (int c = 0; c < conditions; ++c) {
    Passage& v = views[c];
    v = p;
    double* own = tables + static_cast<std::size_t>(c) * 4 * horizon;
    v.weighted_inner = own;
    v.weighted_outer = own + horizon;
    v.lower = own + 2 * horizon;
    v.upper = own + 3 * horizon;
    set_parities(v);
    walking[c] = 0.0;
  }
  const std::int64_t unbuilt = p.terms_through + 1;
  const std::int64_t size = (read_through + count - 1) / count;
  auto build_piece = [&](std::size_t piece, int) {
    const std::int64_t first = 1 + static_cast<std::int64_t>(piece) * size;
    const std::int64_t last = std::min(read_through, first + size - 1);
    if (std::max(first, unbuilt) <= last) {
      fill_shared_terms(model.drift, std::max(first, unbuilt), last, p.target, p.inner,
                        p.outer);
    }
    for (int c = 0; c < conditions; ++c) {
      weigh_steps(model.drift, views[c], weights[c], first, last);
    }
  };
  run_tasks(count, static_cast<std::size_t>(count), build_piece);
  if (unbuilt <= read_through) {
    poll.spend(read_through - unbuilt + 1);
    p.terms_through = read_through;
  }
  ConditionDrift schedules[kMaxConditions] = {};
  for (int c = 0; c < conditions; ++c) {
    views[c].terms_through = p.terms_through;
    schedules[c] = ConditionDrift{&model, &views[c], weights[c], read_through, read_through};
  }
  // Each thread's closed form reads the sines from its own scratch.
  const std::size_t sines = closed_form_shape(p.geometry.upper, static_cast<double>(p.last_step))
                                ? static_cast<std::size_t>(2.0 * p.geometry.upper)
                                : 0;
  for (int t = 0; t < count; ++t) {
    double* own = threads.storage + static_cast<std::size_t>(t) * per_thread;
    std::copy(p.steady, p.steady + sines, own + 2 * p.state_size);
  }
  const std::size_t nodes = static_cast<std::size_t>(model.nodes);
  const std::size_t group_size = static_cast<std::size_t>(kNodesPerGroup);
  const std::size_t groups = (nodes + group_size - 1) / group_size;
  for (std::size_t first = 0; first < groups; first += batch) {
    const std::size_t in_batch = std::min(batch, groups - first);
    const std::size_t tasks = cells * in_batch;
    // Task i of the batch is group first + i % in_batch of condition
    // i / in_batch: nodes (first + i % in_batch) * kNodesPerGroup on.
    const auto place_of = [=](std::size_t i) { return places + i * per_group; };
    const auto nodes_of = [=](std::size_t i, std::size_t* from) {
      *from = (first + i % in_batch) * group_size;
      return std::min(group_size, nodes - *from);
    };
    auto walk_task = [&](std::size_t i, int thread) {
      const std::size_t c = i / in_batch;
      double* own = threads.storage + static_cast<std::size_t>(thread) * per_thread;
      double* place = place_of(i);
      // A condition's first group adds its passages straight into the
      // condition's tables, as on one thread.
      const bool leading = first == 0 && i % in_batch == 0;
      const NodeMemory m{own, own + p.state_size, own + 2 * p.state_size,
                         leading ? views[c].lower : place,
                         leading ? views[c].upper : place + horizon};
      std::size_t from = 0;
      const int count_here = static_cast<int>(nodes_of(i, &from));
      NodeEnd ends[kNodesPerGroup];
      InterruptPoll quiet = InterruptPoll::counting();
      const std::int64_t through = walk_group(model, views[c], schedules[c], static_cast<int>(from),
                                              count_here, steps.steady_after, m, ends, quiet);
      double* left = place + 2 * horizon;  // last step, work, then each node's
      left[0] = static_cast<double>(through);
      left[1] = static_cast<double>(quiet.counted());
      for (int k = 0; k < count_here; ++k) {
        left[2 + 2 * k] = ends[k].walking;
        left[3 + 2 * k] = ends[k].stalled ? 1.0 : 0.0;
      }
    };
    run_tasks(count, tasks, walk_task);
    // Each condition's groups added up step by step in their order (as on
    // one thread), in pieces of the steps side by side.
    std::size_t through = 0;
    for (std::size_t i = 0; i < tasks; ++i) {
      through = std::max(through, static_cast<std::size_t>(place_of(i)[2 * horizon]));
    }
    const std::size_t pieces = static_cast<std::size_t>(count);
    const std::size_t piece_size = (through + pieces - 1) / pieces;
    auto add_piece = [&](std::size_t task, int) {
      const std::size_t c = task / pieces;
      const std::size_t from = 1 + (task % pieces) * piece_size;
      const std::size_t to = std::min(through + 1, from + piece_size);
      double* lower = views[c].lower;
      double* upper = views[c].upper;
      for (std::size_t i = c * in_batch + (first == 0 ? 1 : 0); i < (c + 1) * in_batch; ++i) {
        const double* place = place_of(i);
        const std::size_t end = std::min(to, static_cast<std::size_t>(place[2 * horizon]) + 1);
        for (std::size_t j = from; j < end; ++j) {
          lower[j] += place[j];
          upper[j] += place[horizon + j];
        }
      }
    };
    run_tasks(count, cells * pieces, add_piece);
    for (std::size_t i = 0; i < tasks; ++i) {
      const std::size_t c = i / in_batch;
      const double* left = place_of(i) + 2 * horizon;
      std::size_t from = 0;
      const std::size_t count_here = nodes_of(i, &from);
      for (std::size_t k = 0; k < count_here; ++k) {
        if (left[3 + 2 * k] != 0.0) views[c].lower_parity = views[c].upper_parity = kMixedParity;
        walking[c] += product(model.drift_weights[from + k], left[2 + 2 * k]);
      }
      poll.spend(static_cast<std::int64_t>(left[1]));
    }
  }
}

}  // namespace quorvel
