// SPDX-License-Identifier: MIT
// The output: the muxer set up as the plan says (the video stream, the copied, re-encoded and
// converted streams, the metadata and chapters) with its header written, and the mux stage, the
// only writer of the output: every stage's packets through the interleaving muxer, then the
// trailer. For raw output, write_raw_stage is the only writer of standard output.
#include <unistd.h>

#include <cstring>

#include "run/ffmpeg_compat.h"
#include "run/stages.h"
#include "safe_output.h"
#include "vornel_session.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace vornel::cli::stage {

namespace {

// The caller passes false for the filtered video when the plan does not keep its display matrix:
// the frames may have been turned upright already, and a matrix left on the stream would make a
// player turn them again. Other types of side data go over unchanged.
Status copy_side_data(const AVStream* from, AVStream* to, bool with_display_matrix) {
  for (int i = 0; i < compat::side_data_count(from); ++i) {
    const AVPacketSideData& sd = compat::side_data_at(from, i);
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && !with_display_matrix) continue;
    if (!compat::add_stream_side_data(to, sd.type, sd.data, sd.size)) return Error{"out of memory"};
  }
  return {};
}

Status copy_chapters(const AVFormatContext* in, AVFormatContext* out) {
  if (in->nb_chapters == 0) return {};
  // The array gets its full size at once, but nb_chapters grows one entry at a time, so at any
  // early return it counts just the chapters that exist.
  out->chapters = static_cast<AVChapter**>(av_calloc(in->nb_chapters, sizeof(AVChapter*)));
  if (out->chapters == nullptr) return Error{"out of memory"};
  for (unsigned i = 0; i < in->nb_chapters; ++i) {
    const AVChapter* c = in->chapters[i];
    AVChapter* d = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (d == nullptr) return Error{"out of memory"};
    // The chapter goes into the array before its metadata is copied. From here the output context
    // owns it, and frees it with the rest if the copy below fails.
    out->chapters[out->nb_chapters++] = d;
    d->id = c->id;
    d->time_base = c->time_base;
    d->start = c->start;
    d->end = c->end;
    if (av_dict_copy(&d->metadata, c->metadata, 0) < 0) return Error{"out of memory"};
  }
  return {};
}

// The metadata and disposition of a stream, for the stream that carries it on.
Status copy_metadata(const AVStream* ist, AVStream* ost) {
  if (av_dict_copy(&ost->metadata, ist->metadata, 0) < 0) return Error{"out of memory"};
  ost->disposition = ist->disposition;
  return {};
}

// The metadata, disposition and side data of a stream, for the stream that carries it on.
Status copy_stream_details(const AVStream* ist, AVStream* ost, bool with_display_matrix) {
  if (Status copied = copy_metadata(ist, ost); !copied) return copied;
  return copy_side_data(ist, ost, with_display_matrix);
}

// Sets up every stream other than the video as the plan says.
Status map_streams(Output& out, const Input& in, const plan::Plan& p) {
  AVFormatContext* ictx = in.format.get();
  AVFormatContext* octx = out.format.get();
  // The map and both vectors are indexed by input stream; -1 means nothing goes to the output.
  // Output indexes differ because the video stream was made first: with audio at input 0 (copied),
  // video at 1 and a dropped stream at 2, the map becomes {1, 0, -1}.
  out.stream_map.assign(ictx->nb_streams, -1);
  out.transcoders.resize(ictx->nb_streams);
  out.subtitles.resize(ictx->nb_streams);
  out.stream_map[static_cast<size_t>(in.video->index)] = out.video->index;
  report().fate(in.video->index, in.video->codecpar, std::string("filtered, encoded as ") + p.encoder->name);
  for (const plan::StreamPlan& sp : p.streams) {
    AVStream* ist = ictx->streams[sp.index];
    const size_t i = static_cast<size_t>(sp.index);
    // These start as the words of the plan and are replaced if the stream cannot be made, so they
    // are reported at the end of the loop body, once the outcome is known.
    std::string notice = sp.notice, fate = sp.summary;
    const std::string label = plan::stream_label(sp.index, ist->codecpar);
    AVStream* ost = nullptr;
    if (sp.fate == plan::Fate::copy) {
      ost = avformat_new_stream(octx, nullptr);
      if (ost == nullptr) return Error{"out of memory"};
      if (avcodec_parameters_copy(ost->codecpar, ist->codecpar) < 0) return Error{"out of memory"};
      // The tag belongs to the input's container. Zero lets the output's muxer pick its own for
      // the codec; a foreign tag can make it refuse the header.
      ost->codecpar->codec_tag = 0;
      // This is a wish, not a promise: avformat_write_header may change the time base of a stream,
      // so timestamps have to be scaled to the value it holds after the header.
      ost->time_base = ist->time_base;
      ost->sample_aspect_ratio = ist->sample_aspect_ratio;
      ost->avg_frame_rate = ist->avg_frame_rate;
      // A copied stream is not turned by the filter path, so it keeps its display matrix whatever
      // the plan says of the main video.
      if (Status copied = copy_stream_details(ist, ost, true); !copied) return copied;
    } else if (sp.fate != plan::Fate::drop) {
      // Encoded again or converted: the stream the transcoder or converter made, or a notice
      // that it could not be made.
      auto take = [&](auto made, auto& slot, const char* what) {
        if (made) {
          // The stream pointer is read before the move empties the result. The stream itself
          // belongs to the output context, while the slot keeps its maker alive for the run.
          ost = (*made)->out;
          slot = std::move(*made);
          return;
        }
        notice = label + " cannot go into " + p.container->name + " and cannot be " + what + " (" + made.error() +
                 "); dropped";
        fate = "dropped";
      };
      if (sp.fate == plan::Fate::reencode)
        take(make_transcoder(ist, octx), out.transcoders[i], "re-encoded");
      else
        take(make_subtitle_converter(ist, octx), out.subtitles[i], "converted");
    }
    // A copied stream got these with its side data above. A stream that was encoded again or
    // converted takes the metadata and disposition without the side data of the old one.
    if (ost != nullptr && sp.fate != plan::Fate::copy)
      if (Status copied = copy_metadata(ist, ost); !copied) return copied;
    if (ost != nullptr) out.stream_map[i] = ost->index;
    if (!notice.empty()) report().notice(notice);
    report().fate(sp.index, ist->codecpar, fate);
  }
  return {};
}

}  // namespace

// The order matters: context, video stream, the other streams, metadata, file, header. The muxer
// fixes its streams when the header is written, so nothing may be added after that. A null `in`
// gives an output with the video stream alone. The encoder must already be open, since its
// parameters and extradata are read here.
Result<std::unique_ptr<Output>> open_output(const Settings& s, const std::string& temp_path, const Input* in,
                                            const plan::Plan& p, CodecContext encoder, Scheduler& sched) {
  auto out = std::make_unique<Output>();
  const AVOutputFormat* ofmt = p.container;
  AVFormatContext* octx = nullptr;
  // The "file:" prefix makes FFmpeg take the rest as a path. Without it a name such as "a:b.mp4"
  // would be read as the protocol "a".
  int ret = avformat_alloc_output_context2(&octx, ofmt, nullptr, ("file:" + temp_path).c_str());
  if (ret < 0 || octx == nullptr) return Error{"cannot set up the container: " + error_text(ret)};
  out->format.reset(octx);
  // FFmpeg polls this callback during blocking I/O. It holds a plain pointer to the scheduler,
  // which therefore has to outlive the output.
  octx->interrupt_callback = {sched::interrupt_check, &sched};
  // The context frees this string itself, so it needs a copy from FFmpeg's allocator, not a
  // literal.
  octx->protocol_whitelist = av_strdup("file");
  if (octx->protocol_whitelist == nullptr) return Error{"out of memory"};
  // Output takes the encoder over, and the parameter is empty from here on; the lines below reach
  // it through `e`.
  out->encoder = std::move(encoder);
  AVCodecContext* e = out->encoder.get();
  out->video = avformat_new_stream(octx, nullptr);
  if (out->video == nullptr) return Error{"out of memory"};
  if ((ret = avcodec_parameters_from_context(out->video->codecpar, e)) < 0)
    return Error{"cannot set up the video stream: " + error_text(ret)};
  out->video->time_base = e->time_base;
  out->video->sample_aspect_ratio = e->sample_aspect_ratio;
  out->video->avg_frame_rate = p.frame_rate;

  if (in != nullptr) {
    AVFormatContext* ictx = in->format.get();
    if (av_dict_copy(&octx->metadata, ictx->metadata, 0) < 0) return Error{"out of memory"};
    if (Status copied = copy_stream_details(in->video, out->video, p.keep_display_matrix); !copied)
      return Error{copied.error()};
    if (Status copied = copy_chapters(ictx, octx); !copied) return Error{copied.error()};
    if (Status mapped = map_streams(*out, *in, p); !mapped) return Error{mapped.error()};
  }

  // Which setting and which version made the file: a later run with --redo-stale reads it.
  if (!s.setting.empty() && (av_dict_set(&octx->metadata, kSettingKey, s.setting.c_str(), 0) < 0 ||
                             av_dict_set(&octx->metadata, kVersionKey, vornel_version(), 0) < 0))
    return Error{"out of memory"};

  // Muxers with AVFMT_NOFILE, such as the one for image sequences, open their files themselves.
  // For them pb stays null, which close_output tests for.
  if (!(ofmt->flags & AVFMT_NOFILE)) {
    AVDictionary* io_opts = nullptr;
    if (av_dict_set(&io_opts, "protocol_whitelist", "file", 0) < 0) return Error{"out of memory"};
    ret = avio_open2(&octx->pb, ("file:" + temp_path).c_str(), AVIO_FLAG_WRITE, &octx->interrupt_callback, &io_opts);
    av_dict_free(&io_opts);
    // The data goes to temp_path, but the message names the output the user asked for.
    if (ret < 0) return Error{"cannot write " + s.out + ": " + error_text(ret)};
  }
  // MP4 and QuickTime keep keys of their own only as metadata tags (mdta).
  AVDictionary* header_opts = nullptr;
  // movflags is a private option of the muxer, hence the search in child objects; muxers without
  // it are left alone. The "+" adds the flag to the defaults instead of replacing them.
  if (av_opt_find(octx, "movflags", nullptr, 0, AV_OPT_SEARCH_CHILDREN) != nullptr &&
      av_dict_set(&header_opts, "movflags", "+use_metadata_tags", 0) < 0)
    return Error{"out of memory"};
  ret = avformat_write_header(octx, &header_opts);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed
  // before the result is looked at, on success and failure alike.
  av_dict_free(&header_opts);
  if (ret < 0) return Error{"cannot write the header of " + s.out + ": " + error_text(ret)};
  return out;
}

// The packet must already carry the output stream's index and timestamps in that stream's time
// base. The muxer takes over its reference, even on failure, and may hold it back until packets of
// other streams allow the right order, so an error can come from an earlier packet.
Status write_packet(Output& out, AVPacket* pkt, const std::string& what) {
  const int ret = av_interleaved_write_frame(out.format.get(), pkt);
  if (ret < 0) return Error{"cannot write " + what + ": " + error_text(ret)};
  return {};
}

// To be called once, after the last packet: the trailer also flushes the packets still held for
// interleaving.
Status close_output(Output& out, const std::string& what) {
  AVFormatContext* octx = out.format.get();
  int r = av_write_trailer(octx);
  if (r < 0) return Error{"cannot write the end of " + what + ": " + error_text(r)};
  if (octx->pb != nullptr) {
    avio_flush(octx->pb);
    // Writes are buffered and the I/O context remembers a failure, so a full disk may show up only
    // after this flush. The remembered error goes before the result of closing, which counts when
    // nothing failed earlier.
    if (octx->pb->error < 0) r = octx->pb->error;
    const int closed = avio_closep(&octx->pb);
    if (r >= 0) r = closed;
    if (r < 0) return Error{"cannot write " + what + ": " + error_text(r)};
  }
  return {};
}

Status mux_stage(Context& c, Packets& in) {
  while (std::optional<Packet> pkt = in.pop())
    if (Status written = write_packet(*c.output, pkt->get(), c.s.out); !written) return written;
  // The queue also runs dry when the run is aborted. Without this test a cut-off file would get a
  // trailer and look complete.
  if (c.sched.aborted()) return {};
  return close_output(*c.output, c.s.out);
}

Status write_raw_stage(Context& c, Frames& in) {
  while (std::optional<Frame> item = in.pop()) {
    const AVFrame* f = item->get();
    // The frame is taken as one block of width * height * 4 bytes and linesize is not looked at,
    // so its rows must lie without padding: 1920x1080 gives 8294400 bytes. The casts come before
    // the product, which is thus computed in size_t.
    Status w = sched::write_full(STDOUT_FILENO, f->data[0],
                                 static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * 4, c.sched);
    // A write that fails once the run is aborted is a consequence of the abort, so it is not
    // returned as an error of its own.
    if (!w) return c.sched.aborted() ? Status{} : w;
    ++c.frames_written;
  }
  return {};
}

}  // namespace vornel::cli::stage
