// SPDX-License-Identifier: MIT
// The SSE2 double kernel: every x86-64 CPU runs it. Four pixels per group, each channel as two
// vectors of two doubles (the body is vornel_kernel_simd.h).
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>

#include "vornel/vornel_kernel_x86.h"

namespace {

struct Sse2Ops {
  static const size_t kWidth = 4;
  // Pixels 0 and 1, and 2 and 3, each beside the exponent bits of 2^52.
  struct Pixels {
    __m128i lo, hi;
  };
  struct Doubles {
    __m128d lo, hi;
  };
  typedef __m128i Bytes;

  static Pixels load(const uint_32* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i exponent = _mm_set1_epi32(static_cast<int>(kVornelExponentOf2p52 >> 32));
    return {_mm_unpacklo_epi32(v, exponent), _mm_unpackhi_epi32(v, exponent)};
  }
  template <int C>
  static Doubles channel(const Pixels& v) {
    const __m128i keep = _mm_set1_epi64x(vornel_x86_channel_mask(C));
    const __m128d offset = _mm_set1_pd(kVornel2p52);
    return {_mm_sub_pd(_mm_castsi128_pd(_mm_and_si128(v.lo, keep)), offset),
            _mm_sub_pd(_mm_castsi128_pd(_mm_and_si128(v.hi, keep)), offset)};
  }
  static Doubles set(double d) { return {_mm_set1_pd(d), _mm_set1_pd(d)}; }
  static Doubles add(Doubles a, Doubles b) { return {_mm_add_pd(a.lo, b.lo), _mm_add_pd(a.hi, b.hi)}; }
  static Doubles sub(Doubles a, Doubles b) { return {_mm_sub_pd(a.lo, b.lo), _mm_sub_pd(a.hi, b.hi)}; }
  static Doubles mul(Doubles a, Doubles b) { return {_mm_mul_pd(a.lo, b.lo), _mm_mul_pd(a.hi, b.hi)}; }
  // MINPS and MAXPS return their second operand when either is not a number: above 255 gives
  // 255, below 0 and not a number give 0.
  static Bytes to_bytes(Doubles d) {
    __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(d.lo), _mm_cvtpd_ps(d.hi));
    f = _mm_max_ps(_mm_min_ps(_mm_set1_ps(255.0f), f), _mm_setzero_ps());
    return _mm_cvttps_epi32(f);
  }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) {
    const __m128i px = _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_slli_epi32(r, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
  }
  static void copy(uint_32* dst, const uint_32* src) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

void vornel_kernel_sse2(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_simd<Sse2Ops>(out, h, count, k);
}

void vornel_kernel_sse2_fused(uint_32* out, const VornelHistory* h, size_t count,
                              const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_simd_fused<Sse2Ops>(out, h, count, k, x_copy, y_copy);
}

#endif
