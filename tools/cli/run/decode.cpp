// SPDX-License-Identifier: MIT
// The decode stage: the video's packets into frames, the damaged ones skipped and counted, the
// frames outside --start and --duration left out. The first frame at or past the end of the
// window ends the reading: the demux stage is told that nobody reads any more.
#include "run/stages.h"

namespace vornel::cli::stage {

Status decode_stage(Context& c, Packets& in, Frames& out) {
  ClosesOnExit<Frame> close{{&out}};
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
      ++c.frames_decoded;
      const int where = c.trimmed() ? c.window(frame->best_effort_timestamp, tb) : 0;
      if (where > 0 && !ended) {
        ended = true;
        in.finish();
      }
      if (where != 0) continue;
      if (!out.push(std::move(frame))) return false;
    }
  };
  // One packet into the decoder (null: the end), then every frame it has; false when the run
  // stops. A damaged packet is skipped and counted. With frame threads the error it returns
  // may be an earlier packet's, but the packet given is taken either way, so it is not given
  // again; only "take frames first" (EAGAIN) gives the same packet again.
  auto send = [&](const AVPacket* pkt) -> Result<bool> {
    for (int tries = 0;; ++tries) {
      const int sent = avcodec_send_packet(dec, pkt);
      if (sent == AVERROR(EAGAIN) && tries == 0) {
        Result<bool> going = receive();
        if (!going || !*going) return going;
        continue;
      }
      if (sent == AVERROR_INVALIDDATA) {
        if (Status d = c.damaged("a packet of the video could not be decoded (" + error_text(sent) + ")"); !d)
          return Error{d.error()};
      } else if (sent < 0 && !(pkt == nullptr && sent == AVERROR_EOF)) {
        return Error{"cannot decode the video of " + c.s.in + ": " + error_text(sent)};
      }
      return receive();
    }
  };
  while (!ended) {
    std::optional<Packet> pkt = in.pop();
    if (!pkt) break;
    Result<bool> going = send(pkt->get());
    if (!going) return Error{going.error()};
    if (!*going) return {};
  }
  if (c.sched.aborted()) return {};
  // The end: what the decoder still holds.
  Result<bool> going = send(nullptr);
  if (!going) return Error{going.error()};
  return {};
}

}  // namespace vornel::cli::stage
