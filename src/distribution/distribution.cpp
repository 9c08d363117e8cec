#include "distribution/distribution.h"

#include "contract/contract.h"
#include "distribution/passage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <R_ext/Error.h>
#include <R_ext/Memory.h>

namespace quorvel {

namespace {

struct Outputs {
  int conditions;
  const double* flanker_weights;
  // 64 bits wide, so that the sum of two int arguments in the window test cannot overflow.
  std::int64_t first_time, time_count;
  double* upper;        // time_count x conditions, by column
  double* lower;
  double* no_response;  // one per condition
};

// Rf_error() leaves by a long jump that runs no destructors, so what is alive across it must not
// need any.
static_assert(std::is_trivially_destructible<Outputs>::value, "");

// The walk steps of one boundary's passages that can hold mass: first,
// first + stride, .. through last (none when last < first).
struct Reached {
  std::size_t first, stride, last;
};

// The steps 1 .. horizon - 1 of `passages`, those of `parity` alone when
// it is 0 or 1, up to the last one that is not zero (NaN counts as not
// zero).
Reached reached_steps(const double* passages, std::size_t horizon, int parity) {
  std::size_t last = horizon > 0 ? horizon - 1 : 0;
  while (last >= 1 && passages[last] == 0.0) --last;
  if (parity == 0 || parity == 1) {
    const std::size_t first = parity == 1 ? 1 : 2;
    return Reached{first, 2, last};
  }
  return Reached{1, 1, last};
}

// to[offset + j] += mass * passages[j] at the reached steps j (offset + j
// is never negative: the caller's window starts at most one step after
// the first base time).
inline void add_shifted(double mass, const double* __restrict passages, const Reached& r,
                        std::int64_t offset, double* __restrict to) {
  for (std::size_t j = r.first; j <= r.last; j += r.stride) {
    to[static_cast<std::size_t>(offset + static_cast<std::int64_t>(j))] +=
        product(mass, passages[j]);
  }
}

Status distribution(const WalkModel& model, const Outputs& out) {
  Passage p{};
  if (out.conditions < 1 || out.time_count < 1 ||
      !plan_passage(model, model.steps, std::numeric_limits<std::int64_t>::max(), &p)) {
    return kRefused;
  }
  const std::int64_t base_first = static_cast<std::int64_t>(p.window.first_base);
  const std::int64_t base_last = static_cast<std::int64_t>(p.window.last_base);
  if (base_first + 1 < out.first_time ||
      base_last + model.steps >= out.first_time + out.time_count) {
    return kWindowTooSmall;
  }
  // The memory comes from R, which takes it back when the call ends, also
  // when it ends by an interrupt or an error.
  const std::size_t doubles = passage_doubles(p);
  if (doubles > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
    Rf_error("cannot allocate the exact distribution's scratch memory");
  }
  double* storage = reinterpret_cast<double*>(R_alloc(doubles, sizeof(double)));
  prepare_passage(model, storage, &p);
  InterruptPoll poll;

  for (int c = 0; c < out.conditions; ++c) {
    const double walking = first_passage(model, p, out.flanker_weights[c], poll);

    // Response time = base time + walk steps. Only the steps at which a
    // boundary can be reached are added: the parity's (see Passage) up to
    // the last step with a passage. Every step left out holds an exact
    // zero, whose product would add nothing, so the sums are the same.
    double* upper = out.upper + static_cast<std::ptrdiff_t>(c) * out.time_count;
    double* lower = out.lower + static_cast<std::ptrdiff_t>(c) * out.time_count;
    std::fill(upper, upper + out.time_count, 0.0);
    std::fill(lower, lower + out.time_count, 0.0);
    const Reached reached_upper = reached_steps(p.upper, p.horizon, p.upper_parity);
    const Reached reached_lower = reached_steps(p.lower, p.horizon, p.lower_parity);
    for (std::size_t b = 0; b < p.base.count; ++b) {
      const double mass = p.base.mass[b];
      if (mass == 0.0) continue;
      const std::int64_t offset = p.base.first + static_cast<std::int64_t>(b) - out.first_time;
      add_shifted(mass, p.upper, reached_upper, offset, upper);
      add_shifted(mass, p.lower, reached_lower, offset, lower);
      poll.spend(static_cast<std::int64_t>(p.horizon));
    }
    out.no_response[c] = walking;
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
                                  int* drift_kind, int* status) {
  quorvel::DriftSource drift{};
  if (!quorvel::drift_source(*drift_kind, *spot_width, *shrink_rate, &drift)) {
    *status = quorvel::kRefused;
    return;
  }
  const quorvel::WalkModel model{*boundary,   *nondecision, *nondecision_range,
                                 *start_range, drift,        *step_limit,
                                 *node_count,  drift_values, drift_weights};
  const quorvel::Outputs out{*condition_count, flanker_weights, *first_time,
                             *time_count,      upper,           lower,
                             no_response};
  *status = quorvel::distribution(model, out);
}
