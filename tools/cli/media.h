// SPDX-License-Identifier: MIT
// The media layer of the command, on FFmpeg's libraries: owners for their contexts, frames
// and packets, error texts, pooled frames, colour conversion between the codecs' formats and
// the module's 0x00RRGGBB frames, and the geometry of a display matrix.
#ifndef VORNEL_CLI_MEDIA_H
#define VORNEL_CLI_MEDIA_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <optional>
#include <string>

#include "vornel_host/result.h"
#include "rgb_to_yuv.h"
#include "work_pool.h"

namespace vornel::cli::media {

using vornel::host::Error;
using vornel::host::Result;
using vornel::host::Status;

// FFmpeg's text for an error code.
std::string error_text(int code);

struct InputContextDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputContextDeleter {
  void operator()(AVFormatContext* c) const;  // closes its file if open, then frees it
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct BufferPoolDeleter {
  void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using InputContext = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Scaler = std::unique_ptr<SwsContext, SwsDeleter>;
using FilterGraph = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;

// A frame or packet, or the failure to allocate one.
Result<Frame> new_frame();
Result<Packet> new_packet();

// Frames of one format and size whose storage comes from a pool, so that a stream of frames
// does not allocate. Rows are packed for the module's format (linesize = 4 x width) and
// aligned to 64 bytes for the others.
class FramePool {
 public:
  FramePool(AVPixelFormat format, int width, int height);
  Result<Frame> get();
  AVPixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  AVPixelFormat format_;
  int width_, height_, align_;
  int linesize_[4] = {};
  size_t size_ = 0;
  std::unique_ptr<AVBufferPool, BufferPoolDeleter> pool_;
};

// The module's frame format: 32-bit words 0x00RRGGBB, which is BGR0 in memory on a
// little-endian machine.
constexpr AVPixelFormat kModuleFormat = AV_PIX_FMT_BGR0;

// The colour of a video: its matrix, range, primaries and transfer, as tagged.
struct Colour {
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
};

// Whether YUV samples of this format and colour use the full range (0..255) rather than the
// limited one (16..235).
bool full_range(AVPixelFormat format, AVColorRange range);

// Converts frames of one format to another at the same size, with the YUV matrix and range of
// the colour given (the RGB side is always full range), on `threads` slice threads.
class Converter {
 public:
  static Result<Converter> create(AVPixelFormat from, AVPixelFormat to, int width, int height, const Colour& colour,
                                  int threads);
  // Every column of every row is written, whatever dst's row length.
  Status convert(const AVFrame* src, AVFrame* dst);
  // As convert, the project's own conversion in `slices` slices of rows run on `pool` (swscale
  // runs on threads of its own).
  Status convert(const AVFrame* src, AVFrame* dst, WorkPool& pool, int slices);

 private:
  Scaler sws_;                    // null when the project's own RGB to YUV conversion does the work
  std::optional<RgbToYuv> yuv_;   // that conversion
  // swscale's fast paths write whole blocks of pixels and leave the last columns of a row
  // unwritten when the destination's rows are not aligned (854 wide: columns 848..853); such a
  // destination is converted into this frame of aligned rows first, then copied.
  Frame aligned_;
};

// Where a display matrix puts the stored pixel (x, y) on the screen: at
// (a x + c y, b x + d y), shifted so that the picture starts at (0, 0). Only quarter turns and
// mirrors are kept: each of a, b, c, d is -1, 0 or 1.
struct Orientation {
  int a = 1, b = 0, c = 0, d = 1;
  bool upright() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  bool swaps_sides() const { return a == 0; }
  // The turn in degrees counterclockwise, as a player shows it, with " and a mirror" when mirrored.
  std::string describe() const;
};
// Null when the matrix is not a quarter turn or a mirror (a turn by another angle, a scale).
std::optional<Orientation> orientation(const int32_t* display_matrix);

// Writes src as it is displayed into dst (dst's size is src's, swapped when the sides swap),
// both in the module's format.
void turn_upright(const AVFrame* src, AVFrame* dst, const Orientation& o);

// The number of bits of the deepest component of a pixel format.
int bit_depth(AVPixelFormat format);

}  // namespace vornel::cli::media

#endif
