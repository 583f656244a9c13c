// SPDX-License-Identifier: MIT
#include "rgb_to_yuv.h"

#include <cmath>
#include <cstdint>

namespace vornel::cli::media {
namespace {

struct Weights {
  int yr, yg, yb, ur, ug, ub, vr, vg, vb;  // 16-bit fixed point
  int y_offset, c_offset;                  // with the rounding half
};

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
  const double ys = full ? 1.0 : 219.0 / 255, cs = full ? 1.0 : 224.0 / 255;
  auto fixed = [](double v) { return static_cast<int>(std::lround(v * 65536)); };
  Weights w;
  w.yr = fixed(kr * ys);
  w.yg = fixed(kg * ys);
  w.yb = fixed(kb * ys);
  w.ur = fixed(-kr / (2 * (1 - kb)) * cs);
  w.ug = fixed(-kg / (2 * (1 - kb)) * cs);
  w.ub = fixed(0.5 * cs);
  w.vr = fixed(0.5 * cs);
  w.vg = fixed(-kg / (2 * (1 - kr)) * cs);
  w.vb = fixed(-kb / (2 * (1 - kr)) * cs);
  w.y_offset = (full ? 0 : 16) * 65536 + 32768;
  w.c_offset = 128 * 65536 + 32768;
  return w;
}

inline int red(uint32_t p) { return static_cast<int>((p >> 16) & 255); }
inline int green(uint32_t p) { return static_cast<int>((p >> 8) & 255); }
inline int blue(uint32_t p) { return static_cast<int>(p & 255); }

inline uint8_t clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// An AVX2 clone beside the plain one, picked when the program loads. ThreadSanitizer
// instruments the picking function too, which then runs before the sanitizer is set up and
// crashes, so its build takes the plain rows (integers: the same bytes either way).
#if defined(__SANITIZE_THREAD__)
#define VORNEL_ROW_CLONES
#else
#define VORNEL_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// One row of luma.
VORNEL_ROW_CLONES void luma_row(const uint32_t* rgb, int w, uint8_t* y,
                                                                  const Weights& k) {
  for (int x = 0; x < w; ++x) {
    const uint32_t p = rgb[x];
    y[x] = clip((k.yr * red(p) + k.yg * green(p) + k.yb * blue(p) + k.y_offset) >> 16);
  }
}

// One row of chroma from the pixels of rows r0 and r1 (the same row for 4:2:2 and 4:4:4),
// `step` pixels across per sample (2 or 1); the sums are of 4, 2 or 1 pixels, scaled by `shift`.
VORNEL_ROW_CLONES void chroma_row(const uint32_t* r0, const uint32_t* r1, int samples,
                                                                    int step, int shift, uint8_t* u, uint8_t* v,
                                                                    const Weights& k) {
  const int offset = k.c_offset << shift;
  for (int x = 0; x < samples; ++x) {
    const uint32_t a = r0[step * x], b = r0[step * x + step - 1], c = r1[step * x], d = r1[step * x + step - 1];
    int R = red(a) + red(c), G = green(a) + green(c), B = blue(a) + blue(c);
    if (step == 2) R += red(b) + red(d), G += green(b) + green(d), B += blue(b) + blue(d);
    u[x] = clip((k.ur * R + k.ug * G + k.ub * B + offset) >> (16 + shift));
    v[x] = clip((k.vr * R + k.vg * G + k.vb * B + offset) >> (16 + shift));
  }
}

}  // namespace

bool rgb_to_yuv_handles(AVPixelFormat format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUV422P || format == AV_PIX_FMT_YUV444P ||
         format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

void rgb_to_yuv(const AVFrame* src, AVFrame* dst, AVColorSpace space, bool full_range) {
  const Weights k = weights(space, full_range);
  const int w = src->width, h = src->height;
  const AVPixelFormat f = static_cast<AVPixelFormat>(dst->format);
  const bool half_w = f != AV_PIX_FMT_YUV444P && f != AV_PIX_FMT_YUVJ444P;
  const bool half_h = f == AV_PIX_FMT_YUV420P || f == AV_PIX_FMT_YUVJ420P;
  auto row = [&](int y) {
    return reinterpret_cast<const uint32_t*>(src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0]);
  };
  for (int y = 0; y < h; ++y) luma_row(row(y), w, dst->data[0] + static_cast<ptrdiff_t>(y) * dst->linesize[0], k);
  const int rows = half_h ? (h + 1) / 2 : h;
  const int even = half_w ? w / 2 : w;  // samples made of whole pixel pairs
  for (int cy = 0; cy < rows; ++cy) {
    const uint32_t* r0 = row(half_h ? 2 * cy : cy);
    const uint32_t* r1 = half_h && 2 * cy + 1 < h ? row(2 * cy + 1) : r0;
    uint8_t* u = dst->data[1] + static_cast<ptrdiff_t>(cy) * dst->linesize[1];
    uint8_t* v = dst->data[2] + static_cast<ptrdiff_t>(cy) * dst->linesize[2];
    chroma_row(r0, r1, even, half_w ? 2 : 1, (half_w ? 1 : 0) + 1, u, v, k);
    if (half_w && (w & 1)) {  // the last column stands alone
      const uint32_t a = r0[w - 1], c = r1[w - 1];
      const int R = red(a) + red(c), G = green(a) + green(c), B = blue(a) + blue(c);
      u[even] = clip((k.ur * R + k.ug * G + k.ub * B + (k.c_offset << 1)) >> 17);
      v[even] = clip((k.vr * R + k.vg * G + k.vb * B + (k.c_offset << 1)) >> 17);
    }
  }
}

}  // namespace vornel::cli::media
