// The shrinking-spotlight diffusion simulator, as R's .C interface sees it.
#ifndef QUORVEL_SIMULATION_SPOTDIFFUSION_H
#define QUORVEL_SIMULATION_SPOTDIFFUSION_H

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

// The same simulation, always drawing through R's unif_rand() and
// Rf_rnorm(): spotdiffusion() gives identical results and generator states
// by a faster path under R's default generator, and this is what it is
// checked and timed against.
extern "C" void spotdiffusion_host(double* boundary, double* nondecision,
                                   double* drift_mean, double* spot_width,
                                   double* shrink_rate, double* nondecision_range,
                                   double* start_range, double* drift_sd,
                                   double* flanker_weight, int* trial_count,
                                   int* step_limit, double* lower_times,
                                   double* upper_times);

// For tests only: `n` normal draws of the inlined generator, as the walk
// draws a trial's drift, from .Random.seed and stored back as R would;
// `inlined` is 1 when the inlined generator made them and 0 when R's state
// or build leaves them to R (which then draws nothing).
extern "C" void inlined_normals(double* mean, double* sd, int* n, double* draws,
                                int* inlined);

#endif
