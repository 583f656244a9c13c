// SPDX-License-Identifier: MIT
// The demux stage: reads the input's packets and hands each to the stage that takes it: the
// video's to decode, audio to be encoded again to the audio stage, and the copied streams'
// (with the text subtitles converted here, event by event) to the mux stage. Raw frames on
// standard input are read by read_raw_stage instead.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "run/ffmpeg_compat.h"
#include "run/stages.h"

namespace vornel::cli::stage {

// Opens the input once and then feeds the queues of the other stages. The format context that
// open_input fills is the one demux_stage reads from; the decoder opened beside it is used by the
// decode stage. Subtitle converters are made before the reading starts, and demux_stage finds them
// through the output by input stream index. Each packet passes the tests in a fixed order: video,
// unknown stream, unmapped stream, trimming, audio to encode again, timestamp repair, then
// subtitle conversion or plain copy. Raw input takes a separate path that yields frames directly.
Result<Input> open_input(const std::string& path, int codec_threads, int threads, bool encoded, Scheduler& sched) {
  Input in;
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) return Error{"out of memory for reading " + path};
  // Set before the open so that a stop can also interrupt a blocked open or probe. The context
  // keeps the address of sched, which must therefore outlive it.
  ctx->interrupt_callback = {sched::interrupt_check, &sched};
  AVDictionary* options = nullptr;
  if (av_dict_set(&options, "protocol_whitelist", "file", 0) < 0) {
    avformat_free_context(ctx);
    return Error{"out of memory for reading " + path};
  }
  // With the prefix, a name such as "a:b.mp4" is read as a file name and not as a protocol called
  // "a".
  const std::string url = "file:" + path;
  int ret = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  // A failed avformat_open_input has already freed the context, so in.format takes ownership only
  // after this check.
  if (ret < 0) return Error{"cannot read " + path + ": " + error_text(ret)};
  in.format.reset(ctx);
  if ((ret = avformat_find_stream_info(ctx, nullptr)) < 0) return Error{"cannot read " + path + ": " + error_text(ret)};
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr)
    return Error{path + (index == AVERROR_DECODER_NOT_FOUND ? ": no decoder for its video" : " has no video stream")};
  in.video = ctx->streams[index];
  in.decoder.reset(avcodec_alloc_context3(codec));
  if (!in.decoder) return Error{"out of memory for a decoder"};
  if ((ret = avcodec_parameters_to_context(in.decoder.get(), in.video->codecpar)) < 0)
    return Error{"cannot decode the video of " + path + ": " + error_text(ret)};
  in.decoder->pkt_timebase = in.video->time_base;
  const AVCodecParameters* par = in.video->codecpar;
  // Zero is passed on and lets libavcodec choose; a negative value means not given, and the
  // decoder's share of the thread budget is used. Threading must be set before avcodec_open2.
  in.decoder->thread_count =
      codec_threads >= 0 ? codec_threads : thread_budget(par->width, par->height, threads, encoded).decoder;
  in.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if ((ret = avcodec_open2(in.decoder.get(), codec, nullptr)) < 0)
    return Error{"cannot decode the video of " + path + ": " + error_text(ret)};
  size_t size = 0;
  in.display_matrix =
      reinterpret_cast<const int32_t*>(compat::stream_side_data(in.video, AV_PKT_DATA_DISPLAYMATRIX, &size));
  // The matrix is nine 32-bit values, 36 bytes; anything shorter is treated as no matrix. The
  // pointer refers to the stream's own side data, so it is valid only while in.format lives.
  if (size < 9 * sizeof(int32_t)) in.display_matrix = nullptr;
  in.orientation = orientation(in.display_matrix);
  return in;
}

// Decoder first, then encoder, then output stream: the encoder's header comes from the opened
// decoder, and the new stream is made from the opened encoder.
Result<std::unique_ptr<SubtitleConverter>> make_subtitle_converter(AVStream* ist, AVFormatContext* octx) {
  auto t = std::make_unique<SubtitleConverter>();
  if (Status opened = open_recoder(*t, ist, plan::text_subtitle_codec(octx->oformat)); !opened) return Error{opened.error()};
  const AVCodec* enc = t->encoder_codec;
  int ret = 0;
  AVCodecContext* e = t->encoder.get();
  e->time_base = ist->time_base;
  if (t->decoder->subtitle_header_size > 0) {
    const size_t n = static_cast<size_t>(t->decoder->subtitle_header_size);
    // The encoder context owns this copy and frees it with libavutil's allocator, hence
    // av_mallocz. The extra byte stays zero and ends the text; the size set below does not count
    // it.
    e->subtitle_header = static_cast<uint8_t*>(av_mallocz(n + 1));
    if (e->subtitle_header == nullptr) return Error{"out of memory"};
    std::memcpy(e->subtitle_header, t->decoder->subtitle_header, n);
    e->subtitle_header_size = t->decoder->subtitle_header_size;
  }
  if ((ret = avcodec_open2(e, enc, nullptr)) < 0) return Error{"cannot encode it: " + error_text(ret)};
  Result<AVStream*> st = add_encoded_stream(octx, e, ist->time_base);
  if (!st) return Error{st.error()};
  t->out = *st;
  return t;
}

namespace {

// One subtitle packet through the converter; an event that cannot be decoded is skipped with a
// notice. The converted packet, or null when there is none.
Result<Packet> convert_subtitle(SubtitleConverter& t, AVPacket* pkt) {
  AVSubtitle sub;
  int got = 0;
  const int r = avcodec_decode_subtitle2(t.decoder.get(), &sub, &got, pkt);
  if (r < 0) {
    report().notice("a subtitle could not be decoded (" + error_text(r) + "); skipped");
    return Packet();
  }
  // No error but no event either: the empty packet tells demux_stage that there is nothing to
  // write.
  if (!got) return Packet();
  // From here the decoded event owns memory, which is freed on every return below.
  std::unique_ptr<AVSubtitle, void (*)(AVSubtitle*)> owner(&sub, avsubtitle_free);
  // One converted event has 65536 bytes of room; an encoding error ends the run, unlike a decoding
  // error, which skips the event.
  std::vector<uint8_t> buf(1 << 16);
  const int size = avcodec_encode_subtitle(t.encoder.get(), buf.data(), static_cast<int>(buf.size()), &sub);
  if (size < 0) return Error{"cannot convert a subtitle: " + error_text(size)};
  Result<Packet> encoded = new_packet();
  if (!encoded) return encoded;
  if (av_new_packet(encoded->get(), size) < 0) return Error{"out of memory for a packet"};
  std::memcpy((*encoded)->data, buf.data(), static_cast<size_t>(size));
  (*encoded)->pts = pkt->pts;
  (*encoded)->dts = pkt->pts;
  (*encoded)->duration = pkt->duration;
  (*encoded)->stream_index = t.out->index;
  // The encoder returns only bytes, so the times are the source packet's, already trimmed and
  // repaired by demux_stage. A pts of 1500 in 1/1000 becomes 135000 in 1/90000.
  av_packet_rescale_ts(encoded->get(), t.in->time_base, t.out->time_base);
  return encoded;
}

}  // namespace

Status demux_stage(Context& c, Packets& video, Packets* audio, Packets& mux) {
  ClosesOnExit<Packet> closes{{&video, audio, &mux}};
  AVFormatContext* ictx = c.input->format.get();
  Output* output = c.output;
  std::set<int> late_streams;
  std::vector<int64_t> copy_shift, copy_last;  // by input stream
  for (;;) {
    Result<Packet> made = new_packet();
    if (!made) return Error{made.error()};
    Packet pkt = std::move(*made);
    const int r = av_read_frame(ictx, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // A stop interrupts the read, which then fails; that is a normal end and not an input error.
      if (c.sched.aborted()) return {};
      return Error{"cannot read " + c.s.in + ": " + error_text(r)};
    }
    const int index = pkt->stream_index;
    if (index == c.input->video->index) {
      ++c.video_packets;
      // Leaving the loop ends the other streams too: none of their later packets are read.
      if (!video.push(std::move(pkt))) break;  // aborted, or the video has ended (--duration)
      continue;
    }
    // A stream that first appears after the header was written (late audio in MPEG-PS or TS)
    // has no place in the output: dropped, said once.
    if (output && static_cast<size_t>(index) >= output->stream_map.size()) {
      // insert reports true only for a stream's first packet, which gives one notice per stream.
      // With three entries in stream_map, index 3 is the first late one.
      if (late_streams.insert(index).second) {
        const plan::StreamPlan late = plan::plan_late_stream(c.s.in, index, ictx->streams[index]->codecpar);
        report().notice(late.notice);
        report().fate(index, ictx->streams[index]->codecpar, late.summary);
      }
      continue;
    }
    const int mapped = output ? output->stream_map[static_cast<size_t>(index)] : -1;
    // Without an output mapped is -1, so the code below can use output unchecked.
    if (mapped < 0) continue;
    const AVRational tb = ictx->streams[index]->time_base;
    if (c.trimmed()) {
      // The other streams, trimmed as the video is and moved back by as much.
      if (pkt->pts != AV_NOPTS_VALUE && c.window(pkt->pts, tb) != 0) continue;
      // The shift is in microseconds: 2000000 is 180000 ticks of 1/90000. A packet without a pts
      // cannot be tested against the window and is kept.
      const int64_t back = av_rescale_q(c.shift_us, AVRational{1, AV_TIME_BASE}, tb);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= back;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= back;
    }
    if (output->transcoders[static_cast<size_t>(index)]) {
      // A refused packet is dropped and the reading goes on unless the run was stopped, since
      // other streams may still need their packets.
      if (audio == nullptr || !audio->push(std::move(pkt))) {
        if (c.sched.aborted()) return {};
      }
      continue;
    }
    // Time that goes backwards in a copied stream (files joined end to end) goes on from the
    // packet before, as the video's does: the muxer takes only rising timestamps.
    if (pkt->dts != AV_NOPTS_VALUE) {
      const size_t i = static_cast<size_t>(index);
      if (copy_shift.size() <= i) {
        copy_shift.resize(i + 1, 0);
        copy_last.resize(i + 1, AV_NOPTS_VALUE);
      }
      pkt->dts += copy_shift[i];
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += copy_shift[i];
      // The step is at least one tick. After dts 9000, a packet with dts 0 and duration 3600 gives
      // by = 12600 and goes out at 12600; the shift stays, so a following 3600 becomes 16200. An
      // equal dts is moved as well. All of this is in the input's time base, before any rescaling.
      if (copy_last[i] != AV_NOPTS_VALUE && pkt->dts <= copy_last[i]) {
        const int64_t by = copy_last[i] + std::max<int64_t>(1, pkt->duration) - pkt->dts;
        copy_shift[i] += by;
        pkt->dts += by;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += by;
      }
      copy_last[i] = pkt->dts;
    }
    if (SubtitleConverter* t = output->subtitles[static_cast<size_t>(index)].get()) {
      Result<Packet> converted = convert_subtitle(*t, pkt.get());
      if (!converted) return Error{converted.error()};
      if (*converted && !mux.push(std::move(*converted))) return {};
      continue;
    }
    av_packet_rescale_ts(pkt.get(), tb, output->format->streams[mapped]->time_base);
    pkt->stream_index = mapped;
    // The byte position belonged to the input file; -1 marks it unknown for the output.
    pkt->pos = -1;
    if (!mux.push(std::move(pkt))) return {};
  }
  return {};
}

Status read_raw_stage(Context& c, Frames& out) {
  ClosesOnExit<Frame> close{{&out}};
  FramePool pool(kModuleFormat, c.source.width, c.source.height);
  // Four bytes a pixel, 8294400 for 1920x1080. The frame is filled by one read into data[0], which
  // relies on the pool's rows being packed without padding.
  const size_t bytes = static_cast<size_t>(c.source.width) * static_cast<size_t>(c.source.height) * 4;
  for (int64_t n = 0;; ++n) {
    Result<Frame> f = pool.get();
    if (!f) return Error{f.error()};
    Result<size_t> got = sched::read_full(STDIN_FILENO, (*f)->data[0], bytes, c.sched);
    if (!got) return Error{got.error()};
    // Zero bytes is a clean end between frames. The stop is tested before the short read below, so
    // stopping inside a frame is not reported as a truncated input.
    if (c.sched.aborted() || *got == 0) break;
    if (*got < bytes)
      return Error{"the input ends inside frame " + std::to_string(n) + " (" + std::to_string(*got) + " of " +
                   std::to_string(bytes) + " bytes); that partial frame was not filtered"};
    (*f)->pts = n;
    // Time counts in frames here: frame n has pts n and lasts one tick.
    compat::set_frame_duration(f->get(), 1);
    if (!out.push(std::move(*f))) break;
  }
  return {};
}

}  // namespace vornel::cli::stage
