// SPDX-License-Identifier: MIT
#include "obs_rig.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; the harness's Status is meant below
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <obs-module.h>
#include <obs-nix-platform.h>

#include "vornel_obs_convert.h"

namespace vornel::obs_test {
namespace {

// What the test source and the probe share with the rig during one run (the graphics thread
// and the rig's thread).
struct Feed {
  const std::vector<SourceFrame>* frames = nullptr;
  const BeforeFrame* before = nullptr;
  obs_source_t* source = nullptr;
  obs_source_t* filter = nullptr;
  size_t sent = 0;                // frames output so far (graphics thread)
  // Together with shown this is the back-pressure on source_tick: the next frame goes out once the
  // count equals sent.
  std::atomic<size_t> seen{0};    // frames the probe has received
  std::mutex lock;                // guards result
  std::vector<SeenFrame> result;
  std::vector<SeenFrame> received;  // what the input probe (before the filter) saw
  std::atomic<bool> ended{false};
  // The canvas read back: the video time at which the probe saw each frame, and the canvas
  // frames (one a frame, the first rendered after that time).
  bool canvas = false;
  SourceFrame canvas_shape;  // the canvas's format, size, colourspace and range
  // Also used under lock, as are shown_frames. Entry k is the time for frame k and belongs to
  // shown_frames[k], so the two lists must grow in the same order.
  std::vector<uint64_t> seen_at;
  std::vector<SourceFrame> shown_frames;
  std::atomic<size_t> shown{0};
};

// run_frames and run_media point this at a Feed on their own stack and set it back to null before
// they return, so a callback must test it first. It holds one run, so two runs must not overlap.
Feed* g_feed = nullptr;  // the run in progress; the registered callbacks reach it here

// Lends f's planes to libobs for the length of the call; obs_source_output_video makes its own
// copy. The const_cast is there because obs_source_frame has non-const data pointers. A plane the
// format doesn't use goes as null.
void output(obs_source_t* source, const SourceFrame& f) {
  obs_source_frame frame = {};
  for (int i = 0; i < 4; ++i) {
    frame.data[i] = f.planes[i].empty() ? nullptr : const_cast<uint8_t*>(f.planes[i].data());
    frame.linesize[i] = f.linesize[i];
  }
  frame.width = f.width;
  frame.height = f.height;
  frame.timestamp = f.timestamp;
  frame.format = f.format;
  frame.full_range = f.range == VIDEO_RANGE_FULL;
  // The frame carries the YUV to RGB matrix and the level limits itself. They come from the same
  // call with the same arguments as in filter_input, so both work with equal coefficients.
  video_format_get_parameters_for_format(f.colorspace, f.range, f.format, frame.color_matrix, frame.color_range_min,
                                         frame.color_range_max);
  obs_source_output_video(source, &frame);
}

// The test source: one frame a graphics tick, and the next only once the probe has seen the one
// before, so that every frame reaches the filters once and in order.
void* source_create(obs_data_t*, obs_source_t* source) {
  // Unbuffered, libobs takes a frame when it arrives and doesn't pace it by its timestamp, so the
  // pace is set by the counters in source_tick.
  obs_source_set_async_unbuffered(source, true);
  // The source serves as its own instance data. That gives source_tick something to compare with
  // feed->source, and leaves source_destroy nothing to free.
  return source;
}
void source_destroy(void*) {}
const char* source_name(void*) { return "vornel test source"; }
void source_tick(void* data, float) {
  Feed* feed = g_feed;
  // A feed of run_media has neither source nor frames, so it stops here, as does a tick of a
  // source that isn't the current run's.
  if (feed == nullptr || feed->source != static_cast<obs_source_t*>(data) || feed->frames == nullptr) return;
  // With sent at 3 and seen at 3, frame 3 goes out and sent becomes 4; later ticks return here
  // until the probe has raised seen to 4. The first test ends the sending after the last frame.
  if (feed->sent >= feed->frames->size() || feed->seen.load() != feed->sent) return;
  // When the canvas is read back, the frame before must also have its canvas frame, or
  // canvas_frame could pair a picture with the wrong source frame.
  if (feed->canvas && feed->shown.load() != feed->sent) return;
  // The hook runs on the graphics thread with the index of the frame about to go out, so a key
  // pressed in it for frame n comes before frame n is handed over.
  if (feed->before != nullptr && *feed->before) (*feed->before)(feed->sent, feed->source, feed->filter);
  output(feed->source, (*feed->frames)[feed->sent]);
  ++feed->sent;
}

void* probe_create(obs_data_t*, obs_source_t* source) { return source; }
void probe_destroy(void*) {}
const char* probe_name(void*) { return "vornel test probe"; }
SeenFrame capture(const obs_source_frame* frame);

// Sits ahead of the filter in run_media and notes what the filter is about to receive. It passes
// the frame on untouched and leaves seen alone, since seen counts what comes out of the filter.
obs_source_frame* input_probe_video(void*, obs_source_frame* frame) {
  Feed* feed = g_feed;
  if (feed == nullptr || frame == nullptr) return frame;
  SeenFrame seen = capture(frame);
  std::lock_guard<std::mutex> hold(feed->lock);
  feed->received.push_back(std::move(seen));
  return frame;
}

// The signal comes on a thread of libobs's choosing, so this does no more than raise an atomic
// flag, which run_media polls.
void media_ended(void*, calldata_t*) {
  if (Feed* feed = g_feed) feed->ended = true;
}

obs_source_frame* probe_video(void*, obs_source_frame* frame) {
  Feed* feed = g_feed;
  if (feed == nullptr || frame == nullptr) return frame;
  // The pixels are copied before the lock is taken, which keeps the lock short for the other
  // threads.
  SeenFrame seen = capture(frame);
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    feed->result.push_back(std::move(seen));
    // The time of the graphics tick in which the frame passed, on the same clock as the timestamps
    // canvas_frame compares it with.
    if (feed->canvas) feed->seen_at.push_back(obs_get_video_frame_time());
  }
  // Raised after the frame and its time are stored: whoever sees the new count, source_tick or the
  // waiting rig thread, finds them in place.
  feed->seen.fetch_add(1);
  return frame;
}

// Makes a deep copy, because the frame's memory stays libobs's and may be reused once the probe
// has returned. Formats other than the three packed ones leave words empty and are kept through
// plane0 alone.
SeenFrame capture(const obs_source_frame* frame) {
  SeenFrame seen;
  seen.format = frame->format;
  seen.width = frame->width;
  seen.height = frame->height;
  seen.timestamp = frame->timestamp;
  seen.full_range = frame->full_range;
  std::memcpy(seen.color_matrix, frame->color_matrix, sizeof seen.color_matrix);
  const bool packed = frame->format == VIDEO_FORMAT_BGRA || frame->format == VIDEO_FORMAT_BGRX ||
                      frame->format == VIDEO_FORMAT_RGBA;
  if (packed) {
    // Here the rows are closed up: at width 5 with a linesize of 32, 20 bytes of each row are
    // taken and the 12 of padding dropped.
    seen.words.resize(static_cast<size_t>(frame->width) * frame->height);
    for (uint32_t y = 0; y < frame->height; ++y)
      std::memcpy(seen.words.data() + static_cast<size_t>(y) * frame->width,
                  frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], 4 * static_cast<size_t>(frame->width));
  }
  // Plane 0 is kept as it lies in memory, padding included, so its size is linesize times height
  // and not width times height.
  seen.plane0.assign(frame->data[0], frame->data[0] + static_cast<size_t>(frame->linesize[0]) * frame->height);
  return seen;
}

// A canvas frame (BGRA or I444, the canvas's format) from the video output thread: kept, its
// rows packed, when it was rendered after the probe saw the frame waiting for its canvas frame.
void canvas_frame(void* param, video_data* frame) {
  Feed* feed = static_cast<Feed*>(param);
  std::lock_guard<std::mutex> hold(feed->lock);
  // k is the index of the next canvas frame wanted. With 2 frames kept and 2 times noted nothing
  // is awaited and the frame is dropped; once a third time is noted, the first canvas frame later
  // than seen_at[2] is kept. A frame with the very same time is still passed over.
  const size_t k = feed->shown_frames.size();
  if (k >= feed->seen_at.size() || frame->timestamp <= feed->seen_at[k]) return;
  SourceFrame shown = feed->canvas_shape;
  shown.timestamp = frame->timestamp;
  const bool packed = shown.format == VIDEO_FORMAT_BGRA;
  // BGRA is one plane of 4 bytes a pixel. Otherwise it is I444, three full-size planes of one byte
  // a sample; run_on_canvas lets no other format through.
  const uint32_t row = packed ? 4 * shown.width : shown.width;
  for (int p = 0; p < (packed ? 1 : 3); ++p) {
    shown.linesize[p] = row;
    shown.planes[p].resize(static_cast<size_t>(row) * shown.height);
    for (uint32_t y = 0; y < shown.height; ++y)
      std::memcpy(shown.planes[p].data() + static_cast<size_t>(y) * row,
                  frame->data[p] + static_cast<size_t>(y) * frame->linesize[p], row);
  }
  feed->shown_frames.push_back(std::move(shown));
  // Raised last, since it frees source_tick to send the next frame.
  feed->shown.fetch_add(1);
}

// Xvfb on the first free display it finds, which it writes to the pipe.
Result<pid_t> start_xvfb(int* display) {
  int fds[2];
  if (pipe(fds) != 0) return Error{"cannot make a pipe for Xvfb"};
  const pid_t pid = fork();
  if (pid < 0) return Error{"cannot fork for Xvfb"};
  if (pid == 0) {
    // Set between fork and exec, as the setting belongs to the child and outlasts the exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // Xvfb ends with the test, however the test ends
    close(fds[0]);
    const int null = open("/dev/null", O_RDWR);
    // Xvfb must not inherit the test's standard output, which may be carrying frames, nor its
    // input. The pipe's write end stays open across the exec, and Xvfb is told its number.
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    // Reached when Xvfb can't be run. _exit skips the parent's exit handlers and stdio buffers
    // copied by the fork, and closing the pipe gives the parent an end of file.
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never meet an end of file if
  // the child died without writing.
  close(fds[1]);
  // Gathers digits up to the newline: the bytes 9, 9, newline give "99", hence display 99. An end
  // of file before any digit leaves it empty, which counts as a failed start.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    // The child may still be running, so it is told to stop and then reaped, leaving no zombie.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return Error{"Xvfb did not start (Debian: xvfb)"};
  }
  *display = std::atoi(number.c_str());
  return pid;
}

// Passed through obs_enum_hotkeys: parent and name are the question, id and found the answer. The
// id means nothing while found is false.
struct Hotkey {
  obs_source_t* parent;  // the filter's hotkeys belong to its parent
  const char* name;
  obs_hotkey_id id;
  bool found;
};

// Returning false ends the enumeration, returning true goes on to the next hotkey. The name alone
// isn't enough, as filters on other sources can register the same one.
bool find_hotkey(void* data, obs_hotkey_id id, obs_hotkey_t* key) {
  Hotkey* h = static_cast<Hotkey*>(data);
  if (obs_hotkey_get_registerer_type(key) == OBS_HOTKEY_REGISTERER_SOURCE &&
      std::strcmp(obs_hotkey_get_name(key), h->name) == 0) {
    obs_weak_source_t* weak = static_cast<obs_weak_source_t*>(obs_hotkey_get_registerer(key));
    // A source's hotkey is registered with a weak reference. The strong one taken here serves the
    // comparison alone and is given back whether or not it matched, so the search keeps no source
    // alive.
    obs_source_t* source = obs_weak_source_get_source(weak);
    const bool mine = source == h->parent;
    obs_source_release(source);
    if (mine) {
      h->id = id;
      h->found = true;
      return false;
    }
  }
  return true;
}

// With rerouting on, libobs hands a hotkey event to this function and doesn't run the hotkey's
// callback itself. Passing it straight on runs the callback on the thread that brought the event.
void route(void*, obs_hotkey_id id, bool pressed) { obs_hotkey_trigger_routed_callback(id, pressed); }

// libobs's log goes to standard error (its own handler writes to standard output, where
// obs_frames writes frames), warnings and errors only.
void log_to_stderr(int level, const char* format, va_list args, void*) {
  // libobs numbers its levels upwards as they get less severe, so greater than LOG_WARNING means
  // info and debug.
  if (level > LOG_WARNING) return;
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

// Builds the rig step by step and marks each step in its members as it succeeds. An early return
// destroys the half-built rig, and the destructor undoes just the steps that were marked. The
// order matters: a display before libobs, video before the module.
Result<std::unique_ptr<Rig>> Rig::start(const std::string& module_path, const std::string& data_path) {
  std::unique_ptr<Rig> rig(new Rig());
  // The environment's locale, as OBS's own program takes it when it starts: libobs reads and
  // writes numbers (its JSON settings) by the locale's decimal point, and never sets one itself.
  std::setlocale(LC_ALL, "");
  // Installed before obs_startup so that the messages of the start itself already go to standard
  // error.
  base_set_log_handler(log_to_stderr, nullptr);
  int display = -1;
  auto xvfb = start_xvfb(&display);
  if (!xvfb) return Error{xvfb.error()};
  rig->xvfb_ = *xvfb;
  std::string name = std::to_string(display);
  name.insert(name.begin(), ':');
  // Set for code that looks up the display by itself; the rig's own connection below names it
  // outright. The next variable has Mesa render on the CPU, and both must be in place before
  // OpenGL is loaded.
  setenv("DISPLAY", name.c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // Up to 100 tries 50 ms apart, so about 5 seconds of waiting for the server to accept
  // connections.
  for (int i = 0; i < 100 && rig->display_ == nullptr; ++i) {
    rig->display_ = XOpenDisplay(name.c_str());
    if (rig->display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rig->display_ == nullptr) return Error{"cannot open the Xvfb display " + name};
  // libobs picks its windowing code and its connection from these two settings, so they come
  // before the video is set up.
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(rig->display_);
  // A writable array, because mkdtemp replaces the X's in place. From then on it holds the
  // folder's real name, which the destructor needs to remove it.
  char config[] = "/tmp/vornel-obs-XXXXXX";
  if (mkdtemp(config) == nullptr) return Error{"cannot make a config folder"};
  rig->config_ = config;
  if (!obs_startup("en-US", config, nullptr)) return Error{"obs_startup failed"};
  // Marked at once, so that a failure in any later step still leads to obs_shutdown.
  rig->started_ = true;
  // A small canvas, just so that graphics exist when the module loads. A run with another size or
  // format resets it.
  if (auto s = rig->reset_video(64, 64); !s) return Error{s.error()};

  obs_source_info source = {};
  source.id = "vornel_test_source";
  source.type = OBS_SOURCE_TYPE_INPUT;
  // Asynchronous video means that the frames are pushed with obs_source_output_video and not drawn
  // by a render callback.
  source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
  source.get_name = source_name;
  source.create = source_create;
  source.destroy = source_destroy;
  source.video_tick = source_tick;
  obs_register_source(&source);
  obs_source_info probe = {};
  probe.id = "vornel_test_probe";
  probe.type = OBS_SOURCE_TYPE_FILTER;
  // The async flag makes it a filter on the raw frames in memory: libobs calls filter_video with
  // each one before it becomes a texture.
  probe.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
  probe.get_name = probe_name;
  probe.create = probe_create;
  probe.destroy = probe_destroy;
  probe.filter_video = probe_video;
  obs_register_source(&probe);
  // The same filter under another id with another callback. libobs copies the struct when it is
  // registered, so changing this copy leaves the first type alone.
  obs_source_info input = probe;
  input.id = "vornel_test_input";
  input.filter_video = input_probe_video;
  obs_register_source(&input);
  obs_audio_info audio = {48000, SPEAKERS_STEREO};
  if (!obs_reset_audio(&audio)) return Error{"obs_reset_audio failed"};

  obs_module_t* module = nullptr;
  const int opened = obs_open_module(&module, module_path.c_str(), data_path.c_str());
  if (opened != MODULE_SUCCESS) return Error{"cannot open the module " + module_path + " (" + std::to_string(opened) + ")"};
  // Opening only loads the library and finds its entry points; initialising it runs the module's
  // load function, which is where its filters get registered.
  if (!obs_init_module(module)) return Error{"the module " + module_path + " did not load"};
  obs_hotkey_set_callback_routing_func(route, nullptr);
  obs_hotkey_enable_callback_rerouting(true);
  return rig;
}

// Takes things down in the reverse order of start. libobs uses the X connection until it has shut
// down, and the connection must be closed before the server is killed, as Xlib by default ends the
// process when it loses its server.
Rig::~Rig() {
  if (started_) obs_shutdown();
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
  if (xvfb_ > 0) {
    kill(xvfb_, SIGTERM);
    waitpid(xvfb_, nullptr, 0);
  }
  if (!config_.empty()) {
    // The overload with an error code doesn't throw for a file it can't remove, which a destructor
    // couldn't let out.
    std::error_code ignored;
    std::filesystem::remove_all(config_, ignored);
  }
}

Status Rig::reset_video(uint32_t w, uint32_t h, enum video_format format) {
  // An unchanged canvas is kept, which spares a series of equal runs the rebuilding of the video
  // pipeline.
  if (w == canvas_w_ && h == canvas_h_ && format == canvas_format_) return {};
  obs_video_info ovi = {};
  ovi.graphics_module = "libobs-opengl";
  ovi.fps_num = 60;
  ovi.fps_den = 1;
  // Canvas and output have the same size, so no scaling comes between what is rendered and what is
  // read back.
  ovi.base_width = ovi.output_width = w;
  ovi.base_height = ovi.output_height = h;
  // BGRA is the canvas texture's own format, staged as it is; libobs 29 stages an RGBA canvas
  // from an output texture it never draws into here, so a raw video callback would see only
  // zeros. A YUV canvas is converted on the GPU.
  ovi.output_format = format;
  ovi.gpu_conversion = format != VIDEO_FORMAT_BGRA;
  ovi.colorspace = VIDEO_CS_709;
  ovi.range = VIDEO_RANGE_FULL;
  ovi.scale_type = OBS_SCALE_POINT;
  const int r = obs_reset_video(&ovi);
  if (r != OBS_VIDEO_SUCCESS) return Error{"obs_reset_video failed (" + std::to_string(r) + ")"};
  // Noted after success alone: a failed reset leaves the old values, so the next call with the new
  // size tries again.
  canvas_w_ = w;
  canvas_h_ = h;
  canvas_format_ = format;
  return {};
}

// Down, then up, as a real key press would be. If the hotkey isn't found the first call gives
// false and the second is skipped.
bool Rig::press(obs_source_t* filter, const char* name) { return key(filter, name, true) && key(filter, name, false); }

bool Rig::key(obs_source_t* filter, const char* name, bool down) {
  // The hotkey is searched for by the filter's parent, so the filter must already have been added
  // to a source.
  Hotkey h = {obs_filter_get_parent(filter), name, 0, false};
  obs_enum_hotkeys(find_hotkey, &h);
  if (!h.found) return false;
  obs_hotkey_trigger_routed_callback(h.id, down);
  return true;
}

Status Rig::load_plugin(const std::string& name) {
  // A plugin is loaded once per rig. Its name is added below after it has loaded, so a failed load
  // can be tried again.
  for (const std::string& p : plugins_)
    if (p == name) return {};
  const std::string path = std::string(VORNEL_OBS_PLUGIN_DIR) + "/" + name + ".so";
  const std::string data = "/usr/share/obs/obs-plugins/" + name;
  obs_module_t* module = nullptr;
  if (obs_open_module(&module, path.c_str(), data.c_str()) != MODULE_SUCCESS || !obs_init_module(module))
    return Error{"cannot load " + path + " (Debian: obs-plugins)"};
  plugins_.push_back(name);
  return {};
}

namespace {

// What a rendered run shares with the graphics thread and the video output thread.
struct RenderedFeed {
  const RenderedOptions* options = nullptr;
  std::mutex lock;  // guards run
  RenderedRun run;
  // Mirrors run.filtered.size(), so that the waiting loop and on_render can read the count without
  // the lock.
  std::atomic<size_t> filtered{0};
  uint32_t w = 0, h = 0;
};

// Runs inside the filter's signal and reads its arguments by name. A wrong or missing name would
// yield zero or null rather than an error, so the names must match the ones the filter sends.
void on_filtered(void* data, calldata_t* cd) {
  RenderedFeed* feed = static_cast<RenderedFeed*>(data);
  FilteredFrame f;
  f.width = static_cast<uint32_t>(calldata_int(cd, "width"));
  f.height = static_cast<uint32_t>(calldata_int(cd, "height"));
  f.time = static_cast<uint64_t>(calldata_int(cd, "time"));
  // The canvas time at which the signal arrived, kept beside the time that the filter reports for
  // the frame.
  f.shown = obs_get_video_frame_time();
  f.bits = static_cast<int>(calldata_int(cd, "bits"));
  if (feed->options->keep_pixels) {
    const uint8_t* in = static_cast<const uint8_t*>(calldata_ptr(cd, "in"));
    const uint8_t* out = static_cast<const uint8_t*>(calldata_ptr(cd, "out"));
    // Strides are in bytes and may exceed 4 times the width; the copies are packed. Both pictures
    // are taken to have the reported width and height.
    const size_t in_stride = static_cast<size_t>(calldata_int(cd, "in_stride"));
    const size_t out_stride = static_cast<size_t>(calldata_int(cd, "out_stride"));
    f.in.resize(static_cast<size_t>(f.width) * f.height);
    f.out.resize(f.in.size());
    for (uint32_t y = 0; y < f.height; ++y) {
      std::memcpy(f.in.data() + static_cast<size_t>(y) * f.width, in + y * in_stride, 4 * static_cast<size_t>(f.width));
      std::memcpy(f.out.data() + static_cast<size_t>(y) * f.width, out + y * out_stride, 4 * static_cast<size_t>(f.width));
    }
  }
  std::lock_guard<std::mutex> hold(feed->lock);
  feed->run.filtered.push_back(std::move(f));
  feed->filtered.store(feed->run.filtered.size());
}

// Each main render: the canvas frame's time, and the test's change before it.
void on_render(void* data, uint32_t, uint32_t) {
  RenderedFeed* feed = static_cast<RenderedFeed*>(data);
  const uint64_t now = obs_get_video_frame_time();
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    // The callback can come more than once for one canvas frame. A repeat with the same time is
    // dropped here, so rendered has no neighbouring duplicates and before_render runs once per
    // time.
    if (!feed->run.rendered.empty() && feed->run.rendered.back() == now) return;
    feed->run.rendered.push_back(now);
  }
  // Called after the lock is released, so the test's hook may be slow, or cause a signal that ends
  // up in on_filtered, without a deadlock.
  if (feed->options->before_render) feed->options->before_render(now, feed->filtered.load());
}

void on_canvas(void* param, video_data* frame) {
  RenderedFeed* feed = static_cast<RenderedFeed*>(param);
  // Keeps each canvas frame it is given, unlike canvas_frame, and leaves the matching to the test,
  // which has the times in rendered and shown. The size comes from the feed, because video_data
  // carries none.
  SourceFrame shown;
  shown.format = VIDEO_FORMAT_BGRA;
  shown.width = feed->w;
  shown.height = feed->h;
  shown.timestamp = frame->timestamp;
  shown.linesize[0] = 4 * feed->w;
  shown.planes[0].resize(static_cast<size_t>(shown.linesize[0]) * feed->h);
  for (uint32_t y = 0; y < feed->h; ++y)
    std::memcpy(shown.planes[0].data() + static_cast<size_t>(y) * shown.linesize[0],
                frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], shown.linesize[0]);
  std::lock_guard<std::mutex> hold(feed->lock);
  feed->run.canvas.push_back(std::move(shown));
}

}  // namespace

// Puts a fresh video filter on a source that the caller owns, shows it, and waits until enough
// frames are filtered. The filter is removed again at the end; the source stays with the caller.
Result<RenderedRun> Rig::run_rendered(obs_source_t* source, uint32_t w, uint32_t h,
                                      const std::function<void(obs_data_t*)>& settings,
                                      const RenderedOptions& options) {
  if (auto s = reset_video(w, h, VIDEO_FORMAT_BGRA); !s) return Error{s.error()};
  RenderedFeed feed;
  feed.options = &options;
  feed.w = w;
  feed.h = h;
  obs_data_t* data = obs_data_create();
  // The settings are filled in before the filter exists, so it is created with them and sees no
  // later update.
  if (settings) settings(data);
  const std::string run = std::to_string(++runs_);
  obs_source_t* filter = obs_source_create("vornel_filter_video", ("filter " + run).c_str(), data, nullptr);
  // The filter holds the settings it needs, so this reference is given up whether or not the
  // creation succeeded.
  obs_data_release(data);
  if (filter == nullptr) return Error{"cannot create the video filter (is vornel_filter_video registered?)"};
  // Connected before the filter is added to the source, so the first filtered frame is counted
  // too.
  signal_handler_connect(obs_source_get_signal_handler(filter), "vornel_filtered", on_filtered, &feed);
  obs_source_filter_add(source, filter);
  obs_add_main_render_callback(on_render, &feed);
  const video_scale_info as_is = {VIDEO_FORMAT_BGRA, w, h, VIDEO_RANGE_FULL, VIDEO_CS_709};
  if (options.read_canvas) obs_add_raw_video_callback(&as_is, on_canvas, &feed);
  // Output channel 0 is what the canvas draws. It is set last, when the filter and all callbacks
  // are in place; options.shown can name something else to draw, such as a scene that contains the
  // source.
  obs_set_output_source(0, options.shown != nullptr ? options.shown : source);

  // As long as frames keep coming: a loaded machine renders a large canvas at a few frames a
  // second (the canvas frames OBS skips meanwhile are not rendered, so they are no fault of the
  // filter's). The run fails when none is filtered for half a minute, or after four minutes.
  const auto started = std::chrono::steady_clock::now();
  auto progress = started;
  size_t seen = 0;
  while (feed.filtered.load() < options.frames) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto now = std::chrono::steady_clock::now();
    // Any change in the count restarts the half-minute clock: going from 3 to 4 moves progress to
    // now, while staying at 4 lets it run on.
    if (const size_t n = feed.filtered.load(); n != seen) seen = n, progress = now;
    if (now - progress > std::chrono::seconds(30) || now - started > std::chrono::seconds(240)) break;
    // Called on the rig's thread about every 2 ms, so often several times with the same count.
    if (options.during) options.during(feed.filtered.load());
  }
  // The verdict uses the count at this point. Frames filtered while things are taken down still
  // land in the result, so it may hold more than options.frames.
  const size_t got = feed.filtered.load();
  // Everything that holds a pointer to feed is detached before this function returns, as feed lies
  // on its stack.
  if (options.read_canvas) obs_remove_raw_video_callback(on_canvas, &feed);
  obs_set_output_source(0, nullptr);
  signal_handler_disconnect(obs_source_get_signal_handler(filter), "vornel_filtered", on_filtered, &feed);
  obs_remove_main_render_callback(on_render, &feed);
  obs_source_filter_remove(source, filter);
  // Removing asks other holders to let go of the filter; releasing gives up the reference from its
  // creation. Both are needed for it to be destroyed.
  obs_source_remove(filter);
  obs_source_release(filter);
  // At 60 ticks a second this leaves the graphics thread about three ticks to get past the old
  // state.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> hold(feed.lock);
  if (got < options.frames)
    return Error{std::to_string(got) + " of " + std::to_string(options.frames) + " frames were filtered in time"};
  // The explicit move is needed because run is a member and would otherwise be copied, pixels and
  // all. The lock was declared after feed, so it is released before the mutex is destroyed.
  return std::move(feed.run);
}

Result<RunResult> Rig::run(const std::vector<SourceFrame>& frames, const std::function<void(obs_data_t*)>& settings,
                           const BeforeFrame& before) {
  return run_frames(frames, settings, before, false, VIDEO_FORMAT_BGRA);
}

Result<RunResult> Rig::run_on_canvas(const std::vector<SourceFrame>& frames,
                                     const std::function<void(obs_data_t*)>& settings,
                                     enum video_format canvas_format) {
  // canvas_frame knows the row layouts of these two formats alone.
  if (canvas_format != VIDEO_FORMAT_BGRA && canvas_format != VIDEO_FORMAT_I444)
    return Error{std::string("the canvas is read as BGRA or I444, not ") + get_video_format_name(canvas_format)};
  // The empty hook is tested in source_tick before it is called. The temporary lives until
  // run_frames returns, so the feed may point to it.
  return run_frames(frames, settings, {}, true, canvas_format);
}

// Sends the frames through source, filter and probe one at a time, with source_tick and the probe
// keeping step through the feed's counters, and waits here until the counters reach the number of
// frames.
Result<RunResult> Rig::run_frames(const std::vector<SourceFrame>& frames,
                                  const std::function<void(obs_data_t*)>& settings, const BeforeFrame& before,
                                  bool canvas, enum video_format canvas_format) {
  if (frames.empty()) return Error{"no frames"};
  // The first frame sets the canvas size for the whole run.
  if (auto s = reset_video(frames.front().width, frames.front().height, canvas_format); !s) return Error{s.error()};
  obs_video_info ovi = {};
  // Asks libobs for the canvas it really set up: it rounds the output size down, to a multiple of
  // 4 in width and of 2 in height, so frames of 70x45 give a canvas of 68x44.
  if (!obs_get_video_info(&ovi)) return Error{"libobs has no video"};
  Feed feed;
  feed.frames = &frames;
  feed.before = &before;
  feed.canvas = canvas;
  feed.canvas_shape.format = ovi.output_format;
  feed.canvas_shape.width = ovi.output_width;
  feed.canvas_shape.height = ovi.output_height;
  feed.canvas_shape.colorspace = ovi.colorspace;
  feed.canvas_shape.range = ovi.range;
  obs_data_t* data = obs_data_create();
  if (settings) settings(data);
  // Public sources, as in a scene (libobs gives hotkeys to public sources only).
  const std::string run = std::to_string(++runs_);
  obs_source_t* source = obs_source_create("vornel_test_source", ("source " + run).c_str(), nullptr, nullptr);
  obs_source_t* filter = obs_source_create("vornel_filter", ("filter " + run).c_str(), data, nullptr);
  obs_source_t* probe = obs_source_create("vornel_test_probe", ("probe " + run).c_str(), nullptr, nullptr);
  obs_data_release(data);
  // If one creation failed, the others are still released; obs_source_release accepts null. g_feed
  // isn't set yet, so there is nothing to clear.
  if (source == nullptr || filter == nullptr || probe == nullptr) {
    obs_source_release(source);
    obs_source_release(filter);
    obs_source_release(probe);
    return Error{"cannot create the sources (is vornel_filter registered?)"};
  }
  feed.source = source;
  feed.filter = filter;
  // Async filters run in the order they are added, so the probe must come second to see what the
  // filter gives out.
  obs_source_filter_add(source, filter);
  obs_source_filter_add(source, probe);
  // Published once source and filter are filled in, since source_tick may run on the graphics
  // thread at any moment from here on.
  g_feed = &feed;
  // The canvas as it is: without a conversion of its own, the callback would get libobs's
  // default range and colourspace, which differ from the canvas's and put a CPU conversion
  // between the canvas and the callback.
  const video_scale_info as_is = {ovi.output_format, ovi.output_width, ovi.output_height, ovi.range, ovi.colorspace};
  if (canvas) obs_add_raw_video_callback(&as_is, canvas_frame, &feed);
  obs_set_output_source(0, source);

  // Thirty seconds and one more for every ten frames, in whole numbers: 250 frames get 55 seconds,
  // 9 frames get 30.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 + frames.size() / 10);
  auto done = [&] { return feed.seen.load() >= frames.size() && (!canvas || feed.shown.load() >= frames.size()); };
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Settled before anything is taken down, so frames arriving during the clean-up can't turn a
  // timeout into a success.
  const bool all = done();
  if (canvas) obs_remove_raw_video_callback(canvas_frame, &feed);
  obs_set_output_source(0, nullptr);
  obs_source_filter_remove(source, probe);
  obs_source_filter_remove(source, filter);
  obs_source_remove(probe);
  obs_source_remove(filter);
  obs_source_remove(source);
  obs_source_release(probe);
  obs_source_release(filter);
  obs_source_release(source);
  // The filter lets its own frames go a few graphics ticks after it is destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Held while the feed is unhooked and its lists are moved out, so a callback that is still
  // storing a frame finishes first.
  std::lock_guard<std::mutex> hold(feed.lock);
  g_feed = nullptr;
  if (!all)
    return Error{std::to_string(feed.seen.load()) + " of " + std::to_string(frames.size()) +
                 " frames came through the filter in time" +
                 (canvas ? ", " + std::to_string(feed.shown.load()) + " were read back from the canvas" : "")};
  RunResult result;
  result.seen = std::move(feed.result);
  // Stays empty unless the canvas was read back; then entry k belongs to source frame k.
  result.canvas = std::move(feed.shown_frames);
  return result;
}

Result<Rig::MediaRun> Rig::run_media(const std::string& ffmpeg_module, const std::string& ffmpeg_data,
                                     const std::string& file, const std::function<void(obs_data_t*)>& settings,
                                     const std::function<void(obs_source_t*, size_t)>& during) {
  if (!ffmpeg_loaded_) {
    obs_module_t* module = nullptr;
    if (obs_open_module(&module, ffmpeg_module.c_str(), ffmpeg_data.c_str()) != MODULE_SUCCESS || !obs_init_module(module))
      return Error{"cannot load " + ffmpeg_module};
    // Set after success, so later runs skip the loading and a failed load is tried again.
    ffmpeg_loaded_ = true;
  }
  Feed feed;
  obs_data_t* media_settings = obs_data_create();
  obs_data_set_bool(media_settings, "is_local_file", true);
  obs_data_set_string(media_settings, "local_file", file.c_str());
  // The file must play just once, because the run ends with the media_ended signal. Decoding in
  // software keeps the frames independent of the machine's video hardware.
  obs_data_set_bool(media_settings, "looping", false);
  obs_data_set_bool(media_settings, "hw_decode", false);
  obs_data_set_bool(media_settings, "close_when_inactive", false);
  obs_data_set_bool(media_settings, "restart_on_activate", false);
  obs_data_t* data = obs_data_create();
  if (settings) settings(data);
  const std::string run = std::to_string(++runs_);
  // Set before the media source exists, earlier than in run_frames, because the source may start
  // to play by itself and the probes need a feed from the first frame on.
  g_feed = &feed;
  obs_source_t* media = obs_source_create("ffmpeg_source", ("media " + run).c_str(), media_settings, nullptr);
  obs_source_t* input = obs_source_create("vornel_test_input", ("input " + run).c_str(), nullptr, nullptr);
  obs_source_t* filter = obs_source_create("vornel_filter", ("filter " + run).c_str(), data, nullptr);
  obs_source_t* probe = obs_source_create("vornel_test_probe", ("probe " + run).c_str(), nullptr, nullptr);
  obs_data_release(media_settings);
  obs_data_release(data);
  if (media == nullptr || input == nullptr || filter == nullptr || probe == nullptr) {
    for (obs_source_t* s : {media, input, filter, probe}) obs_source_release(s);
    g_feed = nullptr;
    return Error{"cannot create the media source and filters"};
  }
  signal_handler_connect(obs_source_get_signal_handler(media), "media_ended", media_ended, nullptr);
  // The order gives each probe its meaning: input notes what the filter receives, probe what it
  // gives out.
  obs_source_filter_add(media, input);
  obs_source_filter_add(media, filter);
  obs_source_filter_add(media, probe);
  obs_set_output_source(0, media);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!feed.ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The hook gets the media source and the number of frames seen so far, on the rig's thread and
    // about every 5 ms, so it can act in mid-playback.
    if (during) during(media, feed.seen.load());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the frames still queued
  // Read after the pause, so an end signalled within those 200 ms past the deadline still counts.
  const bool ended = feed.ended;
  obs_set_output_source(0, nullptr);
  signal_handler_disconnect(obs_source_get_signal_handler(media), "media_ended", media_ended, nullptr);
  for (obs_source_t* f : {probe, filter, input}) obs_source_filter_remove(media, f);
  for (obs_source_t* s : {probe, filter, input, media}) {
    obs_source_remove(s);
    obs_source_release(s);
  }
  std::lock_guard<std::mutex> hold(feed.lock);
  g_feed = nullptr;
  if (!ended) return Error{"the media did not end within a minute"};
  MediaRun result;
  result.received = std::move(feed.received);
  result.sent = std::move(feed.result);
  return result;
}

// Builds a frame in the given format from one 0xAARRGGBB word a pixel; words must hold at least w
// times h of them. Each row gets pad extra bytes, so that code confusing linesize with width shows
// up.
SourceFrame make_frame(enum video_format format, uint32_t w, uint32_t h, const std::vector<uint32_t>& words,
                       uint64_t timestamp, enum video_colorspace cs, enum video_range_type range, uint32_t pad) {
  SourceFrame f;
  f.format = format;
  f.width = w;
  f.height = h;
  f.timestamp = timestamp;
  f.colorspace = cs;
  f.range = range;
  auto px = [&](uint32_t x, uint32_t y) { return words[static_cast<size_t>(y) * w + x]; };
  if (format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX || format == VIDEO_FORMAT_RGBA) {
    f.linesize[0] = 4 * w + pad;
    // The padding keeps the value 0xEE while the pixels are overwritten, so padding mistaken for
    // pixels doesn't look like black. At width 5 and pad 12 a row is 32 bytes, the last 12 of them
    // padding.
    f.planes[0].assign(static_cast<size_t>(f.linesize[0]) * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // In little-endian memory the word already lies as B, G, R, A. For RGBA, red and blue
        // change places: 0xFF112233 becomes 0xFF332211, which lies in memory as 11 22 33 FF.
        uint32_t v = px(x, y);
        if (format == VIDEO_FORMAT_RGBA)  // R, G, B, A in memory
          v = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
        std::memcpy(f.planes[0].data() + static_cast<size_t>(y) * f.linesize[0] + 4 * x, &v, 4);
      }
    return f;
  }
  if (format == VIDEO_FORMAT_BGR3) {
    // Three bytes a pixel: the low three bytes of the little-endian word are B, G, R, and the
    // alpha is dropped.
    f.linesize[0] = 3 * w + pad;
    f.planes[0].assign(static_cast<size_t>(f.linesize[0]) * h, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(f.planes[0].data() + static_cast<size_t>(y) * f.linesize[0] + 3 * x, &words[y * w + x], 3);
    return f;
  }
  // Y, U, V of each pixel (BT.601 or BT.709 weights, the range's levels).
  const double kr = cs == VIDEO_CS_601 ? 0.299 : 0.2126, kb = cs == VIDEO_CS_601 ? 0.114 : 0.0722;
  const bool full = range == VIDEO_RANGE_FULL;
  std::vector<uint8_t> Y(static_cast<size_t>(w) * h), U(Y.size()), V(Y.size()), A(Y.size());
  for (size_t i = 0; i < Y.size(); ++i) {
    // Red, 0xFFFF0000, in BT.709 with limited range: l is 0.2126, so Y is 16 + 219 * 0.2126,
    // rounded to 63; pb is about -0.115 and U 102; pr is 0.5 and V 240.
    const double r = (words[i] >> 16 & 0xFF) / 255.0, g = (words[i] >> 8 & 0xFF) / 255.0, b = (words[i] & 0xFF) / 255.0;
    const double l = kr * r + (1 - kr - kb) * g + kb * b;
    const double pb = (b - l) / (2 * (1 - kb)), pr = (r - l) / (2 * (1 - kr));
    // Clamps before rounding, as the conversion to a byte would wrap. Full range needs it: the
    // same red gives V = 128 + 127.5 = 255.5, which becomes 255 and not 256.
    auto level = [](double v) { return static_cast<uint8_t>(std::lround(v < 0 ? 0 : v > 255 ? 255 : v)); };
    Y[i] = level(full ? 255 * l : 16 + 219 * l);
    U[i] = level(128 + (full ? 255 : 224) * pb);
    V[i] = level(128 + (full ? 255 : 224) * pr);
    A[i] = static_cast<uint8_t>(words[i] >> 24);
  }
  // Fills plane p with pw bytes a row and ph rows, asking value for each byte; the padding stays
  // zero. pw counts bytes, so interleaved formats pass a multiple of the pixel count.
  auto plane = [&](int p, uint32_t pw, uint32_t ph, auto value) {
    f.linesize[p] = pw + pad;
    f.planes[p].assign(static_cast<size_t>(f.linesize[p]) * ph, 0);
    for (uint32_t y = 0; y < ph; ++y)
      for (uint32_t x = 0; x < pw; ++x) f.planes[p][static_cast<size_t>(y) * f.linesize[p] + x] = value(x, y);
  };
  // Coordinates past the edge take the last column or row. The packed 4:2:2 formats need this at
  // odd widths: with 5 pixels the third group asks for pixel 5 and gets pixel 4 again.
  auto at = [&](const std::vector<uint8_t>& c, uint32_t x, uint32_t y) {
    return c[static_cast<size_t>(std::min(y, h - 1)) * w + std::min(x, w - 1)];
  };
  // Halves round up, so an odd last column or row still has chroma: width 5 gives 3 chroma
  // samples.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  switch (format) {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I40A:
    case VIDEO_FORMAT_I422:
    case VIDEO_FORMAT_I42A:
    case VIDEO_FORMAT_I444:
    case VIDEO_FORMAT_YUVA: {
      // Shifts from chroma to pixel coordinates, 1 where the chroma is halved. I422 has xs 1 and
      // ys 0: half the width, full height.
      const uint32_t xs = format == VIDEO_FORMAT_I444 || format == VIDEO_FORMAT_YUVA ? 0 : 1;
      const uint32_t ys = format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_I40A ? 1 : 0;
      plane(0, w, h, [&](uint32_t x, uint32_t y) { return at(Y, x, y); });
      // The chroma is picked from the top left pixel of its block, not averaged: in I420 the
      // sample (1, 1) is that of pixel (2, 2).
      plane(1, xs ? cw : w, ys ? ch : h, [&](uint32_t x, uint32_t y) { return at(U, x << xs, y << ys); });
      plane(2, xs ? cw : w, ys ? ch : h, [&](uint32_t x, uint32_t y) { return at(V, x << xs, y << ys); });
      if (format == VIDEO_FORMAT_I40A || format == VIDEO_FORMAT_I42A || format == VIDEO_FORMAT_YUVA)
        plane(3, w, h, [&](uint32_t x, uint32_t y) { return at(A, x, y); });
      break;
    }
    case VIDEO_FORMAT_NV12:
      plane(0, w, h, [&](uint32_t x, uint32_t y) { return at(Y, x, y); });
      // U and V alternate in one plane. Clearing the lowest bit of x gives the pixel column for
      // both: bytes 2 and 3 are U and V of column 2.
      plane(1, 2 * cw, ch, [&](uint32_t x, uint32_t y) { return at(x % 2 ? V : U, x & ~1u, 2 * y); });
      break;
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_YVYU:
    case VIDEO_FORMAT_UYVY: {
      // The places of the two lumas and of U and V within each four-byte group, which covers two
      // pixels. YUY2 has them at 0, 2, 1 and 3.
      const int y0 = format == VIDEO_FORMAT_UYVY ? 1 : 0, y1 = y0 + 2;
      const int u = format == VIDEO_FORMAT_YUY2 ? 1 : format == VIDEO_FORMAT_YVYU ? 3 : 0;
      const int v = format == VIDEO_FORMAT_YUY2 ? 3 : format == VIDEO_FORMAT_YVYU ? 1 : 2;
      plane(0, 4 * cw, h, [&](uint32_t x, uint32_t y) {
        const int k = static_cast<int>(x % 4);
        // Byte 6 of a YUY2 row is in group 1, which starts at pixel 2; k is 2, the second luma, so
        // it holds the Y of pixel 3.
        const uint32_t px0 = (x / 4) * 2;
        return k == y0 ? at(Y, px0, y) : k == y1 ? at(Y, px0 + 1, y) : k == u ? at(U, px0, y) : k == v ? at(V, px0, y) : 0;
      });
      break;
    }
    // A format not listed gets its size and colour fields but empty planes, which output passes on
    // as null.
    default:
      break;
  }
  return f;
}

// Gives the words the filter is expected to work on for this frame, for a test to feed to the
// reference: formats handled in place have their rows closed up, the others go through the
// conversion functions of vornel_obs_convert.h.
std::vector<uint32_t> filter_input(const SourceFrame& f) {
  std::vector<uint32_t> out(static_cast<size_t>(f.width) * f.height);
  if (vornel_obs_format_kind(f.format) == VORNEL_OBS_IN_PLACE) {
    for (uint32_t y = 0; y < f.height; ++y)
      std::memcpy(out.data() + static_cast<size_t>(y) * f.width, f.planes[0].data() + static_cast<size_t>(y) * f.linesize[0],
                  4 * static_cast<size_t>(f.width));
    return out;
  }
  float matrix[16], lo[3], hi[3];
  video_format_get_parameters_for_format(f.colorspace, f.range, f.format, matrix, lo, hi);
  VornelYuvTables t;
  vornel_obs_yuv_tables(matrix, lo, hi, &t);
  const uint8_t* data[4];
  // Absent planes are null, as in output, so the conversion sees the same set of planes as a frame
  // sent through libobs.
  for (int i = 0; i < 4; ++i) data[i] = f.planes[i].empty() ? nullptr : f.planes[i].data();
  vornel_obs_to_rgb(f.format, data, f.linesize, f.width, f.height, &t, out.data());
  return out;
}

}  // namespace vornel::obs_test
