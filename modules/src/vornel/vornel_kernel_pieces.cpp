// The piece step on AVX2: eight pixels a group. Each frame's bytes widen to 16 bits, frames
// pair up 16-bit lane by lane, and one multiply-add per pair and piece gives, in 32-bit lanes,
// x_a q_a + x_b q_b for every channel of two pixels (the top byte too, which is dropped at the
// end). The piece sums become doubles four channels at a time (see vornel_kernel_pieces.h).
#include "vornel/vornel_kernel_pieces.h"

// The pixels from p on, one at a time.
static void pieces_tail(uint_32* out, const uint_32* const* f, size_t p, size_t count, const VornelPieceWeights* w,
                        uint_32* x_copy, uint_32* y_copy) {
  for (; p < count; ++p) {
    const uint_32 x[7] = {f[0][p], f[1][p], f[2][p], f[3][p], f[4][p], f[5][p], f[6][p]};
    const uint_32 v = vornel_pixel_pieces(w, x);
    if (x_copy != NULL) x_copy[p] = x[3];
    out[p] = v;
    if (y_copy != NULL) y_copy[p] = v;
  }
}

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

int vornel_pieces_available(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

// One pixel's four channels from one 128-bit half of the piece sums, as doubles:
// S = S2 2^30 + (S1 2^15 + S0), times R.
template <int Pieces>
inline __m128 scaled(const __m128i* s, __m256d scale) {
  __m256d sum = _mm256_cvtepi32_pd(s[0]);
  if constexpr (Pieces >= 2) sum = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(s[1]), _mm256_set1_pd(32768.0)), sum);
  if constexpr (Pieces >= 3)
    sum = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(s[2]), _mm256_set1_pd(1073741824.0)), sum);
  return _mm256_cvtpd_ps(_mm256_mul_pd(sum, scale));
}

// The channels of pixels i (low half) and i + 4 (high half) as values 0..255 in 32-bit lanes:
// to single precision, clamped, truncated.
template <int Pieces>
inline __m256i channels(const __m256i* acc, __m256d scale) {
  __m128i lo[3], hi[3];
  for (int k = 0; k < Pieces; ++k) {
    lo[k] = _mm256_castsi256_si128(acc[k]);
    hi[k] = _mm256_extracti128_si256(acc[k], 1);
  }
  __m256 f = _mm256_set_m128(scaled<Pieces>(hi, scale), scaled<Pieces>(lo, scale));
  // MINPS and MAXPS return their second operand when either is not a number.
  f = _mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), f), _mm256_setzero_ps());
  return _mm256_cvttps_epi32(f);
}

// The same in single precision, for both pixels at once: S = T 2^15 + l exactly, and
// (T 2^15 R) + (l R) rounded once (see vornel_kernel_pieces.h).
template <int Pieces>
inline __m256i channels_single(const __m256i* acc, __m256 high, __m256 low) {
  __m256i t = _mm256_srai_epi32(acc[0], 15);
  if constexpr (Pieces >= 2) t = _mm256_add_epi32(t, acc[1]);
  if constexpr (Pieces >= 3) t = _mm256_add_epi32(t, _mm256_slli_epi32(acc[2], 15));
  const __m256i l = _mm256_and_si256(acc[0], _mm256_set1_epi32(0x7FFF));
  __m256 f = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(t), high), _mm256_mul_ps(_mm256_cvtepi32_ps(l), low));
  f = _mm256_max_ps(_mm256_min_ps(_mm256_set1_ps(255.0f), f), _mm256_setzero_ps());
  return _mm256_cvttps_epi32(f);
}

template <int Pieces, bool Single, bool Fused>
void pieces_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, uint_32* x_copy,
                   uint_32* y_copy, size_t* done) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256d scale = _mm256_set1_pd(w->scale);
  const __m256 high = _mm256_set1_ps(w->high), low = _mm256_set1_ps(w->low);
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  // The weight pairs (x0, x1), (x2, x3), (y1, y2), (y3, 0) of each piece, as 32-bit lanes.
  __m256i q[3][4];
  for (int k = 0; k < Pieces; ++k)
    for (int pair = 0; pair < 4; ++pair)
      q[k][pair] = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(w->q[k][2 * pair])) |
                                                      static_cast<uint32_t>(static_cast<uint16_t>(w->q[k][2 * pair + 1]))
                                                          << 16));
  size_t p = 0;
  for (; p + 8 <= count; p += 8) {
    // acc[k][i]: piece k's sums for pixel i (low half) and pixel i + 4 (high half), i = 0..3.
    __m256i acc[3][4];
    __m256i x3 = zero;
    for (int pair = 0; pair < 4; ++pair) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f[2 * pair] + p));
      const __m256i vb =
          pair < 3 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f[2 * pair + 1] + p)) : zero;
      if (pair == 1) x3 = vb;
      // Pixels 0, 1 | 4, 5 and 2, 3 | 6, 7 of each frame in 16-bit lanes, then a's and b's
      // channels side by side: pixel 0 | 4, 1 | 5, 2 | 6, 3 | 7.
      const __m256i alo = _mm256_unpacklo_epi8(va, zero), ahi = _mm256_unpackhi_epi8(va, zero);
      const __m256i blo = _mm256_unpacklo_epi8(vb, zero), bhi = _mm256_unpackhi_epi8(vb, zero);
      const __m256i pix[4] = {_mm256_unpacklo_epi16(alo, blo), _mm256_unpackhi_epi16(alo, blo),
                              _mm256_unpacklo_epi16(ahi, bhi), _mm256_unpackhi_epi16(ahi, bhi)};
      for (int k = 0; k < Pieces; ++k)
        for (int i = 0; i < 4; ++i) {
          const __m256i t = _mm256_madd_epi16(pix[i], q[k][pair]);
          acc[k][i] = pair == 0 ? t : _mm256_add_epi32(acc[k][i], t);
        }
    }
    if constexpr (Fused) _mm256_storeu_si256(reinterpret_cast<__m256i*>(x_copy + p), x3);
    __m256i px[4];
    for (int i = 0; i < 4; ++i) {
      const __m256i a[3] = {acc[0][i], acc[Pieces > 1 ? 1 : 0][i], acc[Pieces > 2 ? 2 : 0][i]};
      if constexpr (Single) {
        px[i] = channels_single<Pieces>(a, high, low);
      } else {
        px[i] = channels<Pieces>(a, scale);
      }
    }
    // Values in 32-bit lanes to pixel words: the in-lane packs leave pixels 0-3 in the low
    // half and 4-7 in the high half, in order.
    const __m256i result = _mm256_and_si256(
        _mm256_packus_epi16(_mm256_packs_epi32(px[0], px[1]), _mm256_packs_epi32(px[2], px[3])), colour);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), result);
    if constexpr (Fused) _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_copy + p), result);
  }
  *done = p;
}

template <bool Fused>
size_t pieces_body(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, uint_32* x_copy,
                   uint_32* y_copy) {
  size_t done = 0;
  switch (w->pieces * 2 + (w->single ? 1 : 0)) {
    case 2: pieces_groups<1, false, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
    case 3: pieces_groups<1, true, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
    case 4: pieces_groups<2, false, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
    case 5: pieces_groups<2, true, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
    case 6: pieces_groups<3, false, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
    default: pieces_groups<3, true, Fused>(out, f, count, w, x_copy, y_copy, &done); break;
  }
  return done;
}

}  // namespace

void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  const size_t p = x_copy != nullptr ? pieces_body<true>(out, f, count, w, x_copy, y_copy)
                                     : pieces_body<false>(out, f, count, w, nullptr, nullptr);
  pieces_tail(out, f, p, count, w, x_copy, y_copy);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

int vornel_pieces_available(void) { return 0; }

void vornel_kernel_pieces(uint_32* out, const VornelHistory* h, size_t count, const VornelPieceWeights* w,
                          uint_32* x_copy, uint_32* y_copy) {
  const uint_32* const f[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  pieces_tail(out, f, 0, count, w, x_copy, y_copy);
}

#endif
