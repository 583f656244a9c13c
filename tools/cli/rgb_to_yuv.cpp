// SPDX-License-Identifier: MIT
#include "rgb_to_yuv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vornel/vornel_dispatch.h"

namespace vornel::cli::media {
namespace {

using yuv_rows::Output;
using yuv_rows::Weights;

// The pieces of one output's weights for the vector rows (rgb_to_yuv_rows.h): the channel of
// the largest weight is X, its weight halved between the (B, R) pair and the (G, X) pair.
Output paired(int r, int g, int b) {
  Output o{r, g, b, 0, 0, 0, false};
  const int ar = std::abs(r), ag = std::abs(g), ab = std::abs(b);
  // On a tie blue is preferred to green, and green to red.
  const int x = ab >= ag && ab >= ar ? 0 : ag >= ar ? 1 : 2;  // B, G or R
  const int w = x == 0 ? b : x == 1 ? g : r;
  // The split lets a large weight fit a signed 16-bit lane. Full-range BT.601 green is 38470,
  // above 32767, and becomes 19235 + 19235. Taking kept as the remainder makes the two add up to w
  // for odd weights too.
  const int kept = w - w / 2, moved = w / 2;
  const int br_b = x == 0 ? kept : b, br_r = x == 2 ? kept : r;
  const int gx_g = x == 1 ? kept : g, gx_x = moved;
  auto fits = [](int v) { return v >= INT16_MIN && v <= INT16_MAX; };
  // When any piece overflows 16 bits the flag is false, and the pairs packed below do not
  // represent the weights; r, g and b still do.
  o.paired = fits(br_b) && fits(br_r) && fits(gx_g) && fits(gx_x);
  auto lane = [](int low, int high) {
    // Going through uint16_t stops the sign of a negative low half from spilling into the high
    // half: lane(-1, 2) is 0x0002FFFF.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                            static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
  };
  o.br_pair = lane(br_b, br_r);
  o.gx_pair = lane(gx_g, gx_x);
  // Gives 16 for blue, 8 for green and 0 for red, the left shift that brings that channel's byte
  // of 0x00RRGGBB to bits 16..23.
  o.x_shift = 16 - 8 * x;
  return o;
}

Weights weights(AVColorSpace space, bool full) {
  double kr = 0.299, kb = 0.114;  // BT.601, also for unspecified matrices
  switch (space) {
    case AVCOL_SPC_BT709: kr = 0.2126, kb = 0.0722; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: kr = 0.2627, kb = 0.0593; break;
    case AVCOL_SPC_SMPTE240M: kr = 0.212, kb = 0.087; break;
    case AVCOL_SPC_FCC: kr = 0.30, kb = 0.11; break;
    default: break;
  }
  const double kg = 1 - kr - kb;
  // Limited range squeezes luma into 219 steps and chroma into 224; full range keeps the scale at
  // 1.
  const double ys = full ? 1.0 : 219.0 / 255, cs = full ? 1.0 : 224.0 / 255;
  auto fixed = [](double v) { return static_cast<int>(std::lround(v * 65536)); };
  Weights w;
  w.y = paired(fixed(kr * ys), fixed(kg * ys), fixed(kb * ys));
  w.u = paired(fixed(-kr / (2 * (1 - kb)) * cs), fixed(-kg / (2 * (1 - kb)) * cs), fixed(0.5 * cs));
  w.v = paired(fixed(0.5 * cs), fixed(-kg / (2 * (1 - kr)) * cs), fixed(-kb / (2 * (1 - kr)) * cs));
  // The 32768 is one half in 16.16, so the later right shift rounds to nearest. Limited-range
  // BT.601 white has weights summing to 56284; times 255 plus this offset is 15433764, which
  // shifts down to 235.
  w.y_offset = (full ? 0 : 16) * 65536 + 32768;
  w.c_offset = 128 * 65536 + 32768;
  return w;
}

inline int red(uint32_t p) { return static_cast<int>((p >> 16) & 255); }
inline int green(uint32_t p) { return static_cast<int>((p >> 8) & 255); }
inline int blue(uint32_t p) { return static_cast<int>(p & 255); }

// Rounding can go one past the top: full-range U for pure blue is 32768 * 255 + c_offset =
// 16777216, which shifts down to 256.
inline uint8_t clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// R, G and B may be sums over 2^shift pixels. The extra shift divides by that count, and the
// offset passed in must already be scaled to match.
inline uint8_t sample(const Output& o, int R, int G, int B, int offset, int shift) {
  return clip((o.r * R + o.g * G + o.b * B + offset) >> (16 + shift));
}

// True for any format other than the 4:4:4 pair, so it is meaningful only for formats
// rgb_to_yuv_handles accepts.
bool half_width(AVPixelFormat f) { return f != AV_PIX_FMT_YUV444P && f != AV_PIX_FMT_YUVJ444P; }
bool half_height(AVPixelFormat f) { return f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUVJ420P; }

}  // namespace

namespace yuv_rows {

void luma_portable(const uint32_t* rgb, int w, uint8_t* y, const Weights& k) {
  for (int x = 0; x < w; ++x) {
    const uint32_t p = rgb[x];
    y[x] = sample(k.y, red(p), green(p), blue(p), k.y_offset, 0);
  }
}

void chroma_portable(const uint32_t* r0, const uint32_t* r1, int samples, int step, int shift, uint8_t* u, uint8_t* v,
                     const Weights& k) {
  // The offset grows with the number of pixels summed, so the centre of 128 and the rounding
  // survive the larger shift.
  const int offset = k.c_offset << shift;
  for (int x = 0; x < samples; ++x) {
    // With step 1, b and d are the same pixels as a and c, so they are left out of the sum below.
    // That makes two pixels for step 1 and four for step 2, and shift must be 1 or 2 accordingly.
    const uint32_t a = r0[step * x], b = r0[step * x + step - 1], c = r1[step * x], d = r1[step * x + step - 1];
    int R = red(a) + red(c), G = green(a) + green(c), B = blue(a) + blue(c);
    if (step == 2) R += red(b) + red(d), G += green(b) + green(d), B += blue(b) + blue(d);
    u[x] = sample(k.u, R, G, B, offset, shift);
    v[x] = sample(k.v, R, G, B, offset, shift);
  }
}

}  // namespace yuv_rows

bool rgb_to_yuv_handles(AVPixelFormat format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P ||
         format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

// AVX2 is only an upper bound here; the other constructor lowers it to what the CPU supports.
RgbToYuv::RgbToYuv(AVColorSpace space, bool full_range) : RgbToYuv(space, full_range, VORNEL_ISA_AVX2) {}

RgbToYuv::RgbToYuv(AVColorSpace space, bool full_range, int isa)
    : k_(weights(space, full_range)), isa_(std::min(isa, vornel_cpu_isa())) {}

int RgbToYuv::slice_start(const AVFrame* dst, int i, int n) {
  const int h = dst->height;
  if (i >= n) return h;
  const int row = static_cast<int>(static_cast<long>(h) * i / n);
  // In 4:2:0 a chroma row covers two luma rows, so starts are made even to keep both in one slice.
  // Ten rows in four slices start at 0, 2, 4 and 6, and the last ends at 10.
  return half_height(static_cast<AVPixelFormat>(dst->format)) ? row & ~1 : row;
}

// Writes only the luma rows in [first, end) and the chroma rows belonging to them, so calls on
// disjoint ranges can share dst.
void RgbToYuv::convert_rows(const AVFrame* src, AVFrame* dst, int first, int end) const {
  using namespace yuv_rows;
  auto luma = isa_ >= VORNEL_ISA_AVX2 ? luma_avx2 : isa_ >= VORNEL_ISA_SSE2 ? luma_sse2 : luma_portable;
  auto chroma = isa_ >= VORNEL_ISA_AVX2 ? chroma_avx2 : isa_ >= VORNEL_ISA_SSE2 ? chroma_sse2 : chroma_portable;
  const int w = src->width, h = src->height;
  const AVPixelFormat f = static_cast<AVPixelFormat>(dst->format);
  const bool half_w = half_width(f), half_h = half_height(f);
  auto row = [&](int y) {
    return reinterpret_cast<const uint32_t*>(src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0]);
  };
  for (int y = first; y < end; ++y)
    luma(row(y), w, dst->data[0] + static_cast<ptrdiff_t>(y) * dst->linesize[0], k_);
  // The chroma rows that start in [first, end).
  const int from = half_h ? (first + 1) / 2 : first, to = half_h ? (end + 1) / 2 : end;
  const int even = half_w ? w / 2 : w;  // samples made of whole pixel pairs
  for (int cy = from; cy < to; ++cy) {
    const uint32_t* r0 = row(half_h ? 2 * cy : cy);
    // The last row of an odd height has no partner and is paired with itself. Formats with
    // full-height chroma do the same for every row.
    const uint32_t* r1 = half_h && 2 * cy + 1 < h ? row(2 * cy + 1) : r0;
    uint8_t* u = dst->data[1] + static_cast<ptrdiff_t>(cy) * dst->linesize[1];
    uint8_t* v = dst->data[2] + static_cast<ptrdiff_t>(cy) * dst->linesize[2];
    // The + 1 is there because two rows are always summed, even when r1 is r0.
    chroma(r0, r1, even, half_w ? 2 : 1, (half_w ? 1 : 0) + 1, u, v, k_);
    // For w = 5, even is 2 and covers columns 0..3; column 4 then gives a third sample, so chroma
    // rows must hold (w + 1) / 2 samples.
    if (half_w && (w & 1))  // the last column stands alone
      chroma_portable(r0 + w - 1, r1 + w - 1, 1, 1, 1, u + even, v + even, k_);
  }
}

void RgbToYuv::convert(const AVFrame* src, AVFrame* dst) const { convert_rows(src, dst, 0, src->height); }

// The weights are worked out again on each call, which an RgbToYuv object kept between frames
// avoids.
void rgb_to_yuv(const AVFrame* src, AVFrame* dst, AVColorSpace space, bool full_range) {
  RgbToYuv(space, full_range).convert(src, dst);
}

}  // namespace vornel::cli::media
