// Where the walk's random numbers come from. Two sources give the same
// numbers: R's generator through unif_rand() and Rf_rnorm(), for every
// generator kind R offers, and an inlined copy of R's default generator,
// Mersenne-Twister with Inversion normals, which works on a copy of the
// state in .Random.seed and skips R's call and dispatch per draw.
#ifndef QUORVEL_GENERATOR_GENERATOR_H
#define QUORVEL_GENERATOR_GENERATOR_H

#include "walk/exact_arith.h"
#include "generator/normal_quantile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <R_ext/Random.h>
#include <Rmath.h>

// A draw sits in the innermost loop of the walk: it must be inlined there,
// and the block refill, once per 624 draws, must not be.
#if defined(__GNUC__)
#define QUORVEL_INLINE inline __attribute__((always_inline))
#define QUORVEL_NOINLINE __attribute__((noinline))
#else
#define QUORVEL_INLINE inline
#define QUORVEL_NOINLINE
#endif

namespace quorvel {

// R's generator, whatever its kind.
struct HostGenerator {
  // Draws are made one at a time, on demand.
  static constexpr bool kBuffered = false;
  double uniform() { return unif_rand(); }
  double normal(double mean, double sd) { return Rf_rnorm(mean, sd); }
};

// MT19937 exactly as R runs it (src/main/RNG.c): a block of 624 words is
// regenerated when the position reaches 624, position 625 means "never
// seeded" and reseeds with 4357 first, and a draw is the tempered word
// times 2^-32, kept inside (0, 1) by R's fixup(). The draws of a block are
// made all at once, in a loop the compiler can vectorise, so that a draw in
// the walk is a load.
class MersenneTwister {
 public:
  static constexpr int kWords = 624;

  // `position` and `words` as .Random.seed holds them after its kind code.
  MersenneTwister(int position, const std::uint32_t* words)
      : position_(position), quantile_inlined_(inlined_quantile_agrees()) {
    for (int i = 0; i < kWords; ++i) mt_[i] = words[i];
    if (position_ < kWords) temper();
  }
  int position() const { return position_; }
  const std::uint32_t* words() const { return mt_; }

  QUORVEL_INLINE double uniform() {
    if (position_ >= kWords) refill();
    return draws_[position_++];
  }

  // The walk may also read the block's draws directly: ready() makes sure
  // at least one draw is left, regenerating the block as uniform() would,
  // and tells how many; pending() points at them, and take(n) marks the
  // first n as used. Call ready() only when a draw will certainly be made.
  static constexpr bool kBuffered = true;
  QUORVEL_INLINE int ready() {
    if (position_ >= kWords) refill();
    return kWords - position_;
  }
  const double* pending() const { return draws_ + position_; }
  void take(int n) { position_ += n; }

  // Rf_rnorm(mean, sd) with norm_rand() under Inversion: two uniforms make
  // a fraction with 2^27 in its denominator, then the normal quantile,
  // inlined unless it was found to differ from R's.
  QUORVEL_INLINE double normal(double mean, double sd) {
    if (std::isnan(mean) || !std::isfinite(sd) || sd < 0.0) return NAN;
    if (sd == 0.0 || !std::isfinite(mean)) return mean;
    constexpr double kBig = 134217728.0;  // 2^27
    double u = uniform();
    u = static_cast<double>(static_cast<int>(kBig * u)) + uniform();
    const double p = u / kBig;
    const double z = quantile_inlined_ ? inversion_quantile(p) : Rf_qnorm5(p, 0.0, 1.0, 1, 0);
    return mean + materialize(sd * z);
  }

 private:
  QUORVEL_NOINLINE void refill() {
    constexpr int kShift = 397;
    constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu;
    constexpr std::uint32_t kMatrix = 0x9908b0dfu;
    if (position_ == kWords + 1) seed(4357);
    const auto twist = [this](int k, int next, int far) {
      const std::uint32_t y = (mt_[k] & kUpper) | (mt_[next] & kLower);
      mt_[k] = mt_[far] ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
    };
    // Word k takes words k + 1 (not yet renewed) and k + 397 (renewed only
    // for k >= 227, and then 227 words earlier), so four neighbouring words
    // can be renewed at once, as long as a group does not straddle k = 227.
    int k = 0;
#if defined(__SSE2__)
    const auto twist4 = [this](int k, int far) {
      const __m128i upper = _mm_set1_epi32(static_cast<int>(kUpper));
      const __m128i lower = _mm_set1_epi32(static_cast<int>(kLower));
      const __m128i matrix = _mm_set1_epi32(static_cast<int>(kMatrix));
      const __m128i one = _mm_set1_epi32(1);
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt_ + k));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt_ + k + 1));
      const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt_ + far));
      const __m128i y = _mm_or_si128(_mm_and_si128(here, upper), _mm_and_si128(next, lower));
      const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(y, one), one);
      const __m128i renewed = _mm_xor_si128(_mm_xor_si128(there, _mm_srli_epi32(y, 1)),
                                            _mm_and_si128(odd, matrix));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mt_ + k), renewed);
    };
    for (; k + 4 <= kWords - kShift; k += 4) twist4(k, k + kShift);
#endif
    for (; k < kWords - kShift; ++k) twist(k, k + 1, k + kShift);
#if defined(__SSE2__)
    // Words 227 .. 622 come in whole groups of four.
    static_assert((kWords - 1 - (kWords - kShift)) % 4 == 0, "");
    for (; k + 4 <= kWords - 1; k += 4) twist4(k, k + kShift - kWords);
#else
    for (; k < kWords - 1; ++k) twist(k, k + 1, k + kShift - kWords);
#endif
    twist(kWords - 1, 0, kShift - 1);
    position_ = 0;
    temper();
  }

  // The draws of the whole block: tempered words times 2^-32; fixup() can
  // only move a 0, since a word is below 2^32. The product is formed from
  // the bits: 2^20 has a unit in the last place of 2^-32, so the word laid
  // into the low mantissa bits of 2^20 gives 2^20 + y * 2^-32 exactly, and
  // taking 2^20 away leaves y * 2^-32, the same double as the product,
  // in integer operations that vectorise.
  void temper() {
    constexpr std::uint64_t kTwoTo20 = 0x4130000000000000ull;
    int i = 0;
#if defined(__SSE2__)
    // Four words at a time; the same operations as the loop below.
    const __m128i mask_b = _mm_set1_epi32(static_cast<int>(0x9d2c5680u));
    const __m128i mask_c = _mm_set1_epi32(static_cast<int>(0xefc60000u));
    const __m128i high = _mm_set1_epi64x(static_cast<long long>(kTwoTo20));
    const __m128i zero = _mm_setzero_si128();
    const __m128d offset = _mm_set1_pd(1048576.0);
    const __m128d moved = _mm_set1_pd(0.5 * 2.328306437080797e-10);
    for (; i + 4 <= kWords; i += 4) {
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt_ + i));
      y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
      y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), mask_b));
      y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), mask_c));
      y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
      const __m128i is_zero = _mm_cmpeq_epi32(y, zero);
      const __m128i low_words = _mm_unpacklo_epi32(y, zero);
      const __m128i high_words = _mm_unpackhi_epi32(y, zero);
      const __m128i low_zero = _mm_unpacklo_epi32(is_zero, is_zero);
      const __m128i high_zero = _mm_unpackhi_epi32(is_zero, is_zero);
      const __m128d low = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(low_words, high)), offset);
      const __m128d high_part =
          _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(high_words, high)), offset);
      const __m128d low_mask = _mm_castsi128_pd(low_zero);
      const __m128d high_mask = _mm_castsi128_pd(high_zero);
      _mm_storeu_pd(draws_ + i, _mm_or_pd(_mm_and_pd(low_mask, moved),
                                          _mm_andnot_pd(low_mask, low)));
      _mm_storeu_pd(draws_ + i + 2, _mm_or_pd(_mm_and_pd(high_mask, moved),
                                              _mm_andnot_pd(high_mask, high_part)));
    }
#endif
    for (; i < kWords; ++i) {
      std::uint32_t y = mt_[i];
      y ^= (y >> 11);
      y ^= (y << 7) & 0x9d2c5680u;
      y ^= (y << 15) & 0xefc60000u;
      y ^= (y >> 18);
      const std::uint64_t bits = kTwoTo20 | y;
      double x;
      std::memcpy(&x, &bits, sizeof x);
      x -= 1048576.0;  // 2^20
      draws_[i] = y == 0u ? 0.5 * 2.328306437080797e-10 : x;
    }
  }

  void seed(std::uint32_t s) {
    for (int i = 0; i < kWords; ++i) {
      mt_[i] = s & 0xffff0000u;
      s = 69069u * s + 1u;
      mt_[i] |= (s & 0xffff0000u) >> 16;
      s = 69069u * s + 1u;
    }
    position_ = kWords;
  }

  std::uint32_t mt_[kWords];
  double draws_[kWords];
  int position_;
  bool quantile_inlined_;
};

static_assert(std::is_trivially_destructible<HostGenerator>::value, "");
static_assert(std::is_trivially_destructible<MersenneTwister>::value, "");

}  // namespace quorvel

#endif
