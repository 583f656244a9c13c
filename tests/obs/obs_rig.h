// SPDX-License-Identifier: MIT
// libobs started for real, headless: its own Xvfb on a free display (started and stopped by its
// PID), OBS's OpenGL renderer on Mesa, only the filter module loaded, a test source that hands
// each frame to its filters exactly once, and a probe filter after the filter that keeps what
// the filter sent on.
#ifndef VORNEL_TESTS_OBS_RIG_H
#define VORNEL_TESTS_OBS_RIG_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <obs.h>

#include "vornel_host/result.h"

namespace vornel::obs_test {

using host::Error;
using host::Result;
using host::Status;

// A frame as a source outputs it: planes with their row lengths, its time and colour tags.
struct SourceFrame {
  enum video_format format = VIDEO_FORMAT_BGRA;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> planes[4];
  uint32_t linesize[4] = {0, 0, 0, 0};
  uint64_t timestamp = 0;  // nanoseconds
  enum video_colorspace colorspace = VIDEO_CS_709;
  enum video_range_type range = VIDEO_RANGE_PARTIAL;
};

// A frame as the probe received it from the filter: its format and packed 32-bit words (for
// BGRA, BGRX and RGBA; empty for other formats), and its first plane's bytes as they were.
struct SeenFrame {
  enum video_format format = VIDEO_FORMAT_NONE;
  uint32_t width = 0, height = 0;
  uint64_t timestamp = 0;
  bool full_range = false;       // the frame's range, as its source set it
  float color_matrix[16] = {};   // and its YUV-to-RGB matrix
  std::vector<uint32_t> words;
  std::vector<uint8_t> plane0;
};

// Called on the graphics thread just before frame n goes out, with the filter: where a test
// presses a hotkey or signals a media restart at a frame.
using BeforeFrame = std::function<void(size_t n, obs_source_t* source, obs_source_t* filter)>;

struct RunResult {
  std::vector<SeenFrame> seen;
  // With the canvas read: for each frame, the first canvas frame rendered after the filter sent
  // it on (before the next frame goes out), in the canvas's format, colourspace and range.
  std::vector<SourceFrame> canvas;
};

// A frame the video filter filtered, as its vornel_filtered signal said: the staged frame and the
// output (empty where the run keeps no pixels), the staged frame's time, the canvas frame it was
// first drawn at, and the session's bits.
struct FilteredFrame {
  uint64_t time = 0, shown = 0;
  int bits = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> in, out;
};

struct RenderedRun {
  std::vector<FilteredFrame> filtered;
  std::vector<uint64_t> rendered;  // the time of every canvas frame rendered while the filter ran
  std::vector<SourceFrame> canvas;  // with the canvas read: every canvas frame, BGRA
};

// What a rendered run does on the graphics thread before each canvas frame (where a test moves
// what the source shows), and on the rig's thread while it runs (where a test switches what the
// canvas shows), with the frames filtered so far.
struct RenderedOptions {
  size_t frames = 10;           // the run ends once the filter has filtered this many
  bool keep_pixels = true;
  bool read_canvas = false;
  obs_source_t* shown = nullptr;  // what output channel 0 shows (null: the filtered source)
  std::function<void(uint64_t time, size_t filtered)> before_render;
  std::function<void(size_t filtered)> during;
};

class Rig {
 public:
  // Starts Xvfb and libobs, under the environment's locale, and loads the module at module_path
  // with its data folder.
  static Result<std::unique_ptr<Rig>> start(const std::string& module_path, const std::string& data_path);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The test source at the frames' size, the filter (id vornel_filter) with `settings` applied
  // to its defaults, then the probe; every frame delivered once, in order. Fails when a frame
  // does not come through within the time allowed.
  Result<RunResult> run(const std::vector<SourceFrame>& frames, const std::function<void(obs_data_t*)>& settings,
                        const BeforeFrame& before = {});

  // As run, with the source shown on the canvas (output channel 0) at the frames' size and the
  // canvas read back through a raw video callback in its own format: BGRA (the canvas texture
  // itself) or I444 (converted on the GPU, BT.709 full range); the next frame goes out only once
  // the canvas has shown the one before.
  Result<RunResult> run_on_canvas(const std::vector<SourceFrame>& frames,
                                  const std::function<void(obs_data_t*)>& settings,
                                  enum video_format canvas_format = VIDEO_FORMAT_BGRA);

  // A media source (OBS's ffmpeg_source, from the module at ffmpeg_module) playing `file`, with
  // a probe before the filter (what the filter receives) and one after; `during` is called on
  // the rig's thread while it plays, with the frames the filter has sent on so far, until the
  // media ends (or a minute passes).
  struct MediaRun {
    std::vector<SeenFrame> received, sent;
  };
  Result<MediaRun> run_media(const std::string& ffmpeg_module, const std::string& ffmpeg_data, const std::string& file,
                             const std::function<void(obs_data_t*)>& settings,
                             const std::function<void(obs_source_t* media, size_t sent)>& during);

  // The video filter (vornel_filter_video) with `settings` on `source`, the canvas at w x h, for
  // the frames the options ask for. Fails when they do not come within the time allowed.
  Result<RenderedRun> run_rendered(obs_source_t* source, uint32_t w, uint32_t h,
                                   const std::function<void(obs_data_t*)>& settings, const RenderedOptions& options);

  // One of Debian's OBS plug-ins (image-source, linux-capture), by name, loaded once.
  Status load_plugin(const std::string& name);

  // The Xvfb display, for a test that draws on the screen a screen capture shows.
  void* display() const { return display_; }

  // Presses and releases a hotkey the filter registered (vornel.freeze, vornel.hold,
  // vornel.restart); call from BeforeFrame.
  static bool press(obs_source_t* filter, const char* name);
  // Presses (down) or lets go of a hotkey the filter registered.
  static bool key(obs_source_t* filter, const char* name, bool down);

  // libobs's video (its graphics thread and canvas) at this size and format, reset only when
  // either differs from what it is; the runs do it for their frames' size themselves.
  Status reset_video(uint32_t w, uint32_t h, enum video_format format = VIDEO_FORMAT_BGRA);

 private:
  Rig() = default;
  Result<RunResult> run_frames(const std::vector<SourceFrame>& frames, const std::function<void(obs_data_t*)>& settings,
                               const BeforeFrame& before, bool canvas, enum video_format canvas_format);
  pid_t xvfb_ = -1;
  void* display_ = nullptr;
  std::string config_;  // libobs's config folder, removed with the rig
  bool started_ = false;
  uint32_t canvas_w_ = 0, canvas_h_ = 0;
  enum video_format canvas_format_ = VIDEO_FORMAT_NONE;
  unsigned runs_ = 0;
  bool ffmpeg_loaded_ = false;
  std::vector<std::string> plugins_;
};

// The clip's bgr0 words as a frame of the given format: BGRA, BGRX and RGBA carry the words
// (alpha as given, rows padded by `pad` bytes); YUV formats are made with the colourspace and
// range's matrix (a plain conversion; the filter's own conversion of these frames is what the
// tests compare with); BGR3 drops the alpha.
SourceFrame make_frame(enum video_format format, uint32_t w, uint32_t h, const std::vector<uint32_t>& words,
                       uint64_t timestamp, enum video_colorspace cs = VIDEO_CS_709,
                       enum video_range_type range = VIDEO_RANGE_PARTIAL, uint32_t pad = 0);

// The words the filter reads from a frame: the packed words of an in-place format, or the
// filter's own conversion of any other (vornel_obs_to_rgb with the frame's matrix and range).
std::vector<uint32_t> filter_input(const SourceFrame& f);

}  // namespace vornel::obs_test

#endif
