// SPDX-License-Identifier: MIT
// The AVX2 groups of the piece step: eight pixels a group, exact for every set
// vornel_piece_weights takes (see vornel_kernel_pieces.h for why). Compiled for AVX2; the
// dispatch table takes them only on CPUs that have it.
//
// The lanes. Each frame pair (x0, x1), (x2, x3), (y1, y2) becomes three vectors, one per
// colour channel, whose 32-bit lane i holds [channel of pixel i in frame a, the same in frame
// b] as two 16-bit words; byte 3 never enters a lane. Two word blends of the loaded vectors
// and their shifts, two masks and one more shift build them:
//   c = blend16(a, b << 16)    words [a.bg, b.bg]: blue is c & 0x00FF00FF, green c >>16 8
//   d = blend16(a >> 16, b)    words [a.rA, b.rA]: red is d & 0x00FF00FF
// (Loads two bytes before b and past a could stand for the shifts, but half of them cross a
// cache line, which on the module's frames cost more than the shifts save.) y3 stands alone,
// each channel in the low word of its lane beside a high word that meets a zero weight: blue
// y3 & 0xFF, green y3 >>16 8, red by a byte shuffle. One 16-bit multiply-add per lane vector
// and piece gives x_a q_a + x_b q_b in 32 bits, so the sums of channel c of pixels 0..7 end in
// lanes 0..7 of the channel's vector, in pixel order (pixels 0..3 in the low 128 bits, 4..7
// in the high). A first-order set (weights on x3 and y3 alone) makes one pair of those two
// frames and reads no other.
//
// The last stage in single precision (b0 a power of two): T = S1 + (S0 >> 15) (+ S2 2^15) and
// l = S0 & 0x7FFF as floats, (T 2^15 R) + (l R) rounded once; with float sums, the sums
// themselves, (S1 2^15 R) + (S0 R). By thresholds (any other b0, one or two pieces, where the
// setup's check takes the set): the estimate q, D = S - q A modulo 2^32 by VPMULLD, and one
// comparison whose mask (-1 where it fails) is added to q; the packs clamp
// (vornel_kernel_pieces.h has the argument). In double (the sets the check refuses): S =
// T 2^15 + l is below 2^42 in magnitude, so its bits beside those of
// 1.5 * 2^52 form the double 1.5 * 2^52 + S exactly, without a conversion instruction: the low
// word (T << 15) | l, which is (S1 << 15) + S0 modulo 2^32, and the high word (T >> 17) plus
// 0x43380000; subtracting 1.5 * 2^52 leaves S. Three pieces keep the conversions, S2 2^30 +
// (S1 2^15 + S0), as that sum can pass 2^51.
//
// Values clamp in two steps: MINPS against 255 first, then the conversion truncates, and the
// saturating packs send every negative value, and the integer indefinite of minus infinity, to
// 0. MINPS is there for values of 2^31 and more, which would convert to the integer indefinite
// too: where every sum the weights can form gives less than 2^30 (255 max(P, N) |R| < 2^30,
// the usual case), the groups leave it out. No value is ever not a number: S is finite and so
// are the scale factors.
#include "vornel/vornel_kernel.h"

#if defined(VORNEL_HAVE_X86_KERNELS)
#include <immintrin.h>

#include "vornel/vornel_kernel_pieces.h"

#include "vornel/vornel_avx2_begin.h"

namespace {

inline __m256i load(const uint_32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(uint_32* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Keeps the compiler from regrouping an accumulator's additions: regrouped, all products of a
// group are live at once and spill.
inline void settle(__m256i& v) { __asm__("" : "+x"(v)); }

// The last stages: single precision (from T and l, or from float sums), double, and double
// from converted sums.
enum Stage {
  kSingle,
  kFloatSums,
  kDouble,
  kDoubleConverted,
  kThreshold,  // by thresholds; Whole: F is 0; Fine: the estimate from S >> 15
  kThresholdWhole,
  kThresholdFine,
  kThresholdFineWhole
};

// Values to integers, truncated; Hold: MINPS against 255 first.
template <bool Hold>
inline __m256i truncate(__m256 v) {
  if constexpr (Hold) v = _mm256_min_ps(v, _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(v);
}

// One channel's eight sums as channel values (32-bit lanes; kDouble leaves pixels 0, 1, 4, 5
// in the low half and 2, 3, 6, 7 in the high half, the others keep their order).
template <int Pieces, Stage Last, bool Hold>
inline __m256i channel_values(const __m256i* s, const VornelPieceWeights* w) {
  if constexpr (Last >= kThreshold) {
    // q = nearest(fl32(e) H); D = S 2^k - q A modulo 2^32; q - 1 + [fl32(D) + u K >= q F],
    // the comparison's mask being -1 where it fails.
    constexpr bool kFine = Last == kThresholdFine || Last == kThresholdFineWhole;
    constexpr bool kWhole = Last == kThresholdWhole || Last == kThresholdFineWhole;
    const __m256i e = Pieces < 2 ? s[0] : kFine ? _mm256_add_epi32(s[1], _mm256_srai_epi32(s[0], 15)) : s[1];
    const __m256i sum = Pieces >= 2 ? _mm256_add_epi32(_mm256_slli_epi32(s[1], 15), s[0])
                                    : _mm256_sll_epi32(s[0], _mm_cvtsi32_si128(w->sum_shift));
    const __m256i q = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(e), _mm256_set1_ps(w->estimate)));
    const __m256i d = _mm256_sub_epi32(sum, _mm256_mullo_epi32(q, _mm256_set1_epi32(static_cast<int>(w->step))));
    const __m256 qf = _mm256_cvtepi32_ps(q);
    // u K: u is the spacing above the float below q, 2^(e - 23) for that float's exponent e, so
    // u K is K with e - 23 added to its exponent field, exactly (integer operations, off the
    // pipes that multiply).
    const __m256i below = _mm256_sub_epi32(_mm256_castps_si256(qf), _mm256_set1_epi32(1));
    int32_t half_step_bits;
    memcpy(&half_step_bits, &w->half_step, sizeof half_step_bits);
    const __m256 binade = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_and_si256(below, _mm256_set1_epi32(0x7F800000)),
                                                               _mm256_set1_epi32(half_step_bits - (150 << 23))));
    if constexpr (kWhole) {
      // fl32(D) + u K >= 0 exactly when D + floor(u K) >= 0 (u K >= 0 is below 2^15 for q in
      // 1..256): integer operations, off the pipe that multiplies.
      return _mm256_add_epi32(q, _mm256_srai_epi32(_mm256_add_epi32(d, _mm256_cvttps_epi32(binade)), 31));
    } else {
      const __m256 left = _mm256_add_ps(_mm256_cvtepi32_ps(d), binade);
      const __m256 right = _mm256_mul_ps(qf, _mm256_set1_ps(w->fraction));
      return _mm256_add_epi32(q, _mm256_castps_si256(_mm256_cmp_ps(left, right, _CMP_LT_OQ)));
    }
  } else if constexpr (Last == kFloatSums) {
    __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(s[0]), _mm256_set1_ps(w->low));
    if constexpr (Pieces >= 2) v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s[1]), _mm256_set1_ps(w->high)), v);
    return truncate<Hold>(v);
  } else if constexpr (Last == kSingle) {
    __m256i t = _mm256_srai_epi32(s[0], 15);
    if constexpr (Pieces >= 2) t = _mm256_add_epi32(t, s[1]);
    if constexpr (Pieces >= 3) t = _mm256_add_epi32(t, _mm256_slli_epi32(s[2], 15));
    const __m256i l = _mm256_and_si256(s[0], _mm256_set1_epi32(0x7FFF));
    return truncate<Hold>(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(t), _mm256_set1_ps(w->high)),
                                  _mm256_mul_ps(_mm256_cvtepi32_ps(l), _mm256_set1_ps(w->low))));
  } else if constexpr (Last == kDouble) {
    __m256i lo = s[0], hi = _mm256_srai_epi32(s[0], 15);
    if constexpr (Pieces >= 2) {
      lo = _mm256_add_epi32(_mm256_slli_epi32(s[1], 15), s[0]);
      hi = _mm256_add_epi32(hi, s[1]);
    }
    hi = _mm256_add_epi32(_mm256_srai_epi32(hi, 17), _mm256_set1_epi32(0x43380000));
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
    const __m256d scale = _mm256_set1_pd(w->scale);
    const __m256d d0 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_unpacklo_epi32(lo, hi)), magic);
    const __m256d d1 = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_unpackhi_epi32(lo, hi)), magic);
    return truncate<Hold>(_mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(d1, scale)), _mm256_cvtpd_ps(_mm256_mul_pd(d0, scale))));
  } else {
    auto half = [&](int upper) {
      auto part = [&](__m256i v) {
        return _mm256_cvtepi32_pd(upper ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
      };
      __m256d sum = _mm256_add_pd(_mm256_mul_pd(part(s[1]), _mm256_set1_pd(32768.0)), part(s[0]));
      sum = _mm256_add_pd(_mm256_mul_pd(part(s[2]), _mm256_set1_pd(1073741824.0)), sum);
      return _mm256_cvtpd_ps(_mm256_mul_pd(sum, _mm256_set1_pd(w->scale)));
    };
    // Pixels 0..3 in the low half, 4..7 in the high: the lanes keep their order.
    return truncate<Hold>(_mm256_set_m128(half(1), half(0)));
  }
}

// Two weights as the 16-bit words of every 32-bit lane.
inline __m256i weight_pair(int16_t a, int16_t b) {
  return _mm256_set1_epi32(
      static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(a)) | static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}

// The weight pairs (x0, x1), (x2, x3), (y1, y2), (y3, 0) of each piece, as 32-bit lanes, and
// the first-order pair (x3, y3).
template <int Pieces>
struct GroupWeights {
  __m256i q[3][4];
  __m256i first[3];
  explicit GroupWeights(const VornelPieceWeights* w) {
    for (int k = 0; k < Pieces; ++k) {
      for (int pair = 0; pair < 4; ++pair) q[k][pair] = weight_pair(w->q[k][2 * pair], w->q[k][2 * pair + 1]);
      first[k] = weight_pair(w->q[k][3], w->q[k][6]);
    }
  }
};

// The three channel lane vectors of the frame pair (a, b).
inline void pair_lanes(__m256i a, __m256i b, __m256i* lanes) {
  const __m256i bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i c = _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
  lanes[0] = _mm256_and_si256(c, bytes);
  lanes[1] = _mm256_srli_epi16(c, 8);
  lanes[2] = _mm256_and_si256(_mm256_blend_epi16(_mm256_srli_epi32(a, 16), b, 0xAA), bytes);
}

// The same three vectors from byte shuffles alone, for the single-precision stages, whose
// lanes may hold any channel of any pixel: u and v interleave the words of a and b (pixels 0
// and 1, 2 and 3 of each half), w is pixels 1 and 2 from both, and one byte shuffle of each
// puts [a, b] of a channel in each lane's two words. Lanes, per 128-bit half: [B0 G0 R0 B1],
// [B2 B3 G3 R3] and [G1 R1 G2 R2]. Shuffles run beside the multiply-adds, where the masks and
// blends take the pipe the multiply-adds need.
inline void shuffled_pair_lanes(__m256i a, __m256i b, __m256i* lanes) {
  const __m256i u = _mm256_unpacklo_epi16(a, b), v = _mm256_unpackhi_epi16(a, b);
  const __m256i w = _mm256_alignr_epi8(v, u, 8);
  lanes[0] = _mm256_shuffle_epi8(u, _mm256_setr_epi8(0, -1, 2, -1, 1, -1, 3, -1, 4, -1, 6, -1, 8, -1, 10, -1, 0, -1, 2,
                                                      -1, 1, -1, 3, -1, 4, -1, 6, -1, 8, -1, 10, -1));
  lanes[1] = _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, -1, 2, -1, 8, -1, 10, -1, 9, -1, 11, -1, 12, -1, 14, -1, 0, -1,
                                                      2, -1, 8, -1, 10, -1, 9, -1, 11, -1, 12, -1, 14, -1));
  lanes[2] = _mm256_shuffle_epi8(w, _mm256_setr_epi8(1, -1, 3, -1, 4, -1, 6, -1, 9, -1, 11, -1, 12, -1, 14, -1, 1, -1,
                                                      3, -1, 4, -1, 6, -1, 9, -1, 11, -1, 12, -1, 14, -1));
}

// y3 alone in those lanes, each channel in the low word beside a zero word.
inline void shuffled_lanes(__m256i y3, __m256i* lanes) {
  lanes[0] = _mm256_shuffle_epi8(y3, _mm256_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1, 0, -1,
                                                       -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 4, -1, -1, -1));
  lanes[1] = _mm256_shuffle_epi8(y3, _mm256_setr_epi8(8, -1, -1, -1, 12, -1, -1, -1, 13, -1, -1, -1, 14, -1, -1, -1, 8,
                                                       -1, -1, -1, 12, -1, -1, -1, 13, -1, -1, -1, 14, -1, -1, -1));
  lanes[2] = _mm256_shuffle_epi8(y3, _mm256_setr_epi8(5, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1, 5, -1,
                                                       -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 10, -1, -1, -1));
}

// The stages whose lanes come from shuffled_pair_lanes.
constexpr bool shuffled(Stage last) { return last == kSingle || last == kFloatSums || last >= kThreshold; }

// The piece sums of one group of eight pixels from pixel p, acc[piece][lane vector]; First: a
// first-order set, from x3 and y3 alone.
template <int Pieces, Stage Last, bool Fused, bool First>
__attribute__((always_inline)) inline void group_sums(const uint_32* const* frames, size_t p,
                                                      const GroupWeights<Pieces>& q, uint_32* x_copy,
                                                      __m256i (&acc)[3][3]) {
  for (int pair = 0; pair < (First ? 1 : 4); ++pair) {
    __m256i lanes[3];
    if (First || pair < 3) {
      const __m256i a = load(frames[First ? 3 : 2 * pair] + p), b = load(frames[First ? 6 : 2 * pair + 1] + p);
      if (Fused && First) store(x_copy + p, a);
      if (Fused && !First && pair == 1) store(x_copy + p, b);
      if constexpr (shuffled(Last)) shuffled_pair_lanes(a, b, lanes);
      else pair_lanes(a, b, lanes);
    } else if constexpr (shuffled(Last)) {
      shuffled_lanes(load(frames[6] + p), lanes);
    } else {
      const __m256i y3 = load(frames[6] + p);
      const __m256i red = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1, -1,
                                           6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
      lanes[0] = _mm256_and_si256(y3, _mm256_set1_epi32(0xFF));
      lanes[1] = _mm256_srli_epi16(y3, 8);
      lanes[2] = _mm256_shuffle_epi8(y3, red);
    }
    for (int k = 0; k < Pieces; ++k)
      for (int c = 0; c < 3; ++c) {
        const __m256i t = _mm256_madd_epi16(lanes[c], First ? q.first[k] : q.q[k][pair]);
        acc[k][c] = pair == 0 ? t : _mm256_add_epi32(acc[k][c], t);
        settle(acc[k][c]);
      }
  }
}

// The group's pixels from its sums, stored at pixel p.
template <int Pieces, Stage Last, bool Hold, bool Fused>
__attribute__((always_inline)) inline void group_pixels(uint_32* out, size_t p, const VornelPieceWeights* w,
                                                        uint_32* y_copy, const __m256i (&acc)[3][3]) {
  __m256i v[3];
  for (int c = 0; c < 3; ++c) {
    const __m256i s[3] = {acc[0][c], acc[Pieces > 1 ? 1 : 0][c], acc[Pieces > 2 ? 2 : 0][c]};
    v[c] = channel_values<Pieces, Last, Hold>(s, w);
  }
  // Per 128-bit half after the packs: blue of pixels 0..3, green, red, red (channel lanes), or
  // B0 G0 R0 B1 B2 B3 G3 R3 G1 R1 G2 R2 (shuffled lanes); to pixel words.
  const __m256i order = _mm256_setr_epi8(0, 4, 8, -1, 1, 5, 9, -1, 2, 6, 10, -1, 3, 7, 11, -1, 0, 4, 8, -1, 1, 5, 9,
                                         -1, 2, 6, 10, -1, 3, 7, 11, -1);
  const __m256i reorder = _mm256_setr_epi8(0, 1, 2, -1, 3, 8, 9, -1, 4, 10, 11, -1, 5, 6, 7, -1, 0, 1, 2, -1, 3, 8, 9,
                                           -1, 4, 10, 11, -1, 5, 6, 7, -1);
  const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[2]));
  __m256i px = _mm256_shuffle_epi8(packed, shuffled(Last) ? reorder : order);
  if constexpr (Last == kDouble) px = _mm256_permute4x64_epi64(px, 0xD8);  // 64-bit units 0, 2, 1, 3
  store(out + p, px);
  if constexpr (Fused) store(y_copy + p, px);
}

// The groups, in a software pipeline: each round forms the sums of one group and the pixels of
// the group before, so that the long chain from loads to stores of one group overlaps the
// next group's multiply-adds.
template <int Pieces, Stage Last, bool Hold, bool Fused, bool First>
__attribute__((noinline)) size_t groups(uint_32* out, const uint_32* const* f, size_t count,
                                        const VornelPieceWeights* w, uint_32* x_copy, uint_32* y_copy) {
  const GroupWeights<Pieces> q(w);
  const uint_32* const frames[7] = {f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
  if (count < 8) return 0;
  __m256i acc[3][3];  // [piece][lane vector]
  group_sums<Pieces, Last, Fused, First>(frames, 0, q, x_copy, acc);
  size_t p = 8;
  for (; p + 8 <= count; p += 8) {
    __m256i next[3][3];
    group_sums<Pieces, Last, Fused, First>(frames, p, q, x_copy, next);
    group_pixels<Pieces, Last, Hold, Fused>(out, p - 8, w, y_copy, acc);
    for (int k = 0; k < Pieces; ++k)
      for (int c = 0; c < 3; ++c) acc[k][c] = next[k][c];
  }
  group_pixels<Pieces, Last, Hold, Fused>(out, p - 8, w, y_copy, acc);
  return p;
}

template <int Pieces, Stage Last, bool First>
size_t groups_for(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, bool hold,
                  uint_32* x_copy, uint_32* y_copy) {
  if (hold)
    return x_copy != nullptr ? groups<Pieces, Last, true, true, First>(out, f, count, w, x_copy, y_copy)
                             : groups<Pieces, Last, true, false, First>(out, f, count, w, x_copy, y_copy);
  return x_copy != nullptr ? groups<Pieces, Last, false, true, First>(out, f, count, w, x_copy, y_copy)
                           : groups<Pieces, Last, false, false, First>(out, f, count, w, x_copy, y_copy);
}

// The threshold stages never need MINPS.
template <int Pieces, Stage Last, bool First>
size_t unheld_groups(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, uint_32* x_copy,
                     uint_32* y_copy) {
  return x_copy != nullptr ? groups<Pieces, Last, false, true, First>(out, f, count, w, x_copy, y_copy)
                           : groups<Pieces, Last, false, false, First>(out, f, count, w, x_copy, y_copy);
}

template <bool First>
size_t groups_of_shape(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w, bool hold,
                       uint_32* x_copy, uint_32* y_copy) {
  if (w->threshold) {
    const bool whole = w->fraction == 0;
    if (w->pieces == 1)
      return whole ? unheld_groups<1, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                   : unheld_groups<1, kThreshold, First>(out, f, count, w, x_copy, y_copy);
    if (w->fine)
      return whole ? unheld_groups<2, kThresholdFineWhole, First>(out, f, count, w, x_copy, y_copy)
                   : unheld_groups<2, kThresholdFine, First>(out, f, count, w, x_copy, y_copy);
    return whole ? unheld_groups<2, kThresholdWhole, First>(out, f, count, w, x_copy, y_copy)
                 : unheld_groups<2, kThreshold, First>(out, f, count, w, x_copy, y_copy);
  }
  if (w->float_sums)
    return w->pieces == 1 ? groups_for<1, kFloatSums, First>(out, f, count, w, hold, x_copy, y_copy)
                          : groups_for<2, kFloatSums, First>(out, f, count, w, hold, x_copy, y_copy);
  switch (w->pieces * 2 + (w->single ? 1 : 0)) {
    case 2: return groups_for<1, kDouble, First>(out, f, count, w, hold, x_copy, y_copy);
    case 3: return groups_for<1, kSingle, First>(out, f, count, w, hold, x_copy, y_copy);
    case 4: return groups_for<2, kDouble, First>(out, f, count, w, hold, x_copy, y_copy);
    case 5: return groups_for<2, kSingle, First>(out, f, count, w, hold, x_copy, y_copy);
    case 6: return groups_for<3, kDoubleConverted, First>(out, f, count, w, hold, x_copy, y_copy);
    default: return groups_for<3, kSingle, First>(out, f, count, w, hold, x_copy, y_copy);
  }
}

// Whether some sum of these pieces can reach 2^30 / |R|, so that a value can reach 2^30 and
// its conversion needs MINPS first.
bool needs_hold(const VornelPieceWeights* w) {
  double positive = 0, negative = 0;
  for (int j = 0; j < 8; ++j) {
    const double m = ldexp(w->q[2][j], 30) + ldexp(w->q[1][j], 15) + w->q[0][j];
    if (m > 0) positive += m;
    else negative -= m;
  }
  return !((positive > negative ? positive : negative) * 255 * fabs(w->scale) < 1073741824.0);
}

}  // namespace

size_t vornel_pieces_groups_avx2(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  const bool hold = needs_hold(w);
  return w->first_order ? groups_of_shape<true>(out, f, count, w, hold, x_copy, y_copy)
                        : groups_of_shape<false>(out, f, count, w, hold, x_copy, y_copy);
}

#include "vornel/vornel_avx2_end.h"

#endif
