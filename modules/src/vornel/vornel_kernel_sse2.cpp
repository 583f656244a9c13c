// The SSE2 kernel: every x86-64 CPU runs it. Four pixels per group, each channel as two
// vectors of two doubles.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

#include "vornel/vornel_kernel_x86.h"

namespace {

struct Sse2Ops {
  static const size_t kWidth = 4;
  typedef __m128i Pixels;
  struct Doubles {
    __m128d lo, hi;
  };
  typedef __m128i Bytes;

  static Pixels load(const uint_32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  template <int C>
  static Doubles channel(Pixels v) {
    const __m128i bytes = _mm_and_si128(_mm_srli_epi32(v, 8 * C), _mm_set1_epi32(0xFF));
    return {_mm_cvtepi32_pd(bytes), _mm_cvtepi32_pd(_mm_shuffle_epi32(bytes, _MM_SHUFFLE(3, 2, 3, 2)))};
  }
  static Doubles set(double d) { return {_mm_set1_pd(d), _mm_set1_pd(d)}; }
  static Doubles add(Doubles a, Doubles b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static Doubles sub(Doubles a, Doubles b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static Doubles mul(Doubles a, Doubles b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  static Bytes to_bytes(Doubles d) { return vornel_x86_channel_bytes(_mm_movelh_ps(_mm_cvtpd_ps(d.lo), _mm_cvtpd_ps(d.hi))); }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) { vornel_x86_store(out, b, g, r); }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

void vornel_kernel_sse2(uint_32* out, const VornelHistory* h, size_t count, const VornelCoefficients* k) {
  vornel_kernel_simd<Sse2Ops>(out, h, count, k);
}

#endif
