// Arithmetic helpers that keep the walk identical across compilers and flags.
#ifndef QUORVEL_WALK_EXACT_ARITH_H
#define QUORVEL_WALK_EXACT_ARITH_H

#include <cmath>
#include <cstdint>

// Draw-for-draw results rest on IEEE arithmetic evaluated as written: NaN
// and the infinities must behave as such, and no sum may be reassociated.
// -ffast-math breaks both without a word, so refuse to build under it.
#if defined(__FAST_MATH__)
#error "quorvel must not be compiled with -ffast-math: it reorders and fuses the walk's arithmetic, so a seed would no longer give the same trials; remove the flag (or add -fno-fast-math)"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "quorvel must not be compiled with -ffinite-math-only: the walk relies on NaN and infinity tests; remove the flag"
#endif

namespace quorvel {

// Returns x unchanged, but as a value the optimiser cannot see through.
//
// A product that feeds a sum must be rounded to double before the sum is
// formed. Left alone, a compiler targeting a CPU with FMA may fuse a * b + c
// into one instruction with a single rounding (GCC does so by default in GNU
// mode, and on aarch64 at any -O level), so the same seed would give other
// walks on other builds. An empty asm statement that claims to modify its
// operand blocks the fusion and costs nothing at run time; elsewhere a
// volatile round trip does the same job more slowly.
inline double materialize(double x) {
#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2_MATH__)))
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile double v = x;
  x = v;
#endif
  return x;
}

// A product rounded to double before it meets a sum: a * b + c as written,
// two roundings, never a fused multiply-add (see materialize()).
inline double product(double a, double b) { return materialize(a * b); }

// Two doubles in one vector register, where the compiler has such vectors
// (GCC and Clang), for the walk's hottest loop: the same operations, lane
// by lane, as on two doubles, so the same results. Defining
// QUORVEL_NO_DOUBLE_PAIRS builds the plain loop instead, as on other
// machines, so that the two can be compared.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(QUORVEL_NO_DOUBLE_PAIRS)
#define QUORVEL_DOUBLE_PAIRS 1
typedef double DoublePair __attribute__((vector_size(16)));

inline DoublePair materialize(DoublePair x) {
#if defined(__x86_64__)
  __asm__("" : "+x"(x));
#else
  __asm__("" : "+w"(x));
#endif
  return x;
}
#endif

// Nearest whole number, ties away from zero, kept as a double: the same
// value as std::round() for every input, sign of zero included, but inlined
// (std::round is a library call on baseline x86-64). Only doubles below 2^52
// in magnitude can have a fraction, and only they are converted to an
// integer, where the conversion is exact; NaN, the infinities and larger
// values come back unchanged.
inline double round_away(double x) {
  constexpr double kNoFraction = 4503599627370496.0;  // 2^52
  if (!(std::fabs(x) < kNoFraction)) return x;
  double whole = static_cast<double>(static_cast<std::int64_t>(x));
  const double fraction = x - whole;  // exact
  if (fraction >= 0.5) {
    whole += 1.0;
  } else if (fraction <= -0.5) {
    whole -= 1.0;
  }
  return std::copysign(whole, x);
}

}  // namespace quorvel

#endif
