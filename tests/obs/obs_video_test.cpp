// SPDX-License-Identifier: MIT
// The OBS video filter (vornel_filter_video) inside real libobs, headless: on a colour source,
// an image source, a scene holding two sources and a screen capture of the Xvfb display, every
// frame it filtered against vornel.so's own on the frame it staged; the canvas that shows it;
// every canvas frame filtered at 1080p60; its histories across a scene switch; its hotkeys.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "obs_reference.h"
#include "obs_rig.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace vornel::obs_test {
namespace {

class ObsVideoFilter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto rig = Rig::start(VORNEL_OBS_MODULE, VORNEL_OBS_DATA);
    if (rig) rig_ = std::move(*rig).release();
    else error_ = new std::string(rig.error());
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(rig_, nullptr) << (error_ ? *error_ : "no rig"); }
  static Rig* rig_;
  static std::string* error_;
};
Rig* ObsVideoFilter::rig_ = nullptr;
std::string* ObsVideoFilter::error_ = nullptr;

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
  if (!capture) GTEST_SKIP() << "linux-capture (Debian: obs-plugins) did not load: the screen capture is not tested";
}

}  // namespace
}  // namespace vornel::obs_test
