// SPDX-License-Identifier: MIT
#include "run/plan.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "run/ffmpeg_compat.h"

namespace vornel::cli::plan {

using vornel::host::Error;

namespace {

// Whether a container lists a codec, or, when it keeps no list, has a default one of its kind.
bool container_takes(const AVOutputFormat* ofmt, AVCodecID id, AVMediaType type) {
  if (id == AV_CODEC_ID_NONE) return false;
  // The answer is 1 for yes, 0 for no and negative when the muxer cannot tell. Only the last case
  // goes on to the switch, where a default codec of the same kind counts as a yes.
  const int q = avformat_query_codec(ofmt, id, FF_COMPLIANCE_NORMAL);
  if (q == 1) return true;
  if (q == 0) return false;
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return ofmt->video_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_AUDIO: return ofmt->audio_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_SUBTITLE: return ofmt->subtitle_codec != AV_CODEC_ID_NONE;
    default: return false;
  }
}

// The encoder's pixel format for when it does not take the input's at this size: the one that
// loses least of it among those whose chroma subsampling divides the sides.
AVPixelFormat choose_pixel_format(const AVCodec* codec, AVPixelFormat want, int w, int h, bool alpha_ok) {
  // Besides excluding unwanted alpha, hardware and palette formats, this checks the sides against
  // the chroma subsampling. At 1919x1080, yuv420p fails, as 1919 % 2 is 1; yuv444p has shifts of 0
  // and divides any size.
  auto fits = [&](AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    if (!alpha_ok && d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA)) return false;
    if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) || !sws_isSupportedOutput(f))
      return false;
    return w % (1 << d->log2_chroma_w) == 0 && h % (1 << d->log2_chroma_h) == 0;
  };
  const AVPixelFormat* listed = compat::pixel_formats(codec);
  // Without a list there is nothing to choose from, so the wanted format is returned and the probe
  // decides.
  if (listed == nullptr) return want;
  std::vector<AVPixelFormat> candidates;
  for (const AVPixelFormat* f = listed; *f != AV_PIX_FMT_NONE; ++f)
    if (fits(*f)) candidates.push_back(*f);
  // When nothing fits, the encoder's first format is returned, leaving it to the probe to accept
  // or refuse it.
  if (candidates.empty()) return listed[0];
  for (AVPixelFormat f : candidates)
    if (f == want) return f;
  // FFmpeg reads the list up to this end mark, so it is added only after the search above, which
  // must not meet it.
  candidates.push_back(AV_PIX_FMT_NONE);
  // The third argument makes the loss of alpha count, which matters only when the wanted format
  // has alpha that may be kept.
  return avcodec_find_best_pix_fmt_of_list(candidates.data(), want, alpha_ok && has_alpha(want), nullptr);
}

// The time base of the video encoder. Most encoders and containers take the input's, which
// keeps variable frame rates; MPEG-1/2 count in one of their own frame rates, Theora and the
// containers without variable rates (AVI) count frames, and MPEG-4 Part 2 takes no
// denominator above 65535 (1/90000 of TS): those get one tick a frame. (AVFMT_VARIABLE_FPS
// is no guide: MP4 does not set it and keeps variable rates.)
struct EncoderClock {
  AVRational time_base;
  AVRational fallback{0, 1};  // tried when the encoder refuses time_base; 0/1 when none
};

EncoderClock encoder_clock(const AVCodec* codec, const AVOutputFormat* ofmt, const SourceVideo& v) {
  // The length of one frame: 30000/1001 frames a second gives 1001/30000.
  const AVRational per_frame = av_inv_q(v.frame_rate);
  if (const AVRational* rates = compat::frame_rates(codec)) {
    const int i = av_find_nearest_q_idx(v.frame_rate, rates);
    // The encoder accepts no other rates, so the nearest one is final and the fallback stays 0/1.
    return {av_inv_q(rates[i])};
  }
  // AVI has no timestamps of its own: its rate is the time base.
  if (codec->id == AV_CODEC_ID_THEORA || std::string(ofmt->name) == "avi") return {per_frame};
  // With 25 frames a second and a time base of 1/25 both choices are the same, and a second try
  // would only repeat the first.
  if (av_cmp_q(v.time_base, per_frame) == 0) return {per_frame};
  return {v.time_base, per_frame};
}

// The encoder's own crf range: the option's, except where the wrapper declares any float and
// the library clamps (x264 and x265 take 0..51); below 0 means "not set".
Status check_crf(const AVCodec* codec, long crf) {
  // No encoder context exists yet. AV_OPT_SEARCH_FAKE_OBJ allows a search on the class alone,
  // given as a pointer to a class pointer; the cast is there for the signature.
  const AVOption* opt = codec->priv_class ? av_opt_find(const_cast<AVClass**>(&codec->priv_class), "crf", nullptr, 0,
                                                        AV_OPT_SEARCH_FAKE_OBJ)
                                          : nullptr;
  if (opt == nullptr) return Error{std::string("--crf: the encoder ") + codec->name + " has no crf option"};
  // The lower bound is raised to 0, so an option declared as -1..63 is checked as 0..63.
  double lo = std::max(0.0, opt->min), hi = opt->max;
  const std::string name = codec->name;
  if (name == "libx264" || name == "libx264rgb" || name == "libx265") hi = 51;
  if (static_cast<double>(crf) < lo || static_cast<double>(crf) > hi) {
    char range[64];
    std::snprintf(range, sizeof range, "%.0f..%.0f", lo, hi);
    return Error{"--crf " + std::to_string(crf) + " is outside the range of " + codec->name + " (" + range + ")"};
  }
  return {};
}

// Lossless goes before a named codec, and a named codec before the choice by file name. Whichever
// way it was found, the encoder must then pass the container and crf checks.
Result<const AVCodec*> choose_encoder(const Request& r, const AVOutputFormat* ofmt) {
  const AVCodec* codec = nullptr;
  const std::string ext = std::filesystem::path(r.out).extension().string();
  if (r.lossless) {
    codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  } else if (!r.codec.empty()) {
    codec = avcodec_find_encoder_by_name(r.codec.c_str());
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO)
      return Error{"--codec: \"" + r.codec + "\" is not a video encoder of this FFmpeg (ffmpeg -encoders lists them)"};
  } else {
    // The extension is compared as written, so ".MP4" goes to the guess below.
    if (ext == ".mp4" || ext == ".mkv" || ext == ".mov") codec = avcodec_find_encoder_by_name("libx264");
    // Reached for other extensions, and also when this FFmpeg has no libx264. The output name
    // takes part in the guess, because for image sequences the codec follows from it:
    // frames/%04d.png gives PNG.
    if (codec == nullptr)
      codec = avcodec_find_encoder(av_guess_codec(ofmt, nullptr, r.out.c_str(), nullptr, AVMEDIA_TYPE_VIDEO));
  }
  if (codec == nullptr) return Error{"no video encoder for " + r.out};
  if (!container_takes(ofmt, codec->id, AVMEDIA_TYPE_VIDEO))
    return Error{std::string("the container of ") + r.out + " (" + ofmt->name + ") cannot hold " + codec->name +
                 " video"};
  if (r.crf)
    if (Status ok = check_crf(codec, *r.crf); !ok) return Error{ok.error()};
  return codec;
}

// Opens (by the probe) the encoder at `format`, at the input's time base where it takes it and
// otherwise at one of the frame rate; the time base it took.
Result<AVRational> open_at(const Probes& probes, const Plan& p, AVPixelFormat format, const EncoderClock& clock,
                           bool last) {
  // With no fallback there is a single try, so it inherits `last`; the probe is told whether
  // another try will follow.
  if (clock.fallback.num == 0) {
    Status ok = probes.encoder_opens(p, format, clock.time_base, last);
    if (!ok) return Error{ok.error()};
    return clock.time_base;
  }
  // This try is never the last, and its error is dropped because the fallback follows. If both
  // fail, the caller gets the fallback's error.
  if (probes.encoder_opens(p, format, clock.time_base, false)) return clock.time_base;
  Status ok = probes.encoder_opens(p, format, clock.fallback, last);
  if (!ok) return Error{ok.error()};
  return clock.fallback;
}

// The encoder's pixel format and time base; the notices it brings.
Status choose_format(const Request& r, const Probes& probes, Plan& p) {
  const AVCodec* codec = p.encoder;
  const EncoderClock clock = encoder_clock(codec, p.container, r.video);
  const AVPixelFormat source = r.video.format;
  if (r.lossless) {
    // Lossless tries exactly one format. A substitute could lose something, so a refusal ends in
    // an error and not in a notice.
    const AVPixelFormat format = p.alpha_in ? kAlphaFormat : media::kModuleFormat;
    Result<AVRational> tb = open_at(probes, p, format, clock, true);
    if (!tb) return Error{tb.error()};
    p.pixel_format = format;
    p.time_base = *tb;
    return {};
  }
  // The input's own format where the encoder takes it; raw frames have none of their own and
  // get what players expect.
  AVPixelFormat want = source == media::kModuleFormat ? AV_PIX_FMT_YUV420P : source;
  // A palette (pal8 PNG) or a format the conversion cannot write is not the module's to
  // choose: such an input is written as full RGB.
  if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(want);
      d == nullptr || (d->flags & AV_PIX_FMT_FLAG_PAL) || !sws_isSupportedOutput(want))
    want = p.alpha_in ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  // Without alpha to keep, a format without alpha (rgba becomes rgb24, yuva420p yuv420p).
  const bool alpha_ok = p.alpha_in || !has_alpha(want);
  const AVPixelFormat* formats = compat::pixel_formats(codec);
  // An encoder without a list counts as taking the format; the probe has the last word.
  bool listed = formats == nullptr;
  for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) listed |= *f == want;
  listed = listed && alpha_ok;
  const AVPixelFormat fallback = choose_pixel_format(codec, want, p.width, p.height, alpha_ok);
  // Starts as an error, so a first try that is skipped leads to the fallback just as a refused one
  // does.
  Result<AVRational> tb = Error{""};
  AVPixelFormat chosen = want;
  // When the fallback is the same format there will be no second attempt, and this one is the
  // last.
  if (listed) tb = open_at(probes, p, want, clock, fallback == want);
  // A listed format can still be refused for its size. For yuv420p at 1919x1080 the formats that
  // halve the width are ruled out, and one like yuv444p can take its place.
  if (!tb && fallback != want) {
    chosen = fallback;
    tb = open_at(probes, p, fallback, clock, true);
    // No notice for raw frames, whose yuv420p was not the user's choice, nor when the format
    // changed merely to lose alpha, which plan_source has already announced.
    if (tb && source != media::kModuleFormat && alpha_ok)
      p.notices.push_back(std::string(codec->name) + " does not take " + format_name(want) + " at " +
                          std::to_string(p.width) + "x" + std::to_string(p.height) + "; writing " +
                          format_name(fallback));
  }
  if (!tb) return Error{tb.error()};
  p.pixel_format = chosen;
  p.time_base = *tb;
  return {};
}

// Adds one entry for each stream but the main video, in input order. The first fate that applies
// wins: dropped by request or for unknown parameters, copied, encoded again, converted, and
// dropped if nothing else is possible. map_streams carries the entries out and reports their
// notices.
void plan_streams(const Request& r, const Probes& probes, Plan& p) {
  const AVOutputFormat* ofmt = p.container;
  bool said_no_audio = false;
  for (const SourceStream& s : r.streams) {
    if (s.index == r.video_index) continue;
    const AVCodecParameters* par = s.parameters;
    const AVMediaType type = par->codec_type;
    StreamPlan sp;
    sp.index = s.index;
    const std::string label = stream_label(s.index, par);
    auto add = [&](Fate fate, std::string notice, std::string summary, AVCodecID codec = AV_CODEC_ID_NONE) {
      sp.fate = fate;
      sp.notice = std::move(notice);
      sp.summary = std::move(summary);
      sp.codec = codec;
      p.streams.push_back(sp);
    };
    if (type == AVMEDIA_TYPE_AUDIO && r.no_audio) {
      // The notice is given for the first audio stream alone, while each one gets its summary.
      // With three audio streams there is one notice and three entries.
      add(Fate::drop, said_no_audio ? "" : "audio dropped (--no-audio)", "dropped (--no-audio)");
      said_no_audio = true;
      continue;
    }
    // Tested before the container is asked, because its codec list knows nothing of a missing
    // sample rate or size.
    if ((type == AVMEDIA_TYPE_AUDIO && (par->sample_rate <= 0 || compat::channel_count(par) <= 0)) ||
        (type == AVMEDIA_TYPE_VIDEO && (par->width <= 0 || par->height <= 0))) {
      add(Fate::drop, label + ": its parameters could not be read from the start of " + r.in + "; dropped",
          "dropped (parameters unknown)");
      continue;
    }
    // Attachments (fonts) go where the container keeps them: Matroska.
    const bool copies =
        type == AVMEDIA_TYPE_ATTACHMENT
            ? std::string(ofmt->name) == "matroska"
            : container_takes(ofmt, par->codec_id, type) && probes.muxer_takes(ofmt, par, s.time_base);
    // For streams other than attachments the codec list is asked first, and the trial header runs
    // only if it says yes. The trial finds streams whose codec is listed but whose parameters the
    // muxer refuses.
    if (copies) {
      add(Fate::copy, "", "copied", par->codec_id);
      continue;
    }
    // The container's default audio codec is the target. Whether it can be encoded is not tried
    // here: if make_transcoder fails, map_streams drops the stream with a notice.
    if (type == AVMEDIA_TYPE_AUDIO && ofmt->audio_codec != AV_CODEC_ID_NONE) {
      add(Fate::reencode,
          label + " cannot go into " + ofmt->name + "; it is encoded as " + avcodec_get_name(ofmt->audio_codec),
          std::string("encoded as ") + avcodec_get_name(ofmt->audio_codec), ofmt->audio_codec);
      continue;
    }
    const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
    // Only text can be converted. Bitmap subtitles, such as those of DVDs, lack the text property
    // and fall through to the drop below, as does a codec without a descriptor.
    if (type == AVMEDIA_TYPE_SUBTITLE && text_subtitle_codec(ofmt) != AV_CODEC_ID_NONE && d != nullptr &&
        (d->props & AV_CODEC_PROP_TEXT_SUB)) {
      const AVCodecID to = text_subtitle_codec(ofmt);
      add(Fate::convert, label + " cannot go into " + ofmt->name + "; it is converted to " + avcodec_get_name(to),
          std::string("converted to ") + avcodec_get_name(to), to);
      continue;
    }
    add(Fate::drop, label + " cannot go into " + ofmt->name + "; dropped", "dropped");
  }
}

}  // namespace

// An unknown format counts as having no alpha. FFmpeg sets the alpha flag on pal8 too, so a
// palette input is treated as having alpha.
bool has_alpha(AVPixelFormat f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
  return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

std::string format_name(AVPixelFormat f) {
  const char* name = av_get_pix_fmt_name(f);
  return name ? name : "an unknown format";
}

// Gives labels such as "stream #2 (audio, aac)"; a media type without a name is shown as "data".
std::string stream_label(int index, const AVCodecParameters* par) {
  const char* type = av_get_media_type_string(par->codec_type);
  return "stream #" + std::to_string(index) + " (" + (type ? type : "data") + ", " + avcodec_get_name(par->codec_id) +
         ")";
}

// The muxer's short name must match as a whole. text_subtitle_codec relies on the same list, so a
// name added here also changes how subtitles are converted.
bool writes_display_matrix(const AVOutputFormat* ofmt) {
  const std::string name = ofmt->name;
  for (const char* family : {"mov", "mp4", "ipod", "ismv", "3gp", "3g2", "psp", "f4v"})
    if (name == family) return true;
  return false;
}

// The muxer's own default goes first. A member of the MP4 family that names none gets mov_text;
// NONE tells plan_streams that no conversion is possible.
AVCodecID text_subtitle_codec(const AVOutputFormat* ofmt) {
  if (ofmt->subtitle_codec != AV_CODEC_ID_NONE) return ofmt->subtitle_codec;
  return writes_display_matrix(ofmt) ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_NONE;
}

AVColorSpace colour_space(colour::Matrix m) {
  // FFmpeg returns a negative code for a name it does not know, which must not be cast into the
  // enum.
  const int space = av_color_space_from_name(colour::space_tag(m));
  return space < 0 ? AVCOL_SPC_UNSPECIFIED : static_cast<AVColorSpace>(space);
}

// The colour tags for the encoder, in three cases. RGB output is tagged as RGB with full range.
// YUV made from RGB gets a matrix by height and limited range. YUV from YUV keeps what was read,
// so yuv420p read as bt709 and limited stays so. The other fields of the colour pass through.
Colour encoder_colour(const Colour& read, AVPixelFormat source_format, AVPixelFormat format, int height) {
  Colour c = read;
  const AVPixFmtDescriptor* out = av_pix_fmt_desc_get(format);
  const AVPixFmtDescriptor* src = av_pix_fmt_desc_get(source_format);
  if (out != nullptr && (out->flags & AV_PIX_FMT_FLAG_RGB)) {
    c.space = AVCOL_SPC_RGB;
    c.range = AVCOL_RANGE_JPEG;
  } else if (c.space == AVCOL_SPC_RGB || source_format == media::kModuleFormat ||
             (src != nullptr && (src->flags & AV_PIX_FMT_FLAG_RGB))) {
    // There is no YUV matrix to carry over from RGB. The height decides, by the same rule as for
    // an untagged input in reading_colour.
    c.space = colour_space(colour::untagged_matrix(height));
    c.range = AVCOL_RANGE_MPEG;
  }
  return c;
}

// What the user asked for goes before the input's tags, and assumptions fill what is still
// unspecified. Unknown formats, RGB and those with fewer than three components, such as grey, come
// back untouched. plan_run compares the result with the tags to tell the user what was assumed, so
// a changed rule here also changes those notices.
Colour reading_colour(AVPixelFormat format, const Colour& colour, int height, const colour::Reading& asked) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d == nullptr || (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components < 3) return colour;
  Colour c = colour;
  if (asked.given()) c.space = colour_space(asked.matrix);
  // Tested apart from the matrix because the range may be left open in the request; the input's
  // own range then stands.
  if (asked.range != colour::Range::unknown)
    c.range = asked.range == colour::Range::full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (c.space == AVCOL_SPC_UNSPECIFIED) c.space = colour_space(colour::untagged_matrix(height));
  if (c.range == AVCOL_RANGE_UNSPECIFIED) c.range = media::full_range(format, c.range) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  return c;
}

const char* matrix_name(AVColorSpace space) {
  switch (space) {
    case AVCOL_SPC_BT709: return "bt709";
    case AVCOL_SPC_FCC: return "fcc";
    case AVCOL_SPC_SMPTE240M: return "smpte240m";
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return "bt2020";
    // Covers the two BT.601 tags, BT470BG and SMPTE170M, but also any value not listed above, such
    // as unspecified.
    default: return "bt601";
  }
}

// Tries the header in memory with this stream alone; no file is touched. Muxers that open their
// own files cannot be tried this way and are taken to accept the stream.
bool muxer_writes_header(const AVOutputFormat* ofmt, const AVCodecParameters* par, AVRational time_base) {
  if (ofmt->flags & AVFMT_NOFILE) return true;
  AVFormatContext* trial = nullptr;
  if (avformat_alloc_output_context2(&trial, ofmt, nullptr, nullptr) < 0 || trial == nullptr) return false;
  // Owns the context from here on, so each return below frees it.
  media::OutputContext owner(trial);
  AVStream* st = avformat_new_stream(trial, nullptr);
  if (st == nullptr || avcodec_parameters_copy(st->codecpar, par) < 0) return false;
  // The same as map_streams does for a copied stream, so that the trial meets the conditions of
  // the real header.
  st->codecpar->codec_tag = 0;
  st->time_base = time_base;
  if (avio_open_dyn_buf(&trial->pb) < 0) return false;
  // The log level is global to the process. It is saved and put back so that the errors expected
  // from a trial stay quiet and later ones do not.
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  const bool written = avformat_write_header(trial, nullptr) >= 0;
  av_log_set_level(level);
  uint8_t* bytes = nullptr;
  // This frees the I/O context and hands its buffer over, to be freed here. pb is then cleared, or
  // the owner would be left with a pointer to freed memory.
  avio_close_dyn_buf(trial->pb, &bytes);
  av_free(bytes);
  trial->pb = nullptr;
  return written;
}

// Some inputs reveal a stream only while they are being read. No stream can be added to the output
// once its header is written, so the fate is fixed as a drop, and this supplies the words for it.
StreamPlan plan_late_stream(const std::string& in, int index, const AVCodecParameters* par) {
  StreamPlan sp;
  sp.index = index;
  sp.fate = Fate::drop;
  sp.notice = stream_label(index, par) + " first appears after the start of " + in +
              "; the output was already set up without it, so it is dropped";
  sp.summary = "dropped (appears late)";
  return sp;
}

namespace {

// What every plan starts from: the source's geometry and what its alpha asks.
Plan plan_source(const Request& r) {
  Plan p;
  const SourceVideo& v = r.video;
  p.width = v.width;
  p.height = v.height;
  p.sample_aspect = v.sample_aspect;
  p.frame_rate = v.frame_rate;
  p.time_base = v.time_base;
  p.chroma_location = v.chroma_location;
  // Raw input keeps its colour as given, without tags to complete or a request to apply.
  p.read = r.raw_in ? v.colour : reading_colour(v.format, v.colour, v.height, r.input_colour);
  // Holds for raw output; plan_run replaces it once the encoder's pixel format is known.
  p.colour = p.read;
  // Raw input never counts as having alpha. With alpha in the input, drop clears both flags below,
  // filter sets both, and any other mode sets alpha_in alone.
  const bool input_alpha = !r.raw_in && has_alpha(v.format);
  p.alpha_in = input_alpha && r.alpha != AlphaMode::drop;
  p.filter_alpha = input_alpha && r.alpha == AlphaMode::filter;
  if (input_alpha && r.alpha == AlphaMode::drop) p.notices.push_back("the input's alpha is dropped (--alpha drop)");
  return p;
}

}  // namespace

// Raw output has no container, encoder or further streams to plan, so those fields keep their
// defaults and the display matrix is not looked at here.
Plan plan_raw_output(const Request& r) {
  Plan p = plan_source(r);
  p.pixel_format = media::kModuleFormat;
  p.filter_alpha = false;
  return p;
}

// The steps build on each other. The container decides on turning, which can swap the sides; the
// probe opens the encoder with the plan so far, so size and crf must be set before choose_format.
// Colour and alpha depend on the pixel format it picks.
Result<Plan> plan_run(const Request& r, const Probes& probes) {
  Plan p = plan_source(r);
  const SourceVideo& v = r.video;

  const AVOutputFormat* ofmt = av_guess_format(nullptr, r.out.c_str(), nullptr);
  // A FIFO or a device whose name says nothing (/dev/null): Matroska, which streams.
  if (ofmt == nullptr && r.out_is_device) ofmt = av_guess_format("matroska", nullptr, nullptr);
  if (ofmt == nullptr)
    return Error{"cannot tell a container from the name " + r.out + " (use .mp4, .mkv, .mov, frames/%04d.png, ...)"};
  p.container = ofmt;

  // The display matrix: kept where the container carries it, otherwise the frames are turned
  // upright (a quarter turn or a mirror) or it is dropped.
  p.keep_display_matrix = writes_display_matrix(ofmt);
  if (!r.raw_in && v.display_matrix && !p.keep_display_matrix) {
    // A matrix that amounts to upright needs neither a turn nor a notice, so it matches neither
    // branch.
    if (v.orientation && !v.orientation->upright()) {
      p.turn = true;
      p.orientation = *v.orientation;
      if (p.orientation.swaps_sides()) {
        std::swap(p.width, p.height);
        // A 1920x1080 picture with 4:3 pixels becomes 1080x1920 with 3:4 pixels. An unknown aspect
        // of 0/1 is left alone, since swapping would make it 1/0.
        if (p.sample_aspect.num > 0) std::swap(p.sample_aspect.num, p.sample_aspect.den);
      }
      p.notices.push_back(std::string("the input is displayed turned ") + p.orientation.describe() + "; " +
                          ofmt->name + " cannot carry that, so the frames are turned upright before the filter");
    } else if (!v.orientation) {
      p.notices.push_back(
          "the input's display matrix is not a quarter turn; it cannot be kept in this container and is dropped");
    }
  }

  Result<const AVCodec*> codec = choose_encoder(r, ofmt);
  if (!codec) return Error{codec.error()};
  p.encoder = *codec;
  const std::string name = p.encoder->name;
  // Set before choose_format, so the encoder is probed with the quality it will run at. For
  // encoders other than these two the plan keeps its default unless the user gave a value.
  if (r.crf)
    p.crf = *r.crf;
  else if (name == "libx264")
    p.crf = 18;
  else if (name == "libvpx-vp9")
    p.crf = 31;  // constant quality, as for H.264, rather than the encoder's fixed bit rate
  p.zero_bit_rate = name == "libvpx-vp9";  // crf alone: no bit-rate cap

  if (Status chosen = choose_format(r, probes, p); !chosen) return Error{chosen.error()};
  // Uses the plan's height, after any turn, because that is the size being encoded.
  p.colour = encoder_colour(p.read, v.format, p.pixel_format, p.height);
  // Alpha reaches the output only if the input's is kept and the encoder's format can hold it. The
  // format of the filtered frames follows from this.
  p.alpha_out = p.alpha_in && has_alpha(p.pixel_format);
  p.filtered_format = p.alpha_out ? kAlphaFormat : media::kModuleFormat;
  if (p.alpha_in && !p.alpha_out)
    p.notices.push_back(std::string("the input has alpha; ") + name + " in " + ofmt->name + " cannot hold it (" +
                        format_name(p.pixel_format) + "), so it is dropped");
  // Filtering alpha would be wasted work when the encoder's format cannot hold the result.
  if (p.alpha_in && !p.alpha_out) p.filter_alpha = false;
  // What the input did not say about its colours, and what the run reads it as instead.
  if (!r.raw_in) {
    const Colour& read = p.read;
    std::vector<std::string> assumed;
    // A difference from the input's tag means that reading_colour changed it, by request or by
    // assumption. If both differ, read_with becomes, for example, "the bt709 matrix and the
    // limited range".
    if (read.space != v.colour.space) assumed.push_back(std::string("the ") + matrix_name(read.space) + " matrix");
    if (read.range != v.colour.range)
      assumed.push_back(read.range == AVCOL_RANGE_JPEG ? "the full range" : "the limited range");
    const std::string read_with = assumed.empty() ? std::string()
                                                  : assumed[0] + (assumed.size() == 2 ? " and " + assumed[1] : std::string());
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(v.format);
    // The counterpart of the test at the top of reading_colour: for formats that are not YUV in
    // this sense the request was not applied, and the notice says so.
    const bool yuv = d != nullptr && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
    if (r.input_colour.given() && !yuv)
      p.notices.push_back("the input is not YUV (" + format_name(v.format) + "); --input-colour is not used");
    else if (r.input_colour.given())
      p.notices.push_back("the input is read with " + std::string("the ") + matrix_name(read.space) + " matrix and " +
                          (read.range == AVCOL_RANGE_JPEG ? "the full range" : "the limited range") +
                          " (--input-colour)");
    else if (!assumed.empty())
      p.notices.push_back("the input does not say its YUV " +
                          std::string(assumed.size() == 2 ? "matrix and range" : read.space != v.colour.space ? "matrix" : "range") +
                          "; it is read with " + read_with);
  }
  if (media::bit_depth(v.format) > 8)
    p.notices.push_back("the input has " + std::to_string(media::bit_depth(v.format)) +
                        "-bit samples; the filter works on 8 bits, so the picture is reduced to 8 bits and written as " +
                        format_name(p.pixel_format));
  // Comes last, for inputs from a file only. The notices of these streams stay in their own
  // entries instead of joining those of the plan.
  if (!r.raw_in) plan_streams(r, probes, p);
  return p;
}

}  // namespace vornel::cli::plan
