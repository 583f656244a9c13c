// SPDX-License-Identifier: MIT
// The filter stage: each decoded frame timed (missing and backward timestamps repaired from
// the frame rate), brought to the module's format, turned upright where the plan says, and
// stepped through the module in bands with the changes due at it; the input's alpha waits
// beside the module (--alpha keep) or goes through the shared alpha filter (--alpha filter).
#include <algorithm>

#include "bands.h"
#include "run/ffmpeg_compat.h"
#include "run/stages.h"
#include "vornel_alpha.h"
#include "vornel_clock.h"
#include "vornel_params.h"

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

// The setting the alpha filter steps with: the coefficients and the record switch as the
// changes so far left them.
struct AlphaSetting {
  VornelCoefficients c = vornel_params_default_coefficients();
  bool record = vornel_param_find(VORNEL_PARAM_RECORD)->default_value != 0;
  void apply(const Change& ch) {
    if (const int i = vornel_coefficient_index(ch.id.c_str()); i >= 0)
      *vornel_coefficient_at(&c, i) = ch.value;
    else if (ch.id == VORNEL_PARAM_RECORD)
      record = ch.value != 0;
  }
};

struct AlphaOwner {
  VornelAlphaFilter f;
  AlphaOwner() { vornel_alpha_init(&f); }
  ~AlphaOwner() { vornel_alpha_free(&f); }
};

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
  int64_t first_pts = AV_NOPTS_VALUE;
  const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  // The input's alpha, kept while the module filters the colour, where it goes back on as it came.
  std::vector<uint8_t> alpha(p.alpha_out && !p.filter_alpha ? pixels : 0);
  AlphaOwner alpha_filter;
  AlphaSetting alpha_setting;
  const int64_t video_shift = av_rescale_q(c.shift_us, AVRational{1, AV_TIME_BASE}, v.time_base);
  long frame_index = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  // The common start and seek policy: the first frame after a start fills the histories (warm)
  // unless --cold-start; time going backwards or jumping ahead restarts.
  VornelClock clock;
  vornel_clock_reset(&clock);
  bool fresh = true;
  const int64_t tick = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(v.frame_rate), v.time_base));
  int64_t pts_shift = 0, last_encoded = AV_NOPTS_VALUE, last_raw = AV_NOPTS_VALUE;
  bool said_untimed = false, said_backwards = false;
  const bool encoded = c.output != nullptr;
  const AVRational to = encoded ? c.output->encoder->time_base : p.time_base;  // as the encoder took it
  while (std::optional<Frame> item = in.pop()) {
    AVFrame* src = item->get();
    if (!s.raw_in && src->format != v.format)
      return Error{std::string("the video changes its pixel format at frame ") + std::to_string(frame_index) +
                   " (from " + plan::format_name(v.format) + " to " +
                   plan::format_name(static_cast<AVPixelFormat>(src->format)) + "); vornel run keeps one format per run"};
    if (src->width != v.width || src->height != v.height)
      return Error{"the video changes size at frame " + std::to_string(frame_index) + " (from " +
                   std::to_string(v.width) + "x" + std::to_string(v.height) + " to " + std::to_string(src->width) +
                   "x" + std::to_string(src->height) + "); vornel run keeps one size per run"};
    const int64_t duration = compat::frame_duration(src);
    int64_t pts = s.raw_in ? src->pts : src->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE && vornel_clock_note(&clock, static_cast<double>(pts) * av_q2d(v.time_base)) &&
        s.seek_restart) {
      if (Status restarted = filter.restart(); !restarted)
        return Error{"frame " + std::to_string(frame_index) + ": " + restarted.error()};
      vornel_alpha_restart(&alpha_filter.f);
      fresh = true;
      report().notice("frame " + std::to_string(frame_index) + ": the time " +
                      (pts < last_raw ? "goes backwards" : "jumps ahead") +
                      "; the filter starts afresh, as after a seek (--no-seek-restart keeps it going)");
    }
    if (pts != AV_NOPTS_VALUE) last_raw = pts;
    // Frames without a timestamp (a raw H.264 stream) are timed from the frame rate; time that
    // goes backwards by a frame interval or more (files joined end to end) goes on from the
    // frame before, a frame interval later, and everything after it moves by as much.
    if (pts == AV_NOPTS_VALUE) {
      pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + tick;
      if (!said_untimed)
        report().notice("frame " + std::to_string(frame_index) +
                        " has no timestamp; frames without one are timed from the frame rate (" +
                        rate_text(v.frame_rate) + " fps)");
      said_untimed = true;
    } else {
      pts += pts_shift;
      if (last_pts != AV_NOPTS_VALUE && pts <= last_pts && pts > last_pts - tick) {
        pts = last_pts + 1;  // a repeated timestamp: one tick on, as encoders need them rising
      } else if (last_pts != AV_NOPTS_VALUE && pts <= last_pts) {
        pts_shift += last_pts + tick - pts;
        if (!said_backwards)
          report().notice("frame " + std::to_string(frame_index) +
                          ": the timestamps go backwards; they are moved on to follow the frame before");
        said_backwards = true;
        pts = last_pts + tick;
      }
    }
    last_pts = pts;
    Frame rgb;
    if (to_rgb != nullptr) {
      Result<Frame> f = rgb_in.get();
      if (!f) return Error{f.error()};
      if (p.alpha_in) (*f)->format = plan::kAlphaFormat;
      if (Status converted = to_rgb->convert(src, f->get()); !converted) return converted;
      rgb = std::move(*f);
    } else if (src->linesize[0] != v.width * 4) {
      // A decoder pads its rows; the module's frames are rows of width pixels, packed.
      Result<Frame> f = rgb_in.get();
      if (!f) return Error{f.error()};
      av_image_copy_plane((*f)->data[0], (*f)->linesize[0], src->data[0], src->linesize[0], v.width * 4, v.height);
      rgb = std::move(*f);
    } else {
      rgb = std::move(*item);
    }
    if (p.turn) {
      Result<Frame> f = rgb_turned.get();
      if (!f) return Error{f.error()};
      turn_upright(rgb.get(), f->get(), p.orientation);
      rgb = std::move(*f);
    }
    if (first_pts == AV_NOPTS_VALUE) first_pts = pts;
    const double since_first = static_cast<double>(pts - first_pts) * av_q2d(v.time_base);
    for (; next_change < s.changes.size() && s.changes[next_change].frame <= frame_index; ++next_change) {
      filter.set(s.changes[next_change].id, s.changes[next_change].value);
      alpha_setting.apply(s.changes[next_change]);
    }
    // Changes by time, in the order given, each once, at the first frame that reaches it.
    for (; next_timed < timed.size() && timed[next_timed].seconds <= since_first + 1e-9; ++next_timed) {
      filter.set(timed[next_timed].id, timed[next_timed].value);
      alpha_setting.apply(timed[next_timed]);
    }
    Result<Frame> result = rgb_out.get();
    if (!result) return Error{result.error()};
    uint32_t* words = reinterpret_cast<uint32_t*>(rgb->data[0]);
    // The alpha waits beside the module, which sees 0x00RRGGBB, and goes back on after; with
    // --alpha filter it goes through its own filter state first, as in the plug-in.
    if (p.filter_alpha &&
        !vornel_alpha_step(&alpha_filter.f, words, pixels, alpha_setting.record, s.warm_start, &alpha_setting.c))
      return Error{"frame " + std::to_string(frame_index) + ": out of memory for the alpha's filter"};
    if (p.alpha_in)
      for (size_t i = 0; i < pixels; ++i) {
        if (!alpha.empty()) alpha[i] = static_cast<uint8_t>(words[i] >> 24);
        words[i] &= 0x00FFFFFFu;
      }
    Status stepped = filter.step(words, reinterpret_cast<uint32_t*>((*result)->data[0]), fresh && s.warm_start);
    fresh = false;
    if (!stepped) return Error{"frame " + std::to_string(frame_index) + ": " + stepped.error()};
    if (p.alpha_out) {
      uint32_t* o = reinterpret_cast<uint32_t*>((*result)->data[0]);
      if (p.filter_alpha)
        for (size_t i = 0; i < pixels; ++i) o[i] = (o[i] & 0x00FFFFFFu) | vornel_alpha_at(&alpha_filter.f, i) << 24;
      else
        for (size_t i = 0; i < pixels; ++i) o[i] = (o[i] & 0x00FFFFFFu) | static_cast<uint32_t>(alpha[i]) << 24;
      (*result)->format = plan::kAlphaFormat;
    }
    AVFrame* r = result->get();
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
    c.last_pts = last_pts;
    if (c.progress != nullptr) c.progress->update(frame_index, static_cast<double>(pts) * av_q2d(v.time_base));
    // The frames read go back to their pools before the wait for room downstream.
    rgb.reset();
    item->reset();
    if (!out.push(std::move(*result))) break;
  }
  return {};
}

}  // namespace vornel::cli::stage
