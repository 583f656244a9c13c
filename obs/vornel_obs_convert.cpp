// SPDX-License-Identifier: MIT
#include "vornel_obs_convert.h"

#include <math.h>
#include <string.h>

namespace {

// Turns YUV frames, and packed 24-bit BGR, into tightly packed 32-bit words: alpha in the top
// byte, then red, green and blue. The tables from vornel_obs_yuv_tables must be filled before a
// YUV frame is converted. vornel_obs_to_rgb picks a reader by format; a YUV reader walks the rows
// and gives row() a lambda that unpacks a chunk to one Y, U and V per pixel, which yuv_row
// multiplies out. Nothing is kept between calls, so separate bands can be converted at once from
// the same tables. vornel_obs_write later joins colour and alpha words into rows with their own
// stride.
const int kRowChunk = 1024;  // pixels converted per pass through the arithmetic

// Needs lo <= hi; the tables keep that for the sample ranges by raising an upper bound that falls
// below its lower one.
inline int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The arithmetic on rows of Y, U, V samples and alpha bytes, one of each per pixel: integers
// only, so the AVX2 clones (eight pixels a step) give the same words as the plain ones.
template <class S>
__attribute__((always_inline)) inline void yuv_core(const S* y, const S* u, const S* v, const uint8_t* a, uint32_t n,
                                                    const VornelYuvDepth* t, uint32_t* out) {
  // Local copies, because writes through out could alias the int32_t table as far as the compiler
  // knows, and reloading it per pixel would hinder vectorising.
  const int32_t k00 = t->k[0][0], k01 = t->k[0][1], k02 = t->k[0][2], o0 = t->offset[0];
  const int32_t k10 = t->k[1][0], k11 = t->k[1][1], k12 = t->k[1][2], o1 = t->offset[1];
  const int32_t k20 = t->k[2][0], k21 = t->k[2][1], k22 = t->k[2][2], o2 = t->offset[2];
  const int32_t ly = t->lower[0], hy = t->upper[0], lu = t->lower[1], hu = t->upper[1], lv = t->lower[2],
                hv = t->upper[2];
  const int32_t shift = t->shift;
  for (uint32_t x = 0; x < n; ++x) {
    // Samples are limited to the table's range before the matrix: with a lower bound of 16, a Y of
    // 5 counts as 16. This also discards stray high bits in deep samples, since the upper bound
    // never exceeds the largest sample unless the lower one does.
    const int32_t Y = clamp(y[x], ly, hy), U = clamp(u[x], lu, hu), V = clamp(v[x], lv, hv);
    // The offset already holds half an output step, so the shift rounds to nearest. A sum may be
    // negative or pass 255 for colours outside RGB, hence the second clamp. The sums are 32-bit:
    // 12-bit samples are 16 times larger than 8-bit ones with nearly equal coefficients, so that
    // depth runs out of headroom first if the fraction bits grow.
    const int32_t r = clamp((k00 * Y + k01 * U + k02 * V + o0) >> shift, 0, 255);
    const int32_t g = clamp((k10 * Y + k11 * U + k12 * V + o1) >> shift, 0, 255);
    const int32_t b = clamp((k20 * Y + k21 * U + k22 * V + o2) >> shift, 0, 255);
    out[x] = (uint32_t)a[x] << 24 | (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
  }
}

// The clone is chosen for the CPU when the program loads. yuv_core has to be inlined here, so that
// each clone compiles its own copy of the loop for its instruction set.
__attribute__((target_clones("avx2", "default"))) void yuv_row(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                               const uint8_t* a, uint32_t n, const VornelYuvDepth* t,
                                                               uint32_t* out) {
  yuv_core(y, u, v, a, n, t, out);
}

__attribute__((target_clones("avx2", "default"))) void yuv_row(const uint16_t* y, const uint16_t* u,
                                                               const uint16_t* v, const uint8_t* a, uint32_t n,
                                                               const VornelYuvDepth* t, uint32_t* out) {
  yuv_core(y, u, v, a, n, t, out);
}

// One row in chunks: `spread` fills the chunk's Y, U, V samples (and alpha bytes) from x0 on.
template <class S, class Spread>
void row(uint32_t w, const VornelYuvDepth* t, uint32_t* out, Spread spread) {
  // Fixed buffers on the stack, so a row of any width needs no allocation and threads share
  // nothing. The sample type S also selects the yuv_row overload.
  S y[kRowChunk], u[kRowChunk], v[kRowChunk];
  uint8_t a[kRowChunk];
  for (uint32_t x0 = 0; x0 < w; x0 += kRowChunk) {
    // The last pass takes what is left: a width of 2500 runs as 1024, 1024 and 452. The lambda
    // gets x0 as a position in the whole row but fills its arrays from index 0.
    const uint32_t n = w - x0 < (uint32_t)kRowChunk ? w - x0 : (uint32_t)kRowChunk;
    spread(x0, n, y, u, v, a);
    yuv_row(y, u, v, a, n, t, out + x0);
  }
}

// The 8-bit tables, which every 8-bit format uses.
inline const VornelYuvDepth* eight(const VornelYuvTables* t) { return &t->depth[0]; }

// Planar YUV: chroma subsampled by 2^XS across and 2^YS down, with an optional alpha plane.
template <int XS, int YS, bool ALPHA>
void planar(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h, const VornelYuvTables* t,
            uint32_t* out) {
  for (uint32_t r = 0; r < h; ++r) {
    // The size_t cast keeps row offsets from wrapping at 32 bits. Output rows have no padding, so
    // they advance by w pixels, whereas input rows advance by linesize bytes.
    const uint8_t* yp = data[0] + (size_t)r * linesize[0];
    // With YS 1, rows 4 and 5 both read chroma row 2. An odd height therefore needs (h + 1) / 2
    // chroma rows.
    const uint8_t* up = data[1] + (size_t)(r >> YS) * linesize[1];
    const uint8_t* vp = data[2] + (size_t)(r >> YS) * linesize[2];
    const uint8_t* ap = ALPHA ? data[3] + (size_t)r * linesize[3] : nullptr;
    row<uint8_t>(w, eight(t), out + (size_t)r * w, [&](uint32_t x0, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v, uint8_t* a) {
      memcpy(y, yp + x0, n);
      // Chroma is repeated, not interpolated: with XS 1, pixels 4 and 5 both take sample 2. The
      // index uses x0 + i, so the pairing doesn't depend on where a chunk starts.
      for (uint32_t i = 0; i < n; ++i) u[i] = up[(x0 + i) >> XS], v[i] = vp[(x0 + i) >> XS];
      if (ALPHA) memcpy(a, ap + x0, n);
      else memset(a, 0xFF, n);
    });
  }
}

void nv12(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h, const VornelYuvTables* t,
          uint32_t* out) {
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* yp = data[0] + (size_t)r * linesize[0];
    const uint8_t* uv = data[1] + (size_t)(r >> 1) * linesize[1];
    row<uint8_t>(w, eight(t), out + (size_t)r * w, [&](uint32_t x0, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v, uint8_t* a) {
      memcpy(y, yp + x0, n);
      // Clearing the low bit gives the byte offset of the pair's U, with V after it: pixels 4 and
      // 5 both read bytes 4 and 5. An odd width needs w + 1 bytes in the chroma row.
      for (uint32_t i = 0; i < n; ++i) u[i] = uv[(x0 + i) & ~1u], v[i] = uv[((x0 + i) & ~1u) + 1];
      memset(a, 0xFF, n);
    });
  }
}

// Packed 4:2:2, two pixels in four bytes; Y0, Y1, U and V at these byte positions. An odd
// width's last pixel takes its pair's chroma where the row holds the whole pair, else the
// previous pair's.
template <int Y0, int Y1, int U, int V>
void packed422(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h,
               const VornelYuvTables* t, uint32_t* out) {
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* p = data[0] + (size_t)r * linesize[0];
    row<uint8_t>(w, eight(t), out + (size_t)r * w, [&](uint32_t x0, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v, uint8_t* a) {
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = x0 + i, pair = x / 2;
        // Tested against the row's bytes, not its width. For a width of 5, pair 2 covers bytes 8
        // to 11: a linesize of 12 holds it, while one of 10 does not and chroma comes from bytes 4
        // to 7.
        const bool whole = (size_t)pair * 4 + 4 <= linesize[0];
        const uint8_t* q = p + 4 * (size_t)pair;
        const uint8_t* c = whole || pair == 0 ? q : q - 4;
        y[i] = q[x % 2 ? Y1 : Y0];
        // A one-pixel row too short for its pair has no earlier pair to borrow from, so it gets
        // 128, the neutral chroma value.
        u[i] = whole || pair > 0 ? c[U] : 128;
        v[i] = whole || pair > 0 ? c[V] : 128;
      }
      memset(a, 0xFF, n);
    });
  }
}

// A 16-bit little-endian sample.
inline uint32_t sample(const uint8_t* p, size_t i) { return (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8; }

// Planar 10- or 12-bit YUV (samples in the low BITS bits), chroma subsampled by 2^XS across and
// 2^YS down, with an optional alpha plane of the same depth.
template <int BITS, int XS, int YS, bool ALPHA>
void planar_deep(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h,
                 const VornelYuvTables* t, uint32_t* out) {
  const uint32_t top = (1u << BITS) - 1;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* yp = data[0] + (size_t)r * linesize[0];
    const uint8_t* up = data[1] + (size_t)(r >> YS) * linesize[1];
    const uint8_t* vp = data[2] + (size_t)(r >> YS) * linesize[2];
    const uint8_t* ap = ALPHA ? data[3] + (size_t)r * linesize[3] : nullptr;
    // Depth 1 is the 10-bit table and depth 2 the 12-bit one, in the order vornel_obs_yuv_tables
    // fills them.
    row<uint16_t>(w, &t->depth[BITS == 10 ? 1 : 2], out + (size_t)r * w,
                  [&](uint32_t x0, uint32_t n, uint16_t* y, uint16_t* u, uint16_t* v, uint8_t* a) {
                    for (uint32_t i = 0; i < n; ++i) {
                      y[i] = (uint16_t)sample(yp, x0 + i);
                      u[i] = (uint16_t)sample(up, (x0 + i) >> XS), v[i] = (uint16_t)sample(vp, (x0 + i) >> XS);
                    }
                    if (ALPHA) {
                      for (uint32_t i = 0; i < n; ++i) {
                        const uint32_t s = sample(ap, x0 + i);
                        // Alpha bypasses yuv_core's clamps, so it is capped here, then scaled to
                        // 0..255 with rounding. At 12 bits, 2048 gives (2048 * 255 + 2047) / 4095
                        // = 128, and 4095 gives 255.
                        a[i] = (uint8_t)(((s < top ? s : top) * 255 + top / 2) / top);
                      }
                    } else {
                      memset(a, 0xFF, n);
                    }
                  });
  }
}

// P010: 4:2:0, the luma plane and a plane of U, V pairs, each sample in the top 10 of 16 bits.
void p010(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h, const VornelYuvTables* t,
          uint32_t* out) {
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* yp = data[0] + (size_t)r * linesize[0];
    const uint8_t* uv = data[1] + (size_t)(r >> 1) * linesize[1];
    row<uint16_t>(w, &t->depth[1], out + (size_t)r * w,
                  [&](uint32_t x0, uint32_t n, uint16_t* y, uint16_t* u, uint16_t* v, uint8_t* a) {
                    for (uint32_t i = 0; i < n; ++i) {
                      // Counted in samples, not bytes: pixel 5 takes U from sample 4 and V from
                      // sample 5, which are bytes 8 to 11 of the row.
                      const size_t c = (x0 + i) & ~1u;
                      // The shift drops the six low bits and leaves 0..1023, the scale the 10-bit
                      // table expects.
                      y[i] = (uint16_t)(sample(yp, x0 + i) >> 6);
                      u[i] = (uint16_t)(sample(uv, c) >> 6), v[i] = (uint16_t)(sample(uv, c + 1) >> 6);
                    }
                    memset(a, 0xFF, n);
                  });
  }
}

// Already RGB, so neither the matrix nor the range limits apply and the tables are not read. Bytes
// come in the order blue, green, red, and alpha is set to opaque.
void bgr3(const uint8_t* const data[], const uint32_t linesize[], uint32_t w, uint32_t h, uint32_t* out) {
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* p = data[0] + (size_t)r * linesize[0];
    uint32_t* o = out + (size_t)r * w;
    for (uint32_t x = 0; x < w; ++x, p += 3) o[x] = 0xFF000000u | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
  }
}

}  // namespace

void vornel_obs_yuv_tables(const float matrix[16], const float range_min[3], const float range_max[3],
                           VornelYuvTables* t) {
  // Depths 0, 1 and 2 stand for 8, 10 and 12 bits. The shift grows by two per depth, which offsets
  // the smaller output step per sample and keeps the coefficients' precision about equal.
  for (int d = 0; d < 3; ++d) {
    VornelYuvDepth* q = &t->depth[d];
    const int bits = 8 + 2 * d;
    const int32_t top = (1 << bits) - 1;
    q->shift = VORNEL_YUV_FRACTION_BITS + 2 * d;
    const double one = (double)(1 << q->shift);
    const double per_step = 255.0 / top;  // an output step per sample step: 1 for 8 bits
    for (int c = 0; c < 3; ++c) {
      // The matrix is read in rows of four: three factors and a constant, for samples scaled to
      // 0..1. Its last row is not used.
      const float* m = matrix + 4 * c;
      // For a factor of 1 at 10 bits, a sample of 512 contributes 512 * 255 / 1023, about 127.6
      // output steps.
      for (int j = 0; j < 3; ++j) q->k[c][j] = (int32_t)llround((double)m[j] * per_step * one);
      // The added 1 << (shift - 1) is the half step that makes yuv_core's shift round instead of
      // floor.
      q->offset[c] = (int32_t)llround((double)m[3] * 255.0 * one) + (1 << (q->shift - 1));
      // A range_min of 16/255 becomes 16 at 8 bits, 64 at 10 bits and 257 at 12 bits.
      q->lower[c] = (int32_t)llround((double)range_min[c] * top);
      q->upper[c] = (int32_t)llround((double)range_max[c] * top);
      if (q->lower[c] < 0) q->lower[c] = 0;
      if (q->upper[c] > top) q->upper[c] = top;
      if (q->upper[c] < q->lower[c]) q->upper[c] = q->lower[c];
    }
  }
}

enum VornelObsFormatKind vornel_obs_format_kind(enum video_format format) {
  switch (format) {
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_RGBA:
      return VORNEL_OBS_IN_PLACE;
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_NV12:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_UYVY:
    case VIDEO_FORMAT_I444:
    case VIDEO_FORMAT_I422:
    case VIDEO_FORMAT_I40A:
    case VIDEO_FORMAT_I42A:
    case VIDEO_FORMAT_YUVA:
    case VIDEO_FORMAT_BGR3:
    case VIDEO_FORMAT_I010:
    case VIDEO_FORMAT_P010:
    case VIDEO_FORMAT_I210:
    case VIDEO_FORMAT_I412:
    case VIDEO_FORMAT_YA2L:
      // These must stay the same formats that vornel_obs_to_rgb has a case for; one listed only
      // here would be reported as convertible and then refused.
      return VORNEL_OBS_CONVERTED;
    default:
      return VORNEL_OBS_UNSUPPORTED;
  }
}

// BGRX is left out although its pixels have a fourth byte, so that byte is not taken for alpha.
bool vornel_obs_format_has_alpha(enum video_format format) {
  return format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_RGBA || format == VIDEO_FORMAT_I40A ||
         format == VIDEO_FORMAT_I42A || format == VIDEO_FORMAT_YUVA || format == VIDEO_FORMAT_YA2L;
}

const char* vornel_obs_format_name(enum video_format format) {
  const char* name = get_video_format_name(format);
  return name ? name : "unknown";
}

bool vornel_obs_to_rgb(enum video_format format, const uint8_t* const data[], const uint32_t linesize[], uint32_t w,
                       uint32_t h, const VornelYuvTables* t, uint32_t* out) {
  // The packed 4:2:2 arguments are the byte positions of Y0, Y1, U and V. A false return leaves
  // out untouched; the in-place formats end up there too.
  switch (format) {
    case VIDEO_FORMAT_I420: planar<1, 1, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I40A: planar<1, 1, true>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I422: planar<1, 0, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I42A: planar<1, 0, true>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I444: planar<0, 0, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_YUVA: planar<0, 0, true>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_NV12: nv12(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_YUY2: packed422<0, 2, 1, 3>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_YVYU: packed422<0, 2, 3, 1>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_UYVY: packed422<1, 3, 0, 2>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_BGR3: bgr3(data, linesize, w, h, out); return true;
    case VIDEO_FORMAT_I010: planar_deep<10, 1, 1, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_P010: p010(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I210: planar_deep<10, 1, 0, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_I412: planar_deep<12, 0, 0, false>(data, linesize, w, h, t, out); return true;
    case VIDEO_FORMAT_YA2L: planar_deep<12, 0, 0, true>(data, linesize, w, h, t, out); return true;
    default: return false;
  }
}

bool vornel_obs_to_rgb_rows(enum video_format format, const uint8_t* const data[], const uint32_t linesize[],
                            uint32_t w, uint32_t h, uint32_t y0, uint32_t y1, const VornelYuvTables* t, uint32_t* out) {
  // An odd y0 would split a chroma pair: from row 3, the band would use one chroma row for rows 3
  // and 4 instead of 2 and 3. The check covers all formats. An odd y1 suits only the last band, as
  // the next could not start there.
  if (y0 % 2 != 0 || y1 < y0 || y1 > h) return false;
  // The chroma planes of the 4:2:0 formats have a row for every two; the rest, one for each.
  const bool half = format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_I40A || format == VIDEO_FORMAT_NV12 ||
                    format == VIDEO_FORMAT_I010 || format == VIDEO_FORMAT_P010;
  const uint8_t* band[4];
  for (int p = 0; p < 4; ++p) {
    const uint32_t row = (p == 1 || p == 2) && half ? y0 / 2 : y0;
    // A band from row 540 starts at chroma row 270 in a 4:2:0 format. Absent planes stay null, but
    // all four entries of data must be readable.
    band[p] = data[p] != NULL ? data[p] + (size_t)row * linesize[p] : NULL;
  }
  // Rows are counted from the band's start, so out must point at the band's own first row, not the
  // frame's.
  return vornel_obs_to_rgb(format, band, linesize, w, y1 - y0, t, out);
}

void vornel_obs_write(const uint32_t* colour, const uint32_t* alpha, uint32_t w, uint32_t h, uint8_t* rows,
                      uint32_t linesize) {
  for (uint32_t y = 0; y < h; ++y) {
    // linesize is in bytes and may exceed 4 * w; the padding is left as it was. Rows are written
    // as whole words, so rows and linesize should be multiples of four.
    uint32_t* d = reinterpret_cast<uint32_t*>(rows + (size_t)y * linesize);
    const uint32_t* c = colour + (size_t)y * w;
    const uint32_t* a = alpha + (size_t)y * w;
    // Only the top byte of alpha's word is used, so it can be a full pixel buffer such as the
    // unfiltered input, whose alpha then survives whatever the colour words hold there.
    for (uint32_t x = 0; x < w; ++x) d[x] = (c[x] & 0x00FFFFFFu) | (a[x] & 0xFF000000u);
  }
}
