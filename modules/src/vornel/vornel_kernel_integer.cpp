// The integer step: sixteen-bit lanes, one per channel byte, two pixels to a 128-bit vector.
// Every partial sum stays within 16-bit signed integers (see vornel_kernel_integer.h), so
// wrapping multiplies and adds are exact, and saturating packing does the clamp to 0..255.
#include "vornel/vornel_kernel_integer.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <emmintrin.h>
#endif

void vornel_kernel_integer(uint_32* out, const VornelHistory* h, size_t count, const VornelIntegerWeights* w,
                           uint_32* x_copy, uint_32* y_copy) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  size_t p = 0;
#if defined(VORNEL_HAVE_X86_KERNELS)
  const __m128i zero = _mm_setzero_si128();
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  __m128i m[7];
  for (int j = 0; j < 7; ++j) m[j] = _mm_set1_epi16(w->m[j]);
  const __m128i count_left = _mm_cvtsi32_si128(w->shift > 0 ? w->shift : 0);
  const __m128i count_right = _mm_cvtsi32_si128(w->shift < 0 ? -w->shift : 0);
  for (; p + 4 <= count; p += 4) {
    __m128i lo = zero, hi = zero;
    __m128i x3 = zero;
    for (int j = 0; j < 7; ++j) {
      if (w->m[j] == 0) continue;  // an exact zero term, and a frame not read
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f[j] + p));
      if (j == 3) x3 = v;
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), m[j]));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), m[j]));
    }
    if (x_copy != nullptr) {
      if (w->m[3] == 0) x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f[3] + p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(x_copy + p), x3);
    }
    if (w->negate) {
      lo = _mm_sub_epi16(zero, lo);
      hi = _mm_sub_epi16(zero, hi);
    }
    lo = _mm_sra_epi16(_mm_sll_epi16(lo, count_left), count_right);
    hi = _mm_sra_epi16(_mm_sll_epi16(hi, count_left), count_right);
    const __m128i px = _mm_and_si128(_mm_packus_epi16(lo, hi), colour);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), px);
    if (y_copy != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(y_copy + p), px);
  }
#endif
  for (; p < count; ++p) {
    const uint_32 x3 = f[3][p];
    const uint_32 v = vornel_pixel_integer(w, f[0][p], f[1][p], f[2][p], x3, f[4][p], f[5][p], f[6][p]);
    if (x_copy != nullptr) x_copy[p] = x3;
    out[p] = v;
    if (y_copy != nullptr) y_copy[p] = v;
  }
}
