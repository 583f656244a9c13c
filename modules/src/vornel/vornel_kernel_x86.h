// The end of the per-pixel step on x86, shared by the vector kernels: four single-precision
// channel values clamped and truncated, and three channels of four pixels packed and stored.
// Each kernel unit includes this under its own instruction set.
#ifndef VORNEL_KERNEL_X86_H
#define VORNEL_KERNEL_X86_H

#include <emmintrin.h>

#include "basic_types.h"

namespace {

// Above 255: 255; below 0, and not a number: 0; then truncated toward zero. MINPS and MAXPS
// return their second operand when either is not a number, which the operand order uses.
inline __m128i vornel_x86_channel_bytes(__m128 f) {
  f = _mm_min_ps(_mm_set1_ps(255.0f), f);
  f = _mm_max_ps(f, _mm_setzero_ps());
  return _mm_cvttps_epi32(f);
}

inline void vornel_x86_store(uint_32* out, __m128i b, __m128i g, __m128i r) {
  const __m128i px = _mm_or_si128(_mm_or_si128(b, _mm_slli_epi32(g, 8)), _mm_slli_epi32(r, 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
}

}  // namespace

#endif
