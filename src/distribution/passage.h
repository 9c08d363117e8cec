// The first-passage computation behind exact predictions and fits: the
// probability of every walk position carried forward step by step (and in
// closed form once every step to come is alike), for a spread of starting
// points and drifts, and the spread of base times that turns walk steps
// into response times. Memory comes from the caller, so
// that no frame here owns anything an interrupt could leak.
#ifndef QUORVEL_DISTRIBUTION_PASSAGE_H
#define QUORVEL_DISTRIBUTION_PASSAGE_H

#include "threads/team.h"
#include "walk/schedule.h"
#include "walk/steps.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>


namespace quorvel {

// The walk of one computation: the lattice, the spreads of base times and
// starting points, what fills its drift schedule (walk/schedule.h) and a
// drift distribution given as `nodes` values with weights summing to 1.
struct WalkModel {
  double boundary, nondecision, nondecision_range, start_range;
  DriftSource drift;
  std::int64_t steps;  // step limit
  int nodes;
  const double* drift_values;
  const double* drift_weights;
};

// A distribution over the whole numbers first .. first + count - 1.
struct Spread {
  std::int64_t first;
  std::size_t count;
  double* mass;
};

// What a computation holds: the drift schedule's shared terms and a
// condition's weighted ones by step, two state vectors over the walk's
// positions and the scratch of the closed form, the first passages at each boundary by walk step (entry 0
// unused) and those of one group of drift nodes, and the starting-point
// and base-time spreads.
struct Passage {
  Geometry geometry;
  TimeWindow window;
  std::int64_t last_step;  // steps propagated: 1 .. last_step
  std::size_t horizon;     // last_step + 1
  std::size_t width;       // slots of a state, kLowest .. upper + 1
  std::size_t state_size;  // doubles of each state vector
  double* target;
  double* inner;
  double* outer;
  double* weighted_inner;
  double* weighted_outer;
  double* now;
  double* next;
  double* steady;  // scratch of a steady walk in closed form
  double* lower;
  double* upper;
  // A group of drift nodes' first passages, before they are added to lower
  // and upper (first_passage()).
  double* group_lower;
  double* group_upper;
  // The parity (0 or 1) of the walk steps at which first passages at the
  // lower and at the upper boundary can occur, set by first_passage(), or
  // -1 when they can occur at any step (a spread of starts, a walk too
  // short for its start to lie inside, or a step that stalled).
  int lower_parity;
  int upper_parity;
  Spread start;
  Spread base;
  // Steps whose shared terms are filled: first_passage() fills them as
  // far as a walk goes, which is often far short of last_step.
  std::int64_t terms_through;
};

static_assert(std::is_trivially_destructible<WalkModel>::value, "");
static_assert(std::is_trivially_destructible<Spread>::value, "");
static_assert(std::is_trivially_destructible<Passage>::value, "");

// Lays out a computation of `model` that propagates the walk at most
// `last_step` steps (at most the step limit) and needs base times only up
// to `last_base` (any int64, the largest meaning all of them). False when the model cannot be computed without a cast of
// a double out of range (NaN, a walk of more than a million positions,
// times beyond 32 bits). Sets the sizes of `p`, not its pointers.
bool plan_passage(const WalkModel& model, std::int64_t last_step,
                  std::int64_t last_base, Passage* p);

// Doubles of memory a computation needs that propagates `last_step` steps
// on a walk with upper boundary `upper`, from `start_count` starting points
// and `base_count` base times; as a double, so that callers can bound it
// before any size is cast.
double passage_doubles(double last_step, double upper, double start_count,
                       double base_count);

// Doubles of memory a planned computation needs.
std::size_t passage_doubles(const Passage& p);

// Points the tables of `p` into `storage` of passage_doubles(p) doubles and
// fills the schedule, the two spreads and the closed form's sines.
void prepare_passage(const WalkModel& model, double* storage, Passage* p);

// First-passage probabilities at each boundary, by walk step, for the
// condition of flanker weight w (the weight its schedule's flanker terms
// take, see walk/schedule.h), summed over the drift nodes (in pairs of neighbouring nodes,
// then pair by pair), into p.lower and p.upper; returns the probability
// still walking after the last step.
double first_passage(const WalkModel& model, Passage& p, double w, InterruptPoll& poll);

// Threads that walk a computation's conditions and drift nodes side by
// side, with passage_thread_doubles() of scratch of their own.
struct PassageThreads {
  int count;
  double* storage;
};

static_assert(std::is_trivially_destructible<PassageThreads>::value, "");

// The most conditions first_passages() takes at once.
constexpr int kMaxConditions = 16;

// Doubles of scratch that `threads` threads need for a computation of
// `conditions` conditions that propagates `last_step` steps on a walk with
// upper boundary `upper`; 0 where first_passages() is not used (fewer than
// 2 threads, or more than kMaxConditions conditions). As a double, like
// passage_doubles().
double passage_thread_doubles(double last_step, double upper, int conditions, int threads);

// Whether a planned computation is worth spreading over threads: a drift
// that varies (several nodes a condition), or a schedule that changes over
// at least kThreadedSteps steps (below that, each condition's walk takes a
// few microseconds, less than handing it to a thread).
constexpr std::int64_t kThreadedSteps = 256;
bool worth_threads(const WalkModel& model, const Passage& p);

// first_passage() for each of the flanker weights weights[0 ..
// conditions - 1] at once, on threads.count (2 or more) threads: views[c]
// is p with condition c's own first passages (and weighted terms), and
// walking[c] what first_passage() returns for it. The same doubles as
// first_passage() condition by condition. No thread answers an
// interrupt, which would leave the others running on memory that R takes
// back; the work they do is spent on `poll` afterwards.
void first_passages(const WalkModel& model, Passage& p, const double* weights, int conditions,
                    const PassageThreads& threads, Passage* views, double* walking,
                    InterruptPoll& poll);

}  // namespace quorvel

#endif
