// Entry points that exist only for the tests and the benches: they expose
// what the package's own routines do inside, so that it can be checked
// against R and timed. Nothing in the package's R code calls them. Each is
// defined beside the code it exposes.
#ifndef QUORVEL_TESTING_ENTRY_POINTS_H
#define QUORVEL_TESTING_ENTRY_POINTS_H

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

// `n` normal draws of the inlined generator, as the walk
// draws a trial's drift, from .Random.seed and stored back as R would;
// `inlined` is 1 when the inlined generator made them and 0 when R's state
// or build leaves them to R (which then draws nothing).
extern "C" void inlined_normals(double* mean, double* sd, int* n, double* draws,
                                int* inlined);

// Down-probabilities of steps 1..steps, written into down[1..steps]: the
// table stored for a fixed drift when *fixed is nonzero, otherwise the
// per-trial computation at drift d. down needs steps + 1 elements.
extern "C" void step_probabilities(double* spot_width, double* shrink_rate,
                                   int* steps, double* flanker_weight,
                                   double* drift, int* fixed, double* down);

// inversion_quantile() of p[0..n-1] into value[0..n-1]; NaN where p is
// outside the range it covers.
extern "C" void normal_quantile(double* p, int* n, double* value);

#endif
