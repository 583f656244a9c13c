// SPDX-License-Identifier: MIT
// The few places where FFmpeg 5.1 (libavcodec 59, Debian 12) and 7.x (libavcodec 61) differ in
// what vornel run uses, behind one name each: a frame's duration (pkt_duration is gone in 7),
// a stream's side data (moved to codecpar->coded_side_data in 6.1), and an encoder's supported
// formats and rates (a query function since 7.1). Nothing else of the run names those fields.
#ifndef VORNEL_CLI_RUN_FFMPEG_COMPAT_H
#define VORNEL_CLI_RUN_FFMPEG_COMPAT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornel::cli::compat {

// AVFrame.duration arrived in libavutil 57.30 (FFmpeg 6.0) and pkt_duration left in 7.0.
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
inline int64_t frame_duration(const AVFrame* f) { return f->duration; }
inline void set_frame_duration(AVFrame* f, int64_t d) { f->duration = d; }
#else
inline int64_t frame_duration(const AVFrame* f) { return f->pkt_duration; }
inline void set_frame_duration(AVFrame* f, int64_t d) { f->pkt_duration = d; }
#endif

// A stream's side data: AVStream.side_data until 6.1, codecpar->coded_side_data after.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 31, 102)
inline int side_data_count(const AVStream* st) { return st->codecpar->nb_coded_side_data; }
inline const AVPacketSideData& side_data_at(const AVStream* st, int i) { return st->codecpar->coded_side_data[i]; }
inline const uint8_t* stream_side_data(const AVStream* st, AVPacketSideDataType type, size_t* size) {
  const AVPacketSideData* sd =
      av_packet_side_data_get(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, type);
  *size = sd != nullptr ? sd->size : 0;
  return sd != nullptr ? sd->data : nullptr;
}
// A copy of `size` bytes as side data of `type`; false when memory runs out.
inline bool add_stream_side_data(AVStream* st, AVPacketSideDataType type, const uint8_t* data, size_t size) {
  AVPacketSideData* sd =
      av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data, type, size, 0);
  if (sd == nullptr) return false;
  std::memcpy(sd->data, data, size);
  return true;
}
#else
inline int side_data_count(const AVStream* st) { return st->nb_side_data; }
inline const AVPacketSideData& side_data_at(const AVStream* st, int i) { return st->side_data[i]; }
inline const uint8_t* stream_side_data(const AVStream* st, AVPacketSideDataType type, size_t* size) {
  return av_stream_get_side_data(st, type, size);
}
inline bool add_stream_side_data(AVStream* st, AVPacketSideDataType type, const uint8_t* data, size_t size) {
  uint8_t* to = av_stream_new_side_data(st, type, size);
  if (to == nullptr) return false;
  std::memcpy(to, data, size);
  return true;
}
#endif

// What an encoder lists as supported, ended by the list's terminator (AV_PIX_FMT_NONE, a 0/0
// rate, 0, AV_SAMPLE_FMT_NONE); null when it takes anything.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
template <class T>
inline const T* supported(const AVCodec* codec, AVCodecConfig what) {
  const void* list = nullptr;
  if (avcodec_get_supported_config(nullptr, codec, what, 0, &list, nullptr) < 0) return nullptr;
  return static_cast<const T*>(list);
}
inline const AVPixelFormat* pixel_formats(const AVCodec* c) { return supported<AVPixelFormat>(c, AV_CODEC_CONFIG_PIX_FORMAT); }
inline const AVRational* frame_rates(const AVCodec* c) { return supported<AVRational>(c, AV_CODEC_CONFIG_FRAME_RATE); }
inline const int* sample_rates(const AVCodec* c) { return supported<int>(c, AV_CODEC_CONFIG_SAMPLE_RATE); }
inline const AVSampleFormat* sample_formats(const AVCodec* c) {
  return supported<AVSampleFormat>(c, AV_CODEC_CONFIG_SAMPLE_FORMAT);
}
#else
inline const AVPixelFormat* pixel_formats(const AVCodec* c) { return c->pix_fmts; }
inline const AVRational* frame_rates(const AVCodec* c) { return c->supported_framerates; }
inline const int* sample_rates(const AVCodec* c) { return c->supported_samplerates; }
inline const AVSampleFormat* sample_formats(const AVCodec* c) { return c->sample_fmts; }
#endif

// The number of channels of audio parameters (the channel layout API of 5.1 and later; the old
// `channels` field is gone in 7).
inline int channel_count(const AVCodecParameters* par) { return par->ch_layout.nb_channels; }

}  // namespace vornel::cli::compat

#endif
