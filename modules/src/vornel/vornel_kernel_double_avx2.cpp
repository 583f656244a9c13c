// SPDX-License-Identifier: MIT
// The AVX2 double kernel: eight pixels per group, each channel as two vectors of four doubles
// (the body is vornel_kernel_simd.h). This unit is compiled for AVX2 and defines nothing with
// external linkage but the kernel: the dispatch takes it only on CPUs that have AVX2.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_kernel_x86.h"

#include "vornel/vornel_avx2_begin.h"

namespace {

struct Avx2Ops {
  static const size_t kWidth = 8;
  // The in-lane unpacks give pixels 0, 1, 4, 5 in `lo` and 2, 3, 6, 7 in `hi`, each beside
  // the exponent bits of 2^52; store puts them back in order.
  struct Pixels {
    __m256i lo, hi;
  };
  struct Doubles {
    __m256d lo, hi;
  };
  typedef __m256i Bytes;  // pixels 0, 1, 4, 5, 2, 3, 6, 7

  static Pixels load(const uint_32* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i exponent = _mm256_set1_epi32(static_cast<int>(kVornelExponentOf2p52 >> 32));
    return {_mm256_unpacklo_epi32(v, exponent), _mm256_unpackhi_epi32(v, exponent)};
  }
  template <int C>
  static Doubles channel(const Pixels& v) {
    const __m256i keep = _mm256_set1_epi64x(vornel_x86_channel_mask(C));
    const __m256d offset = _mm256_set1_pd(kVornel2p52);
    return {_mm256_sub_pd(_mm256_castsi256_pd(_mm256_and_si256(v.lo, keep)), offset),
            _mm256_sub_pd(_mm256_castsi256_pd(_mm256_and_si256(v.hi, keep)), offset)};
  }
  static Doubles set(double d) { return {_mm256_set1_pd(d), _mm256_set1_pd(d)}; }
  static Doubles add(Doubles a, Doubles b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static Doubles sub(Doubles a, Doubles b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  static Doubles mul(Doubles a, Doubles b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
  // MINPS and MAXPS return their second operand when either is not a number: above 255 gives
  // 255, below 0 and not a number give 0.
  static Bytes to_bytes(Doubles d) {
    __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(d.hi), _mm256_cvtpd_ps(d.lo));
    f = _mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), f), _mm256_setzero_ps());
    return _mm256_cvttps_epi32(f);
  }
  static void store(uint_32* out, Bytes b, Bytes g, Bytes r) {
    const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(r, 16));
    // 64-bit units 0, 2, 1, 3: pixels 0-1, 2-3, 4-5, 6-7.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(px, 0xD8));
  }
  static void copy(uint_32* dst, const uint_32* src) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  }
};

}  // namespace

#include "vornel/vornel_kernel_simd.h"

void vornel_kernel_avx2(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_simd<Avx2Ops>(out, h, count, k);
}

void vornel_kernel_avx2_fused(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k,
                              uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_simd_fused<Avx2Ops>(out, h, count, k, x_copy, y_copy);
}

#include "vornel/vornel_avx2_end.h"

#endif
