// SPDX-License-Identifier: MIT
// The body of the SSE2 and AVX2 rows of the RGB to YUV conversion (rgb_to_yuv_rows.h),
// included by each unit after its Ops: O::V holds O::kWidth pixels, one a 32-bit lane. Each
// output is the portable rows' own integer sum, taken as two products of 16-bit pairs (madd):
// (B, R) and (G, X), with the weight of X split between its two places, so the bytes are the
// portable rows'. Chroma sums the pixels it covers in 16 bits first (at most 4 x 255). A row's
// last pixels that fill no whole group of four vectors are the portable rows'.
#ifndef VORNEL_CLI_RGB_TO_YUV_SIMD_H
#define VORNEL_CLI_RGB_TO_YUV_SIMD_H

#include "rgb_to_yuv_rows.h"

namespace vornel::cli::media::yuv_rows {
namespace {

// The (B, R) pairs of a vector of pixels: B in the low 16 bits of each lane, R in the high.
template <class O>
typename O::V br_pairs(typename O::V p) {
  return O::and_(p, O::set32(0x00FF00FF));
}

// The (G, X) pairs, X being the output's split channel.
template <class O>
typename O::V gx_pairs(typename O::V p, const Output& o) {
  const typename O::V g = O::and_(O::srl32(p, 8), O::set32(0xFF));
  return O::or_(g, O::and_(O::sll32(p, o.x_shift), O::set32(0x00FF0000)));
}

template <class O>
typename O::V weighted(typename O::V br, typename O::V gx, typename O::V w_br, typename O::V w_gx) {
  return O::add32(O::madd16(br, w_br), O::madd16(gx, w_gx));
}

// The pairs of one vector of pixel columns, summed over the two rows, for U's and V's X.
template <class O>
void column_sums(const uint32_t* r0, const uint32_t* r1, const Weights& k, typename O::V& br, typename O::V& gu,
                 typename O::V& gv) {
  const typename O::V a = O::load(r0), b = O::load(r1);
  br = O::add16(br_pairs<O>(a), br_pairs<O>(b));
  gu = O::add16(gx_pairs<O>(a, k.u), gx_pairs<O>(b, k.u));
  gv = O::add16(gx_pairs<O>(a, k.v), gx_pairs<O>(b, k.v));
}

// Two neighbouring columns' sums into one: the even lanes of a and then of b.
template <class O>
typename O::V across(typename O::V a, typename O::V b) {
  return O::evens(O::add16(a, O::srl64(a, 32)), O::add16(b, O::srl64(b, 32)));
}

template <class O>
void luma_rows(const uint32_t* rgb, int w, uint8_t* y, const Weights& k) {
  typedef typename O::V V;
  const int group = 4 * O::kWidth;
  int x = 0;
  if (k.y.paired) {
    const V w_br = O::set32(k.y.br_pair), w_gx = O::set32(k.y.gx_pair), offset = O::set32(k.y_offset);
    for (; x + group <= w; x += group) {
      V s[4];
      for (int i = 0; i < 4; ++i) {
        const V p = O::load(rgb + x + i * O::kWidth);
        s[i] = O::sra32(O::add32(weighted<O>(br_pairs<O>(p), gx_pairs<O>(p, k.y), w_br, w_gx), offset), 16);
      }
      O::store_bytes(y + x, s[0], s[1], s[2], s[3]);
    }
  }
  luma_portable(rgb + x, w - x, y + x, k);
}

template <class O>
void chroma_rows(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                 const Weights& k) {
  typedef typename O::V V;
  const int group = 4 * O::kWidth;
  int x = 0;
  if (k.u.paired && k.v.paired) {
    const V u_br = O::set32(k.u.br_pair), u_gx = O::set32(k.u.gx_pair);
    const V v_br = O::set32(k.v.br_pair), v_gx = O::set32(k.v.gx_pair);
    const V offset = O::set32(k.c_offset << shift);
    for (; x + group <= samples; x += group) {
      V us[4], vs[4];
      for (int i = 0; i < 4; ++i) {
        const int c = step * (x + i * O::kWidth);
        V br, gu, gv;
        column_sums<O>(r0 + c, r1 + c, k, br, gu, gv);
        if (step == 2) {
          V br1, gu1, gv1;
          column_sums<O>(r0 + c + O::kWidth, r1 + c + O::kWidth, k, br1, gu1, gv1);
          br = across<O>(br, br1);
          gu = across<O>(gu, gu1);
          gv = across<O>(gv, gv1);
        }
        us[i] = O::sra32(O::add32(weighted<O>(br, gu, u_br, u_gx), offset), 16 + shift);
        vs[i] = O::sra32(O::add32(weighted<O>(br, gv, v_br, v_gx), offset), 16 + shift);
      }
      O::store_bytes(u + x, us[0], us[1], us[2], us[3]);
      O::store_bytes(v + x, vs[0], vs[1], vs[2], vs[3]);
    }
  }
  chroma_portable(r0 + step * x, r1 + step * x, samples - x, step, shift, u + x, v + x, k);
}

}  // namespace
}  // namespace vornel::cli::media::yuv_rows

#endif
