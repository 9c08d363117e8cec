// The exact distribution of the simulator's outcomes: the probability of
// every (boundary, response time) pair, found by carrying the probability
// of every walk position forward step by step.
#ifndef QUORVEL_DISTRIBUTION_DISTRIBUTION_H
#define QUORVEL_DISTRIBUTION_DISTRIBUTION_H

// For each of `condition_count` flanker weights and a drift distribution
// given as `node_count` values with weights summing to 1, with the drift
// schedule of kind *drift_kind (a DriftKind of walk/schedule.h; the
// spotlight's is read from spot_width and shrink_rate), writes into
// column c of upper and lower (time_count rows each) the probability that a
// trial ends at that boundary with response time first_time + k steps, and
// into no_response[c] the probability that it reaches no boundary within
// step_limit steps. *status is kOk on success, kWindowTooSmall when the
// time window is too small and kRefused when the arguments are outside what
// can be computed (NaN, a walk of more than a million positions, times
// beyond 32 bits, an unknown kind of schedule), the codes of contract/contract.h; the outputs are then
// left as given. Scratch memory comes from R_alloc, so a failed
// allocation is R's own error, and a long call answers interrupts.
extern "C" void spot_distribution(double* boundary, double* nondecision,
                                  double* spot_width, double* shrink_rate,
                                  double* nondecision_range,
                                  double* start_range, int* condition_count,
                                  double* flanker_weights, int* step_limit,
                                  int* node_count, double* drift_values,
                                  double* drift_weights, int* first_time,
                                  int* time_count, double* upper,
                                  double* lower, double* no_response,
                                  int* drift_kind, int* status);

#endif
