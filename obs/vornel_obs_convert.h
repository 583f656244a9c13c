// SPDX-License-Identifier: MIT
// The frames an OBS source sends, in the filter's pixel words: 0xAARRGGBB, the colour in the
// low 24 bits as the filter core reads them and the alpha on top (OBS's BGRA read as a
// little-endian word).
//
// YUV becomes RGB by the frame's own matrix and range, as OBS's own conversion on the GPU does:
// Y, U and V are clamped into the frame's range, the colour is matrix x (Y, U, V, 1), and each
// channel is rounded to 8 bits. The arithmetic is integer, with the matrix in units of 2^-16
// per 8-bit step (2^-18 per 10-bit, 2^-20 per 12-bit step), so a channel differs from the exact
// value rounded only where that value lies within 2^-7 of a half, and is the same on every CPU
// (the AVX2 path computes the same integers). Chroma covers the pixels of its block (no
// interpolation between chroma samples).
//
// The 10- and 12-bit formats (I010, P010, I210: 10 bits; I412, YA2L: 12 bits) hold 16-bit
// little-endian samples, P010's in the top 10 bits, the others' in the low bits; their matrix
// and range are fractions of 1023 or 4095 as libobs gives them for the format, and they become
// the same 8-bit words. YA2L's alpha becomes round(a x 255 / 4095).
#ifndef VORNEL_OBS_CONVERT_H
#define VORNEL_OBS_CONVERT_H

#include <stdint.h>

#include <media-io/video-io.h>

#define VORNEL_YUV_FRACTION_BITS 16  // for 8-bit samples; two more for each two bits deeper

// The frame's matrix and range in integers for samples of one depth: with Y, U and V clamped to
// lower..upper, channel c (0 red, 1 green, 2 blue) is
// (k[c][0] Y + k[c][1] U + k[c][2] V + offset[c]) >> shift, clamped to 0..255.
struct VornelYuvDepth {
  int32_t k[3][3];
  int32_t offset[3];
  int32_t lower[3], upper[3];
  int32_t shift;
};

// The same matrix and range for 8-, 10- and 12-bit samples.
struct VornelYuvTables {
  struct VornelYuvDepth depth[3];
};

// The integers for a frame's color_matrix (row-major: red = m[0] Y + m[1] U + m[2] V + m[3]
// on values as fractions of the depth's largest sample (255, 1023, 4095), green m[4..7], blue
// m[8..11]) and its color_range_min and color_range_max, as fractions of the same.
void vornel_obs_yuv_tables(const float matrix[16], const float range_min[3], const float range_max[3],
                           struct VornelYuvTables* t);

enum VornelObsFormatKind {
  VORNEL_OBS_IN_PLACE,     // 32-bit RGB with the colour where the filter reads it: filtered in the frame
  VORNEL_OBS_CONVERTED,    // YUV or 24-bit RGB: converted, filtered and sent on as a BGRA frame
  VORNEL_OBS_UNSUPPORTED,  // deeper than 8 bits and the rest: passed on unfiltered
};

enum VornelObsFormatKind vornel_obs_format_kind(enum video_format format);
// The format carries an alpha channel the filter keeps or filters.
bool vornel_obs_format_has_alpha(enum video_format format);
// The format's name as OBS spells it ("I420"), for the log.
const char* vornel_obs_format_name(enum video_format format);

// Converts a frame of a converted format into w x h packed words (alpha 0xFF where the format
// has none). False, writing nothing, for any other format.
bool vornel_obs_to_rgb(enum video_format format, const uint8_t* const data[], const uint32_t linesize[], uint32_t w,
                       uint32_t h, const struct VornelYuvTables* t, uint32_t* out);

// As vornel_obs_to_rgb for rows y0 up to y1 of a frame of w x h (y0 even, so that a 4:2:0
// band starts on a chroma row), written from `out` on: the rows of one band of the frame, the
// same words the whole frame's conversion gives for them.
bool vornel_obs_to_rgb_rows(enum video_format format, const uint8_t* const data[], const uint32_t linesize[],
                            uint32_t w, uint32_t h, uint32_t y0, uint32_t y1, const struct VornelYuvTables* t,
                            uint32_t* out);

// Writes the filter's output into a frame's rows: the colour of `colour` with the alpha byte of
// `alpha` (the input words, whose alpha is kept), w x h words into rows of `linesize` bytes.
void vornel_obs_write(const uint32_t* colour, const uint32_t* alpha, uint32_t w, uint32_t h, uint8_t* rows,
                      uint32_t linesize);

#endif
