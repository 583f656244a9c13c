// SPDX-License-Identifier: MIT
// The filter's YUV conversion against the exact arithmetic of OBS's own (the frame's matrix and
// range in double precision, rounded to 8 bits), for each colourspace and range OBS tags frames
// with, and each format's chroma siting, at widths beyond one pass of the row arithmetic; the 10-
// and 12-bit formats against the same arithmetic on their own samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "vornel_obs_convert.h"

namespace {

// Compares the converter's packed pixels with reference values computed per channel in double
// precision. Libobs supplies a matrix and clamping limits, vornel_obs_yuv_tables turns them into
// tables, and vornel_obs_to_rgb reads planes through those tables into 32-bit pixels with alpha on
// top and red, green and blue below. The first test establishes the 8-bit 4:4:4 result, and the
// chroma test then uses that same path as its reference for the other layouts. The deep-format
// test builds its samples and its expectation from the same small functions, so the two can't
// drift apart.
struct Matrix {
  float m[16], lo[3], hi[3];
};

// The parameters are those of 8-bit I444, so the 10- and 12-bit test asks libobs for its own. The
// check is non-fatal because a fatal one needs a function that returns void.
Matrix matrix(enum video_colorspace cs, enum video_range_type range) {
  Matrix x;
  EXPECT_TRUE(video_format_get_parameters_for_format(cs, range, VIDEO_FORMAT_I444, x.m, x.lo, x.hi));
  return x;
}

// Channel c of Y, U, V exactly: the clamped fractions through the matrix, times 255.
double exact(const Matrix& x, int c, int y, int u, int v) {
  // Clamping comes before the matrix, so a sample outside the frame's range counts as the nearest
  // limit. The matrix would otherwise carry the excess into all three channels.
  const double yuv[3] = {std::fmin(std::fmax(y / 255.0, x.lo[0]), x.hi[0]), std::fmin(std::fmax(u / 255.0, x.lo[1]), x.hi[1]),
                         std::fmin(std::fmax(v / 255.0, x.lo[2]), x.hi[2])};
  // Each output channel is one row of four: three weights and an offset. Row 0 gives red, 1 green
  // and 2 blue.
  const float* m = x.m + 4 * c;
  return (m[0] * yuv[0] + m[1] * yuv[1] + m[2] * yuv[2] + m[3]) * 255.0;
}

TEST(ObsConvert, EveryYuvTripleIsTheExactValueRoundedUnlessWithinATieOfAHalf) {
  const enum video_colorspace spaces[] = {VIDEO_CS_601, VIDEO_CS_709, VIDEO_CS_SRGB};
  const enum video_range_type ranges[] = {VIDEO_RANGE_PARTIAL, VIDEO_RANGE_FULL};
  std::vector<uint8_t> Y(256 * 256), U(256 * 256), V(256 * 256);
  std::vector<uint32_t> out(Y.size());
  for (const auto cs : spaces)
    for (const auto range : ranges) {
      const Matrix x = matrix(cs, range);
      VornelYuvTables t;
      // The tables depend on colourspace and range alone, so one set serves all the Y frames of
      // this combination.
      vornel_obs_yuv_tables(x.m, x.lo, x.hi, &t);
      long ties = 0, wrong = 0;
      for (int y = 0; y < 256; y += 5) {  // every fifth Y with every U and V
        // One 256 x 256 I444 frame per Y: every U and V.
        for (int i = 0; i < 256 * 256; ++i) Y[i] = static_cast<uint8_t>(y), U[i] = static_cast<uint8_t>(i % 256), V[i] = static_cast<uint8_t>(i / 256);
        // U runs along a row and V down the rows, so pixel i has U = i % 256 and V = i / 256.
        const uint8_t* data[4] = {Y.data(), U.data(), V.data(), nullptr};
        const uint32_t ls[4] = {256, 256, 256, 0};
        ASSERT_TRUE(vornel_obs_to_rgb(VIDEO_FORMAT_I444, data, ls, 256, 256, &t, out.data()));
        for (int i = 0; i < 256 * 256; ++i) {
          ASSERT_EQ(out[i] >> 24, 0xFFu);
          for (int c = 0; c < 3; ++c) {
            const double e = exact(x, c, y, i % 256, i / 256);
            // Many triples lie outside the RGB cube and give values below 0 or above 255. They are
            // clamped before rounding, as the stored byte has to be.
            const long want = std::lround(std::fmin(std::fmax(e, 0.0), 255.0));
            // The shift is 16, 8 and 0 for c = 0, 1 and 2, and it binds tighter than the mask.
            const long got = static_cast<long>(out[i] >> (16 - 8 * c) & 0xFF);
            if (got == want) continue;
            // A miss by one is accepted only where the exact value lies within 1/128 of a half.
            // For example 100.497 rounds to 100, but 101 passes as a tie; at 100.48 the distance
            // is 0.02 and 101 counts as wrong.
            const bool tie = std::fabs(e - std::floor(e) - 0.5) < 1.0 / (1 << 7) && std::labs(got - want) == 1;
            if (tie) ++ties;
            else if (++wrong <= 3)
              ADD_FAILURE() << "cs " << cs << " range " << range << " Y " << y << " U " << i % 256 << " V " << i / 256
                            << " channel " << c << ": exact " << e << ", got " << got;
          }
        }
      }
      EXPECT_EQ(wrong, 0);
      // The 52 Y values, 65536 chroma pairs and 3 channels make 10223616 values, so the limit is
      // 102236 for each combination. It keeps the tolerance above from hiding a systematic offset.
      EXPECT_LT(ties, 3 * 52 * 256 * 256 / 100) << "values beside a half are rare: fewer than one channel in a hundred";
    }
}

// Each format's chroma covers its own block: a frame whose chroma differs at every sample
// converts as the 4:4:4 frame with each chroma sample spread over the pixels it covers.
TEST(ObsConvert, ChromaCoversItsBlockInEveryFormat) {
  const Matrix x = matrix(VIDEO_CS_709, VIDEO_RANGE_PARTIAL);
  VornelYuvTables t;
  vornel_obs_yuv_tables(x.m, x.lo, x.hi, &t);
  // Both dimensions are odd, so the last chroma column and row cover a single pixel. The padding
  // makes the line size differ from the row length, which exposes code that steps by width.
  const uint32_t w = 1031, h = 5, pad = 3;  // wider than one pass of the row arithmetic (1024)
  auto Yv = [](uint32_t px, uint32_t py) { return static_cast<uint8_t>(16 + px * 29 + py * 7); };
  auto Uv = [](uint32_t cx, uint32_t cy) { return static_cast<uint8_t>(40 + cx * 37 + cy * 11); };
  // The subtraction wraps in unsigned arithmetic and the cast keeps the low byte, so large cx
  // values are well defined.
  auto Vv = [](uint32_t cx, uint32_t cy) { return static_cast<uint8_t>(200 - cx * 23 - cy * 13); };
  auto Av = [](uint32_t px, uint32_t py) { return static_cast<uint8_t>(px * 31 + py * 17); };
  struct Case {
    enum video_format format;
    // Right shifts from pixel to chroma position: 1 halves that direction, 0 leaves it at full
    // resolution.
    uint32_t xs, ys;
    bool alpha;
  };
  for (const Case c : {Case{VIDEO_FORMAT_I420, 1, 1, false}, Case{VIDEO_FORMAT_I40A, 1, 1, true},
                       Case{VIDEO_FORMAT_I422, 1, 0, false}, Case{VIDEO_FORMAT_I42A, 1, 0, true},
                       Case{VIDEO_FORMAT_I444, 0, 0, false}, Case{VIDEO_FORMAT_YUVA, 0, 0, true},
                       Case{VIDEO_FORMAT_NV12, 1, 1, false}, Case{VIDEO_FORMAT_YUY2, 1, 0, false},
                       Case{VIDEO_FORMAT_UYVY, 1, 0, false}, Case{VIDEO_FORMAT_YVYU, 1, 0, false}}) {
    std::vector<uint8_t> planes[4];
    uint32_t ls[4] = {0, 0, 0, 0};
    // Rounded up, so the odd edge has a chroma sample too: 1031 pixels need 516 columns, and 5
    // rows need 3 when ys is 1.
    const uint32_t cw = (w + 1) / 2, ch = c.ys ? (h + 1) / 2 : h;
    const bool packed = c.format == VIDEO_FORMAT_YUY2 || c.format == VIDEO_FORMAT_UYVY || c.format == VIDEO_FORMAT_YVYU;
    if (packed) {
      ls[0] = 4 * cw + pad;
      planes[0].assign(ls[0] * h, 0);
      // One letter per byte of the four-byte group that holds two pixels, so a single loop fills
      // all three packed layouts.
      const char* order = c.format == VIDEO_FORMAT_YUY2 ? "yuyv" : c.format == VIDEO_FORMAT_UYVY ? "uyvy" : "yvyu";
      for (uint32_t py = 0; py < h; ++py)
        for (uint32_t k = 0; k < cw; ++k) {
          int ys = 0;
          for (int b = 0; b < 4; ++b) {
            uint8_t& byte = planes[0][py * ls[0] + 4 * k + b];
            // The first y takes pixel 2k and the second 2k + 1. In the last group, k = 515, the
            // second would be pixel 1031, one past the row, so it repeats pixel 1030.
            if (order[b] == 'y') byte = Yv(std::min(2 * k + ys++, w - 1), py);
            else byte = order[b] == 'u' ? Uv(k, py) : Vv(k, py);
          }
        }
    } else if (c.format == VIDEO_FORMAT_NV12) {
      // U and V alternate in the second plane, so its rows take two bytes per chroma column: 2 x
      // 516 + 3 = 1035.
      ls[0] = w + pad, ls[1] = 2 * cw + pad;
      planes[0].assign(ls[0] * h, 0), planes[1].assign(ls[1] * ch, 0);
      for (uint32_t py = 0; py < h; ++py)
        for (uint32_t px = 0; px < w; ++px) planes[0][py * ls[0] + px] = Yv(px, py);
      for (uint32_t cy = 0; cy < ch; ++cy)
        for (uint32_t cx = 0; cx < cw; ++cx) planes[1][cy * ls[1] + 2 * cx] = Uv(cx, cy), planes[1][cy * ls[1] + 2 * cx + 1] = Vv(cx, cy);
    } else {
      const uint32_t pw = c.xs ? cw : w;
      // Alpha has full resolution whatever the chroma does, and its line size stays 0 when the
      // format has none.
      ls[0] = w + pad, ls[1] = ls[2] = pw + pad, ls[3] = c.alpha ? w + pad : 0;
      planes[0].assign(ls[0] * h, 0), planes[1].assign(ls[1] * ch, 0), planes[2].assign(ls[2] * ch, 0);
      if (c.alpha) planes[3].assign(ls[3] * h, 0);
      for (uint32_t py = 0; py < h; ++py)
        for (uint32_t px = 0; px < w; ++px) {
          planes[0][py * ls[0] + px] = Yv(px, py);
          if (c.alpha) planes[3][py * ls[3] + px] = Av(px, py);
        }
      for (uint32_t cy = 0; cy < ch; ++cy)
        for (uint32_t cx = 0; cx < pw; ++cx) planes[1][cy * ls[1] + cx] = Uv(cx, cy), planes[2][cy * ls[2] + cx] = Vv(cx, cy);
    }
    // An empty vector may still return a non-null pointer, so unused planes are passed as null
    // explicitly.
    const uint8_t* data[4] = {planes[0].data(), planes[1].empty() ? nullptr : planes[1].data(),
                              planes[2].empty() ? nullptr : planes[2].data(), planes[3].empty() ? nullptr : planes[3].data()};
    std::vector<uint32_t> out(w * h);
    ASSERT_TRUE(vornel_obs_to_rgb(c.format, data, ls, w, h, &t, out.data()));
    for (uint32_t py = 0; py < h; ++py)
      for (uint32_t px = 0; px < w; ++px) {
        const uint8_t y = Yv(px, py), u = Uv(px >> c.xs, py >> c.ys), v = Vv(px >> c.xs, py >> c.ys);
        // The same Y, U, V as a one-pixel 4:4:4 frame.
        const uint8_t* one[4] = {&y, &u, &v, nullptr};
        const uint32_t one_ls[4] = {1, 1, 1, 0};
        uint32_t want = 0;
        ASSERT_TRUE(vornel_obs_to_rgb(VIDEO_FORMAT_I444, one, one_ls, 1, 1, &t, &want));
        // The one-pixel I444 frame has no alpha of its own, so its top byte is replaced by the
        // expected one: the plane's value, or 0xFF for formats without alpha.
        want = (want & 0x00FFFFFFu) | (c.alpha ? static_cast<uint32_t>(Av(px, py)) : 0xFFu) << 24;
        ASSERT_EQ(out[py * w + px], want) << vornel_obs_format_name(c.format) << " pixel (" << px << ", " << py << ")";
      }
  }
}

// The 10- and 12-bit formats: every pixel of a frame whose samples sweep the whole sample range
// (beyond the frame's range too) is the exact value of its own Y and its block's U and V through
// the matrix libobs gives for the format, rounded, unless within a tie of a half; YA2L's alpha is
// round(a x 255 / 4095). P010's low six bits carry noise the conversion must drop.
TEST(ObsConvert, DeepFormatsAreTheExactValueOfTheirOwnSamples) {
  struct Case {
    enum video_format format;
    int bits;
    uint32_t xs, ys;
  };
  // The columns are the format, its bits per sample and the chroma shifts across and down.
  const Case cases[] = {{VIDEO_FORMAT_I010, 10, 1, 1}, {VIDEO_FORMAT_P010, 10, 1, 1}, {VIDEO_FORMAT_I210, 10, 1, 0},
                        {VIDEO_FORMAT_I412, 12, 0, 0}, {VIDEO_FORMAT_YA2L, 12, 0, 0}};
  const enum video_colorspace spaces[] = {VIDEO_CS_601, VIDEO_CS_709, VIDEO_CS_SRGB, VIDEO_CS_2100_PQ};
  const enum video_range_type ranges[] = {VIDEO_RANGE_PARTIAL, VIDEO_RANGE_FULL};
  // Samples take two bytes, so the padding is even and keeps each row on a two-byte boundary.
  const uint32_t w = 1031, h = 40, pad = 6;  // wider than one pass of the row arithmetic (1024)
  for (const Case& c : cases)
    for (const auto cs : spaces)
      for (const auto range : ranges) {
        Matrix x;
        ASSERT_TRUE(video_format_get_parameters_for_format(cs, range, c.format, x.m, x.lo, x.hi));
        VornelYuvTables t;
        vornel_obs_yuv_tables(x.m, x.lo, x.hi, &t);
        // Largest sample value, 1023 or 4095. It is also the divisor that turns a sample into a
        // fraction, in place of 255.
        const uint32_t top = (1u << c.bits) - 1;
        // Samples that sweep 0..top with different strides per plane, so every pair of planes meets.
        auto Yv = [&](uint32_t px, uint32_t py) { return (px * 7 + py * 1031 * 7) % (top + 1); };
        auto Uv = [&](uint32_t cx, uint32_t cy) { return (cx * 13 + cy * 389 + 5) % (top + 1); };
        auto Vv = [&](uint32_t cx, uint32_t cy) { return (cx * 29 + cy * 577 + 11) % (top + 1); };
        auto Av = [&](uint32_t px, uint32_t py) { return (px * 3 + py * 101) % (top + 1); };
        const uint32_t cw = c.xs ? (w + 1) / 2 : w, ch = c.ys ? (h + 1) / 2 : h;
        const bool p010 = c.format == VIDEO_FORMAT_P010, alpha = c.format == VIDEO_FORMAT_YA2L;
        std::vector<uint8_t> planes[4];
        uint32_t ls[4] = {0, 0, 0, 0};
        // Stores a 16-bit sample low byte first; at is a byte offset, which is why the callers
        // multiply their column by two or four.
        auto put = [&](int p, size_t at, uint32_t value) {
          planes[p][at] = static_cast<uint8_t>(value), planes[p][at + 1] = static_cast<uint8_t>(value >> 8);
        };
        // P010 holds its ten bits at the top of the word. Sample 5 with noise 37 is stored as 5 x
        // 64 + 37 = 357, and dropping six bits gives 5 again. For the other formats the noise is
        // 0.
        auto noise = [p010](uint32_t i) { return p010 ? (i * 37) % 64 : 0u; };
        ls[0] = 2 * w + pad;
        planes[0].assign(ls[0] * h, 0);
        for (uint32_t py = 0; py < h; ++py)
          for (uint32_t px = 0; px < w; ++px) put(0, py * ls[0] + 2 * px, p010 ? Yv(px, py) << 6 | noise(px + py) : Yv(px, py));
        if (p010) {
          // A chroma pair takes four bytes, U first and V two bytes later.
          ls[1] = 4 * cw + pad;
          planes[1].assign(ls[1] * ch, 0);
          for (uint32_t cy = 0; cy < ch; ++cy)
            for (uint32_t cx = 0; cx < cw; ++cx) {
              put(1, cy * ls[1] + 4 * cx, Uv(cx, cy) << 6 | noise(cx));
              put(1, cy * ls[1] + 4 * cx + 2, Vv(cx, cy) << 6 | noise(cx + 1));
            }
        } else {
          ls[1] = ls[2] = 2 * cw + pad;
          planes[1].assign(ls[1] * ch, 0), planes[2].assign(ls[2] * ch, 0);
          for (uint32_t cy = 0; cy < ch; ++cy)
            for (uint32_t cx = 0; cx < cw; ++cx) put(1, cy * ls[1] + 2 * cx, Uv(cx, cy)), put(2, cy * ls[2] + 2 * cx, Vv(cx, cy));
        }
        if (alpha) {
          ls[3] = 2 * w + pad;
          planes[3].assign(ls[3] * h, 0);
          for (uint32_t py = 0; py < h; ++py)
            for (uint32_t px = 0; px < w; ++px) put(3, py * ls[3] + 2 * px, Av(px, py));
        }
        const uint8_t* data[4];
        for (int p = 0; p < 4; ++p) data[p] = planes[p].empty() ? nullptr : planes[p].data();
        std::vector<uint32_t> out(w * h);
        ASSERT_TRUE(vornel_obs_to_rgb(c.format, data, ls, w, h, &t, out.data()));
        long ties = 0, wrong = 0;
        for (uint32_t py = 0; py < h; ++py)
          for (uint32_t px = 0; px < w; ++px) {
            const uint32_t got = out[py * w + px];
            // The expectation starts from the samples before any shift or noise, so it doesn't
            // depend on how the planes were packed.
            const double yuv[3] = {static_cast<double>(Yv(px, py)), static_cast<double>(Uv(px >> c.xs, py >> c.ys)),
                                   static_cast<double>(Vv(px >> c.xs, py >> c.ys))};
            // A 12-bit alpha of 2048 gives 127.53 and so 128. Formats without alpha must come out
            // opaque.
            const long want_alpha = alpha ? std::lround(Av(px, py) * 255.0 / top) : 255;
            // The counter moves only after a mismatch, as the second operand isn't evaluated
            // otherwise. It goes on counting past three, but only the first three misses are
            // printed.
            if (static_cast<long>(got >> 24) != want_alpha && ++wrong <= 3)
              ADD_FAILURE() << vornel_obs_format_name(c.format) << " pixel (" << px << ", " << py << "): alpha "
                            << (got >> 24) << ", want " << want_alpha;
            for (int k = 0; k < 3; ++k) {
              const float* m = x.m + 4 * k;
              double e = m[3];
              // Each fraction is clamped to the limits for this format before it is weighted, in
              // the same order as in exact().
              for (int j = 0; j < 3; ++j) e += m[j] * std::fmin(std::fmax(yuv[j] / top, x.lo[j]), x.hi[j]);
              e *= 255.0;
              const long want = std::lround(std::fmin(std::fmax(e, 0.0), 255.0));
              const long value = static_cast<long>(got >> (16 - 8 * k) & 0xFF);
              if (value == want) continue;
              const bool tie = std::fabs(e - std::floor(e) - 0.5) < 1.0 / (1 << 7) && std::labs(value - want) == 1;
              if (tie) ++ties;
              else if (++wrong <= 3)
                ADD_FAILURE() << vornel_obs_format_name(c.format) << " cs " << cs << " range " << range << " pixel ("
                              << px << ", " << py << ") channel " << k << ": exact " << e << ", got " << value;
            }
          }
        EXPECT_EQ(wrong, 0) << vornel_obs_format_name(c.format) << " cs " << cs << " range " << range;
        // The frame has 41240 pixels with 3 channels each, so the limit is 1237.
        EXPECT_LT(ties, 3 * static_cast<long>(w * h) / 100) << "values beside a half are rare";
      }
}

TEST(ObsConvert, FormatsAreSortedByHowTheFilterTakesThem) {
  EXPECT_EQ(vornel_obs_format_kind(VIDEO_FORMAT_BGRA), VORNEL_OBS_IN_PLACE);
  EXPECT_EQ(vornel_obs_format_kind(VIDEO_FORMAT_BGRX), VORNEL_OBS_IN_PLACE);
  EXPECT_EQ(vornel_obs_format_kind(VIDEO_FORMAT_RGBA), VORNEL_OBS_IN_PLACE);
  for (const auto f : {VIDEO_FORMAT_I420, VIDEO_FORMAT_NV12, VIDEO_FORMAT_YUY2, VIDEO_FORMAT_UYVY, VIDEO_FORMAT_YVYU,
                       VIDEO_FORMAT_I422, VIDEO_FORMAT_I444, VIDEO_FORMAT_I40A, VIDEO_FORMAT_I42A, VIDEO_FORMAT_YUVA,
                       VIDEO_FORMAT_BGR3, VIDEO_FORMAT_I010, VIDEO_FORMAT_P010, VIDEO_FORMAT_I210, VIDEO_FORMAT_I412,
                       VIDEO_FORMAT_YA2L})
    EXPECT_EQ(vornel_obs_format_kind(f), VORNEL_OBS_CONVERTED) << vornel_obs_format_name(f);
  for (const auto f : {VIDEO_FORMAT_AYUV, VIDEO_FORMAT_Y800, VIDEO_FORMAT_NONE})
    EXPECT_EQ(vornel_obs_format_kind(f), VORNEL_OBS_UNSUPPORTED) << vornel_obs_format_name(f);
  for (const auto f : {VIDEO_FORMAT_YA2L, VIDEO_FORMAT_YUVA, VIDEO_FORMAT_I40A})
    EXPECT_TRUE(vornel_obs_format_has_alpha(f)) << vornel_obs_format_name(f);
  for (const auto f : {VIDEO_FORMAT_I412, VIDEO_FORMAT_I010, VIDEO_FORMAT_P010, VIDEO_FORMAT_I210, VIDEO_FORMAT_I444})
    EXPECT_FALSE(vornel_obs_format_has_alpha(f)) << vornel_obs_format_name(f);
  std::vector<uint32_t> out(4, 0x12345678u);
  const uint8_t plane[16] = {};
  // All four planes are valid pointers with a sufficient line size, so the refusal below can come
  // only from the format. The fill value in out then shows that no pixel was touched before the
  // refusal.
  const uint8_t* data[4] = {plane, plane, plane, plane};
  const uint32_t ls[4] = {8, 8, 8, 8};
  VornelYuvTables t{};
  EXPECT_FALSE(vornel_obs_to_rgb(VIDEO_FORMAT_AYUV, data, ls, 2, 2, &t, out.data()));
  EXPECT_EQ(out, std::vector<uint32_t>(4, 0x12345678u)) << "nothing written for a format it does not take";
}

}  // namespace
