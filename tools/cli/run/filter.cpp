// SPDX-License-Identifier: MIT
// The filter stage: each decoded frame timed (missing and backward timestamps repaired from
// the frame rate), brought to the module's format, turned upright where the plan says, and
// given with the changes due at it to the frame session, which steps the module in bands and
// decides every start, prime and record, and keeps or filters the input's alpha.
#include <algorithm>
#include <cmath>
#include <memory>

#include "bands.h"
#include "run/ffmpeg_compat.h"
#include "run/stages.h"
#include "vornel_session_engine.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace vornel::cli::stage {

namespace {

std::string rate_text(AVRational r) {
  char text[32];
  if (r.den == 1)
    std::snprintf(text, sizeof text, "%d", r.num);
  else
    std::snprintf(text, sizeof text, "%.3f", av_q2d(r));
  return text;
}

// Frames without a timestamp (a raw H.264 stream) are timed from the frame rate; time that
// goes backwards by a frame interval or more (files joined end to end) goes on from the frame
// before, a frame interval later, and everything after it moves by as much; a timestamp
// repeated goes one tick on, as encoders need them rising.
class Retimer {
 public:
  explicit Retimer(const plan::SourceVideo& v)
      : v_(v), tick_(std::max<int64_t>(1, av_rescale_q(1, av_inv_q(v.frame_rate), v.time_base))) {}
  int64_t next(int64_t pts, long frame_index) {
    if (pts == AV_NOPTS_VALUE) {
      pts = last_ == AV_NOPTS_VALUE ? 0 : last_ + tick_;
      if (!said_untimed_)
        report().notice("frame " + std::to_string(frame_index) +
                        " has no timestamp; frames without one are timed from the frame rate (" +
                        rate_text(v_.frame_rate) + " fps)");
      said_untimed_ = true;
    } else {
      pts += shift_;
      if (last_ != AV_NOPTS_VALUE && pts <= last_ && pts > last_ - tick_) {
        pts = last_ + 1;
      } else if (last_ != AV_NOPTS_VALUE && pts <= last_) {
        shift_ += last_ + tick_ - pts;
        if (!said_backwards_)
          report().notice("frame " + std::to_string(frame_index) +
                          ": the timestamps go backwards; they are moved on to follow the frame before");
        said_backwards_ = true;
        pts = last_ + tick_;
      }
    }
    return last_ = pts;
  }
  int64_t last() const { return last_; }

 private:
  const plan::SourceVideo& v_;
  const int64_t tick_;
  int64_t shift_ = 0, last_ = AV_NOPTS_VALUE;
  bool said_untimed_ = false, said_backwards_ = false;
};

struct SessionCloser {
  void operator()(VornelSession* s) const { vornel_session_close(&s); }
};

// A change made to the session's settings: a parameter of the table through the session's own
// rules, a coefficient as given (--force may take one past its bounds), and an input the table
// does not know (another module's) on the bands as it is. True when the settings changed.
bool apply(const Change& ch, VornelSettings& settings, BandedFilter& filter) {
  if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0) {
    *vornel_coefficient_at(&settings.coefficients, i) = ch.value;
    return true;
  }
  if (vornel_settings_set(&settings, ch.id.c_str(), ch.value)) return true;
  filter.set(ch.id, ch.value);
  return false;
}

// The frame in the module's format, packed and upright: the decoder's own where it is so
// already (the item is then moved from).
Result<Frame> module_frame(const Context& c, Converter* to_rgb, FramePool& rgb_in, FramePool& rgb_turned, Frame& item) {
  const plan::Plan& p = c.plan;
  const plan::SourceVideo& v = c.source;
  AVFrame* src = item.get();
  Frame rgb;
  if (to_rgb != nullptr) {
    Result<Frame> f = rgb_in.get();
    if (!f) return f;
    if (p.alpha_in) (*f)->format = plan::kAlphaFormat;
    if (Status converted = to_rgb->convert(src, f->get()); !converted) return Error{converted.error()};
    rgb = std::move(*f);
  } else if (src->linesize[0] != v.width * 4) {
    // A decoder pads its rows; the module's frames are rows of width pixels, packed.
    Result<Frame> f = rgb_in.get();
    if (!f) return f;
    av_image_copy_plane((*f)->data[0], (*f)->linesize[0], src->data[0], src->linesize[0], v.width * 4, v.height);
    rgb = std::move(*f);
  } else {
    rgb = std::move(item);
  }
  if (p.turn) {
    Result<Frame> f = rgb_turned.get();
    if (!f) return f;
    turn_upright(rgb.get(), f->get(), p.orientation);
    rgb = std::move(*f);
  }
  return rgb;
}

}  // namespace

Status filter_stage(Context& c, BandedFilter& filter, Converter* to_rgb, Frames& in, Frames& out) {
  ClosesOnExit<Frame> close{{&out}};
  const Settings& s = c.s;
  const plan::Plan& p = c.plan;
  const plan::SourceVideo& v = c.source;
  FramePool rgb_in(kModuleFormat, v.width, v.height);
  FramePool rgb_turned(kModuleFormat, p.width, p.height);
  FramePool rgb_out(kModuleFormat, p.width, p.height);
  size_t next_change = 0, next_timed = 0;
  std::vector<Change> timed = s.timed_changes;  // by time, in time order
  std::stable_sort(timed.begin(), timed.end(), [](const Change& a, const Change& b) { return a.seconds < b.seconds; });
  // The session: the start and seek policy of the command line, the alpha kept as it came or
  // filtered; the changes go to its settings as they fall due.
  VornelSettings settings;
  vornel_settings_default(&settings);
  settings.warm_start = s.warm_start;
  settings.seek_restart = s.seek_restart;
  settings.keep_levels = s.keep_levels;
  settings.motion_guard = s.motion_guard;
  // Frames that leave without alpha keep bits 24-31 as the module writes them (0), for
  // nothing: no pass over the frame puts the input's back.
  settings.alpha = p.filter_alpha ? VORNEL_ALPHA_FILTER : p.alpha_out ? VORNEL_ALPHA_KEEP : VORNEL_ALPHA_NONE;
  const VornelSessionEngine engine = filter.engine();
  VornelSession* opened = nullptr;
  if (vornel_session_open_engine(&opened, &settings, &engine) != VORNEL_OK)
    return Error{"out of memory for the filter's session"};
  const std::unique_ptr<VornelSession, SessionCloser> session(opened);
  const int64_t video_shift = av_rescale_q(c.shift_us, AVRational{1, AV_TIME_BASE}, v.time_base);
  long frame_index = 0;
  Retimer retimer(v);
  int64_t first_pts = AV_NOPTS_VALUE, last_encoded = AV_NOPTS_VALUE, last_raw = AV_NOPTS_VALUE;
  const bool encoded = c.output != nullptr;
  const AVRational to = encoded ? c.output->encoder->time_base : p.time_base;  // as the encoder took it
  while (std::optional<Frame> item = in.pop()) {
    AVFrame* src = item->get();
    if (!s.raw_in && src->format != v.format)
      return Error{std::string("the video changes its pixel format at frame ") + std::to_string(frame_index) +
                   " (from " + plan::format_name(v.format) + " to " +
                   plan::format_name(static_cast<AVPixelFormat>(src->format)) +
                   "); vornel run keeps one format per run"};
    if (src->width != v.width || src->height != v.height)
      return Error{"the video changes size at frame " + std::to_string(frame_index) + " (from " +
                   std::to_string(v.width) + "x" + std::to_string(v.height) + " to " + std::to_string(src->width) +
                   "x" + std::to_string(src->height) + "); vornel run keeps one size per run"};
    const int64_t duration = compat::frame_duration(src);
    const int64_t raw = s.raw_in ? src->pts : src->best_effort_timestamp;
    // The session's time: the file's own, in seconds. A file's frames are all new frames: one
    // without a timestamp, or repeating the one before exactly, is simply the next frame.
    const double seconds =
        raw == AV_NOPTS_VALUE || raw == last_raw ? NAN : static_cast<double>(raw) * av_q2d(v.time_base);
    const int64_t before = last_raw;
    if (raw != AV_NOPTS_VALUE) last_raw = raw;
    const int64_t pts = retimer.next(raw, frame_index);
    Result<Frame> rgb = module_frame(c, to_rgb, rgb_in, rgb_turned, *item);
    if (!rgb) return Error{rgb.error()};
    if (first_pts == AV_NOPTS_VALUE) first_pts = pts;
    const double since_first = static_cast<double>(pts - first_pts) * av_q2d(v.time_base);
    bool changed = false;
    for (; next_change < s.changes.size() && s.changes[next_change].frame <= frame_index; ++next_change)
      changed = apply(s.changes[next_change], settings, filter) || changed;
    // Changes by time, in the order given, each once, at the first frame that reaches it.
    for (; next_timed < timed.size() && timed[next_timed].seconds <= since_first + 1e-9; ++next_timed)
      changed = apply(timed[next_timed], settings, filter) || changed;
    if (changed) vornel_session_set(session.get(), &settings);
    Result<Frame> result = rgb_out.get();
    if (!result) return Error{result.error()};
    AVFrame* r = result->get();
    const int events = vornel_session_frame(session.get(), seconds, (*rgb)->data[0], (*rgb)->linesize[0], r->data[0],
                                            r->linesize[0], p.width, p.height);
    if (events < 0)
      return Error{"frame " + std::to_string(frame_index) + ": " +
                   (filter.failure().empty() ? std::string("out of memory for the filter") : filter.failure())};
    if (events & VORNEL_FRAME_SEEK)
      report().notice("frame " + std::to_string(frame_index) + ": the time " +
                      (raw < before ? "goes backwards" : "jumps ahead") +
                      "; the filter starts afresh, as after a seek (--no-seek-restart keeps it going)");
    if (p.alpha_out) r->format = plan::kAlphaFormat;
    r->pts = pts;
    compat::set_frame_duration(r, duration);
    if (encoded) {
      // Into the encoder's time base, rising, moved back by --start.
      r->pts = av_rescale_q(pts - video_shift, v.time_base, to);
      if (last_encoded != AV_NOPTS_VALUE && r->pts <= last_encoded) r->pts = last_encoded + 1;
      last_encoded = r->pts;
      compat::set_frame_duration(r, duration > 0 ? std::max<int64_t>(1, av_rescale_q(duration, v.time_base, to)) : 0);
      r->color_range = p.colour.range;
      r->colorspace = p.colour.space;
      r->color_primaries = p.colour.primaries;
      r->color_trc = p.colour.transfer;
    }
    r->sample_aspect_ratio = p.sample_aspect;
    ++frame_index;
    c.frames_filtered = frame_index;
    c.last_pts = pts;
    if (c.progress != nullptr) c.progress->update(frame_index, static_cast<double>(pts) * av_q2d(v.time_base));
    // The frames read go back to their pools before the wait for room downstream.
    rgb->reset();
    item->reset();
    if (!out.push(std::move(*result))) break;
  }
  return {};
}

}  // namespace vornel::cli::stage
