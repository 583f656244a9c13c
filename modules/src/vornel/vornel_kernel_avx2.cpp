// The AVX2 kernel. Four pixels per group; each channel as one vector of four doubles, made
// exact without a conversion instruction: a byte shuffled into the low bits of the double
// 2^52, minus 2^52, is that byte.
//
// Only this unit is compiled for AVX2, and it defines nothing with external linkage but the
// kernel itself: the dispatch calls it only on CPUs that have AVX2.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")

#include "vornel/vornel_kernel_x86.h"

namespace {

struct Avx2Ops {
  static const size_t kWidth = 4;
  typedef __m256i Pixels;  // the four pixels in both 128-bit lanes
  typedef __m256d Doubles;
  typedef __m128i Bytes;

  static Pixels load(const uint_32* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // Byte C of pixels 0 and 1 from the low lane and of pixels 2 and 3 from the high lane, each
  // zero-extended to 64 bits and placed under the exponent of 2^52.
  template <int C>
  static Doubles channel(Pixels v) {
    const __m256i pick = _mm256_setr_epi8(C, -1, -1, -1, -1, -1, -1, -1, 4 + C, -1, -1, -1, -1, -1, -1, -1,  //
                                          8 + C, -1, -1, -1, -1, -1, -1, -1, 12 + C, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bits = _mm256_or_si256(_mm256_shuffle_epi8(v, pick), _mm256_set1_epi64x(0x4330000000000000LL));
    return _mm256_sub_pd(_mm256_castsi256_pd(bits), _mm256_set1_pd(4503599627370496.0));
  }
  static Doubles set(double d) { return _mm256_set1_pd(d); }
  static Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }
  static Doubles sub(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
  static Doubles mul(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
  static Bytes to_bytes(Doubles d) { return vornel_x86_channel_bytes(_mm256_cvtpd_ps(d)); }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) { vornel_x86_store(out, b, g, r); }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

__attribute__((target("avx2"))) void vornel_kernel_avx2(uint_32* out, const VornelHistory* h, size_t count,
                                                        const VornelCoefficients* k) {
  vornel_kernel_simd<Avx2Ops>(out, h, count, k);
}

#pragma GCC pop_options

#endif
