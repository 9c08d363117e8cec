/* The floor for the simulator's speed: the same number of generator draws
 * between one GetRNGstate()/PutRNGstate() pair, and nothing else. The sum
 * is returned so the compiler cannot drop the draws. Built by
 * bench-simulate.R with R CMD SHLIB; not part of the package. */
#include <R.h>
#include <Rmath.h>

void bare_draws(double *uniforms, double *normals, double *sink) {
  double sum = 0.0;
  GetRNGstate();
  for (double i = 0; i < *normals; ++i) sum += norm_rand();
  for (double i = 0; i < *uniforms; ++i) sum += unif_rand();
  PutRNGstate();
  *sink = sum;
}
