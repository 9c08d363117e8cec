#include "routine/spotdiffusion.h"
#include "testing/entry_points.h"

#include "generator/generator.h"
#include "walk/steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <R_ext/Error.h>
#include <R_ext/Memory.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace quorvel {

namespace {

// Positions up to this size are exact both as doubles and as int64, with
// room for any 32-bit number of unit steps on either side.
constexpr double kExactPositions = 1125899906842624.0;  // 2^50

struct Ending {
  std::int64_t step;  // 0 when no boundary was reached
  bool lower;
};

// The move at one step: down when u < q, up when u >= q, and none when q is
// NaN, which fails both tests. Made without a branch, since the choice is a
// coin flip. When q is known not to be NaN a single test decides.
template <bool kMayStall>
inline int move(double u, double q) {
  if (kMayStall) return static_cast<int>(u >= q) - static_cast<int>(u < q);
  return 1 - 2 * static_cast<int>(u < q);
}

// Takes step(j, u) for j = 1, 2, ..., steps, with a fresh uniform u from
// `gen` at each, until it reports that the walk ended, and returns that j,
// or 0 when no step ended it. Interrupts are answered between stretches of
// steps; from the inlined generator a stretch also ends with its block of
// draws, which it reads directly, so the inner loop stays a plain counted
// loop over an array.
template <typename Generator, typename Step>
inline std::int64_t take_steps(std::int64_t steps, Generator& gen,
                               InterruptPoll& poll, Step step) {
  std::int64_t j = 1;
  while (j <= steps) {
    const std::int64_t first = j;
    std::int64_t last = std::min(steps, j + poll.allowance() - 1);
    if constexpr (Generator::kBuffered) {
      last = std::min<std::int64_t>(last, j + gen.ready() - 1);
      const double* u = gen.pending();
      for (; j <= last; ++j, ++u) {
        if (step(j, *u)) {
          gen.take(static_cast<int>(j - first + 1));
          poll.spend(j - first + 1);
          return j;
        }
      }
      gen.take(static_cast<int>(last - first + 1));
    } else {
      for (; j <= last; ++j) {
        if (step(j, gen.uniform())) {
          poll.spend(j - first + 1);
          return j;
        }
      }
    }
    poll.spend(last - first + 1);
  }
  return 0;
}

// Walks from `position` for at most `steps` steps; q(j) gives the
// down-probability of step j. This is the general walk, in doubles, for
// positions that may be NaN, infinite or too large to step exactly.
template <bool kMayStall, typename Generator, typename DownProbability>
inline Ending walk_real(double position, double upper, std::int64_t steps,
                        Generator& gen, DownProbability q, InterruptPoll& poll) {
  const std::int64_t end = take_steps(steps, gen, poll, [&](std::int64_t j, double u) {
    position += move<kMayStall>(u, q(j));
    return position <= 0.0 || position >= upper;
  });
  return {end, position <= 0.0};
}

// The same walk on whole positions with upper >= 2. The position lives in a
// callee-saved integer register across unif_rand(), where a double would go
// through the stack at every step, and one unsigned comparison tests both
// boundaries: positions 1 .. upper - 1 are inside.
template <bool kMayStall, typename Generator, typename DownProbability>
inline Ending walk_lattice(std::int64_t position, std::int64_t upper,
                           std::int64_t steps, Generator& gen,
                           DownProbability q, InterruptPoll& poll) {
  const std::uint64_t inside = static_cast<std::uint64_t>(upper - 1);
  const std::int64_t end = take_steps(steps, gen, poll, [&](std::int64_t j, double u) {
    position += move<kMayStall>(u, q(j));
    return static_cast<std::uint64_t>(position - 1) >= inside;
  });
  return {end, position <= 0};
}

template <bool kMayStall, typename Generator, typename DownProbability>
inline Ending walk(double start, double upper, std::int64_t steps, Generator& gen,
                   DownProbability q, InterruptPoll& poll) {
  if (std::fabs(start) <= kExactPositions && upper >= 2.0 &&
      upper <= kExactPositions) {
    return walk_lattice<kMayStall>(static_cast<std::int64_t>(start),
                                   static_cast<std::int64_t>(upper), steps, gen,
                                   q, poll);
  }
  return walk_real<kMayStall>(start, upper, steps, gen, q, poll);
}

struct Arguments {
  double nondecision;
  double drift_mean;
  double spot_width;
  double shrink_rate;
  double nondecision_range;
  double start_range;
  double drift_sd;
  double flanker_weight;
  std::int64_t trials;
  std::int64_t steps;
  double* lower_times;
  double* upper_times;
};

static_assert(std::is_trivially_destructible<Arguments>::value, "");
static_assert(std::is_trivially_destructible<Ending>::value, "");

// Runs the trials of a call, with the step table in `storage`, drawing from
// `gen`. It owns no resources, so an interrupt may leave it at any step.
template <typename Generator>
void simulate(const Arguments& a, double b, double* storage, Generator& gen) {
  InterruptPoll poll;
  const bool fixed_drift = a.drift_sd == 0.0;
  const StepTable steps(storage, a.spot_width, a.shrink_rate, a.steps,
                        a.flanker_weight, fixed_drift, a.drift_mean, poll);
  const Geometry g = walk_geometry(b);

  const auto start_at = [&](double u1) {
    double start = round_away(((u1 - 0.5) * a.start_range) / g.step_unit) + g.half_steps;
    if (start < 2.0) start = 2.0;
    if (start > g.upper - 2.0) start = g.upper - 2.0;
    return start;
  };
  const double base_steps = a.nondecision / kStep;
  const auto base_time_at = [&](double u2) {
    return round_away(((u2 * 0.5) * a.nondecision_range) / kStep + base_steps);
  };
  // Without a spread the draw is multiplied by zero and the start (or the
  // base time) is the same for every trial; the draw is still made.
  const bool same_start = a.start_range == 0.0 && g.step_unit > 0.0 &&
                          std::isfinite(g.step_unit);
  const bool same_base_time = a.nondecision_range == 0.0;
  const double common_start = start_at(0.75);
  const double common_base_time = base_time_at(0.75);

  constexpr std::int64_t kTrialBatch = (std::int64_t{1} << 16) - 1;
  for (std::int64_t i = 1; i <= a.trials; ++i) {
    const double u1 = gen.uniform();
    const double start = same_start ? common_start : start_at(u1);
    const double u2 = gen.uniform();
    const double base_time = same_base_time ? common_base_time : base_time_at(u2);
    // The draws before the walk, counted in batches of trials.
    if ((i & kTrialBatch) == 0) poll.spend(3 * (kTrialBatch + 1));

    Ending end;
    if (fixed_drift) {
      const auto fixed = [&steps](std::int64_t j) { return steps.fixed_down(j); };
      end = steps.may_stall() ? walk<true>(start, g.upper, a.steps, gen, fixed, poll)
                              : walk<false>(start, g.upper, a.steps, gen, fixed, poll);
    } else {
      const double d = gen.normal(a.drift_mean, a.drift_sd);
      const auto drawn = [&steps, d](std::int64_t j) { return steps.down(j, d); };
      end = steps.may_stall_at(d) ? walk<true>(start, g.upper, a.steps, gen, drawn, poll)
                                  : walk<false>(start, g.upper, a.steps, gen, drawn, poll);
    }
    if (end.step == 0) continue;
    // The response time is round(base_time + step). base_time is already a
    // whole number (or NaN, or infinite), and so is its sum with a whole step
    // count (every double from 2^52 up is whole), so the rounding would
    // return its argument unchanged and is left out.
    const double time = base_time + static_cast<double>(end.step);
    (end.lower ? a.lower_times : a.upper_times)[i] = time;
  }
}

// R forms a normal draw as mean + sd * z in its own build. A baseline x86-64
// build has no fused multiply-add, so R adds the rounded product, as the
// inlined generator does; elsewhere (GCC fuses by default on aarch64) the
// normal draws are left to R.
#if defined(__x86_64__) || defined(_M_X64)
constexpr bool kInlineNormals = true;
#else
constexpr bool kInlineNormals = false;
#endif

// The inlined generator can stand in for R's only under R's defaults,
// Mersenne-Twister with Inversion normals (any sample kind), and only from
// a state that R itself would step from unchanged.
constexpr int kSeedLength = 1 + 1 + MersenneTwister::kWords;  // kind, position, words

SEXP random_seed() {
  return Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
}

// Reads the state R loaded by GetRNGstate() from .Random.seed into
// `position` and `words`; true when the inlined generator can take over
// from it.
bool load_default_state(SEXP seed, int* position, std::uint32_t* words) {
  if (TYPEOF(seed) != INTSXP || XLENGTH(seed) != kSeedLength) return false;
  const int* s = INTEGER(seed);
  // Kind code: generator + 100 * normal kind + 10000 * sample kind, with
  // Mersenne-Twister the generator kind 3 and Inversion the normal kind 4.
  if (s[0] < 0 || s[0] % 10000 != 403) return false;
  std::memcpy(words, s + 2, sizeof(std::uint32_t) * MersenneTwister::kWords);
  bool all_zero = true;
  for (int i = 0; i < MersenneTwister::kWords; ++i) all_zero = all_zero && words[i] == 0;
  // R reseeds an all-zero state at random when it loads it; that state is
  // not in .Random.seed, so leave such a call to R.
  if (all_zero) return false;
  // R's own repair on loading: a position of 0 or below regenerates.
  *position = s[1] <= 0 ? MersenneTwister::kWords : s[1];
  return true;
}

// Stores the generator's state as R would have left it, in a new vector (the
// old one may be shared with a copy the caller kept).
void store_default_state(SEXP old_seed, const MersenneTwister& mt) {
  SEXP seed = PROTECT(Rf_allocVector(INTSXP, kSeedLength));
  int* s = INTEGER(seed);
  s[0] = INTEGER(old_seed)[0];
  s[1] = mt.position();
  std::memcpy(s + 2, mt.words(), sizeof(std::uint32_t) * MersenneTwister::kWords);
  Rf_defineVar(Rf_install(".Random.seed"), seed, R_GlobalEnv);
  UNPROTECT(1);
}

// Everything of a call but the generator: the boundary's reset and the step
// table, whose memory R hands out and takes back when the call ends, also
// when it ends by an error or an interrupt.
struct Call {
  Arguments args;
  double boundary;
  double* storage;
};

Call prepare(double* boundary, double* nondecision, double* drift_mean,
             double* spot_width, double* shrink_rate, double* nondecision_range,
             double* start_range, double* drift_sd, double* flanker_weight,
             int* trial_count, int* step_limit, double* lower_times,
             double* upper_times) {
  double b = *boundary;
  if (b < 0.0) {
    *boundary = 0.0;
    b = 0.0;
  }
  // A failed allocation is R's own error, raised before any draw.
  std::size_t doubles = 0;
  if (!StepTable::storage_size(*step_limit, &doubles)) {
    Rf_error("cannot allocate the attention schedule for %d steps", *step_limit);
  }
  double* storage =
      doubles > 0 ? reinterpret_cast<double*>(R_alloc(doubles, sizeof(double))) : nullptr;
  return {{*nondecision, *drift_mean, *spot_width, *shrink_rate, *nondecision_range,
           *start_range, *drift_sd, *flanker_weight, *trial_count, *step_limit,
           lower_times, upper_times},
          b, storage};
}

static_assert(std::is_trivially_destructible<Call>::value, "");

// A whole call. Under R's default generator, when `may_inline` holds, the
// walk draws from an inlined copy of it, started from .Random.seed and
// stored back there as R would have left it; R's own generator state is
// reloaded from .Random.seed before its next draw, and an interrupt leaves
// .Random.seed as it was. Otherwise every draw goes through R.
void run_call(const Call& call, bool may_inline) {
  SEXP seed = random_seed();
  int position = 0;
  std::uint32_t words[MersenneTwister::kWords];
  const bool normals = call.args.drift_sd != 0.0;
  if (may_inline && (kInlineNormals || !normals) &&
      load_default_state(seed, &position, words)) {
    MersenneTwister mt(position, words);
    simulate(call.args, call.boundary, call.storage, mt);
    store_default_state(seed, mt);
    return;
  }
  HostGenerator host;
  simulate(call.args, call.boundary, call.storage, host);
  PutRNGstate();
}

}  // namespace

}  // namespace quorvel

extern "C" void spotdiffusion(double* boundary, double* nondecision,
                              double* drift_mean, double* spot_width,
                              double* shrink_rate, double* nondecision_range,
                              double* start_range, double* drift_sd,
                              double* flanker_weight, int* trial_count,
                              int* step_limit, double* lower_times,
                              double* upper_times) {
  GetRNGstate();
  quorvel::run_call(quorvel::prepare(boundary, nondecision, drift_mean, spot_width,
                                     shrink_rate, nondecision_range, start_range, drift_sd,
                                     flanker_weight, trial_count, step_limit, lower_times,
                                     upper_times),
                    true);
}

// For the tests and benches only (testing/entry_points.h).
extern "C" void inlined_normals(double* mean, double* sd, int* n, double* draws,
                                int* inlined) {
  GetRNGstate();
  SEXP seed = quorvel::random_seed();
  int position = 0;
  std::uint32_t words[quorvel::MersenneTwister::kWords];
  *inlined = 0;
  if (quorvel::kInlineNormals && quorvel::load_default_state(seed, &position, words)) {
    quorvel::MersenneTwister mt(position, words);
    for (int i = 0; i < *n; ++i) draws[i] = mt.normal(*mean, *sd);
    quorvel::store_default_state(seed, mt);
    *inlined = 1;
    return;
  }
  PutRNGstate();
}

// For the tests and benches only (testing/entry_points.h).
extern "C" void spotdiffusion_host(double* boundary, double* nondecision,
                                   double* drift_mean, double* spot_width,
                                   double* shrink_rate, double* nondecision_range,
                                   double* start_range, double* drift_sd,
                                   double* flanker_weight, int* trial_count,
                                   int* step_limit, double* lower_times,
                                   double* upper_times) {
  GetRNGstate();
  quorvel::run_call(quorvel::prepare(boundary, nondecision, drift_mean, spot_width,
                                     shrink_rate, nondecision_range, start_range, drift_sd,
                                     flanker_weight, trial_count, step_limit, lower_times,
                                     upper_times),
                    false);
}
