// SPDX-License-Identifier: MIT
// The audio stage: the audio the output's container cannot take as it is, decoded, brought to
// the sample rate, format and layout of the container's default encoder, and encoded again;
// its packets go to the mux stage.
#include <cmath>
#include <cstdlib>

#include "run/ffmpeg_compat.h"
#include "run/stages.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
}

namespace vornel::cli::stage {

namespace {

// avfilter_inout_free wants the address of the pointer, so the deleter passes that of its own
// parameter; it frees the whole list.
struct InOutDeleter {
  void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
using InOut = std::unique_ptr<AVFilterInOut, InOutDeleter>;

// The source, the conversion and the sink of a transcoder's samples.
Status make_graph(AudioTranscoder& t, const AVCodecContext* e) {
  const AVCodecContext* d = t.decoder.get();
  t.graph.reset(avfilter_graph_alloc());
  if (!t.graph) return Error{"out of memory"};
  char layout[128] = {};
  // A decoder may know only how many channels there are. Six then become "6c", which the filter
  // reads as the default layout for six.
  if (d->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    std::snprintf(layout, sizeof layout, "%dc", d->ch_layout.nb_channels);
  else if (av_channel_layout_describe(&d->ch_layout, layout, sizeof layout) < 0)
    return Error{"cannot describe its channel layout"};
  char args[512];
  // Decoded timestamps count in the input stream's time base, because open_recoder set it as the
  // decoder's pkt_timebase.
  std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                t.in->time_base.num, t.in->time_base.den, d->sample_rate, av_get_sample_fmt_name(d->sample_fmt), layout);
  int ret = avfilter_graph_create_filter(&t.source, avfilter_get_by_name("abuffer"), "in", args, nullptr, t.graph.get());
  if (ret >= 0)
    ret = avfilter_graph_create_filter(&t.sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                       t.graph.get());
  if (ret < 0) return Error{"cannot convert its samples: " + error_text(ret)};
  char out_layout[128] = {};
  if (av_channel_layout_describe(&e->ch_layout, out_layout, sizeof out_layout) < 0)
    return Error{"cannot describe the encoder's channel layout"};
  char chain[512];
  // For a 48000 Hz stereo encoder taking fltp this gives
  // "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo".
  std::snprintf(chain, sizeof chain, "aresample=%d,aformat=sample_fmts=%s:channel_layouts=%s", e->sample_rate,
                av_get_sample_fmt_name(e->sample_fmt), out_layout);
  InOut outputs(avfilter_inout_alloc()), inputs(avfilter_inout_alloc());
  if (!outputs || !inputs) return Error{"out of memory"};
  // The labels are seen from outside the chain: the source's open output feeds the chain's "in",
  // and the chain's "out" feeds the sink. The names are duplicated because avfilter_inout_free
  // frees them too.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = t.source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = t.sink;
  if (outputs->name == nullptr || inputs->name == nullptr) return Error{"out of memory"};
  // The parser rewrites both pointers to whatever it left unlinked, so ownership leaves the smart
  // pointers first and both lists are freed by hand, whether or not parsing succeeded.
  AVFilterInOut* in = inputs.release();
  AVFilterInOut* out = outputs.release();
  ret = avfilter_graph_parse_ptr(t.graph.get(), chain, &in, &out, nullptr);
  avfilter_inout_free(&in);
  avfilter_inout_free(&out);
  if (ret >= 0) ret = avfilter_graph_config(t.graph.get(), nullptr);
  if (ret < 0) return Error{"cannot convert its samples: " + error_text(ret)};
  return {};
}

}  // namespace

// The order matters: the encoder's fields are set before it is opened, and the graph and the
// output stream are then built from the opened encoder.
Result<std::unique_ptr<AudioTranscoder>> make_transcoder(AVStream* ist, AVFormatContext* octx) {
  auto t = std::make_unique<AudioTranscoder>();
  if (Status opened = open_recoder(*t, ist, octx->oformat->audio_codec); !opened) return Error{opened.error()};
  const AVCodec* enc = t->encoder_codec;
  int ret = 0;
  AVCodecContext* e = t->encoder.get();
  e->sample_rate = t->decoder->sample_rate;
  // Takes the supported rate nearest the source's from a list ending in 0; on a tie the earlier
  // entry stays. With 48000, 24000 and 16000 on offer, 22050 becomes 24000. Without a list the
  // decoder's rate is kept.
  if (const int* rates = compat::sample_rates(enc)) {
    int best = rates[0];
    for (const int* r = rates; *r; ++r)
      if (std::abs(*r - e->sample_rate) < std::abs(best - e->sample_rate)) best = *r;
    e->sample_rate = best;
  }
  const AVSampleFormat* formats = compat::sample_formats(enc);
  e->sample_fmt = formats ? formats[0] : t->decoder->sample_fmt;
  if (av_channel_layout_copy(&e->ch_layout, &t->decoder->ch_layout) < 0) return Error{"out of memory"};
  if (e->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&e->ch_layout, e->ch_layout.nb_channels);
  // One tick is one sample, so a frame of 1024 samples advances the timestamp by 1024.
  e->time_base = AVRational{1, e->sample_rate};
  // Must be set before avcodec_open2, which then puts the codec's headers in the extradata that
  // add_encoded_stream copies.
  if (octx->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((ret = avcodec_open2(e, enc, nullptr)) < 0) return Error{"cannot encode it: " + error_text(ret)};
  if (Status graph = make_graph(*t, e); !graph) return Error{graph.error()};
  // Such an encoder takes exactly frame_size samples a frame, except for the last. The sink
  // regroups them: 1152 samples in, with a size of 1024, give one frame and leave 128 waiting.
  if (!(enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && e->frame_size > 0)
    av_buffersink_set_frame_size(t->sink, static_cast<unsigned>(e->frame_size));
  Result<AVStream*> st = add_encoded_stream(octx, e, e->time_base);
  if (!st) return Error{st.error()};
  t->out = *st;
  return t;
}

namespace {

// Sends a packet (null: the end) through a transcoder; its packets go to `mux`.
Status transcode(AudioTranscoder& t, const AVPacket* pkt, Packets& mux, const Scheduler& sched) {
  // One frame serves both the decoder and the sink: the source takes over its reference before
  // drain_sink fills it again.
  Result<Frame> made = new_frame();
  if (!made) return Error{made.error()};
  AVFrame* frame = made->get();
  auto drain_encoder = [&]() -> Status {
    for (;;) {
      Result<Packet> encoded = new_packet();
      if (!encoded) return Error{encoded.error()};
      const int r = avcodec_receive_packet(t.encoder.get(), encoded->get());
      // Wanting more input and being fully flushed both end the drain without an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return Error{"cannot encode the audio: " + error_text(r)};
      (*encoded)->stream_index = t.out->index;
      // The muxer may change the stream's time base when it writes the header, so it is read for
      // each packet. From 1/48000 to 1/1000, 1024 becomes 21.
      av_packet_rescale_ts(encoded->get(), t.encoder->time_base, t.out->time_base);
      // A refused push during an abort is not reported as an error of this stage.
      if (!mux.push(std::move(*encoded))) return sched.aborted() ? Status{} : Error{"the muxer stopped"};
    }
  };
  auto drain_sink = [&](bool end) -> Status {
    for (;;) {
      const int r = av_buffersink_get_frame(t.sink, frame);
      if (r == AVERROR(EAGAIN)) return {};
      if (r == AVERROR_EOF) {
        if (!end) return {};
        // A null frame makes the encoder give up the packets it still holds.
        const int s = avcodec_send_frame(t.encoder.get(), nullptr);
        if (s < 0 && s != AVERROR_EOF) return Error{"cannot encode the audio: " + error_text(s)};
        return drain_encoder();
      }
      if (r < 0) return Error{"cannot convert the audio: " + error_text(r)};
      frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(t.sink), t.encoder->time_base);
      const int s = avcodec_send_frame(t.encoder.get(), frame);
      av_frame_unref(frame);
      if (s < 0) return Error{"cannot encode the audio: " + error_text(s)};
      if (Status d = drain_encoder(); !d) return d;
    }
  };
  int r = avcodec_send_packet(t.decoder.get(), pkt);
  // A bad packet costs only itself: the notice is given and the stream goes on. AVERROR_EOF goes
  // on to the loop below.
  if (r < 0 && r != AVERROR_EOF) {
    report().notice("an audio packet could not be decoded (" + error_text(r) + "); skipped");
    return {};
  }
  for (;;) {
    r = avcodec_receive_frame(t.decoder.get(), frame);
    if (r == AVERROR(EAGAIN)) return {};
    if (r == AVERROR_EOF) break;
    if (r < 0) return Error{"cannot decode the audio: " + error_text(r)};
    frame->pts = frame->best_effort_timestamp;
    if (const int added = av_buffersrc_add_frame(t.source, frame); added < 0)
      return Error{"cannot convert the audio: " + error_text(added)};
    if (Status d = drain_sink(false); !d) return d;
  }
  // Reached only once the decoder is flushed. Ending the source releases the samples held in the
  // resampler and the sink's short last frame.
  if (const int added = av_buffersrc_add_frame(t.source, nullptr); added < 0)
    return Error{"cannot convert the audio: " + error_text(added)};
  return drain_sink(true);
}

}  // namespace

Status audio_stage(Context& c, Packets& in, Packets& mux) {
  ClosesOnExit<Packet> close{{&mux}};
  while (std::optional<Packet> pkt = in.pop()) {
    // The slot is used unchecked, so `in` may carry only packets of streams that have a
    // transcoder.
    AudioTranscoder& t = *c.output->transcoders[static_cast<size_t>((*pkt)->stream_index)];
    if (Status done = transcode(t, pkt->get(), mux, c.sched); !done) return done;
  }
  if (c.sched.aborted()) return {};
  // Flushing waits until `in` has run out, since a flushed decoder takes no more packets. Slots
  // without a transcoder are null.
  for (auto& t : c.output->transcoders)
    if (t)
      if (Status done = transcode(*t, nullptr, mux, c.sched); !done) return done;
  return {};
}

}  // namespace vornel::cli::stage
