// SPDX-License-Identifier: MIT
// The module's 0x00RRGGBB frames to 8-bit planar YUV (4:2:0, 4:2:2, 4:4:4): the conversion every
// H.264 output needs, written for speed. Luma is computed per pixel and chroma from the mean of
// the pixels it covers (2x2, 2x1 or 1x1), in 16-bit fixed point with rounding, for the matrix
// and range given. The rows come in AVX2, SSE2 and portable code, all giving the same bytes;
// the widest the CPU has is chosen once, by the filter core's CPU check (vornel_cpu_isa).
// A frame can be converted in slices of rows, each on its own thread.
#ifndef VORNEL_CLI_RGB_TO_YUV_H
#define VORNEL_CLI_RGB_TO_YUV_H

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "rgb_to_yuv_rows.h"

namespace vornel::cli::media {

// Whether the conversion handles this output format.
bool rgb_to_yuv_handles(AVPixelFormat format);

class RgbToYuv {
 public:
  // The conversion for a matrix and range, in the widest instruction set the CPU has, or in at
  // most `isa` (a VornelIsa: portable, SSE2, AVX2).
  RgbToYuv(AVColorSpace space, bool full_range);
  RgbToYuv(AVColorSpace space, bool full_range, int isa);
  // Converts src (the module's format) into dst (a handled format, same size).
  void convert(const AVFrame* src, AVFrame* dst) const;
  // Converts the rows [first, end) of src, and the chroma rows that start in them. Slices
  // that slice_start gives cover the frame together, each chroma row in one of them.
  void convert_rows(const AVFrame* src, AVFrame* dst, int first, int end) const;
  // The first row of slice i of n over dst (i == n: its height): rows shared out evenly, each
  // slice starting at an even row for 4:2:0, whose chroma rows cover two.
  static int slice_start(const AVFrame* dst, int i, int n);
  // The instruction set chosen.
  int isa() const { return isa_; }

 private:
  yuv_rows::Weights k_;
  int isa_;
};

// Converts src into dst at once, in the CPU's widest instruction set.
void rgb_to_yuv(const AVFrame* src, AVFrame* dst, AVColorSpace space, bool full_range);

}  // namespace vornel::cli::media

#endif
