// SPDX-License-Identifier: MIT
// vornel run: a video through the module, on FFmpeg's libraries, in one process.
//
// Three threads overlap the work: the reader demuxes and decodes (and copies or re-encodes
// every other stream straight to the muxer), the filter converts each frame to the module's
// format, steps the module over it in bands and converts it back, and the writer encodes and
// muxes. Frames keep their own timestamps; nothing is dropped or duplicated. The output is
// written under a temporary name and put in place only when everything succeeded.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "bands.h"
#include "commands.h"
#include "media.h"
#include "options.h"
#include "pipeline.h"
#include "response.h"
#include "run.h"
#include "safe_output.h"
#include "settings.h"
#include "vornel_params.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace vornel::cli {

std::atomic<int> g_stop_signal{0};

namespace {

namespace fs = std::filesystem;
using namespace media;

constexpr int kUsage = 2, kFailed = 1;

const char kRunHelp[] =
    "usage: vornel run [options] IN OUT\n"
    "Filters the video of IN into OUT through the module; every other stream, the metadata and\n"
    "the chapters are kept, and each frame keeps its timestamp. IN or OUT may be an image\n"
    "sequence (frames/%04d.png), or - for raw 0x00RRGGBB (bgr0) frames on standard input or\n"
    "output, with --size.\n"
    "  --preset NAME          a named coefficient set (vornel presets lists them)\n"
    "  --lowpass CUTOFF       third-order Butterworth low-pass, CUTOFF in (0, 1) of Nyquist\n"
    "  --set NAME=VALUE[@N]   an input of the module (the parameters below), from frame N on;\n"
    "                         @2.5s: from the first frame 2.5 s after the first on\n"
    "  --force                use values outside the widgets' bounds\n"
    "  --cold-start           start as the engine does: four black frames, then a fade from\n"
    "                         black (by default the first frame fills the filter's histories)\n"
    "  --no-seek-restart      keep the histories when the time goes backwards or jumps ahead\n"
    "  --quiet                no notices, warnings or progress; errors only\n"
    "  --codec NAME           the video encoder (default: libx264 for .mp4, .mkv, .mov; the\n"
    "                         container's own otherwise)\n"
    "  --crf N                the encoder's constant rate factor, in the encoder's own range\n"
    "                         (libx264: 0..51, default 18; libvpx-vp9: 0..63, default 31)\n"
    "  --encoder-opt KEY=VAL  an option of the encoder, e.g. preset=medium (repeatable)\n"
    "  --lossless             FFV1 in RGB: every pixel exactly the module's\n"
    "  --no-audio             drop the audio streams\n"
    "  --alpha keep|drop      an input's alpha: written as it is where the output holds alpha\n"
    "                         (keep, the default), or flattened (drop); the filter works on\n"
    "                         the colour\n"
    "  -y, --overwrite        replace OUT when it exists\n"
    "  -n, --no-overwrite     when OUT exists, do nothing and exit 0 (a batch run again resumes)\n"
    "  --strict               a damaged packet fails the run (by default it is skipped and counted)\n"
    "  --start SECONDS        begin that far into IN; every stream is trimmed alike and its\n"
    "                         timestamps move back by as much\n"
    "  --duration SECONDS     write that much of IN (from --start)\n"
    "  --progress FILE|-      key=value progress blocks, as ffmpeg -progress writes them\n"
    "  --json                 a summary in JSON on standard output at the end (frames, every\n"
    "                         stream's fate, the notices, the error, the time)\n"
    "  --loglevel LEVEL       what FFmpeg's libraries say: quiet, panic, fatal, error (the\n"
    "                         default), warning, info, verbose, debug, trace\n"
    "  --threads N            the filter's bands and the colour conversions (default: from the\n"
    "                         frame size, up to the CPUs this process may run on)\n"
    "  --codec-threads N      the decoder's and encoder's threads (default: their own choice)\n"
    "  --size WxH --rate FPS  the frame size and rate of raw frames (- as IN)\n"
    "  --module PATH          the module to load\n";

// The parameters --set takes, from the parameter table.
std::string run_help() {
  std::string text = kRunHelp;
  text += "parameters (--set NAME=VALUE):\n";
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    if (p.module_input < 0) continue;
    char lo[32], hi[32], def[32], line[320];
    vornel_shortest(p.lower, lo, sizeof lo);
    vornel_shortest(p.upper, hi, sizeof hi);
    vornel_shortest(p.default_value, def, sizeof def);
    std::snprintf(line, sizeof line, "  %-7s %s..%s, default %s: %s\n", p.id, lo, hi, def, p.help);
    text += line;
  }
  return text;
}

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns, and the run stops
  // Ctrl-C, kill, a closed terminal, Ctrl-\ and a reader of the output that went away all end
  // the run the same way: it stops, cleans up and exits 128 + the signal.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int interrupt_check(void* failure) { return static_cast<const Failure*>(failure)->stopping() ? 1 : 0; }

// What --json reports at the end: the frames, every stream's fate, the notices and the
// error, and the time the run took.
struct StreamFate {
  int index;
  std::string type, codec, fate;
};
struct Summary {
  std::vector<std::string> notices;
  std::string last_message;
  std::vector<StreamFate> streams;
  long frames = 0, damaged_packets = 0;
  int width = 0, height = 0;
  int bands = 0;
  bool skipped = false;
};
Summary g_summary;
std::mutex g_summary_mutex;

void note(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary.last_message = text;
  }
  std::fprintf(stderr, "vornel: %s\n", text.c_str());
}

void record_fate(const AVStream* st, const std::string& fate) {
  const char* type = av_get_media_type_string(st->codecpar->codec_type);
  std::lock_guard<std::mutex> lock(g_summary_mutex);
  g_summary.streams.push_back({st->index, type ? type : "data", avcodec_get_name(st->codecpar->codec_id), fate});
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// --quiet: notices (what a run keeps, converts or drops, the setting's warnings, the summary)
// are not shown; errors always are.
bool g_quiet = false;
void notice(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary.notices.push_back(text);
  }
  if (!g_quiet) note(text);
}

// The module's frames with the input's alpha in the top byte: 0xAARRGGBB, BGRA in memory.
constexpr AVPixelFormat kAlphaFormat = AV_PIX_FMT_BGRA;

bool has_alpha(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

std::string vornel_shortest_text(double v) {
  char text[32];
  vornel_shortest(v, text, sizeof text);
  return text;
}

std::string rate_text(AVRational r) {
  char text[32];
  if (r.den == 1)
    std::snprintf(text, sizeof text, "%d", r.num);
  else
    std::snprintf(text, sizeof text, "%.3f", av_q2d(r));
  return text;
}

std::string format_name(AVPixelFormat f) {
  const char* name = av_get_pix_fmt_name(f);
  return name ? name : "an unknown format";
}

// What the command line asks of a run.
struct Settings {
  std::string in, out;
  bool raw_in = false, raw_out = false;
  Size size;
  bool size_given = false;
  Rate rate;
  bool rate_given = false;
  std::string codec;
  std::optional<long> crf;
  std::vector<std::pair<std::string, std::string>> encoder_options;
  bool lossless = false, overwrite = false, no_overwrite = false, no_audio = false;
  bool strict = false;  // a damaged packet fails the run instead of being skipped
  bool json = false;    // a summary in JSON on standard output at the end
  bool keep_alpha = true;  // --alpha keep (the default) or drop
  double start = 0;     // --start: seconds from the start of IN
  double duration = std::numeric_limits<double>::infinity();  // --duration: seconds from --start
  std::string progress_path;  // --progress: key=value blocks as ffmpeg -progress writes them
  int log_level = AV_LOG_ERROR;  // of FFmpeg's libraries
  bool warm_start = true, seek_restart = true;  // the common start and seek policy
  int threads = 1;             // for the filter's bands and the conversions
  int codec_threads = 0;       // for the decoder and encoder; 0 lets them choose
  std::vector<Change> changes;        // by frame, in frame order
  std::vector<Change> timed_changes;  // by time (--set NAME=VALUE@2.5s)
};

// A run's failure: the message and the exit status.
struct Stop {
  int status;
  std::string message;
};

// ---------------------------------------------------------------------------------------------
// Sources: frames of the module's format or decoded frames, with their timestamps.

struct MediaInput {
  InputContext format;
  AVStream* video = nullptr;
  CodecContext decoder;
  std::optional<Orientation> orientation;  // of the display matrix; upright when there is none
  const int32_t* display_matrix = nullptr;
};

Result<MediaInput> open_media_input(const std::string& path, int threads, Failure& failure) {
  MediaInput in;
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) throw std::bad_alloc();
  ctx->interrupt_callback = {interrupt_check, &failure};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path;
  int ret = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (ret < 0) return Error{"cannot read " + path + ": " + error_text(ret)};
  in.format.reset(ctx);
  if ((ret = avformat_find_stream_info(ctx, nullptr)) < 0)
    return Error{"cannot read " + path + ": " + error_text(ret)};
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr)
    return Error{path + (index == AVERROR_DECODER_NOT_FOUND ? ": no decoder for its video" : " has no video stream")};
  in.video = ctx->streams[index];
  in.decoder.reset(avcodec_alloc_context3(codec));
  if (!in.decoder) throw std::bad_alloc();
  avcodec_parameters_to_context(in.decoder.get(), in.video->codecpar);
  in.decoder->pkt_timebase = in.video->time_base;
  in.decoder->thread_count = threads;
  in.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if ((ret = avcodec_open2(in.decoder.get(), codec, nullptr)) < 0)
    return Error{"cannot decode the video of " + path + ": " + error_text(ret)};
  size_t size = 0;
  in.display_matrix =
      reinterpret_cast<const int32_t*>(av_stream_get_side_data(in.video, AV_PKT_DATA_DISPLAYMATRIX, &size));
  if (size < 9 * sizeof(int32_t)) in.display_matrix = nullptr;
  in.orientation = orientation(in.display_matrix);
  return in;
}

// Reads exactly n bytes from fd unless it ends first or the run stops; the count read, or an
// error. It waits for data in short slices, so that a signal that went to another thread
// still ends the wait.
Result<size_t> read_full(int fd, void* buf, size_t n, const Failure& failure) {
  size_t got = 0;
  while (got < n) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (failure.stopping()) return got;
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) {
        if (failure.stopping()) return got;
        continue;
      }
      return Error{std::string("cannot read standard input: ") + std::strerror(errno)};
    }
    got += static_cast<size_t>(r);
  }
  return got;
}

Status write_full(int fd, const void* buf, size_t n, const Failure& failure) {
  size_t done = 0;
  while (done < n) {
    pollfd p = {fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (failure.stopping()) return Error{"stopped"};
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w < 0) {
      if (errno == EINTR && !failure.stopping()) continue;
      return Error{std::string("cannot write standard output: ") + std::strerror(errno)};
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The output: the muxer, the video encoder, and the other streams copied or re-encoded.

// Audio that the output's container cannot take as it is: decoded, brought to what the
// container's default encoder takes, and encoded again.
struct AudioTranscoder {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  CodecContext decoder, encoder;
  FilterGraph graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
};

bool writes_display_matrix(const AVOutputFormat* ofmt);

// The text subtitle codec of a container: its own, or mov_text for the QuickTime family
// (whose MP4 muxer names none).
AVCodecID text_subtitle_codec(const AVOutputFormat* ofmt) {
  if (ofmt->subtitle_codec != AV_CODEC_ID_NONE) return ofmt->subtitle_codec;
  return writes_display_matrix(ofmt) ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_NONE;
}

// Text subtitles (SRT, ASS) for a container that takes only its own text format (MP4 and
// MOV: mov_text), converted event by event.
struct SubtitleConverter {
  AVStream* in = nullptr;
  AVStream* out = nullptr;
  CodecContext decoder, encoder;
};

Result<std::unique_ptr<SubtitleConverter>> make_subtitle_converter(AVStream* ist, AVFormatContext* octx) {
  auto t = std::make_unique<SubtitleConverter>();
  t->in = ist;
  const AVCodec* dec = avcodec_find_decoder(ist->codecpar->codec_id);
  const AVCodec* enc = avcodec_find_encoder(text_subtitle_codec(octx->oformat));
  if (dec == nullptr || enc == nullptr) return Error{"no decoder or encoder"};
  t->decoder.reset(avcodec_alloc_context3(dec));
  t->encoder.reset(avcodec_alloc_context3(enc));
  if (!t->decoder || !t->encoder) throw std::bad_alloc();
  if (avcodec_parameters_to_context(t->decoder.get(), ist->codecpar) < 0) throw std::bad_alloc();
  t->decoder->pkt_timebase = ist->time_base;
  int ret = avcodec_open2(t->decoder.get(), dec, nullptr);
  if (ret < 0) return Error{"cannot decode it: " + error_text(ret)};
  AVCodecContext* e = t->encoder.get();
  e->time_base = ist->time_base;
  if (t->decoder->subtitle_header_size > 0) {
    e->subtitle_header = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(t->decoder->subtitle_header_size) + 1));
    if (e->subtitle_header == nullptr) throw std::bad_alloc();
    std::memcpy(e->subtitle_header, t->decoder->subtitle_header, static_cast<size_t>(t->decoder->subtitle_header_size));
    e->subtitle_header_size = t->decoder->subtitle_header_size;
  }
  if ((ret = avcodec_open2(e, enc, nullptr)) < 0) return Error{"cannot encode it: " + error_text(ret)};
  t->out = avformat_new_stream(octx, nullptr);
  if (t->out == nullptr) throw std::bad_alloc();
  if (avcodec_parameters_from_context(t->out->codecpar, e) < 0) throw std::bad_alloc();
  t->out->time_base = ist->time_base;
  return t;
}

struct MediaOutput {
  OutputContext format;
  AVStream* video = nullptr;
  CodecContext encoder;
  std::vector<int> stream_map;  // input stream index to output stream index, -1 when dropped
  std::vector<std::unique_ptr<AudioTranscoder>> transcoders;  // by input stream index (null when copied)
  std::vector<std::unique_ptr<SubtitleConverter>> subtitles;   // likewise, text converted to mov_text
  std::mutex mux;
  bool carries_display_matrix = false;
};

bool container_takes(const AVOutputFormat* ofmt, AVCodecID id, AVMediaType type);

// Whether the muxer really writes a copy of the stream: a header written to memory with the
// stream alone, at the compliance of a normal run, so that a codec a container lists but
// takes only as experimental (FLAC in MP4 in FFmpeg 5.1), or one it takes on paper only
// (Opus in MOV), is encoded again instead of failing at the header.
bool muxer_takes(const AVOutputFormat* ofmt, const AVStream* ist) {
  if (!container_takes(ofmt, ist->codecpar->codec_id, ist->codecpar->codec_type)) return false;
  if (ofmt->flags & AVFMT_NOFILE) return true;
  AVFormatContext* trial = nullptr;
  if (avformat_alloc_output_context2(&trial, ofmt, nullptr, nullptr) < 0 || trial == nullptr) return false;
  OutputContext owner(trial);
  AVStream* st = avformat_new_stream(trial, nullptr);
  if (st == nullptr || avcodec_parameters_copy(st->codecpar, ist->codecpar) < 0) return false;
  st->codecpar->codec_tag = 0;
  st->time_base = ist->time_base;
  if (avio_open_dyn_buf(&trial->pb) < 0) return false;
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  const bool written = avformat_write_header(trial, nullptr) >= 0;
  av_log_set_level(level);
  uint8_t* bytes = nullptr;
  avio_close_dyn_buf(trial->pb, &bytes);
  av_free(bytes);
  trial->pb = nullptr;
  return written;
}

bool container_takes(const AVOutputFormat* ofmt, AVCodecID id, AVMediaType type) {
  if (id == AV_CODEC_ID_NONE) return false;
  const int q = avformat_query_codec(ofmt, id, FF_COMPLIANCE_NORMAL);
  if (q == 1) return true;
  if (q == 0) return false;
  // The container keeps no list: it takes what it has a default codec for.
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return ofmt->video_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_AUDIO: return ofmt->audio_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_SUBTITLE: return ofmt->subtitle_codec != AV_CODEC_ID_NONE;
    default: return false;
  }
}

// Containers whose muxer writes a display matrix (FFmpeg 5.1): the QuickTime family.
bool writes_display_matrix(const AVOutputFormat* ofmt) {
  const std::string name = ofmt->name;
  for (const char* family : {"mov", "mp4", "ipod", "ismv", "3gp", "3g2", "psp", "f4v"})
    if (name == family) return true;
  return false;
}

std::string stream_label(const AVStream* st) {
  const char* type = av_get_media_type_string(st->codecpar->codec_type);
  return "stream #" + std::to_string(st->index) + " (" + (type ? type : "data") + ", " +
         avcodec_get_name(st->codecpar->codec_id) + ")";
}

// The encoder's pixel format for when it does not take the input's at this size: the one that
// loses least of it among those whose chroma subsampling divides the sides.
AVPixelFormat choose_pixel_format(const AVCodec* codec, AVPixelFormat want, int w, int h, bool alpha_ok) {
  auto fits = [&](AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!alpha_ok && d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA)) return false;
    if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) || !sws_isSupportedOutput(f))
      return false;
    return w % (1 << d->log2_chroma_w) == 0 && h % (1 << d->log2_chroma_h) == 0;
  };
  if (codec->pix_fmts == nullptr) return want;
  std::vector<AVPixelFormat> candidates;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (fits(*f)) candidates.push_back(*f);
  if (candidates.empty()) return codec->pix_fmts[0];
  for (AVPixelFormat f : candidates)
    if (f == want) return f;
  candidates.push_back(AV_PIX_FMT_NONE);
  return avcodec_find_best_pix_fmt_of_list(candidates.data(), want, alpha_ok && has_alpha(want), nullptr);
}

struct VideoPlan {
  int width = 0, height = 0;       // of the frames the module filters and the encoder takes
  AVRational time_base{1, 25};     // of the frames' timestamps
  AVRational frame_rate{25, 1};
  AVRational sample_aspect{0, 1};
  AVPixelFormat source_format = kModuleFormat;
  Colour colour;
  bool turn = false;               // turn the frames upright before the filter
  bool alpha = false;              // the input's alpha is kept (it has alpha, and --alpha keep)
};

// The time base of the video encoder. Most encoders and containers take the input's, which
// keeps variable frame rates; MPEG-1/2 count in one of their own frame rates, Theora and the
// containers without variable rates (AVI) count frames, and MPEG-4 Part 2 takes no
// denominator above 65535 (1/90000 of TS): those get one tick a frame. (AVFMT_VARIABLE_FPS
// is no guide: MP4 does not set it and keeps variable rates.)
struct EncoderClock {
  AVRational time_base;
  AVRational fallback{0, 1};  // tried when the encoder refuses time_base; 0/1 when none
};

EncoderClock encoder_clock(const AVCodec* codec, const AVOutputFormat* ofmt, const VideoPlan& plan) {
  const AVRational per_frame = av_inv_q(plan.frame_rate);
  if (codec->supported_framerates != nullptr) {
    const int i = av_find_nearest_q_idx(plan.frame_rate, codec->supported_framerates);
    return {av_inv_q(codec->supported_framerates[i])};
  }
  // AVI has no timestamps of its own: its rate is the time base.
  if (codec->id == AV_CODEC_ID_THEORA || std::string(ofmt->name) == "avi") return {per_frame};
  if (av_cmp_q(plan.time_base, per_frame) == 0) return {per_frame};
  return {plan.time_base, per_frame};
}

Result<std::unique_ptr<AudioTranscoder>> make_transcoder(AVStream* ist, AVFormatContext* octx) {
  auto t = std::make_unique<AudioTranscoder>();
  t->in = ist;
  const AVCodec* dec = avcodec_find_decoder(ist->codecpar->codec_id);
  const AVCodec* enc = avcodec_find_encoder(octx->oformat->audio_codec);
  if (dec == nullptr || enc == nullptr) return Error{"no decoder or encoder"};
  t->decoder.reset(avcodec_alloc_context3(dec));
  t->encoder.reset(avcodec_alloc_context3(enc));
  if (!t->decoder || !t->encoder) throw std::bad_alloc();
  avcodec_parameters_to_context(t->decoder.get(), ist->codecpar);
  t->decoder->pkt_timebase = ist->time_base;
  int ret = avcodec_open2(t->decoder.get(), dec, nullptr);
  if (ret < 0) return Error{"cannot decode it: " + error_text(ret)};
  AVCodecContext* e = t->encoder.get();
  e->sample_rate = t->decoder->sample_rate;
  if (enc->supported_samplerates != nullptr) {
    int best = enc->supported_samplerates[0];
    for (const int* r = enc->supported_samplerates; *r; ++r)
      if (std::abs(*r - e->sample_rate) < std::abs(best - e->sample_rate)) best = *r;
    e->sample_rate = best;
  }
  e->sample_fmt = enc->sample_fmts ? enc->sample_fmts[0] : t->decoder->sample_fmt;
  if (av_channel_layout_copy(&e->ch_layout, &t->decoder->ch_layout) < 0) throw std::bad_alloc();
  if (e->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&e->ch_layout, e->ch_layout.nb_channels);
  e->time_base = AVRational{1, e->sample_rate};
  if (octx->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((ret = avcodec_open2(e, enc, nullptr)) < 0) return Error{"cannot encode it: " + error_text(ret)};

  t->graph.reset(avfilter_graph_alloc());
  if (!t->graph) throw std::bad_alloc();
  char layout[128] = {};
  av_channel_layout_describe(&t->decoder->ch_layout, layout, sizeof layout);
  if (t->decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    std::snprintf(layout, sizeof layout, "%dc", t->decoder->ch_layout.nb_channels);
  char args[512];
  std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                ist->time_base.num, ist->time_base.den, t->decoder->sample_rate,
                av_get_sample_fmt_name(t->decoder->sample_fmt), layout);
  ret = avfilter_graph_create_filter(&t->source, avfilter_get_by_name("abuffer"), "in", args, nullptr, t->graph.get());
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&t->sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                       t->graph.get());
  char out_layout[128] = {};
  av_channel_layout_describe(&e->ch_layout, out_layout, sizeof out_layout);
  char chain[512];
  std::snprintf(chain, sizeof chain, "aresample=%d,aformat=sample_fmts=%s:channel_layouts=%s", e->sample_rate,
                av_get_sample_fmt_name(e->sample_fmt), out_layout);
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (ret >= 0 && outputs && inputs) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = t->source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = t->sink;
    ret = avfilter_graph_parse_ptr(t->graph.get(), chain, &inputs, &outputs, nullptr);
    if (ret >= 0) ret = avfilter_graph_config(t->graph.get(), nullptr);
  }
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (ret < 0) return Error{"cannot convert its samples: " + error_text(ret)};
  if (!(enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && e->frame_size > 0)
    av_buffersink_set_frame_size(t->sink, static_cast<unsigned>(e->frame_size));
  t->out = avformat_new_stream(octx, nullptr);
  if (t->out == nullptr) throw std::bad_alloc();
  avcodec_parameters_from_context(t->out->codecpar, e);
  t->out->time_base = e->time_base;
  return t;
}

void copy_side_data(const AVStream* from, AVStream* to, bool with_display_matrix) {
  for (int i = 0; i < from->nb_side_data; ++i) {
    const AVPacketSideData& sd = from->side_data[i];
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && !with_display_matrix) continue;
    uint8_t* data = av_stream_new_side_data(to, sd.type, sd.size);
    if (data == nullptr) throw std::bad_alloc();
    std::memcpy(data, sd.data, sd.size);
  }
}

void copy_chapters(const AVFormatContext* in, AVFormatContext* out) {
  if (in->nb_chapters == 0) return;
  out->chapters = static_cast<AVChapter**>(av_calloc(in->nb_chapters, sizeof(AVChapter*)));
  if (out->chapters == nullptr) throw std::bad_alloc();
  for (unsigned i = 0; i < in->nb_chapters; ++i) {
    const AVChapter* c = in->chapters[i];
    AVChapter* d = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (d == nullptr) throw std::bad_alloc();
    d->id = c->id;
    d->time_base = c->time_base;
    d->start = c->start;
    d->end = c->end;
    av_dict_copy(&d->metadata, c->metadata, 0);
    out->chapters[out->nb_chapters++] = d;
  }
}

// Sets up the muxer and the video encoder for s.out (written to `temp_path`), maps the other
// streams of the input and writes the header. When it fails, *status says whether the user's
// choices were at fault (2) or the run (1).
Result<std::unique_ptr<MediaOutput>> open_media_output(const Settings& s, const std::string& temp_path,
                                                       const MediaInput* in, const VideoPlan& plan, Failure& failure,
                                                       int* status) {
  *status = kUsage;
  auto out = std::make_unique<MediaOutput>();
  const AVOutputFormat* ofmt = av_guess_format(nullptr, s.out.c_str(), nullptr);
  // A FIFO or a device whose name says nothing (/dev/null): Matroska, which streams.
  if (ofmt == nullptr && written_directly(s.out)) ofmt = av_guess_format("matroska", nullptr, nullptr);
  if (ofmt == nullptr)
    return Error{"cannot tell a container from the name " + s.out + " (use .mp4, .mkv, .mov, frames/%04d.png, ...)"};
  AVFormatContext* octx = nullptr;
  int ret = avformat_alloc_output_context2(&octx, ofmt, nullptr, ("file:" + temp_path).c_str());
  if (ret < 0 || octx == nullptr) {
    *status = kFailed;
    return Error{"cannot set up the container: " + error_text(ret)};
  }
  out->format.reset(octx);
  octx->interrupt_callback = {interrupt_check, &failure};
  octx->protocol_whitelist = av_strdup("file");
  out->carries_display_matrix = writes_display_matrix(ofmt);

  // The video encoder.
  const AVCodec* codec = nullptr;
  const std::string ext = fs::path(s.out).extension().string();
  if (s.lossless) {
    codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  } else if (!s.codec.empty()) {
    codec = avcodec_find_encoder_by_name(s.codec.c_str());
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO)
      return Error{"--codec: \"" + s.codec + "\" is not a video encoder of this FFmpeg (ffmpeg -encoders lists them)"};
  } else {
    if (ext == ".mp4" || ext == ".mkv" || ext == ".mov") codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
      codec = avcodec_find_encoder(av_guess_codec(ofmt, nullptr, s.out.c_str(), nullptr, AVMEDIA_TYPE_VIDEO));
  }
  if (codec == nullptr) return Error{"no video encoder for " + s.out};
  if (!container_takes(ofmt, codec->id, AVMEDIA_TYPE_VIDEO))
    return Error{std::string("the container of ") + s.out + " (" + ofmt->name + ") cannot hold " + codec->name +
                 " video"};
  if (s.crf) {
    const AVOption* crf = codec->priv_class ? av_opt_find(const_cast<AVClass**>(&codec->priv_class), "crf", nullptr, 0,
                                                          AV_OPT_SEARCH_FAKE_OBJ)
                                            : nullptr;
    if (crf == nullptr) return Error{std::string("--crf: the encoder ") + codec->name + " has no crf option"};
    // The encoder's own range: the option's, except where the wrapper declares any float and
    // the library clamps (x264 and x265 take 0..51); below 0 means "not set".
    double lo = std::max(0.0, crf->min), hi = crf->max;
    const std::string name = codec->name;
    if (name == "libx264" || name == "libx264rgb" || name == "libx265") hi = 51;
    if (static_cast<double>(*s.crf) < lo || static_cast<double>(*s.crf) > hi) {
      char range[64];
      std::snprintf(range, sizeof range, "%.0f..%.0f", lo, hi);
      return Error{"--crf " + std::to_string(*s.crf) + " is outside the range of " + codec->name + " (" + range + ")"};
    }
  }

  // Opens the encoder for frames of one pixel format, with the user's options; fails without a
  // word when `quiet` (a trial).
  const EncoderClock clock = encoder_clock(codec, ofmt, plan);
  auto open_encoder_at = [&](AVPixelFormat format, AVRational time_base, bool quiet) -> Result<CodecContext> {
    CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw std::bad_alloc();
    AVCodecContext* e = ctx.get();
    e->width = plan.width;
    e->height = plan.height;
    e->time_base = time_base;
    e->framerate = plan.frame_rate;
    e->sample_aspect_ratio = plan.sample_aspect;
    e->thread_count = s.codec_threads;
    e->pix_fmt = format;
    // Colour: the input's tags; a YUV output of RGB frames gets the matrix its conversion used.
    const bool out_rgb = (av_pix_fmt_desc_get(format)->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    Colour c = plan.colour;
    if (out_rgb) {
      c.space = AVCOL_SPC_RGB;
      c.range = AVCOL_RANGE_JPEG;
    } else if (c.space == AVCOL_SPC_RGB || plan.source_format == kModuleFormat ||
               (av_pix_fmt_desc_get(plan.source_format)->flags & AV_PIX_FMT_FLAG_RGB)) {
      c.space = plan.height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
      c.range = AVCOL_RANGE_MPEG;
    }
    e->colorspace = c.space;
    e->color_range = c.range;
    e->color_primaries = c.primaries;
    e->color_trc = c.transfer;
    if (in != nullptr) e->chroma_sample_location = in->decoder->chroma_sample_location;
    if (ofmt->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> opts_owner(&opts, av_dict_free);
    if (s.crf) {
      av_dict_set_int(&opts, "crf", *s.crf, 0);
    } else if (std::string(codec->name) == "libx264") {
      av_dict_set_int(&opts, "crf", 18, 0);
    } else if (std::string(codec->name) == "libvpx-vp9") {
      // Constant quality, as for H.264, rather than the encoder's fixed bit rate.
      av_dict_set_int(&opts, "crf", 31, 0);
    }
    if (std::string(codec->name) == "libvpx-vp9") av_dict_set_int(&opts, "b", 0, 0);  // crf alone: no bit-rate cap
    for (const auto& [key, value] : s.encoder_options) av_dict_set(&opts, key.c_str(), value.c_str(), 0);
    const int level = av_log_get_level();
    if (quiet) av_log_set_level(AV_LOG_QUIET);
    const int opened = avcodec_open2(e, codec, &opts);
    av_log_set_level(level);
    if (opened < 0)
      return Error{std::string("cannot open the encoder ") + codec->name + " for " + format_name(format) +
                   " at " + std::to_string(plan.width) + "x" + std::to_string(plan.height) + ": " + error_text(opened) +
                   (s.encoder_options.empty() ? "" : " (check the --encoder-opt values)")};
    if (const AVDictionaryEntry* left = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
      return Error{std::string("--encoder-opt: the encoder ") + codec->name + " has no option \"" + left->key + "\""};
    return ctx;
  };
  // The input's time base where the encoder takes it; otherwise one of the frame rate.
  auto open_encoder = [&](AVPixelFormat format, bool quiet) -> Result<CodecContext> {
    if (clock.fallback.num == 0) return open_encoder_at(format, clock.time_base, quiet);
    Result<CodecContext> e = open_encoder_at(format, clock.time_base, true);
    if (e) return e;
    return open_encoder_at(format, clock.fallback, quiet);
  };

  if (s.lossless) {
    Result<CodecContext> e = open_encoder(plan.alpha ? kAlphaFormat : kModuleFormat, false);
    if (!e) return Error{e.error()};
    out->encoder = std::move(*e);
  } else {
    // The input's own format where the encoder takes it; raw frames have none of their own and
    // get what players expect.
    AVPixelFormat want = plan.source_format == kModuleFormat ? AV_PIX_FMT_YUV420P : plan.source_format;
    // A palette (pal8 PNG) or a format the conversion cannot write is not the module's to
    // choose: such an input is written as full RGB.
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(want);
        d == nullptr || (d->flags & AV_PIX_FMT_FLAG_PAL) || !sws_isSupportedOutput(want))
      want = plan.alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    // Without alpha to keep, a format without alpha (rgba becomes rgb24, yuva420p yuv420p).
    const bool alpha_ok = plan.alpha || !has_alpha(want);
    bool listed = codec->pix_fmts == nullptr;
    for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) listed |= *f == want;
    listed = listed && alpha_ok;
    const AVPixelFormat fallback = choose_pixel_format(codec, want, plan.width, plan.height, alpha_ok);
    Result<CodecContext> e = Error{""};
    if (listed) e = open_encoder(want, fallback != want);
    if (!e && fallback != want) {
      e = open_encoder(fallback, false);
      if (e && plan.source_format != kModuleFormat && alpha_ok)
        notice(std::string(codec->name) + " does not take " + format_name(want) + " at " +
             std::to_string(plan.width) + "x" + std::to_string(plan.height) + "; writing " +
             format_name(fallback));
    }
    if (!e) return Error{e.error()};
    out->encoder = std::move(*e);
  }
  AVCodecContext* e = out->encoder.get();
  if (plan.alpha && !has_alpha(e->pix_fmt))
    notice(std::string("the input has alpha; ") + codec->name + " in " + ofmt->name + " cannot hold it (" +
           format_name(e->pix_fmt) + "), so it is dropped");
  if (bit_depth(plan.source_format) > 8)
    notice(std::string("the input has ") + std::to_string(bit_depth(plan.source_format)) +
         "-bit samples; the filter works on 8 bits, so the picture is reduced to 8 bits and written as " +
         format_name(e->pix_fmt));

  *status = kFailed;
  out->video = avformat_new_stream(octx, nullptr);
  if (out->video == nullptr) throw std::bad_alloc();
  avcodec_parameters_from_context(out->video->codecpar, e);
  out->video->time_base = e->time_base;
  out->video->sample_aspect_ratio = e->sample_aspect_ratio;
  out->video->avg_frame_rate = plan.frame_rate;

  if (in != nullptr) {
    AVFormatContext* ictx = in->format.get();
    av_dict_copy(&octx->metadata, ictx->metadata, 0);
    av_dict_copy(&out->video->metadata, in->video->metadata, 0);
    out->video->disposition = in->video->disposition;
    copy_side_data(in->video, out->video, out->carries_display_matrix);
    copy_chapters(ictx, octx);
    out->stream_map.assign(ictx->nb_streams, -1);
    out->transcoders.resize(ictx->nb_streams);
    out->subtitles.resize(ictx->nb_streams);
    out->stream_map[static_cast<size_t>(in->video->index)] = out->video->index;
    record_fate(in->video, std::string("filtered, encoded as ") + codec->name);
    bool said_no_audio = false;
    for (unsigned i = 0; i < ictx->nb_streams; ++i) {
      AVStream* ist = ictx->streams[i];
      if (ist == in->video) continue;
      const AVMediaType type = ist->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_AUDIO && s.no_audio) {
        if (!said_no_audio) notice("audio dropped (--no-audio)");
        said_no_audio = true;
        record_fate(ist, "dropped (--no-audio)");
        continue;
      }
      const AVCodecParameters* par = ist->codecpar;
      if ((type == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)) ||
          (type == AVMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0))) {
        notice(stream_label(ist) + ": its parameters could not be read from the start of " + s.in + "; dropped");
        record_fate(ist, "dropped (parameters unknown)");
        continue;
      }
      // Attachments (fonts) go where the container keeps them: Matroska.
      const bool attachment = type == AVMEDIA_TYPE_ATTACHMENT;
      const bool takes_attachment = std::string(ofmt->name) == "matroska";
      if (attachment ? takes_attachment : muxer_takes(ofmt, ist)) {
        AVStream* ost = avformat_new_stream(octx, nullptr);
        if (ost == nullptr) throw std::bad_alloc();
        if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0) throw std::bad_alloc();
        ost->codecpar->codec_tag = 0;
        ost->time_base = ist->time_base;
        ost->disposition = ist->disposition;
        ost->sample_aspect_ratio = ist->sample_aspect_ratio;
        ost->avg_frame_rate = ist->avg_frame_rate;
        av_dict_copy(&ost->metadata, ist->metadata, 0);
        copy_side_data(ist, ost, true);
        out->stream_map[i] = ost->index;
        record_fate(ist, "copied");
        continue;
      }
      if (type == AVMEDIA_TYPE_AUDIO && ofmt->audio_codec != AV_CODEC_ID_NONE) {
        Result<std::unique_ptr<AudioTranscoder>> t = make_transcoder(ist, octx);
        if (t) {
          av_dict_copy(&(*t)->out->metadata, ist->metadata, 0);
          (*t)->out->disposition = ist->disposition;
          out->stream_map[i] = (*t)->out->index;
          notice(stream_label(ist) + " cannot go into " + ofmt->name + "; it is encoded as " +
               avcodec_get_name(ofmt->audio_codec));
          out->transcoders[i] = std::move(*t);
          record_fate(ist, std::string("encoded as ") + avcodec_get_name(ofmt->audio_codec));
          continue;
        }
        notice(stream_label(ist) + " cannot go into " + ofmt->name + " and cannot be re-encoded (" + t.error() +
             "); dropped");
        record_fate(ist, "dropped");
        continue;
      }
      if (type == AVMEDIA_TYPE_SUBTITLE && text_subtitle_codec(ofmt) != AV_CODEC_ID_NONE &&
          avcodec_descriptor_get(ist->codecpar->codec_id) != nullptr &&
          (avcodec_descriptor_get(ist->codecpar->codec_id)->props & AV_CODEC_PROP_TEXT_SUB)) {
        Result<std::unique_ptr<SubtitleConverter>> t = make_subtitle_converter(ist, octx);
        if (t) {
          av_dict_copy(&(*t)->out->metadata, ist->metadata, 0);
          (*t)->out->disposition = ist->disposition;
          out->stream_map[i] = (*t)->out->index;
          notice(stream_label(ist) + " cannot go into " + ofmt->name + "; it is converted to " +
                 avcodec_get_name(text_subtitle_codec(ofmt)));
          out->subtitles[i] = std::move(*t);
          record_fate(ist, std::string("converted to ") + avcodec_get_name(text_subtitle_codec(ofmt)));
          continue;
        }
        notice(stream_label(ist) + " cannot go into " + ofmt->name + " and cannot be converted (" + t.error() +
               "); dropped");
        record_fate(ist, "dropped");
        continue;
      }
      notice(stream_label(ist) + " cannot go into " + ofmt->name + "; dropped");
      record_fate(ist, "dropped");
    }
  }

  if (!(ofmt->flags & AVFMT_NOFILE)) {
    AVDictionary* io_opts = nullptr;
    av_dict_set(&io_opts, "protocol_whitelist", "file", 0);
    ret = avio_open2(&octx->pb, ("file:" + temp_path).c_str(), AVIO_FLAG_WRITE, &octx->interrupt_callback, &io_opts);
    av_dict_free(&io_opts);
    if (ret < 0) return Error{"cannot write " + s.out + ": " + error_text(ret)};
  }
  if ((ret = avformat_write_header(octx, nullptr)) < 0)
    return Error{"cannot write the header of " + s.out + ": " + error_text(ret)};
  return out;
}

// Writes one packet through the interleaving muxer; every error is the run's failure.
bool mux(MediaOutput& out, AVPacket* pkt, Failure& failure, const std::string& what) {
  std::lock_guard<std::mutex> lock(out.mux);
  const int ret = av_interleaved_write_frame(out.format.get(), pkt);
  if (ret < 0) {
    failure.set(kFailed, "cannot write " + what + ": " + error_text(ret));
    return false;
  }
  return true;
}

// One subtitle packet through the converter to the muxer; an event that cannot be decoded
// is skipped with a notice.
bool convert_subtitle(SubtitleConverter& t, const AVPacket* pkt, MediaOutput& out, Failure& failure,
                      const std::string& what) {
  AVSubtitle sub;
  int got = 0;
  const int r = avcodec_decode_subtitle2(t.decoder.get(), &sub, &got, const_cast<AVPacket*>(pkt));
  if (r < 0) {
    notice("a subtitle could not be decoded (" + error_text(r) + "); skipped");
    return true;
  }
  if (!got) return true;
  std::unique_ptr<AVSubtitle, void (*)(AVSubtitle*)> owner(&sub, avsubtitle_free);
  std::vector<uint8_t> buf(1 << 16);
  const int size = avcodec_encode_subtitle(t.encoder.get(), buf.data(), static_cast<int>(buf.size()), &sub);
  if (size < 0) {
    failure.set(kFailed, "cannot convert a subtitle: " + error_text(size));
    return false;
  }
  Packet encoded = make_packet();
  if (av_new_packet(encoded.get(), size) < 0) throw std::bad_alloc();
  std::memcpy(encoded->data, buf.data(), static_cast<size_t>(size));
  encoded->pts = pkt->pts;
  encoded->dts = pkt->pts;
  encoded->duration = pkt->duration;
  encoded->stream_index = t.out->index;
  av_packet_rescale_ts(encoded.get(), t.in->time_base, t.out->time_base);
  return mux(out, encoded.get(), failure, what);
}

// Sends a packet (null: the end) through an audio transcoder to the muxer.
bool transcode_audio(AudioTranscoder& t, const AVPacket* pkt, MediaOutput& out, Failure& failure,
                     const std::string& what) {
  Frame frame = make_frame();
  Packet encoded = make_packet();
  auto drain_encoder = [&]() {
    for (;;) {
      const int r = avcodec_receive_packet(t.encoder.get(), encoded.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        failure.set(kFailed, "cannot encode the audio: " + error_text(r));
        return false;
      }
      encoded->stream_index = t.out->index;
      av_packet_rescale_ts(encoded.get(), t.encoder->time_base, t.out->time_base);
      if (!mux(out, encoded.get(), failure, what)) return false;
    }
  };
  auto drain_sink = [&](bool end) {
    for (;;) {
      const int r = av_buffersink_get_frame(t.sink, frame.get());
      if (r == AVERROR(EAGAIN)) return true;
      if (r == AVERROR_EOF) {
        if (end) {
          avcodec_send_frame(t.encoder.get(), nullptr);
          return drain_encoder();
        }
        return true;
      }
      if (r < 0) return false;
      frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(t.sink), t.encoder->time_base);
      const int s = avcodec_send_frame(t.encoder.get(), frame.get());
      av_frame_unref(frame.get());
      if (s < 0) {
        failure.set(kFailed, "cannot encode the audio: " + error_text(s));
        return false;
      }
      if (!drain_encoder()) return false;
    }
  };
  int r = avcodec_send_packet(t.decoder.get(), pkt);
  if (r < 0 && r != AVERROR_EOF) {
    notice("an audio packet could not be decoded (" + error_text(r) + "); skipped");
    return true;
  }
  for (;;) {
    r = avcodec_receive_frame(t.decoder.get(), frame.get());
    if (r == AVERROR(EAGAIN)) return true;
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      failure.set(kFailed, "cannot decode the audio: " + error_text(r));
      return false;
    }
    frame->pts = frame->best_effort_timestamp;
    if (av_buffersrc_add_frame(t.source, frame.get()) < 0) {
      failure.set(kFailed, "cannot convert the audio");
      return false;
    }
    if (!drain_sink(false)) return false;
  }
  if (av_buffersrc_add_frame(t.source, nullptr) < 0) {
    failure.set(kFailed, "cannot convert the audio");
    return false;
  }
  return drain_sink(true);
}

// Sends a frame (null: the end) to the video encoder and muxes every packet it gives back.
// Each packet carries the duration of the frame it encodes, kept in `durations` by timestamp,
// since the encoder does not say.
bool encode_video(MediaOutput& out, const AVFrame* frame, AVPacket* pkt, std::map<int64_t, int64_t>& durations,
                  Failure& failure, const std::string& what) {
  AVCodecContext* enc = out.encoder.get();
  if (frame != nullptr && frame->pkt_duration > 0) durations[frame->pts] = frame->pkt_duration;
  const int sent = avcodec_send_frame(enc, frame);
  if (sent < 0 && !(frame == nullptr && sent == AVERROR_EOF)) {
    failure.set(kFailed, "cannot encode the video: " + error_text(sent));
    return false;
  }
  for (;;) {
    const int r = avcodec_receive_packet(enc, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) {
      failure.set(kFailed, "cannot encode the video: " + error_text(r));
      return false;
    }
    if (auto d = durations.find(pkt->pts); d != durations.end()) {
      if (pkt->duration <= 0) pkt->duration = d->second;
      durations.erase(d);
    }
    pkt->stream_index = out.video->index;
    av_packet_rescale_ts(pkt, enc->time_base, out.video->time_base);
    if (!mux(out, pkt, failure, what)) return false;
  }
}

// Writes the trailer and closes the file, with every error of either, the buffer's included.
Status close_output(MediaOutput& out, const std::string& what) {
  AVFormatContext* octx = out.format.get();
  int r = av_write_trailer(octx);
  if (r < 0) return Error{"cannot write the end of " + what + ": " + error_text(r)};
  if (octx->pb != nullptr) {
    avio_flush(octx->pb);
    if (octx->pb->error < 0) r = octx->pb->error;
    const int closed = avio_closep(&octx->pb);
    if (r >= 0) r = closed;
    if (r < 0) return Error{"cannot write " + what + ": " + error_text(r)};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The run.

// The CPUs this process may run on: its affinity mask (taskset, a batch scheduler's
// allocation), not every CPU of the machine.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The bands a frame of this size is filtered in: past a point more bands only stall on memory
// together. Measured here (15 cores, raw output, the low-pass): 1080p took 1.96, 1.40, 1.34,
// 1.26 and 1.39 s with 1, 2, 4, 8 and 15 threads, 2160p 3.52, 2.39, 1.82, 1.78 and 1.89 s. So
// about 4 bands at 1080p and 8 at 2160p, growing with the square root of the pixel count,
// and never more than the CPUs this process may use.
int default_bands(int width, int height) {
  const double megapixels = static_cast<double>(width) * height / 1e6;
  const int knee = static_cast<int>(std::lround(4 * std::sqrt(megapixels / 2.0736)));
  return std::max(1, std::min(knee, usable_cpus()));
}

Result<Settings> read_settings(const Options& o) {
  Settings s;
  s.in = o.positional[0];
  s.out = o.positional[1];
  s.raw_in = s.in == "-";
  s.raw_out = s.out == "-";
  if (const std::string* size = o.last("size")) {
    Result<Size> sz = parse_size(*size);
    if (!sz) return Error{sz.error()};
    s.size = *sz;
    s.size_given = true;
  }
  if (const std::string* rate = o.last("rate")) {
    Result<Rate> r = parse_rate(*rate);
    if (!r) return Error{r.error()};
    s.rate = *r;
    s.rate_given = true;
  }
  if (const std::string* codec = o.last("codec")) s.codec = *codec;
  if (const std::string* crf = o.last("crf")) {
    Result<long> c = parse_whole(*crf, 0, 63, "--crf");
    if (!c) return Error{c.error()};
    s.crf = *c;
  }
  if (auto it = o.values.find("encoder-opt"); it != o.values.end())
    for (const std::string& kv : it->second) {
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0)
        return Error{"--encoder-opt takes KEY=VALUE, for example preset=medium, not \"" + kv + "\""};
      s.encoder_options.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  s.lossless = o.flag("lossless");
  s.overwrite = o.flag("overwrite");
  s.no_audio = o.flag("no-audio");
  s.no_overwrite = o.flag("no-overwrite");
  s.json = o.flag("json");
  if (const std::string* a = o.last("alpha")) {
    if (*a != "keep" && *a != "drop") return Error{"--alpha takes keep or drop, not \"" + *a + "\""};
    s.keep_alpha = *a == "keep";
  }
  if (const std::string* t = o.last("start")) {
    Result<double> v = parse_number(*t, 0, 1e9, "--start");
    if (!v) return Error{v.error() + " (seconds)"};
    s.start = *v;
  }
  if (const std::string* t = o.last("duration")) {
    Result<double> v = parse_number(*t, 0, 1e9, "--duration");
    if (!v || *v <= 0) return Error{(v ? "--duration takes seconds above 0, not \"" + *t + "\"" : v.error())};
    s.duration = *v;
  }
  if (s.in == "-" && (o.last("start") || o.last("duration")))
    return Error{"--start and --duration are for files; raw frames on standard input have no time"};
  if (const std::string* p = o.last("progress")) {
    if (p->empty()) return Error{"--progress takes a file name, or - for standard output"};
    s.progress_path = *p;
  }
  if (const std::string* level = o.last("loglevel")) {
    static const std::pair<const char*, int> levels[] = {
        {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL}, {"error", AV_LOG_ERROR},
        {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},   {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
        {"trace", AV_LOG_TRACE}};
    bool known = false;
    for (const auto& [name, value] : levels)
      if (*level == name) {
        s.log_level = value;
        known = true;
      }
    if (!known)
      return Error{"--loglevel takes quiet, panic, fatal, error, warning, info, verbose, debug or trace, not \"" +
                   *level + "\""};
  }
  s.strict = o.flag("strict");
  if (s.overwrite && s.no_overwrite) return Error{"give either -y (--overwrite) or -n (--no-overwrite), not both"};
  s.warm_start = vornel_param_find(VORNEL_PARAM_WARM_START)->default_value != 0 && !o.flag("cold-start");
  s.seek_restart = vornel_param_find(VORNEL_PARAM_SEEK_RESTART)->default_value != 0 && !o.flag("no-seek-restart");
  if (s.lossless && (!s.codec.empty() || s.crf || !s.encoder_options.empty()))
    return Error{"--lossless chooses its own encoder (FFV1); give it without --codec, --crf or --encoder-opt"};
  s.threads = 0;  // chosen from the frame size once it is known
  if (const std::string* t = o.last("threads")) {
    Result<long> n = parse_whole(*t, 1, 256, "--threads");
    if (!n) return Error{n.error()};
    s.threads = static_cast<int>(*n);
  }
  if (const std::string* t = o.last("codec-threads")) {
    Result<long> n = parse_whole(*t, 0, 256, "--codec-threads");
    if (!n) return Error{n.error()};
    s.codec_threads = static_cast<int>(*n);
  }
  if (s.raw_in && !s.size_given) return Error{"reading raw frames from standard input needs --size WIDTHxHEIGHT"};
  if (!s.raw_in && s.rate_given) return Error{"--rate is for raw frames (- as IN); a file has its own timestamps"};
  if (s.raw_out && (s.json || s.progress_path == "-"))
    return Error{"- as OUT writes raw frames to standard output; --json and --progress - cannot share it"};
  if (s.json && s.progress_path == "-")
    return Error{"--json and --progress - both write to standard output; give --progress a file"};
  if (s.raw_out && (s.lossless || !s.codec.empty() || s.crf || !s.encoder_options.empty()))
    return Error{"- as OUT writes raw frames; --lossless, --codec, --crf and --encoder-opt are for files"};
  return s;
}

struct Progress {
  bool shown = false;
  FILE* file = nullptr;  // --progress: blocks of key=value lines, each ending in progress=continue|end
  std::chrono::steady_clock::time_point last_block{};
  void block(long frames, double seconds_done, bool end) {
    if (file == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (!end && now - last_block < std::chrono::milliseconds(500)) return;
    last_block = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double done = std::max(0.0, seconds_done - start_time);
    const int64_t us = static_cast<int64_t>(std::llround(done * 1e6));
    std::fprintf(file, "frame=%ld\nfps=%.2f\nout_time_us=%lld\nout_time_ms=%lld\nout_time=%02lld:%02lld:%02lld.%06lld\n",
                 frames, frames / std::max(elapsed, 1e-9), static_cast<long long>(us), static_cast<long long>(us),
                 static_cast<long long>(us / 3600000000), static_cast<long long>(us / 60000000 % 60),
                 static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us % 1000000));
    std::fprintf(file, "dup_frames=0\ndrop_frames=0\nspeed=%.3gx\nprogress=%s\n", done / std::max(elapsed, 1e-9),
                 end ? "end" : "continue");
    std::fflush(file);
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), last = start;
  double duration = 0;  // seconds, 0 when unknown
  double start_time = 0;
  void update(long frames, double seconds_done) {
    block(frames, seconds_done, false);
    if (!shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(250)) return;
    last = now;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double fps = frames / std::max(elapsed, 1e-9);
    if (duration > 0 && seconds_done > 0) {
      const double fraction = std::clamp((seconds_done - start_time) / duration, 0.0, 1.0);
      const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
      std::fprintf(stderr, "\rframe %ld  %.1f fps  %3.0f%%  ETA %.0fs   ", frames, fps, 100 * fraction, eta);
    } else {
      std::fprintf(stderr, "\rframe %ld  %.1f fps   ", frames, fps);
    }
  }
  void finish(long frames, double seconds_done) {
    block(frames, seconds_done, true);
    if (shown) std::fprintf(stderr, "\n");
  }
  ~Progress() {
    if (file != nullptr && file != stdout) std::fclose(file);
  }
};

int run(const Settings& s, const LoadedModule& module) {
  Failure failure;
  install_signal_handlers();

  // The source.
  std::optional<MediaInput> input;
  VideoPlan plan;
  int64_t from_us = 0, to_us = std::numeric_limits<int64_t>::max(), shift_us = 0;  // --start, --duration
  if (s.raw_in) {
    plan.width = s.size.width;
    plan.height = s.size.height;
    plan.time_base = AVRational{s.rate.den, s.rate.num};
    plan.frame_rate = AVRational{s.rate.num, s.rate.den};
    plan.source_format = kModuleFormat;
  } else {
    Result<MediaInput> opened = open_media_input(s.in, s.codec_threads, failure);
    if (!opened) {
      note(opened.error());
      return g_stop_signal ? 128 + g_stop_signal : kFailed;
    }
    input = std::move(*opened);
    AVFormatContext* f = input->format.get();
    const int64_t origin = f->start_time != AV_NOPTS_VALUE ? f->start_time : 0;
    shift_us = static_cast<int64_t>(std::llround(s.start * AV_TIME_BASE));
    from_us = origin + shift_us;
    to_us = std::isfinite(s.duration) ? from_us + static_cast<int64_t>(std::llround(s.duration * AV_TIME_BASE))
                                      : std::numeric_limits<int64_t>::max();
    // To the key frame before --start; the frames before it are decoded and not written.
    if (s.start > 0 && avformat_seek_file(f, -1, std::numeric_limits<int64_t>::min(), from_us, from_us, 0) < 0)
      notice(s.in + " cannot seek; it is read from its start up to " + vornel_shortest_text(s.start) + " s");
    const AVCodecContext* d = input->decoder.get();
    plan.width = d->width;
    plan.height = d->height;
    plan.time_base = input->video->time_base;
    plan.frame_rate = av_guess_frame_rate(input->format.get(), input->video, nullptr);
    if (plan.frame_rate.num <= 0) plan.frame_rate = AVRational{25, 1};
    plan.sample_aspect = av_guess_sample_aspect_ratio(input->format.get(), input->video, nullptr);
    plan.alpha = s.keep_alpha && has_alpha(d->pix_fmt);
    if (!s.keep_alpha && has_alpha(d->pix_fmt)) notice("the input's alpha is dropped (--alpha drop)");
    plan.source_format = d->pix_fmt;
    plan.colour = Colour{d->colorspace, d->color_range, d->color_primaries, d->color_trc};
    if (s.size_given && (s.size.width != plan.width || s.size.height != plan.height)) {
      note("--size " + std::to_string(s.size.width) + "x" + std::to_string(s.size.height) + " does not match " + s.in +
           " (" + std::to_string(plan.width) + "x" + std::to_string(plan.height) + ")");
      return kUsage;
    }
  }
  if (plan.width <= 0 || plan.height <= 0 || plan.source_format == AV_PIX_FMT_NONE) {
    note(s.in + ": the video has no size or pixel format");
    return kFailed;
  }
  const int stored_width = plan.width, stored_height = plan.height;

  // The output, written under a temporary name.
  std::optional<SafeOutput> safe;
  std::unique_ptr<MediaOutput> output;
  Orientation turn;
  if (!s.raw_out) {
    Result<SafeOutput> created = SafeOutput::create(s.out);
    if (!created) {
      note(created.error());
      return kFailed;
    }
    safe.emplace(std::move(*created));
    if (input && input->display_matrix != nullptr) {
      const AVOutputFormat* ofmt = av_guess_format(nullptr, s.out.c_str(), nullptr);
      const bool carried = ofmt != nullptr && writes_display_matrix(ofmt);
      if (!carried && input->orientation && !input->orientation->upright()) {
        turn = *input->orientation;
        plan.turn = true;
        if (turn.swaps_sides()) {
          std::swap(plan.width, plan.height);
          if (plan.sample_aspect.num > 0) std::swap(plan.sample_aspect.num, plan.sample_aspect.den);
        }
        notice(std::string("the input is displayed turned ") + turn.describe() + "; " +
             (ofmt ? ofmt->name : "this container") +
             " cannot carry that, so the frames are turned upright before the filter");
      } else if (!carried && !input->orientation) {
        notice("the input's display matrix is not a quarter turn; it cannot be kept in this container and is dropped");
      }
    }
    int status = kFailed;
    Result<std::unique_ptr<MediaOutput>> opened =
        open_media_output(s, safe->path(), input ? &*input : nullptr, plan, failure, &status);
    if (!opened) {
      note(opened.error());
      return g_stop_signal ? 128 + g_stop_signal : status;
    }
    output = std::move(*opened);
  }

  // The filter.
  const int threads = s.threads > 0 ? s.threads : default_bands(plan.width, plan.height);
  const int bands = std::max(1, std::min(threads, plan.height / 8));
  {
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary.bands = bands;
  }
  Result<std::unique_ptr<BandedFilter>> made = BandedFilter::create(module, plan.width, plan.height, bands);
  if (!made) {
    note(made.error());
    return kFailed;
  }
  BandedFilter& filter = **made;

  FramePool rgb_in(kModuleFormat, stored_width, stored_height);
  FramePool rgb_turned(kModuleFormat, plan.width, plan.height);
  FramePool rgb_out(kModuleFormat, plan.width, plan.height);
  std::optional<FramePool> encoded_pool;
  std::optional<Converter> to_rgb, from_rgb;
  const int convert_threads = bands;
  // With alpha kept, the frames carry it in their top byte from the decoder to the encoder's
  // conversion; the module steps the colour alone.
  const bool out_alpha = plan.alpha && output && has_alpha(output->encoder->pix_fmt);
  const AVPixelFormat filtered_format = out_alpha ? kAlphaFormat : kModuleFormat;
  if (input && plan.source_format != kModuleFormat) {
    Result<Converter> c = Converter::create(plan.source_format, plan.alpha ? kAlphaFormat : kModuleFormat, stored_width,
                                            stored_height, plan.colour, convert_threads);
    if (!c) {
      note(c.error());
      return kFailed;
    }
    to_rgb.emplace(std::move(*c));
  }
  if (output && output->encoder->pix_fmt != filtered_format) {
    const AVCodecContext* e = output->encoder.get();
    Colour out_colour{e->colorspace, e->color_range, e->color_primaries, e->color_trc};
    Result<Converter> c =
        Converter::create(filtered_format, e->pix_fmt, plan.width, plan.height, out_colour, convert_threads);
    if (!c) {
      note(c.error());
      return kFailed;
    }
    from_rgb.emplace(std::move(*c));
    encoded_pool.emplace(e->pix_fmt, plan.width, plan.height);
  }

  Progress progress;
  progress.shown = isatty(STDERR_FILENO) && !s.raw_out && !g_quiet;
  if (s.progress_path == "-") {
    progress.file = stdout;
  } else if (!s.progress_path.empty()) {
    progress.file = std::fopen(s.progress_path.c_str(), "w");
    if (progress.file == nullptr) {
      note("--progress: cannot write " + s.progress_path + ": " + std::strerror(errno));
      return kFailed;
    }
  }
  if (input) {
    const AVFormatContext* f = input->format.get();
    if (f->duration > 0) progress.duration = f->duration / static_cast<double>(AV_TIME_BASE);
    if (f->start_time != AV_NOPTS_VALUE) progress.start_time = f->start_time / static_cast<double>(AV_TIME_BASE);
  }

  Queue<Frame> decoded(4, failure), filtered(4, failure), converted(4, failure);
  std::atomic<long> frames_written{0};
  std::atomic<long> damaged_packets{0};

  // The reader: demux, decode, and copy or re-encode the other streams.
  std::thread reader([&] {
    try {
      if (s.raw_in) {
        const size_t bytes = static_cast<size_t>(plan.width) * static_cast<size_t>(plan.height) * 4;
        for (int64_t n = 0;; ++n) {
          Result<Frame> f = rgb_in.get();
          if (!f) return failure.set(kFailed, f.error());
          Result<size_t> got = read_full(STDIN_FILENO, (*f)->data[0], bytes, failure);
          if (!got) return failure.set(kFailed, got.error());
          if (failure.stopping() || *got == 0) break;
          if (*got < bytes)
            return failure.set(kFailed, "the input ends inside frame " + std::to_string(n) + " (" + std::to_string(*got) +
                                            " of " + std::to_string(bytes) + " bytes); that partial frame was not filtered");
          (*f)->pts = n;
          if (!decoded.push(std::move(*f))) break;
        }
        decoded.close();
        return;
      }
      AVFormatContext* ictx = input->format.get();
      AVCodecContext* dec = input->decoder.get();
      Packet pkt = make_packet();
      std::set<int> late_streams;
      std::vector<int64_t> copy_shift, copy_last;  // by input stream
      // --start and --duration: what lies outside [from, to) is not written; a video frame at
      // or past `to` ends the reading.
      const bool trimmed = s.start > 0 || std::isfinite(s.duration);
      bool past_window = false;
      auto in_window = [&](int64_t ts, AVRational tb) {
        if (!trimmed || ts == AV_NOPTS_VALUE) return true;
        const int64_t us = av_rescale_q(ts, tb, AVRational{1, AV_TIME_BASE});
        if (us < from_us) return false;
        if (us >= to_us) {
          past_window = true;
          return false;
        }
        return true;
      };
      // A damaged packet is skipped and counted, as ffmpeg goes on; --strict makes it the
      // run's failure.
      auto damaged = [&](const std::string& what) {
        if (s.strict) {
          failure.set(kFailed, what + " in " + s.in + " (--strict)");
          return false;
        }
        if (damaged_packets++ == 0) notice(what + "; it is skipped, and so is any other damaged packet");
        return true;
      };
      auto receive = [&]() {
        for (;;) {
          Frame frame = make_frame();
          const int r = avcodec_receive_frame(dec, frame.get());
          if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
          if (r == AVERROR_INVALIDDATA) {
            if (!damaged("a frame of the video could not be decoded (" + error_text(r) + ")")) return false;
            continue;
          }
          if (r < 0) {
            failure.set(kFailed, "cannot decode the video of " + s.in + ": " + error_text(r));
            return false;
          }
          if (!in_window(frame->best_effort_timestamp, input->video->time_base)) continue;
          if (!decoded.push(std::move(frame))) return false;
        }
      };
      bool ok = true;
      for (;;) {
        if (past_window) break;
        const int r = av_read_frame(ictx, pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
          if (!failure.stopping()) failure.set(kFailed, "cannot read " + s.in + ": " + error_text(r));
          ok = false;
          break;
        }
        const int index = pkt->stream_index;
        if (index == input->video->index) {
          const int sent = avcodec_send_packet(dec, pkt.get());
          av_packet_unref(pkt.get());
          if (sent == AVERROR_INVALIDDATA) {
            if (!(ok = damaged("a packet of the video could not be decoded (" + error_text(sent) + ")"))) break;
            continue;
          }
          if (sent < 0 && sent != AVERROR(EAGAIN)) {
            failure.set(kFailed, "cannot decode the video of " + s.in + ": " + error_text(sent));
            ok = false;
            break;
          }
          if (!(ok = receive())) break;
          continue;
        }
        // A stream that first appears after the header was written (late audio in MPEG-PS or
        // TS) has no place in the output: dropped, said once.
        if (output && static_cast<size_t>(index) >= output->stream_map.size()) {
          if (late_streams.insert(index).second) {
            notice(stream_label(ictx->streams[index]) + " first appears after the start of " + s.in +
                   "; the output was already set up without it, so it is dropped");
            record_fate(ictx->streams[index], "dropped (appears late)");
          }
          av_packet_unref(pkt.get());
          continue;
        }
        const int mapped = output ? output->stream_map[static_cast<size_t>(index)] : -1;
        if (mapped < 0) {
          av_packet_unref(pkt.get());
          continue;
        }
        if (trimmed) {
          // The other streams, trimmed as the video is and moved back by as much.
          const AVRational tb = ictx->streams[index]->time_base;
          const bool past = past_window;
          if (pkt->pts != AV_NOPTS_VALUE && !in_window(pkt->pts, tb)) {
            past_window = past;  // only the video ends the reading
            av_packet_unref(pkt.get());
            continue;
          }
          const int64_t back = av_rescale_q(shift_us, AVRational{1, AV_TIME_BASE}, tb);
          if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= back;
          if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= back;
        }
        if (AudioTranscoder* t = output->transcoders[static_cast<size_t>(index)].get()) {
          ok = transcode_audio(*t, pkt.get(), *output, failure, s.out);
          av_packet_unref(pkt.get());
          if (!ok) break;
          continue;
        }
        // Time that goes backwards in a copied stream (files joined end to end) goes on from
        // the packet before, as the video's does: the muxer takes only rising timestamps.
        if (pkt->dts != AV_NOPTS_VALUE) {
          const size_t i = static_cast<size_t>(index);
          if (copy_shift.size() <= i) {
            copy_shift.resize(i + 1, 0);
            copy_last.resize(i + 1, AV_NOPTS_VALUE);
          }
          pkt->dts += copy_shift[i];
          if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += copy_shift[i];
          if (copy_last[i] != AV_NOPTS_VALUE && pkt->dts <= copy_last[i]) {
            const int64_t by = copy_last[i] + std::max<int64_t>(1, pkt->duration) - pkt->dts;
            copy_shift[i] += by;
            pkt->dts += by;
            if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += by;
          }
          copy_last[i] = pkt->dts;
        }
        if (SubtitleConverter* t = output->subtitles[static_cast<size_t>(index)].get()) {
          ok = convert_subtitle(*t, pkt.get(), *output, failure, s.out);
          av_packet_unref(pkt.get());
          if (!ok) break;
          continue;
        }
        AVStream* ost = output->format->streams[mapped];
        av_packet_rescale_ts(pkt.get(), ictx->streams[index]->time_base, ost->time_base);
        pkt->stream_index = mapped;
        pkt->pos = -1;
        ok = mux(*output, pkt.get(), failure, s.out);
        av_packet_unref(pkt.get());
        if (!ok) break;
      }
      if (ok) {
        avcodec_send_packet(dec, nullptr);
        ok = receive();
      }
      if (ok && output)
        for (auto& t : output->transcoders)
          if (t && !(ok = transcode_audio(*t, nullptr, *output, failure, s.out))) break;
      decoded.close();
    } catch (const std::bad_alloc&) {
      failure.set(kFailed, "out of memory");
    }
  });

  // The converter: the filtered frames into the encoder's pixel format.
  std::thread converter([&] {
    try {
      while (auto item = filtered.pop()) {
        if (!from_rgb) {
          if (!converted.push(std::move(*item))) return;
          continue;
        }
        Result<Frame> f = encoded_pool->get();
        if (!f) return failure.set(kFailed, f.error());
        if (Status c = from_rgb->convert(item->get(), f->get()); !c) return failure.set(kFailed, c.error());
        if (av_frame_copy_props(f->get(), item->get()) < 0) throw std::bad_alloc();
        if (!converted.push(std::move(*f))) return;
      }
      converted.close();
    } catch (const std::bad_alloc&) {
      failure.set(kFailed, "out of memory");
    }
  });

  // The writer: encode and mux, or write raw frames.
  std::thread writer([&] {
    try {
      if (s.raw_out) {
        while (auto item = converted.pop()) {
          const AVFrame* f = item->get();
          Status w = write_full(STDOUT_FILENO, f->data[0],
                                static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * 4, failure);
          if (!w) return failure.set(kFailed, w.error());
          ++frames_written;
        }
        return;
      }
      Packet pkt = make_packet();
      std::map<int64_t, int64_t> durations;
      while (auto frame = converted.pop()) {
        if (!encode_video(*output, frame->get(), pkt.get(), durations, failure, s.out)) return;
        ++frames_written;
      }
      if (failure.stopping()) return;
      encode_video(*output, nullptr, pkt.get(), durations, failure, s.out);
    } catch (const std::bad_alloc&) {
      failure.set(kFailed, "out of memory");
    }
  });

  // The filter, on this thread.
  size_t next_change = 0, next_timed = 0;
  std::vector<Change> timed = s.timed_changes;  // by time, in time order
  std::stable_sort(timed.begin(), timed.end(), [](const Change& a, const Change& b) { return a.seconds < b.seconds; });
  int64_t first_pts = AV_NOPTS_VALUE;
  std::vector<uint8_t> alpha(plan.alpha ? static_cast<size_t>(plan.width) * static_cast<size_t>(plan.height) : 0);
  const int64_t video_shift = av_rescale_q(shift_us, AVRational{1, AV_TIME_BASE}, plan.time_base);
  long frame_index = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  // The common start and seek policy: the first frame after a start fills the histories (warm)
  // unless --cold-start; time going backwards or jumping ahead restarts.
  VornelClock clock;
  vornel_clock_reset(&clock);
  bool fresh = true;
  const int64_t tick = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(plan.frame_rate), plan.time_base));
  int64_t pts_shift = 0, last_encoded = AV_NOPTS_VALUE, last_raw = AV_NOPTS_VALUE;
  bool said_untimed = false, said_backwards = false;
  try {
    while (auto item = decoded.pop()) {
      AVFrame* src = item->get();
      if (!s.raw_in && src->format != plan.source_format) {
        failure.set(kFailed, std::string("the video changes its pixel format at frame ") + std::to_string(frame_index) +
                                 " (from " + format_name(plan.source_format) + " to " +
                                 format_name(static_cast<AVPixelFormat>(src->format)) +
                                 "); vornel run keeps one format per run");
        break;
      }
      if (src->width != stored_width || src->height != stored_height) {
        failure.set(kFailed, "the video changes size at frame " + std::to_string(frame_index) + " (from " +
                                 std::to_string(stored_width) + "x" + std::to_string(stored_height) + " to " +
                                 std::to_string(src->width) + "x" + std::to_string(src->height) +
                                 "); vornel run keeps one size per run");
        break;
      }
      const int64_t duration = s.raw_in ? 1 : src->pkt_duration;
      int64_t pts = s.raw_in ? src->pts : src->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE && vornel_clock_note(&clock, static_cast<double>(pts) * av_q2d(plan.time_base)) &&
          s.seek_restart) {
        if (Status restarted = filter.restart(); !restarted) {
          failure.set(kFailed, "frame " + std::to_string(frame_index) + ": " + restarted.error());
          break;
        }
        fresh = true;
        notice("frame " + std::to_string(frame_index) + ": the time " + (pts < last_raw ? "goes backwards" : "jumps ahead") +
               "; the filter starts afresh, as after a seek (--no-seek-restart keeps it going)");
      }
      if (pts != AV_NOPTS_VALUE) last_raw = pts;
      // Frames without a timestamp (a raw H.264 stream) are timed from the frame rate; time
      // that goes backwards by a frame interval or more (files joined end to end) goes on from
      // the frame before, a frame interval later, and everything after it moves by as much.
      if (pts == AV_NOPTS_VALUE) {
        pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + tick;
        if (!said_untimed)
          notice("frame " + std::to_string(frame_index) + " has no timestamp; frames without one are timed from the frame rate (" +
                 rate_text(plan.frame_rate) + " fps)");
        said_untimed = true;
      } else {
        pts += pts_shift;
        if (last_pts != AV_NOPTS_VALUE && pts <= last_pts && pts > last_pts - tick) {
          pts = last_pts + 1;  // a repeated timestamp: one tick on, as encoders need them rising
        } else if (last_pts != AV_NOPTS_VALUE && pts <= last_pts) {
          pts_shift += last_pts + tick - pts;
          if (!said_backwards)
            notice("frame " + std::to_string(frame_index) +
                   ": the timestamps go backwards; they are moved on to follow the frame before");
          said_backwards = true;
          pts = last_pts + tick;
        }
      }
      last_pts = pts;
      Frame rgb;
      if (to_rgb) {
        Result<Frame> f = rgb_in.get();
        if (!f) {
          failure.set(kFailed, f.error());
          break;
        }
        if (plan.alpha) (*f)->format = kAlphaFormat;
        if (Status c = to_rgb->convert(src, f->get()); !c) {
          failure.set(kFailed, c.error());
          break;
        }
        rgb = std::move(*f);
      } else if (src->linesize[0] != stored_width * 4) {
        // A decoder pads its rows; the module's frames are rows of width pixels, packed.
        Result<Frame> f = rgb_in.get();
        if (!f) {
          failure.set(kFailed, f.error());
          break;
        }
        av_image_copy_plane((*f)->data[0], (*f)->linesize[0], src->data[0], src->linesize[0], stored_width * 4,
                            stored_height);
        rgb = std::move(*f);
      } else {
        rgb = std::move(*item);
      }
      if (plan.turn) {
        Result<Frame> f = rgb_turned.get();
        if (!f) {
          failure.set(kFailed, f.error());
          break;
        }
        turn_upright(rgb.get(), f->get(), turn);
        rgb = std::move(*f);
      }
      if (first_pts == AV_NOPTS_VALUE) first_pts = pts;
      const double since_first = static_cast<double>(pts - first_pts) * av_q2d(plan.time_base);
      while (next_change < s.changes.size() && s.changes[next_change].frame <= frame_index) {
        filter.set(s.changes[next_change].id, s.changes[next_change].value);
        ++next_change;
      }
      // Changes by time, in the order given, each once, at the first frame that reaches it.
      for (; next_timed < timed.size() && timed[next_timed].seconds <= since_first + 1e-9; ++next_timed)
        filter.set(timed[next_timed].id, timed[next_timed].value);
      Result<Frame> out = rgb_out.get();
      if (!out) {
        failure.set(kFailed, out.error());
        break;
      }
      // The alpha waits beside the module, which sees 0x00RRGGBB, and goes back on after.
      const size_t pixels = static_cast<size_t>(plan.width) * static_cast<size_t>(plan.height);
      if (plan.alpha) {
        uint32_t* words = reinterpret_cast<uint32_t*>(rgb->data[0]);
        for (size_t i = 0; i < pixels; ++i) {
          alpha[i] = static_cast<uint8_t>(words[i] >> 24);
          words[i] &= 0x00FFFFFFu;
        }
      }
      Status stepped = filter.step(reinterpret_cast<const uint32_t*>(rgb->data[0]),
                                   reinterpret_cast<uint32_t*>((*out)->data[0]), fresh && s.warm_start);
      fresh = false;
      if (!stepped) {
        failure.set(kFailed, "frame " + std::to_string(frame_index) + ": " + stepped.error());
        break;
      }
      if (out_alpha) {
        uint32_t* words = reinterpret_cast<uint32_t*>((*out)->data[0]);
        for (size_t i = 0; i < pixels; ++i) words[i] = (words[i] & 0x00FFFFFFu) | static_cast<uint32_t>(alpha[i]) << 24;
        (*out)->format = kAlphaFormat;
      }
      Frame result = std::move(*out);
      result->pts = pts;
      result->pkt_duration = duration;
      if (output) {
        // Into the encoder's time base, rising, moved back by --start.
        const AVRational to = output->encoder->time_base;
        result->pts = av_rescale_q(pts - video_shift, plan.time_base, to);
        if (last_encoded != AV_NOPTS_VALUE && result->pts <= last_encoded) result->pts = last_encoded + 1;
        last_encoded = result->pts;
        result->pkt_duration = duration > 0 ? std::max<int64_t>(1, av_rescale_q(duration, plan.time_base, to)) : 0;
      }
      result->sample_aspect_ratio = plan.sample_aspect;
      if (output) {
        const AVCodecContext* e = output->encoder.get();
        result->color_range = e->color_range;
        result->colorspace = e->colorspace;
        result->color_primaries = e->color_primaries;
        result->color_trc = e->color_trc;
      }
      ++frame_index;
      progress.update(frame_index, pts * av_q2d(plan.time_base));
      if (!filtered.push(std::move(result))) break;
    }
  } catch (const std::bad_alloc&) {
    failure.set(kFailed, "out of memory");
  }
  filtered.close();
  converter.join();
  writer.join();
  reader.join();
  progress.finish(frame_index, last_pts == AV_NOPTS_VALUE ? 0 : last_pts * av_q2d(plan.time_base));
  {
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary.frames = frames_written;
    g_summary.damaged_packets = damaged_packets;
    g_summary.width = plan.width;
    g_summary.height = plan.height;
  }

  if (g_stop_signal != 0) {
    note("stopped by signal " + std::to_string(g_stop_signal.load()) + "; " +
         (s.raw_out ? std::string("the output is incomplete") : s.out + " was left as it was"));
    return 128 + g_stop_signal;
  }
  if (failure.failed()) {
    note(failure.message() + (s.raw_out ? "" : "; " + s.out + " was left as it was"));
    return failure.status();
  }
  if (output) {
    if (Status closed = close_output(*output, s.out); !closed) {
      note(closed.error() + "; " + s.out + " was left as it was");
      return kFailed;
    }
    if (Status put = safe->commit(s.overwrite); !put) {
      note(put.error());
      return kFailed;
    }
  }
  const std::string damage = damaged_packets > 0 ? "; " + std::to_string(damaged_packets.load()) +
                                                       " damaged packet" + (damaged_packets > 1 ? "s" : "") + " skipped"
                                                 : std::string();
  if (!s.raw_out)
    notice(std::to_string(frames_written.load()) + " frames of " + std::to_string(plan.width) + "x" +
           std::to_string(plan.height) + " written to " + s.out + damage);
  else if (damaged_packets > 0)
    notice(damage.substr(2));
  return 0;
}

}  // namespace

Status write_video(const std::string& path, int width, int height, int fps,
                   const std::vector<std::vector<uint32_t>>& frames) {
  Failure failure;
  Settings s;
  s.out = path;
  s.raw_in = true;
  s.overwrite = true;
  s.threads = 0;
  VideoPlan plan;
  plan.width = width;
  plan.height = height;
  plan.time_base = AVRational{1, fps};
  plan.frame_rate = AVRational{fps, 1};
  Result<SafeOutput> safe = SafeOutput::create(path);
  if (!safe) return Error{safe.error()};
  int status = 0;
  Result<std::unique_ptr<MediaOutput>> opened = open_media_output(s, safe->path(), nullptr, plan, failure, &status);
  if (!opened) return Error{opened.error()};
  MediaOutput& out = **opened;
  AVCodecContext* e = out.encoder.get();
  Result<Converter> convert = Converter::create(kModuleFormat, e->pix_fmt, width, height,
                                                Colour{e->colorspace, e->color_range, e->color_primaries, e->color_trc}, 1);
  if (!convert) return Error{convert.error()};
  FramePool rgb(kModuleFormat, width, height), yuv(e->pix_fmt, width, height);
  Packet pkt = make_packet();
  std::map<int64_t, int64_t> durations;
  for (size_t n = 0; n < frames.size(); ++n) {
    Result<Frame> in = rgb.get();
    Result<Frame> f = yuv.get();
    if (!in || !f) return Error{"out of memory"};
    const size_t count = std::min(frames[n].size(), static_cast<size_t>(width) * static_cast<size_t>(height));
    std::memcpy((*in)->data[0], frames[n].data(), count * sizeof(uint32_t));
    if (Status c = convert->convert(in->get(), f->get()); !c) return c;
    (*f)->pts = static_cast<int64_t>(n);
    if (!encode_video(out, f->get(), pkt.get(), durations, failure, path)) return Error{failure.message()};
  }
  if (!encode_video(out, nullptr, pkt.get(), durations, failure, path)) return Error{failure.message()};
  if (Status closed = close_output(out, path); !closed) return closed;
  return safe->commit(true);
}

// The warnings vornel response gives (unstable, goes black, static areas drift, never
// settles) for each coefficient set the run uses, before it starts: at each frame a change
// by frame takes effect, then (the changes by frame all made) at each time a change by time
// takes effect.
void warn_about_setting(const std::vector<Change>& changes, const std::vector<Change>& timed,
                        const LoadedModule& m) {
  struct Moment {
    long frame;
    double seconds;  // below 0 for a moment by frame
  };
  std::vector<Moment> moments = {{0, -1}};
  for (const Change& c : changes)
    if (c.frame != moments.back().frame) moments.push_back({c.frame, -1});
  std::vector<double> times;
  for (const Change& c : timed) times.push_back(c.seconds);
  std::sort(times.begin(), times.end());
  for (double t : times)
    if (moments.back().seconds != t) moments.push_back({moments.back().frame, t});
  std::optional<VornelCoefficients> previous;
  for (const Moment& at : moments) {
    VornelCoefficients c = vornel_params_default_coefficients();
    for (const Change& ch : changes)
      if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0 && ch.frame <= at.frame)
        *vornel_coefficient_at(&c, i) = ch.value;
    std::vector<const Change*> due;
    for (const Change& ch : timed)
      if (ch.seconds <= at.seconds) due.push_back(&ch);
    std::stable_sort(due.begin(), due.end(), [](const Change* a, const Change* b) { return a->seconds < b->seconds; });
    for (const Change* ch : due)
      if (const int i = vornel_coefficient_index(ch->id.c_str()); i >= 0) *vornel_coefficient_at(&c, i) = ch->value;
    if (previous && std::memcmp(&*previous, &c, sizeof c) == 0) continue;
    previous = c;
    const Result<Response> r = analyse(c, m.module->api(), m.description, 24);
    if (!r) continue;  // the run itself reports a module that cannot be driven
    std::string when;
    if (at.seconds >= 0)
      when = " (from " + vornel_shortest_text(at.seconds) + " s)";
    else if (at.frame > 0)
      when = " (from frame " + std::to_string(at.frame) + ")";
    for (const std::string& w : vornel::analysis::warnings(*r)) note("warning" + when + ": " + w);
  }
}

void print_summary(const Settings& s, int status, std::chrono::steady_clock::time_point started) {
  std::lock_guard<std::mutex> lock(g_summary_mutex);
  const Summary& g = g_summary;
  std::string j = "{\"status\": " + std::to_string(status) + ", \"input\": " + json_string(s.in) +
                  ", \"output\": " + json_string(s.out) + ", \"skipped\": " + (g.skipped ? "true" : "false") +
                  ", \"frames\": " + std::to_string(g.frames) + ", \"width\": " + std::to_string(g.width) +
                  ", \"height\": " + std::to_string(g.height) +
                  ", \"damaged_packets\": " + std::to_string(g.damaged_packets) +
                  ", \"bands\": " + std::to_string(g.bands) + ", \"streams\": [";
  for (size_t i = 0; i < g.streams.size(); ++i)
    j += std::string(i ? ", " : "") + "{\"index\": " + std::to_string(g.streams[i].index) +
         ", \"type\": " + json_string(g.streams[i].type) + ", \"codec\": " + json_string(g.streams[i].codec) +
         ", \"fate\": " + json_string(g.streams[i].fate) + "}";
  j += "], \"notices\": [";
  for (size_t i = 0; i < g.notices.size(); ++i) j += std::string(i ? ", " : "") + json_string(g.notices[i]);
  j += "], \"error\": " + (status != 0 ? json_string(g.last_message) : std::string("null"));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  j += std::string(", \"seconds\": ") + seconds + "}\n";
  std::fputs(j.c_str(), stdout);
  std::fflush(stdout);
}

int cmd_run(const Args& args) {
  const auto started = std::chrono::steady_clock::now();
  OptionSpec spec;
  spec.with_value = {"set", "preset",  "lowpass",     "module",   "size",    "rate",
                     "codec", "crf", "threads", "codec-threads", "encoder-opt", "progress", "loglevel", "start", "duration",
                     "alpha"};
  spec.flags = {"force",      "lossless",        "overwrite", "no-overwrite", "no-audio",
                "cold-start", "no-seek-restart", "quiet",     "strict",       "json"};
  spec.short_flags = {{'y', "overwrite"}, {'n', "no-overwrite"}};
  const Result<Options> parsed = parse_options(args, spec);
  if (!parsed) {
    note(parsed.error() + " (vornel run --help lists the options)");
    return kUsage;
  }
  const Options& o = *parsed;
  if (o.flag("help")) {
    std::fputs(run_help().c_str(), stdout);
    return 0;
  }
  if (o.positional.size() != 2) {
    note("usage: vornel run [options] IN OUT (vornel run --help lists the options)");
    return kUsage;
  }
  Result<Settings> settings = read_settings(o);
  if (!settings) {
    note(settings.error());
    return kUsage;
  }
  Settings& s = *settings;
  auto finish = [&](int status) {
    if (s.json) print_summary(s, status, started);
    return status;
  };
  if (!s.raw_in && !is_sequence(s.in)) {
    std::error_code ec;
    if (!fs::exists(s.in, ec)) {
      note("no such input file: " + s.in);
      return finish(kUsage);
    }
  }
  if (!s.raw_out && s.no_overwrite && output_exists(s.out) && !written_directly(s.out)) {
    // A batch that is submitted again goes on where it stopped: what is done stays done.
    g_quiet = o.flag("quiet");
    g_summary.skipped = true;
    notice(s.out + " exists; skipped (-n, --no-overwrite)");
    return finish(0);
  }
  if (!s.raw_out)
    if (Status ok = check_output(s.in, s.out, s.overwrite); !ok) {
      note(ok.error());
      return finish(kUsage);
    }
  const Result<LoadedModule> loaded = load_module(o);
  if (!loaded) {
    note(loaded.error());
    return finish(kFailed);
  }
  g_quiet = o.flag("quiet");
  // --set NAME=VALUE@SECONDSs: a change by time; the rest go through the common rules.
  Options by_frame = o;
  if (auto sets = by_frame.values.find("set"); sets != by_frame.values.end()) {
    std::vector<std::string> kept;
    for (const std::string& text : sets->second) {
      const size_t at = text.rfind('@');
      if (at == std::string::npos || text.size() < at + 3 || text.back() != 's') {
        kept.push_back(text);
        continue;
      }
      const std::string when = text.substr(at + 1, text.size() - at - 2);
      char* end = nullptr;
      const double seconds = std::strtod(when.c_str(), &end);
      if (when.empty() || end != when.c_str() + when.size() || !std::isfinite(seconds) || seconds < 0) {
        note("\"" + text + "\": the time after @ must be seconds of 0 or more, as in @2.5s");
        return finish(kUsage);
      }
      Result<Change> c = parse_change(text.substr(0, at));
      if (!c) {
        note(c.error());
        return finish(kUsage);
      }
      c->seconds = seconds;
      Result<std::string> warning = check_change(*c, loaded->description, o.flag("force"));
      if (!warning) {
        note(warning.error());
        return finish(kUsage);
      }
      if (!warning->empty() && !g_quiet) note(*warning);
      s.timed_changes.push_back(*c);
    }
    sets->second = kept;
  }
  const Result<std::vector<Change>> changes = collect_changes(by_frame, loaded->description, g_quiet);
  if (!changes) {
    note(changes.error());
    return finish(kUsage);
  }
  s.changes = *changes;
  if (!g_quiet) warn_about_setting(s.changes, s.timed_changes, *loaded);
  av_log_set_level(s.log_level);
  return finish(run(s, *loaded));
}

}  // namespace vornel::cli
