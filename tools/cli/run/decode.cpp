// SPDX-License-Identifier: MIT
// The decode stage: the video's packets into frames, the damaged ones skipped and counted, the
// frames outside --start and --duration left out. The first frame at or past the end of the
// window ends the reading: the demux stage is told that nobody reads any more.
#include "run/stages.h"

namespace vornel::cli::stage {

Status decode_stage(Context& c, Packets& in, Frames& out) {
  struct Close {
    Frames& q;
    ~Close() { q.close(); }
  } close{out};
  AVCodecContext* dec = c.input->decoder.get();
  const AVRational tb = c.input->video->time_base;
  bool ended = false;  // a frame past the window came: the rest is not written
  // Every frame the decoder has; false when the run stops.
  auto receive = [&]() -> Result<bool> {
    for (;;) {
      Result<Frame> made = new_frame();
      if (!made) return Error{made.error()};
      Frame frame = std::move(*made);
      const int r = avcodec_receive_frame(dec, frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) {
        if (Status d = c.damaged("a frame of the video could not be decoded (" + error_text(r) + ")"); !d)
          return Error{d.error()};
        continue;
      }
      if (r < 0) return Error{"cannot decode the video of " + c.s.in + ": " + error_text(r)};
      const int where = c.trimmed() ? c.window(frame->best_effort_timestamp, tb) : 0;
      if (where > 0 && !ended) {
        ended = true;
        in.finish();
      }
      if (where != 0) continue;
      if (!out.push(std::move(frame))) return false;
    }
  };
  while (!ended) {
    std::optional<Packet> pkt = in.pop();
    if (!pkt) break;
    const int sent = avcodec_send_packet(dec, pkt->get());
    if (sent == AVERROR_INVALIDDATA) {
      if (Status d = c.damaged("a packet of the video could not be decoded (" + error_text(sent) + ")"); !d) return d;
      continue;
    }
    if (sent < 0 && sent != AVERROR(EAGAIN))
      return Error{"cannot decode the video of " + c.s.in + ": " + error_text(sent)};
    Result<bool> going = receive();
    if (!going) return Error{going.error()};
    if (!*going) return {};
  }
  if (c.sched.aborted()) return {};
  // The end: what the decoder still holds.
  const int sent = avcodec_send_packet(dec, nullptr);
  if (sent < 0 && sent != AVERROR_EOF) return Error{"cannot decode the video of " + c.s.in + ": " + error_text(sent)};
  Result<bool> going = receive();
  if (!going) return Error{going.error()};
  return {};
}

}  // namespace vornel::cli::stage
