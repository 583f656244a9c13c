// SPDX-License-Identifier: MIT
#include "media.h"

#include "rgb_to_yuv.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <cmath>

namespace vornel::cli::media {

// Puts FFmpeg's frames, buffers and scaler behind owning types and turns failed calls into Error
// values. A FramePool fixes one row layout when it is built, and get() gives that layout to every
// frame it hands out. Converter::create chooses between the project's own RGB to YUV code and
// swscale, and both convert overloads follow that choice by testing yuv_. Apart from these,
// orientation() reduces a display matrix to four small integers, which describe() puts into words
// and turn_upright() applies to pixels.
std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void OutputContextDeleter::operator()(AVFormatContext* c) const {
  if (c == nullptr) return;
  // The file has to be closed before the context is freed, because pb is reached through the
  // context. Formats flagged AVFMT_NOFILE do their own input and output, so their pb is left
  // alone.
  if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
  avformat_free_context(c);
}

Result<Frame> new_frame() {
  Frame f(av_frame_alloc());
  if (!f) return Error{"out of memory for a frame"};
  return f;
}

Result<Packet> new_packet() {
  Packet p(av_packet_alloc());
  if (!p) return Error{"out of memory for a packet"};
  return p;
}

FramePool::FramePool(AVPixelFormat format, int width, int height)
    : format_(format), width_(width), height_(height), align_(format == kModuleFormat ? 1 : 64) {
  // A format or size the image functions refuse leaves size_ at 0, and get() fails.
  if (av_image_fill_linesizes(linesize_, format, format == kModuleFormat ? width : FFALIGN(width, 64)) < 0) return;
  // av_image_fill_plane_sizes takes ptrdiff_t row lengths, while frames keep them as int, hence
  // the copy.
  ptrdiff_t linesizes[4];
  for (int i = 0; i < 4; ++i) linesizes[i] = linesize_[i];
  size_t sizes[4] = {};
  if (av_image_fill_plane_sizes(sizes, format, height, linesizes) >= 0)
    for (size_t s : sizes) size_ += s;
  // The 64 bytes are spare room past the last plane. The pool may exist while size_ is still 0,
  // which is why get() tests both.
  pool_.reset(av_buffer_pool_init(size_ + 64, nullptr));
}

// The frame holds a reference to one pooled buffer, and freeing the frame gives that buffer back
// for reuse. The pixels of a reused buffer are not cleared, so the caller must write the whole
// picture.
Result<Frame> FramePool::get() {
  if (!pool_ || size_ == 0) return Error{"out of memory for a frame"};
  Result<Frame> made = new_frame();
  if (!made) return made;
  Frame f = std::move(*made);
  f->buf[0] = av_buffer_pool_get(pool_.get());
  if (f->buf[0] == nullptr) return Error{"out of memory for a frame"};
  f->format = format_;
  f->width = width_;
  f->height = height_;
  for (int i = 0; i < 4; ++i) f->linesize[i] = linesize_[i];
  // All planes lie one after another in the single buffer buf[0]; this sets data[] from the row
  // lengths just copied.
  if (av_image_fill_pointers(f->data, format_, height_, f->buf[0]->data, f->linesize) < 0)
    return Error{"cannot lay out a frame of " + std::to_string(width_) + "x" + std::to_string(height_)};
  return f;
}

// An explicit range tag wins over the format. Only an untagged video is judged by its format, and
// then just the YUVJ ones count as full range.
bool full_range(AVPixelFormat format, AVColorRange range) {
  if (range == AVCOL_RANGE_JPEG) return true;
  if (range == AVCOL_RANGE_MPEG) return false;
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

namespace {

bool is_rgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

// The coefficient table swscale uses for a matrix; unspecified and unknown ones give BT.601.
const int* coefficients(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return sws_getCoefficients(SWS_CS_ITU709);
    case AVCOL_SPC_FCC: return sws_getCoefficients(SWS_CS_FCC);
    case AVCOL_SPC_SMPTE240M: return sws_getCoefficients(SWS_CS_SMPTE240M);
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return sws_getCoefficients(SWS_CS_BT2020);
    default: return sws_getCoefficients(SWS_CS_ITU601);
  }
}

}  // namespace

Result<Converter> Converter::create(AVPixelFormat from, AVPixelFormat to, int width, int height, const Colour& colour,
                                    int threads) {
  Converter c;
  // On this path no swscale context is made, and the size and thread count are not used.
  if (from == kModuleFormat && rgb_to_yuv_handles(to)) {
    c.yuv_.emplace(colour.space, full_range(to, colour.range));
    return c;
  }
  c.sws_.reset(sws_alloc_context());
  if (!c.sws_) return Error{"out of memory for a colour converter"};
  SwsContext* s = c.sws_.get();
  // The context is described entirely through options, which must all be set before
  // sws_init_context reads them. Source and destination sizes are equal, so nothing is scaled.
  const bool set = av_opt_set_int(s, "srcw", width, 0) >= 0 && av_opt_set_int(s, "srch", height, 0) >= 0 &&
                   av_opt_set_int(s, "dstw", width, 0) >= 0 && av_opt_set_int(s, "dsth", height, 0) >= 0 &&
                   av_opt_set_pixel_fmt(s, "src_format", from, 0) >= 0 &&
                   av_opt_set_pixel_fmt(s, "dst_format", to, 0) >= 0 &&
                   av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) >= 0 && av_opt_set_int(s, "threads", threads, 0) >= 0;
  if (!set || sws_init_context(s, nullptr, nullptr) < 0)
    return Error{std::string("cannot convert ") + av_get_pix_fmt_name(from) + " to " + av_get_pix_fmt_name(to)};
  // The YUV side's matrix and range; the RGB side is full range. swscale reads the table of
  // the side that is YUV.
  const bool src_full = is_rgb(from) ? true : full_range(from, colour.range);
  const bool dst_full = is_rgb(to) ? true : full_range(to, colour.range);
  const int* table = coefficients(colour.space);
  // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
  // leaves the picture unadjusted.
  if (sws_setColorspaceDetails(s, table, src_full, table, dst_full, 0, 1 << 16, 1 << 16) < 0)
    return Error{"cannot set the colour matrix of a conversion"};
  return c;
}

Status Converter::convert(const AVFrame* src, AVFrame* dst) {
  if (yuv_) {
    yuv_->convert(src, dst);
    return {};
  }
  // Both the row length and the address of each plane in use must be multiples of 64. A packed
  // module frame 854 wide has rows of 3416 bytes, which leaves 24 over, so it takes the detour
  // through aligned_.
  bool aligned = true;
  for (int i = 0; i < 4 && dst->data[i]; ++i)
    aligned = aligned && dst->linesize[i] % 64 == 0 && reinterpret_cast<uintptr_t>(dst->data[i]) % 64 == 0;
  if (aligned) {
    const int ret = sws_scale_frame(sws_.get(), dst, src);
    if (ret < 0) return Error{"colour conversion failed: " + error_text(ret)};
    return {};
  }
  // The intermediate frame is kept between calls and rebuilt only when the destination's size or
  // format changes.
  if (!aligned_ || aligned_->width != dst->width || aligned_->height != dst->height || aligned_->format != dst->format) {
    Result<Frame> made = new_frame();
    if (!made) return Error{made.error()};
    aligned_ = std::move(*made);
    aligned_->format = dst->format;
    aligned_->width = dst->width;
    aligned_->height = dst->height;
    if (av_frame_get_buffer(aligned_.get(), 64) < 0) {
      // Without this reset the next call would find a frame of matching size and format that has
      // no pixel storage.
      aligned_.reset();
      return Error{"out of memory for a frame"};
    }
  }
  const int ret = sws_scale_frame(sws_.get(), aligned_.get(), src);
  if (ret < 0) return Error{"colour conversion failed: " + error_text(ret)};
  av_image_copy(dst->data, dst->linesize, const_cast<const uint8_t**>(aligned_->data), aligned_->linesize,
                static_cast<AVPixelFormat>(dst->format), dst->width, dst->height);
  return {};
}

Status Converter::convert(const AVFrame* src, AVFrame* dst, WorkPool& pool, int slices) {
  // With swscale, or with a single slice, there is nothing to share out and the plain overload
  // does the work.
  if (!yuv_ || slices <= 1) return convert(src, dst);
  const RgbToYuv& yuv = *yuv_;
  pool.run(slices, [&](int i) {
    // Each slice ends where the next one starts, so every row is converted exactly once and no two
    // slices write the same row.
    yuv.convert_rows(src, dst, RgbToYuv::slice_start(dst, i, slices), RgbToYuv::slice_start(dst, i + 1, slices));
  });
  return {};
}

std::string Orientation::describe() const {
  // Where the stored x axis points on the screen gives the turn, with y drawn downwards.
  int degrees = 0;
  // The determinant is 1 for a pure turn and -1 when a mirror is involved. For a = 0, b = -1, c =
  // 1, d = 0 it is 1, and the tests below give 90 degrees.
  const bool mirrored = a * d - b * c < 0;
  const int ax = mirrored ? -a : a, bx = mirrored ? -b : b;  // undo a left-right mirror first
  if (ax == 1 && bx == 0) degrees = 0;
  if (ax == 0 && bx == -1) degrees = 90;
  if (ax == -1 && bx == 0) degrees = 180;
  if (ax == 0 && bx == 1) degrees = 270;
  return std::to_string(degrees) + " degrees counterclockwise" + (mirrored ? " and a mirror" : "");
}

// A missing matrix means the picture is already upright, which differs from the empty result for a
// matrix that cannot be expressed. Only the upper left 2 x 2 part is read.
std::optional<Orientation> orientation(const int32_t* m) {
  if (m == nullptr) return Orientation{};
  const double scale = 65536.0;
  auto unit = [&](int32_t v) -> std::optional<int> {
    // The entries are 16.16 fixed point: 65536 becomes 1, while 46341, from a turn by 45 degrees,
    // becomes about 0.707 and is refused.
    const double u = v / scale;
    for (int k : {-1, 0, 1})
      if (std::fabs(u - k) < 1e-3) return k;
    return std::nullopt;
  };
  const auto a = unit(m[0]), b = unit(m[1]), c = unit(m[3]), d = unit(m[4]);
  if (!a || !b || !c || !d) return std::nullopt;
  const Orientation o{*a, *b, *c, *d};
  const int det = o.a * o.d - o.b * o.c;
  if (det != 1 && det != -1) return std::nullopt;
  return o;
}

void turn_upright(const AVFrame* src, AVFrame* dst, const Orientation& o) {
  const int w = src->width, h = src->height;
  // A negative coefficient would send pixels to negative positions, so the largest distance it can
  // reach is added back. For a 4 x 3 source turned by a = 0, b = -1, c = 1, d = 0, ox is 0 and oy
  // is 3: pixel (0, 0) lands at (0, 3) and pixel (3, 0) at (0, 0).
  const int ox = (o.a < 0 ? w - 1 : 0) + (o.c < 0 ? h - 1 : 0);
  const int oy = (o.b < 0 ? w - 1 : 0) + (o.d < 0 ? h - 1 : 0);
  for (int y = 0; y < h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0]);
    for (int x = 0; x < w; ++x) {
      const int dx = o.a * x + o.c * y + ox, dy = o.b * x + o.d * y + oy;
      reinterpret_cast<uint32_t*>(dst->data[0] + static_cast<ptrdiff_t>(dy) * dst->linesize[0])[dx] = row[x];
    }
  }
}

int bit_depth(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  // A format without a descriptor is taken as 8 bits deep.
  if (d == nullptr) return 8;
  int depth = 0;
  for (int i = 0; i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
  return depth;
}

}  // namespace vornel::cli::media
