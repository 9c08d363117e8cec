// The shrinking-spotlight diffusion simulator, as R's .C interface sees it.
#ifndef QUORVEL_ROUTINE_SPOTDIFFUSION_H
#define QUORVEL_ROUTINE_SPOTDIFFUSION_H

// Simulates trial_count trials and writes the response time (in steps) of
// trial i into lower_times[i] or upper_times[i], by the boundary it reached;
// element 0 of each array and trials without a response are left as given.
// A negative boundary is reset to 0 in place. Draws come from R's generator,
// loaded and stored once per call (under R's defaults, through an inlined
// copy of its Mersenne-Twister that reads and writes .Random.seed).
extern "C" void spotdiffusion(double* boundary, double* nondecision,
                              double* drift_mean, double* spot_width,
                              double* shrink_rate, double* nondecision_range,
                              double* start_range, double* drift_sd,
                              double* flanker_weight, int* trial_count,
                              int* step_limit, double* lower_times,
                              double* upper_times);

#endif
