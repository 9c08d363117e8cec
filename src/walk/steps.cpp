/*
 * Thin .C wrappers that copy results of the header's inline walk functions into vectors the caller
 * allocated, so R sees the same doubles as the walk.
 */
#include "walk/steps.h"
#include "testing/entry_points.h"

#include <R_ext/Memory.h>

extern "C" void walk_layout(double* boundary, double* nondecision,
                            double* nondecision_range, int* step_limit,
                            double* step_unit, double* half_steps,
                            double* upper, double* first_time,
                            double* last_time) {
  // A boundary of 1 gives a unit of 0.1, 5 half steps and an upper position of 10.
  const quorvel::Geometry g = quorvel::walk_geometry(*boundary);
  *step_unit = g.step_unit;
  *half_steps = g.half_steps;
  *upper = g.upper;
  // The int limit is widened to double because the window is computed in doubles, where NaN and
  // infinity can pass through.
  const quorvel::TimeWindow w = quorvel::response_window(
      *nondecision, *nondecision_range, static_cast<double>(*step_limit));
  *first_time = w.first_time;
  *last_time = w.last_time;
}

// For the tests and benches only (testing/entry_points.h).
extern "C" void step_probabilities(double* spot_width, double* shrink_rate,
                                   int* steps, double* flanker_weight,
                                   double* drift, int* fixed, double* down) {
  std::size_t doubles = 0;
  // With no steps, or a size that overflows, down is left untouched.
  if (*steps <= 0 || !quorvel::StepTable::storage_size(*steps, &doubles)) return;
  // R reclaims this memory even if the table's interrupt check leaves by longjmp. Three steps take
  // 16 doubles, as unused entry 0 counts too.
  double* storage = reinterpret_cast<double*>(R_alloc(doubles, sizeof(double)));
  quorvel::InterruptPoll poll;
  const bool fixed_drift = *fixed != 0;
  const quorvel::StepTable table(storage, *spot_width, *shrink_rate, *steps,
                                 *flanker_weight, fixed_drift, *drift, poll);
  for (std::int64_t j = 1; j <= *steps; ++j) {
    down[j] = fixed_drift ? table.fixed_down(j) : table.down(j, *drift);
  }
}
