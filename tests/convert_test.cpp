// SPDX-License-Identifier: MIT
// The command's own RGB to YUV conversion against swscale's: the same luma to within one code
// value on any picture, and on a flat picture every sample within one of swscale's first (where
// the two downsampling filters must agree; swscale's own last chroma sample of odd sizes is off,
// so the first is the reference), for every matrix, range and subsampling it handles.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "media.h"
#include "rgb_to_yuv.h"
#include "vornel/vornel_dispatch.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

using namespace vornel::cli::media;

Frame frame_of(AVPixelFormat f, int w, int h) {
  Result<Frame> made = new_frame();
  EXPECT_TRUE(made) << made.error();
  if (!made) return nullptr;
  Frame fr = std::move(*made);
  fr->format = f;
  fr->width = w;
  fr->height = h;
  EXPECT_EQ(av_frame_get_buffer(fr.get(), f == kModuleFormat ? 1 : 32), 0);
  return fr;
}

// swscale's conversion, with the same colour details.
Frame by_swscale(const AVFrame* rgb, AVPixelFormat to, AVColorSpace space, bool full) {
  SwsContext* s = sws_getContext(rgb->width, rgb->height, kModuleFormat, rgb->width, rgb->height, to,
                                 SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  const int cs = space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : space == AVCOL_SPC_BT2020_NCL ? SWS_CS_BT2020 : SWS_CS_ITU601;
  sws_setColorspaceDetails(s, sws_getCoefficients(cs), 1, sws_getCoefficients(cs), full, 0, 1 << 16, 1 << 16);
  Frame out = frame_of(to, rgb->width, rgb->height);
  sws_scale(s, rgb->data, rgb->linesize, 0, rgb->height, out->data, out->linesize);
  sws_freeContext(s);
  return out;
}

int max_difference(const AVFrame* a, const AVFrame* b, int plane, int w, int h) {
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      worst = std::max(worst, std::abs(a->data[plane][y * a->linesize[plane] + x] - b->data[plane][y * b->linesize[plane] + x]));
  return worst;
}

TEST(RgbToYuv, AgreesWithSwscale) {
  std::mt19937 rng(3);
  for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P})
    for (AVColorSpace space : {AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT2020_NCL, AVCOL_SPC_UNSPECIFIED})
      for (bool full : {false, true})
        for (auto [w, h] : {std::pair{64, 48}, std::pair{33, 17}}) {
          SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(f) << " space " << space << (full ? " full " : " limited ")
                                          << w << "x" << h);
          ASSERT_TRUE(rgb_to_yuv_handles(f));
          const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
          const int cw = -((-w) >> d->log2_chroma_w), ch = -((-h) >> d->log2_chroma_h);
          // A flat colour, a new one each time, then random pixels.
          Frame rgb = frame_of(kModuleFormat, w, h);
          const uint32_t flat = rng() & 0xFFFFFF;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) reinterpret_cast<uint32_t*>(rgb->data[0] + y * rgb->linesize[0])[x] = flat;
          Frame ours = frame_of(f, w, h);
          rgb_to_yuv(rgb.get(), ours.get(), space, full);
          Frame theirs = by_swscale(rgb.get(), f, space, full);
          for (int plane = 0; plane < 3; ++plane) {
            const int pw = plane ? cw : w, ph = plane ? ch : h;
            int worst = 0;
            for (int y = 0; y < ph; ++y)
              for (int x = 0; x < pw; ++x)
                worst = std::max(worst, std::abs(ours->data[plane][y * ours->linesize[plane] + x] - theirs->data[plane][0]));
            EXPECT_LE(worst, 1) << "plane " << plane << std::hex << " colour " << flat;
          }
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              reinterpret_cast<uint32_t*>(rgb->data[0] + y * rgb->linesize[0])[x] = rng() & 0xFFFFFF;
          rgb_to_yuv(rgb.get(), ours.get(), space, full);
          theirs = by_swscale(rgb.get(), f, space, full);
          EXPECT_LE(max_difference(ours.get(), theirs.get(), 0, w, h), 1);
        }
}

// The extremes of each range: black, white and the primaries land on the range's ends, and
// nothing wraps around.
TEST(RgbToYuv, PrimariesStayInRange) {
  const struct {
    uint32_t rgb;
    bool full;
    int y, u, v;
  } cases[] = {{0x000000, false, 16, 128, 128}, {0xFFFFFF, false, 235, 128, 128}, {0x000000, true, 0, 128, 128},
               {0xFFFFFF, true, 255, 128, 128}, {0x0000FF, true, 29, 255, 107},  {0xFF0000, true, 76, 85, 255}};
  for (const auto& c : cases) {
    Frame rgb = frame_of(kModuleFormat, 2, 2);
    for (int i = 0; i < 4; ++i) reinterpret_cast<uint32_t*>(rgb->data[0])[i] = c.rgb;
    Frame out = frame_of(AV_PIX_FMT_YUV420P, 2, 2);
    rgb_to_yuv(rgb.get(), out.get(), AVCOL_SPC_SMPTE170M, c.full);
    EXPECT_EQ(out->data[0][0], c.y) << std::hex << c.rgb;
    EXPECT_EQ(out->data[1][0], c.u) << std::hex << c.rgb;
    EXPECT_EQ(out->data[2][0], c.v) << std::hex << c.rgb;
  }
}

// Every instruction set's rows give the portable rows' bytes, and so does a frame converted in
// slices: for every format, matrix and range, on sizes that leave partial vector groups, odd
// last columns and an odd last row, on random pixels, on the extremes, and with the top byte
// (alpha) set, which the conversion ignores.
TEST(RgbToYuv, EveryPathGivesThePortableBytes) {
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                   AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P};
  const AVColorSpace spaces[] = {AVCOL_SPC_BT709,      AVCOL_SPC_SMPTE170M,  AVCOL_SPC_BT470BG, AVCOL_SPC_UNSPECIFIED,
                                 AVCOL_SPC_BT2020_NCL, AVCOL_SPC_BT2020_CL,  AVCOL_SPC_SMPTE240M, AVCOL_SPC_FCC};
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {7, 5}, {31, 2}, {33, 17}, {64, 9}, {67, 4}, {129, 3}, {1921, 3}};
  const int cpu = vornel_cpu_isa();
  ASSERT_GE(cpu, VORNEL_ISA_SSE2) << "an x86-64 CPU has SSE2";
  std::mt19937 rng(7);
  int compared = 0;
  for (auto [w, h] : sizes) {
    Frame rgb = frame_of(kModuleFormat, w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Random pixels, with every fourth one from the channels' extremes.
        const uint32_t r = static_cast<uint32_t>(rng());
        const uint32_t p = (r & 3) == 0 ? ((r >> 8) & 1 ? 0xFF000000u : 0) | ((r >> 9) & 1 ? 0xFF0000u : 0) |
                                              ((r >> 10) & 1 ? 0xFF00u : 0) | ((r >> 11) & 1 ? 0xFFu : 0)
                                        : r;
        reinterpret_cast<uint32_t*>(rgb->data[0] + y * rgb->linesize[0])[x] = p;
      }
    for (AVPixelFormat f : formats)
      for (AVColorSpace space : spaces)
        for (bool full : {false, true}) {
          SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(f) << " space " << space
                                          << (full ? " full " : " limited ") << w << "x" << h);
          const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
          const int cw = -((-w) >> d->log2_chroma_w), ch = -((-h) >> d->log2_chroma_h);
          Frame reference = frame_of(f, w, h);
          RgbToYuv(space, full, VORNEL_ISA_PORTABLE).convert(rgb.get(), reference.get());
          for (int isa = VORNEL_ISA_SSE2; isa <= cpu; ++isa)
            for (int slices : {1, 2, 3, 5}) {
              const RgbToYuv conversion(space, full, isa);
              ASSERT_EQ(conversion.isa(), isa);
              Frame ours = frame_of(f, w, h);
              for (int i = 0; i < slices; ++i)
                conversion.convert_rows(rgb.get(), ours.get(), RgbToYuv::slice_start(ours.get(), i, slices),
                                        RgbToYuv::slice_start(ours.get(), i + 1, slices));
              for (int plane = 0; plane < 3; ++plane) {
                const int pw = plane ? cw : w, ph = plane ? ch : h;
                for (int y = 0; y < ph; ++y)
                  ASSERT_EQ(std::memcmp(ours->data[plane] + y * ours->linesize[plane],
                                        reference->data[plane] + y * reference->linesize[plane], pw),
                            0)
                      << "isa " << isa << ", " << slices << " slices, plane " << plane << ", row " << y;
              }
              ++compared;
            }
        }
  }
  EXPECT_GT(compared, 0);
}

// Slices start at even rows for 4:2:0 and follow one another to the frame's last row.
TEST(RgbToYuv, SlicesCoverTheFrame) {
  for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P})
    for (int h : {1, 2, 7, 1080})
      for (int n : {1, 2, 4, 7}) {
        Frame fr = frame_of(f, 4, h);
        EXPECT_EQ(RgbToYuv::slice_start(fr.get(), 0, n), 0);
        EXPECT_EQ(RgbToYuv::slice_start(fr.get(), n, n), h);
        for (int i = 0; i < n; ++i) {
          const int start = RgbToYuv::slice_start(fr.get(), i, n);
          EXPECT_LE(start, RgbToYuv::slice_start(fr.get(), i + 1, n));
          if (f == AV_PIX_FMT_YUV420P) {
            EXPECT_EQ(start % 2, 0) << h << " rows, slice " << i << " of " << n;
          }
        }
      }
}

}  // namespace
