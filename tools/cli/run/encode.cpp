// SPDX-License-Identifier: MIT
// The video encoder: opened as the plan chose (the plan's trials open it, and the one that
// opened is kept), and the encode stage, which gives its packets to the mux stage.
#include <algorithm>

#include "run/ffmpeg_compat.h"
#include "run/stages.h"

namespace vornel::cli::stage {

// Configures an encoder context for one pixel format and time base, and keeps it only if it opens,
// so a failed trial leaves nothing behind. open_encoder hands over the kept context, or opens one
// when none matches the plan. encode_stage then sends each frame through encode_frame, and a null
// frame at the end drains what the encoder still holds. The durations map lives across those
// calls, because a packet may come out several frames after its own frame went in.
Status EncoderOpener::operator()(const plan::Plan& p, AVPixelFormat format, AVRational time_base, bool last) {
  const AVCodec* codec = p.encoder;
  CodecContext ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Error{"out of memory for the encoder"};
  AVCodecContext* e = ctx.get();
  e->width = p.width;
  e->height = p.height;
  e->time_base = time_base;
  e->framerate = source.frame_rate;
  e->sample_aspect_ratio = p.sample_aspect;
  e->thread_count = std::max(0, s.codec_threads);  // not given: libavcodec chooses
  e->pix_fmt = format;
  // Colour: what the input is read with; a YUV output of RGB frames gets the matrix its
  // conversion uses.
  const Colour c = plan::encoder_colour(p.read, source.format, format, p.height);
  e->colorspace = c.space;
  e->color_range = c.range;
  e->color_primaries = c.primaries;
  e->color_trc = c.transfer;
  e->chroma_sample_location = p.chroma_location;
  if (p.container->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  // Holds the address of the variable and not the dictionary, because av_dict_set and
  // avcodec_open2 replace the pointer.
  std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> opts_owner(&opts, av_dict_free);
  if (p.crf >= 0 && av_dict_set_int(&opts, "crf", p.crf, 0) < 0) return Error{"out of memory for the encoder"};
  if (p.zero_bit_rate && av_dict_set_int(&opts, "b", 0, 0) < 0) return Error{"out of memory for the encoder"};
  // Set last, so a user's "crf" or "b" replaces the value set above.
  for (const auto& [key, value] : s.encoder_options)
    if (av_dict_set(&opts, key.c_str(), value.c_str(), 0) < 0) return Error{"out of memory for the encoder"};
  // The log level is global to the process, so it is restored straight after the open. Only the
  // last try lets libavcodec print its own messages.
  const int level = av_log_get_level();
  if (!last) av_log_set_level(AV_LOG_QUIET);
  const int opened = avcodec_open2(e, codec, &opts);
  av_log_set_level(level);
  if (opened < 0)
    return Error{std::string("cannot open the encoder ") + codec->name + " for " + plan::format_name(format) + " at " +
                 std::to_string(p.width) + "x" + std::to_string(p.height) + ": " + error_text(opened) +
                 (s.encoder_options.empty() ? "" : " (check the --encoder-opt values)")};
  // avcodec_open2 removes the options it used; one left over is unknown to the encoder, and the
  // opened context is then discarded.
  if (const AVDictionaryEntry* left = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX))
    return Error{std::string("--encoder-opt: the encoder ") + codec->name + " has no option \"" + left->key + "\""};
  opened_format = format;
  opened_time_base = time_base;
  this->opened = std::move(ctx);
  return {};
}

Result<CodecContext> open_encoder(EncoderOpener& opener, const plan::Plan& p) {
  // The time bases are compared by value, so 1/25 matches 2/50.
  if (!opener.opened || opener.opened_format != p.pixel_format || av_cmp_q(opener.opened_time_base, p.time_base) != 0)
    if (Status ok = opener(p, p.pixel_format, p.time_base, true); !ok) return Error{ok.error()};
  return std::move(opener.opened);
}

Status encode_frame(Output& out, const AVFrame* frame, std::map<int64_t, int64_t>& durations, const PacketSink& sink) {
  AVCodecContext* enc = out.encoder.get();
  // Keyed by pts in the encoder's time base, since packets can come out in another order than the
  // frames went in.
  if (frame != nullptr && compat::frame_duration(frame) > 0) durations[frame->pts] = compat::frame_duration(frame);
  const int sent = avcodec_send_frame(enc, frame);
  if (sent < 0 && !(frame == nullptr && sent == AVERROR_EOF)) return Error{"cannot encode the video: " + error_text(sent)};
  for (;;) {
    Result<Packet> pkt = new_packet();
    if (!pkt) return Error{pkt.error()};
    const int r = avcodec_receive_packet(enc, pkt->get());
    // EAGAIN means more frames are wanted, EOF that the drain is complete. Emptying the encoder
    // after each send leaves it ready for the next frame, so EAGAIN from the send counts as an
    // error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return Error{"cannot encode the video: " + error_text(r)};
    AVPacket* p = pkt->get();
    // The lookup must come before the rescaling below, while p->pts is still in the time base of
    // the keys. A duration set by the encoder wins; the entry is erased either way.
    if (auto d = durations.find(p->pts); d != durations.end()) {
      if (p->duration <= 0) p->duration = d->second;
      durations.erase(d);
    }
    p->stream_index = out.video->index;
    av_packet_rescale_ts(p, enc->time_base, out.video->time_base);
    if (Status given = sink(std::move(*pkt)); !given) return given;
  }
}

Status encode_stage(Context& c, Frames& in, Packets& mux) {
  ClosesOnExit<Packet> close{{&mux}};
  std::map<int64_t, int64_t> durations;
  const PacketSink to_mux = [&](Packet pkt) -> Status {
    if (!mux.push(std::move(pkt))) return Error{"stopped"};
    return {};
  };
  while (std::optional<Frame> frame = in.pop()) {
    Status sent = encode_frame(*c.output, frame->get(), durations, to_mux);
    // A refused push comes back as the error "stopped"; after an abort it is turned into success,
    // so that it does not pass for an encoding failure.
    if (!sent) return c.sched.aborted() ? Status{} : sent;
    ++c.frames_written;
  }
  if (c.sched.aborted()) return {};
  Status flushed = encode_frame(*c.output, nullptr, durations, to_mux);
  return c.sched.aborted() ? Status{} : flushed;
}

}  // namespace vornel::cli::stage
