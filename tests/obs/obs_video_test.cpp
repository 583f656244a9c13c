// SPDX-License-Identifier: MIT
// The OBS video filter (vornel_filter_video) inside real libobs, headless: on a colour source,
// an image source, a scene holding two sources, a group and a screen capture of the Xvfb display, every
// frame it filtered against vornel.so's own on the frame it staged; the canvas that shows it;
// every canvas frame filtered at 1080p60; its histories across a scene switch; its hotkeys.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "obs_reference.h"
#include "obs_rig.h"
#include "rig_suite.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace vornel::obs_test {
namespace {

class ObsVideoFilter : public RigSuite {};

VornelCoefficients preset(const char* name) { return vornel_find_preset(name)->c; }

void trails(obs_data_t* s) { obs_data_set_string(s, "preset", "trails"); }

// A colour that moves from frame to frame, as the colour source takes it (0xAABBGGRR).
uint32_t moving_colour(uint64_t n) {
  return 0xFF000000u | static_cast<uint32_t>((n * 37) % 256) << 16 | static_cast<uint32_t>((n * 91 + 40) % 256) << 8 |
         static_cast<uint32_t>((255 - n * 23 % 256));
}

obs_source_t* colour_source(const std::string& name, uint32_t w, uint32_t h, uint32_t colour) {
  obs_data_t* s = obs_data_create();
  obs_data_set_int(s, "color", colour);
  obs_data_set_int(s, "width", w);
  obs_data_set_int(s, "height", h);
  obs_source_t* source = obs_source_create("color_source_v3", name.c_str(), s, nullptr);
  obs_data_release(s);
  return source;
}

void set_colour(obs_source_t* source, uint32_t colour) {
  obs_data_t* s = obs_data_create();
  obs_data_set_int(s, "color", colour);
  obs_source_update(source, s);
  obs_data_release(s);
}

// A 24-bit BMP of w x h with a pattern of its own, in a folder of the test's.
std::string write_bmp(const std::string& folder, uint32_t w, uint32_t h) {
  const uint32_t row = (3 * w + 3) & ~3u, size = 54 + row * h;
  std::vector<uint8_t> file(size, 0);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  file[0] = 'B', file[1] = 'M';
  put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4), put(26, 1, 2), put(28, 24, 2);
  put(34, row * h, 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &file[54 + static_cast<size_t>(h - 1 - y) * row + 3 * x];
      p[0] = static_cast<uint8_t>(x * 5 + y), p[1] = static_cast<uint8_t>(y * 7), p[2] = static_cast<uint8_t>(x ^ y);
    }
  const std::string path = folder + "/pattern.bmp";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  return path;
}

obs_source_t* image_source(const std::string& name, const std::string& file) {
  obs_data_t* s = obs_data_create();
  obs_data_set_string(s, "file", file.c_str());
  obs_source_t* source = obs_source_create("image_source", name.c_str(), s, nullptr);
  obs_data_release(s);
  return source;
}

// A folder of the test's own, removed with it.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/vornel-obs-video-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The filtered frames are vornel.so's on the frames the filter staged, with its starts where the
// session reported one, and the staged frames' alpha (alpha kept); the starts are only the first
// frame's but for those `more_starts` allows. Returns the first difference, or "".
std::string compare_with_module(const RenderedRun& run, const Expect& base) {
  if (run.filtered.empty()) return "no frames";
  const FilteredFrame& first = run.filtered.front();
  Frames inputs;
  Expect e = base;
  for (size_t n = 0; n < run.filtered.size(); ++n) {
    const FilteredFrame& f = run.filtered[n];
    if (f.width != first.width || f.height != first.height) return "frame " + std::to_string(n) + " changed size";
    if (n > 0 && f.time <= run.filtered[n - 1].time) return "frame " + std::to_string(n) + " is not after the last";
    if ((f.bits & VORNEL_FRAME_START) != 0) e.restarts.insert(n);
    inputs.push_back(f.in);
  }
  auto want = reference(inputs, static_cast<int>(first.width), static_cast<int>(first.height), e);
  if (!want) return want.error();
  for (size_t n = 0; n < inputs.size(); ++n)
    for (size_t i = 0; i < inputs[n].size(); ++i) {
      const uint32_t expected = ((*want)[n][i] & 0x00FFFFFFu) | (inputs[n][i] & 0xFF000000u);
      if (run.filtered[n].out[i] != expected) {
        char text[128];
        std::snprintf(text, sizeof text, "frame %zu, pixel (%zu, %zu): want %08x, got %08x", n, i % first.width,
                      i / first.width, expected, run.filtered[n].out[i]);
        return text;
      }
    }
  return "";
}

std::set<size_t> starts(const RenderedRun& run) {
  std::set<size_t> s;
  for (size_t n = 0; n < run.filtered.size(); ++n)
    if (run.filtered[n].bits & VORNEL_FRAME_START) s.insert(n);
  return s;
}

// The frames differ from one another and the filter changed them: a comparison that means
// something.
bool moves(const RenderedRun& run) {
  bool inputs_differ = false, filtered = false;
  for (size_t n = 1; n < run.filtered.size(); ++n) {
    inputs_differ = inputs_differ || run.filtered[n].in != run.filtered[0].in;
    filtered = filtered || run.filtered[n].out != run.filtered[n].in;
  }
  return inputs_differ && filtered;
}

struct SourceCase {
  const char* name;
  uint32_t w, h;
  // Makes the source the filter goes on (a new reference), and what moves it before each canvas
  // frame or while the run goes on.
  std::function<obs_source_t*(const std::string& folder)> make;
  std::function<void(obs_source_t*, uint64_t n)> move;
  std::function<void(size_t filtered)> during;
};

// Fills a rectangle of the Xvfb screen that moves, in a colour that changes, through a
// connection of its own (the screen capture reads the display through the rig's).
struct Painter {
  Display* display = nullptr;
  size_t last = static_cast<size_t>(-1);
  explicit Painter(void* rig_display) {
    display = XOpenDisplay(DisplayString(static_cast<Display*>(rig_display)));
  }
  ~Painter() {
    if (display != nullptr) XCloseDisplay(display);
  }
  void paint(size_t n) {
    if (display == nullptr || n == last) return;
    last = n;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    GC gc = XCreateGC(display, root, 0, nullptr);
    XSetForeground(display, gc, 0x102030);
    XFillRectangle(display, root, gc, 0, 0, 1280, 720);
    XSetForeground(display, gc, moving_colour(n) & 0xFFFFFFu);
    XFillRectangle(display, root, gc, static_cast<int>(40 * (n % 20)), static_cast<int>(20 * (n % 15)), 300, 200);
    XFreeGC(display, gc);
    XSync(display, False);
  }
};

TEST_F(ObsVideoFilter, EverySourceGivesTheModulesFramesOnTheStagedFrames) {
  ASSERT_TRUE(rig_->load_plugin("image-source")) << "image-source";
  const bool capture = static_cast<bool>(rig_->load_plugin("linux-capture"));
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  Painter painter(rig_->display());
  std::vector<SourceCase> cases = {
      {"a colour source", 160, 90,
       [](const std::string&) { return colour_source("colour", 160, 90, moving_colour(0)); },
       [](obs_source_t* s, uint64_t n) { set_colour(s, moving_colour(n)); }, {}},
      {"an image source", 120, 68,
       [](const std::string& dir) { return image_source("image", write_bmp(dir, 120, 68)); }, {}, {}},
  };
  // A scene holding a colour source that moves and an image over part of it.
  obs_source_t* scene_colour = colour_source("scene colour", 200, 100, moving_colour(0));
  cases.push_back({"a scene holding a colour and an image source", 200, 100,
                   [scene_colour](const std::string& dir) {
                     obs_scene_t* scene = obs_scene_create_private("scene");
                     obs_scene_add(scene, scene_colour);
                     obs_source_t* image = image_source("scene image", write_bmp(dir, 64, 40));
                     obs_sceneitem_t* item = obs_scene_add(scene, image);
                     const vec2 at = {30.0f, 20.0f};
                     obs_sceneitem_set_pos(item, &at);
                     obs_source_release(image);
                     return obs_scene_get_source(scene);
                   },
                   [scene_colour](obs_source_t*, uint64_t n) { set_colour(scene_colour, moving_colour(n)); }, {}});
  // A group (a scene item holding others) with a colour source that moves; the group's source
  // lives in the scene that holds it.
  obs_source_t* group_colour = colour_source("group colour", 120, 60, moving_colour(0));
  obs_scene_t* group_holder = nullptr;
  cases.push_back({"a group holding a colour source", 120, 60,
                   [group_colour, &group_holder](const std::string&) {
                     group_holder = obs_scene_create_private("group holder");
                     obs_sceneitem_t* item = obs_scene_add(group_holder, group_colour);
                     obs_sceneitem_t* group = obs_scene_add_group(group_holder, "group");
                     obs_sceneitem_group_add_item(group, item);
                     return obs_source_get_ref(obs_sceneitem_get_source(group));
                   },
                   [group_colour](obs_source_t*, uint64_t n) { set_colour(group_colour, moving_colour(n)); }, {}});
  if (capture)
    cases.push_back({"a screen capture of the Xvfb display", 1280, 720,
                     [](const std::string&) {
                       obs_data_t* s = obs_data_create();
                       obs_data_set_int(s, "screen", 0);
                       obs_data_set_bool(s, "show_cursor", false);
                       obs_source_t* source = obs_source_create("xshm_input", "screen", s, nullptr);
                       obs_data_release(s);
                       return source;
                     },
                     {}, [&painter](size_t filtered) { painter.paint(filtered); }});
  for (const SourceCase& c : cases) {
    obs_source_t* source = c.make(folder.path);
    ASSERT_NE(source, nullptr) << c.name;
    RenderedOptions options;
    options.frames = 10;
    uint64_t first = 0;
    if (c.move)
      options.before_render = [&](uint64_t now, size_t) {
        if (first == 0) first = now;
        c.move(source, (now - first) / obs_get_frame_interval_ns());
      };
    options.during = c.during;
    auto run = rig_->run_rendered(source, c.w, c.h, trails, options);
    obs_source_release(source);
    ASSERT_TRUE(run) << c.name << ": " << run.error();
    EXPECT_EQ(run->filtered.front().width, c.w) << c.name;
    EXPECT_EQ(run->filtered.front().height, c.h) << c.name;
    EXPECT_EQ(starts(*run), std::set<size_t>{0}) << c.name;
    Expect e;
    e.c = preset("trails");
    EXPECT_EQ(compare_with_module(*run, e), "") << c.name;
    if (c.move || c.during) {
      EXPECT_TRUE(moves(*run)) << c.name << ": the frames do not move";
    }
  }
  obs_source_release(scene_colour);
  obs_scene_release(group_holder);
  obs_source_release(group_colour);
  if (!capture) GTEST_SKIP() << "linux-capture (Debian: obs-plugins) did not load: the screen capture is not tested";
}

// A colour source that moves before every canvas frame, by the canvas frame's number.
RenderedOptions moving(obs_source_t* source, size_t frames) {
  RenderedOptions options;
  options.frames = frames;
  auto first = std::make_shared<uint64_t>(0);
  options.before_render = [source, first](uint64_t now, size_t) {
    if (*first == 0) *first = now;
    set_colour(source, moving_colour((now - *first) / obs_get_frame_interval_ns()));
  };
  return options;
}

// The canvas (the filtered source on output channel 0, read back as BGRA) shows, at each canvas
// frame, the frame the filter drew there: the one it filtered during that frame (the frame
// staged the canvas frame before, or its own at a start), else the last before it. OBS draws
// the texture with its own shader on llvmpipe, so a channel may be a level off.
TEST_F(ObsVideoFilter, TheCanvasShowsTheFramesTheFilterDrew) {
  ASSERT_TRUE(rig_->load_plugin("image-source"));
  obs_source_t* source = colour_source("canvas colour", 96, 64, moving_colour(0));
  RenderedOptions options = moving(source, 12);
  options.read_canvas = true;
  auto run = rig_->run_rendered(source, 96, 64, trails, options);
  obs_source_release(source);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(moves(*run));
  size_t compared = 0;
  for (const SourceFrame& shown : run->canvas) {
    const FilteredFrame* drawn = nullptr;
    for (const FilteredFrame& f : run->filtered)
      if (f.shown <= shown.timestamp) drawn = &f;
    if (drawn == nullptr || shown.timestamp > run->filtered.back().shown) continue;  // before the filter, or after
    int worst = 0;
    for (size_t i = 0; i < drawn->out.size(); ++i) {
      uint32_t got;
      std::memcpy(&got, shown.planes[0].data() + 4 * i, 4);
      for (int c = 0; c < 24; c += 8)
        worst = std::max(worst, std::abs(static_cast<int>(got >> c & 0xFF) - static_cast<int>(drawn->out[i] >> c & 0xFF)));
    }
    EXPECT_LE(worst, 1) << "canvas frame at " << shown.timestamp << " against the frame filtered at " << drawn->time;
    ++compared;
  }
  EXPECT_GE(compared, 8u);
}

// At 1080p60 every canvas frame OBS rendered while the filter ran is filtered, once and in
// order: the staged frames' times are the canvas frames' own, but for the last, still staged.
// The canvas frames OBS skipped (its graphics thread late) are not rendered, and are no fault
// of the filter's.
TEST_F(ObsVideoFilter, EveryCanvasFrameAt1080p60IsFiltered) {
  ASSERT_TRUE(rig_->load_plugin("image-source"));
  obs_source_t* source = colour_source("pacing colour", 1920, 1080, moving_colour(0));
  RenderedOptions options = moving(source, 600);
  options.keep_pixels = false;
  auto run = rig_->run_rendered(source, 1920, 1080, trails, options);
  obs_source_release(source);
  ASSERT_TRUE(run) << run.error();
  const std::vector<uint64_t>& rendered = run->rendered;
  auto at = std::find(rendered.begin(), rendered.end(), run->filtered.front().time);
  ASSERT_NE(at, rendered.end()) << "the first frame filtered was never rendered";
  size_t k = static_cast<size_t>(at - rendered.begin()), dropped = 0;
  for (const FilteredFrame& f : run->filtered) {
    while (k < rendered.size() && rendered[k] < f.time) ++k, ++dropped;
    ASSERT_LT(k, rendered.size());
    EXPECT_EQ(rendered[k], f.time);
    ++k;
  }
  EXPECT_EQ(dropped, 0u) << "canvas frames the filter did not filter";
  // A start at the first frame only, but where OBS itself left a gap in the canvas frames it
  // rendered (a graphics thread that a loaded machine held up) that the seek rule takes for a
  // seek: the starts are a session's over the same times, on one-pixel frames.
  VornelSettings s;
  vornel_settings_default(&s);
  VornelSession* session = nullptr;
  ASSERT_EQ(vornel_session_open(&session, &s), VORNEL_OK);
  std::set<size_t> want;
  for (size_t n = 0; n < run->filtered.size(); ++n) {
    uint32_t in = 0xFF000000u, out = 0;
    const int bits = vornel_session_frame(session, static_cast<double>(run->filtered[n].time), &in, 4, &out, 4, 1, 1);
    if (bits & VORNEL_FRAME_START) want.insert(n);
  }
  vornel_session_close(&session);
  EXPECT_EQ(starts(*run), want) << want.size() - 1 << " seeks by the gaps in the canvas frames OBS rendered";
}

// A scene switch: the filtered source's scene goes off the canvas for more than the seek rule's
// jump and comes back. With the seek restart on, the first frame back starts afresh as a seek;
// with it off, the histories go on as they were, and every frame is vornel.so's over the frames
// with the one start.
TEST_F(ObsVideoFilter, ASceneSwitchRestartsByTheSeekRuleOnly) {
  ASSERT_TRUE(rig_->load_plugin("image-source"));
  for (const bool seek_restart : {true, false}) {
    const std::string what = seek_restart ? "seek restart on" : "seek restart off";
    obs_source_t* source = colour_source("switched colour", 64, 48, moving_colour(0));
    obs_scene_t* a = obs_scene_create_private("scene a");
    obs_scene_t* b = obs_scene_create_private("scene b");
    obs_scene_add(a, source);
    obs_source_t* other = colour_source("other colour", 64, 48, 0xFF808080u);
    obs_scene_add(b, other);
    obs_source_release(other);
    RenderedOptions options = moving(source, 14);
    options.shown = obs_scene_get_source(a);
    int phase = 0;
    std::chrono::steady_clock::time_point away;
    options.during = [&](size_t filtered) {
      if (phase == 0 && filtered >= 6) {
        obs_set_output_source(0, obs_scene_get_source(b));
        away = std::chrono::steady_clock::now();
        phase = 1;
      } else if (phase == 1 && std::chrono::steady_clock::now() - away > std::chrono::milliseconds(1000)) {
        obs_set_output_source(0, obs_scene_get_source(a));
        phase = 2;
      }
    };
    auto run = rig_->run_rendered(source, 64, 48,
                                  [seek_restart](obs_data_t* s) {
                                    trails(s);
                                    obs_data_set_bool(s, VORNEL_PARAM_SEEK_RESTART, seek_restart);
                                  },
                                  options);
    obs_source_release(source);
    obs_scene_release(a);
    obs_scene_release(b);
    ASSERT_TRUE(run) << what << ": " << run.error();
    ASSERT_EQ(phase, 2) << what;
    // The first frame back: the one after the gap in the staged frames' times.
    size_t back = 0;
    for (size_t n = 1; n < run->filtered.size(); ++n)
      if (run->filtered[n].time - run->filtered[n - 1].time > VORNEL_SEEK_JUMP_INTERVALS * obs_get_frame_interval_ns())
        back = n;
    ASSERT_GT(back, 0u) << what << ": no gap in the frames' times";
    const std::set<size_t> want = seek_restart ? std::set<size_t>{0, back} : std::set<size_t>{0};
    EXPECT_EQ(starts(*run), want) << what;
    if (seek_restart) {
      EXPECT_NE(run->filtered[back].bits & VORNEL_FRAME_SEEK, 0) << what;
    }
    Expect e;
    e.c = preset("trails");
    EXPECT_EQ(compare_with_module(*run, e), "") << what;
  }
}

// The hotkeys belong to the filtered source, scenes included. Hold keeps record off for the
// frames filtered while it is down, and record comes back when it is let go; restart starts
// afresh at the next frame filtered.
TEST_F(ObsVideoFilter, HoldAndRestartHotkeysOnAScene) {
  ASSERT_TRUE(rig_->load_plugin("image-source"));
  obs_source_t* colour = colour_source("hotkey colour", 80, 40, moving_colour(0));
  obs_scene_t* scene = obs_scene_create("hotkey scene");  // public: libobs gives hotkeys to public sources
  obs_scene_add(scene, colour);
  obs_source_t* source = obs_scene_get_source(scene);
  RenderedOptions options = moving(colour, 12);
  obs_source_t* filter = nullptr;
  struct Press {
    size_t at;
    const char* name;
    bool down;
    bool done;
  };
  std::vector<Press> presses = {{3, "vornel.hold", true, false},
                                {6, "vornel.hold", false, false},
                                {8, "vornel.restart", true, false},
                                {8, "vornel.restart", false, false}};
  const auto move = options.before_render;
  options.before_render = [&](uint64_t now, size_t filtered) {
    move(now, filtered);
    if (filter == nullptr)
      obs_source_enum_filters(source, [](obs_source_t*, obs_source_t* f, void* p) { *static_cast<obs_source_t**>(p) = f; },
                              &filter);
    // By the frames filtered before this canvas frame: it filters the next.
    for (Press& p : presses)
      if (filter != nullptr && !p.done && p.at == filtered) p.done = Rig::key(filter, p.name, p.down);
  };
  auto run = rig_->run_rendered(source, 80, 40, trails, options);
  obs_source_remove(source);
  obs_scene_release(scene);
  obs_source_release(colour);
  ASSERT_TRUE(run) << run.error();
  for (const Press& p : presses) ASSERT_TRUE(p.done) << p.name << " was not found";
  EXPECT_EQ(starts(*run), (std::set<size_t>{0, 8}));
  Expect e;
  e.c = preset("trails");
  e.record = [](size_t n) { return n < 3 || n >= 6; };
  EXPECT_EQ(compare_with_module(*run, e), "");
}

}  // namespace
}  // namespace vornel::obs_test
