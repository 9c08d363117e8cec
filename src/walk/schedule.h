// The drift of each walk step, as the exact computation and the fit read
// it: a table of terms per step for each condition, and the step from
// which every step has the same terms.
//
// A step's drift at the trial drift d is formed from its three terms as
// down_probability() forms it (walk/steps.h): the spotlight's target share
// and its inner and outer flanker shares, the latter two times the
// condition's flanker weight, each times d. A model whose drift does not
// scale with a trial drift of its own can put its drift in the target
// term, with the other two 0, and walk a trial drift of 1.
//
// How the table is filled is the model's (DriftKind). The table has one
// layer per phase of the walk: a model whose drift changes when a second
// process finishes walks position x phase, a layer of terms for each
// phase, with the chance of moving on to the next phase at each step. The
// models so far have one phase.
#ifndef QUORVEL_WALK_SCHEDULE_H
#define QUORVEL_WALK_SCHEDULE_H

#include <cstdint>
#include <type_traits>

namespace quorvel {

// How a schedule is filled: from the spotlight's attention shares as it
// narrows, or with all of the drift from the first step on (the target's
// term 1, the flankers' 0).
enum DriftKind { kSpotlightDrift = 0, kConstantDrift = 1 };

// Whether `kind` names a DriftKind.
inline bool known_drift_kind(int kind) {
  return kind == kSpotlightDrift || kind == kConstantDrift;
}

// What fills a schedule: its kind, the spotlight's width and narrowing per
// step (read by kSpotlightDrift alone) and the walk's phases.
struct DriftSource {
  DriftKind kind;
  double spot_width, shrink_rate;
  int phases;
};

static_assert(std::is_trivially_destructible<DriftSource>::value, "");

// The spotlight's schedule, and the constant one.
inline DriftSource spotlight_drift(double spot_width, double shrink_rate) {
  return DriftSource{kSpotlightDrift, spot_width, shrink_rate, 1};
}
inline DriftSource constant_drift() { return DriftSource{kConstantDrift, 0.0, 0.0, 1}; }

// The source of kind number `kind` as R gives it (the spotlight's values
// read by its own kind alone) into *source; false, leaving it, when `kind`
// names no DriftKind.
inline bool drift_source(int kind, double spot_width, double shrink_rate,
                         DriftSource* source) {
  if (!known_drift_kind(kind)) return false;
  *source = kind == kSpotlightDrift ? spotlight_drift(spot_width, shrink_rate)
                                    : constant_drift();
  return true;
}

// The first step from which every step of a schedule has the same terms,
// or last_step + 1 when there is none up to last_step.
std::int64_t steady_step(const DriftSource& source, std::int64_t last_step);

// Fills the terms that all conditions share, of steps first .. last (entry
// j of each table is element j): the target's, the inner flankers' and
// the outer flankers' before they are weighted.
void fill_shared_terms(const DriftSource& source, std::int64_t first, std::int64_t last,
                       double* target, double* inner, double* outer);

// Whether a condition's flanker terms are its shared ones times its flanker
// weight (otherwise they are 0).
inline bool weighted_terms(const DriftSource& source) {
  return source.kind == kSpotlightDrift;
}

}  // namespace quorvel

#endif
