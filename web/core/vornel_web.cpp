// SPDX-License-Identifier: MIT
// The filter core for the browser: the module's own step, kernels and presets compiled to
// WebAssembly, behind a small C interface that the page (and the tests under node) call.
//
// A filter is one frame session (vornel_session.h) and the settings it filters with. The page
// writes an RGBA frame into the filter's input buffer (vw_input), steps it with the frame's time
// (vw_step) and reads the RGBA output (alpha 255). Pixels enter the session as words
// 0x00RRGGBB, as the engine hands them over, so the bytes out are the native module's bytes.
//
// Every rule of a start is the session's: warm by default, the first frame after a start
// filling both histories; a start is a new filter, vw_restart, a seek by the frames' times
// (time going backwards or jumping ahead, with seek restart on) and a frame of another size
// than the last. A frame at the time of the last is filtered again from the state before it.
// What the last step did is vw_last_events.
//
// The parameters (names, bounds, steps, defaults) and the hand-off commands come from the
// common table and template, so the page shows what the other hosts take.
//
// Built with threads (__EMSCRIPTEN_PTHREADS__, for a page that is cross-origin isolated), a
// frame's work is done in horizontal bands at once: the clip's drawing, the conversions and the
// filter step, which then runs one core filter state (and one keep-levels state) per band under
// the one session (as the vornel command bands its frames). The filter works per pixel, so the bands together give
// exactly the frames of one filter state; the session makes every decision for all of them.
#include <emscripten/emscripten.h>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif
#if defined(__EMSCRIPTEN_PTHREADS__)
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "clip.h"
#include "handoff.h"
#include "noisy_clip.h"
#include "response_model.h"
#include "vornel_guard.h"
#include "vornel_looks.h"
#include "vornel_name.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"
#if defined(__EMSCRIPTEN_PTHREADS__)
#include "vornel/vornel_levels.h"
#include "vornel/vornel_step.h"
#include "vornel_session_engine.h"
#endif

namespace {

// The most pixels a frame of the page has (a side of 8192 at 8192).
constexpr int64_t kMostPixels = int64_t{1} << 26;

// The pixels of a w x h frame, or 0 for a size the page refuses.
size_t pixel_count(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  const int64_t n = int64_t{w} * h;
  return n <= kMostPixels ? static_cast<size_t>(n) : 0;
}

// A frame as the session's pixel words, zeroed when made.
struct Words {
  uint32_t* data = nullptr;
  size_t pixels = 0;
  Words() = default;
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() { std::free(data); }
  bool allocate(size_t n) {
    std::free(data);
    data = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
    pixels = data != nullptr ? n : 0;
    return data != nullptr;
  }
  void swap(Words& other) {
    std::swap(data, other.data);
    std::swap(pixels, other.pixels);
  }
};

// RGBA bytes and the session's pixel words 0xAARRGGBB (in memory, little-endian: B, G, R, A)
// are the same four bytes a pixel with red and blue swapped and the fourth byte set: one byte
// shuffle of each 16 bytes with SIMD, one pixel at a time without (and for the pixels left).
// The fourth byte is taken from `fourth`, 0 into the words and 255 (opaque) into RGBA.
void swap_red_blue(const unsigned char* from, unsigned char* to, size_t n, unsigned char fourth) {
  size_t i = 0;
#if defined(__wasm_simd128__)
  const v128_t other = wasm_i8x16_splat(static_cast<int8_t>(fourth));
  for (; i + 4 <= n; i += 4) {
    const v128_t v = wasm_v128_load(from + 4 * i);
    wasm_v128_store(to + 4 * i, wasm_i8x16_shuffle(v, other, 2, 1, 0, 16, 6, 5, 4, 16, 10, 9, 8, 16, 14, 13, 12, 16));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char r = from[4 * i], b = from[4 * i + 2];
    to[4 * i] = b, to[4 * i + 1] = from[4 * i + 1], to[4 * i + 2] = r, to[4 * i + 3] = fourth;
  }
}

void rgba_to_words(const unsigned char* rgba, size_t n, uint32_t* words) {
  swap_red_blue(rgba, reinterpret_cast<unsigned char*>(words), n, 0);
}

void words_to_rgba(const uint32_t* words, size_t n, unsigned char* rgba) {
  swap_red_blue(reinterpret_cast<const unsigned char*>(words), rgba, n, 255);
}

const VornelParam* param_at(int i) { return i >= 0 && i < kVornelParamCount ? &kVornelParams[i] : nullptr; }

// The most bands a frame is worked in: the threads the build starts (VORNEL_WEB_THREADS, its
// pool of workers) and the calling thread; 1 without threads.
#if defined(__EMSCRIPTEN_PTHREADS__)
constexpr int kMostBands = VORNEL_WEB_THREADS + 1;
#else
constexpr int kMostBands = 1;
#endif

#if defined(__EMSCRIPTEN_PTHREADS__)
// The first row of band b of `bands` over `rows` rows (b = bands: the end).
int band_start(int b, int bands, int rows) { return static_cast<int>(int64_t{rows} * b / bands); }

// The workers, started on the first frame worked in bands and kept: a job is a task for each
// band, taken by the calling thread and the workers from one counter until none is left, so
// that a worker that could not be started leaves its bands to the others. One job at a time
// (the page's main thread gives them).
class BandPool {
 public:
  static BandPool& get() {
    static BandPool pool;
    return pool;
  }
  // Runs task(context, b) for every band b of `bands`, and returns when all have run.
  void run(int bands, void (*task)(void*, int), void* context) {
    if (bands <= 1) {
      if (bands == 1) task(context, 0);
      return;
    }
    start_workers(bands - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = task, context_ = context, bands_ = bands;
      next_.store(0), done_.store(0);
      ++job_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_.load() == bands_; });
  }

 private:
  BandPool() = default;
  void start_workers(int wanted) {
    for (; started_ < wanted && started_ < VORNEL_WEB_THREADS; ++started_) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, worker, this) != 0) {
        started_ = VORNEL_WEB_THREADS;  // no more: the calling thread takes their bands
        return;
      }
      pthread_detach(thread);
    }
  }
  // Takes bands of the current job until none is left.
  void work() {
    for (int b; (b = next_.fetch_add(1)) < bands_;) {
      task_(context_, b);
      if (done_.fetch_add(1) + 1 == bands_) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_all();
      }
    }
  }
  static void* worker(void* self) {
    BandPool& p = *static_cast<BandPool*>(self);
    unsigned seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(p.mutex_);
        p.wake_.wait(lock, [&] { return p.job_ != seen; });
        seen = p.job_;
      }
      p.work();
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  unsigned job_ = 0;
  void (*task_)(void*, int) = nullptr;
  void* context_ = nullptr;
  int bands_ = 0;
  std::atomic<int> next_{0}, done_{0};
  int started_ = 0;
};

// The filter step in bands as the session's engine: one core filter state per band, each over
// its rows of the frame, and one keep-levels state per band for the frames in that form. A
// frame with fewer rows than bands has a band per row.
struct BandedCore {
  MyInstance* states[kMostBands] = {};
  VornelLevels* levels[kMostBands] = {};
  VornelSessionEngine levels_engine{};
  int made = 0;   // the states made
  int bands = 1;  // the bands a frame is filtered in, 1..made
  // The step being worked.
  const uint32_t* in = nullptr;
  uint32_t* out = nullptr;
  int width = 0, height = 0, record = 0, prime = 0;
  const VornelCoefficients* c = nullptr;
  std::atomic<int> failed{0};

  explicit BandedCore(int n) {
    for (int b = 0; b < n; ++b) {
      states[b] = construct();
      levels[b] = vornel_levels_new();
      if (states[b] == nullptr || levels[b] == nullptr) {
        destruct(states[b]);
        vornel_levels_free(levels[b]);
        break;
      }
      vornel_keep_undo(states[b], 1);
      made = b + 1;
    }
  }
  ~BandedCore() {
    for (int b = 0; b < made; ++b) destruct(states[b]), vornel_levels_free(levels[b]);
  }
  int used(int rows) const { return rows < bands ? rows : bands; }

  static void band_step(void* context, int b) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    const int n = e.used(e.height), y0 = band_start(b, n, e.height), rows = band_start(b + 1, n, e.height) - y0;
    const size_t at = static_cast<size_t>(y0) * e.width;
    MyInstance* my = e.states[b];
    const FrameBufferType in_frame = {const_cast<uint_32*>(e.in + at), e.width, rows, NULL, 0};
    FrameBufferType out_frame = {e.out + at, e.width, rows, NULL, 0};
    if (e.prime && !vornel_prime(my, &in_frame)) {
      e.failed.store(1);
      return;
    }
    vornel_step(my, &in_frame, &out_frame, e.record != 0, e.c);
    if (out_frame.framebuffer != e.out + at || out_frame.xsize != e.width || out_frame.ysize != rows ||
        (e.record && !vornel_recorded(my, e.width, rows)))
      e.failed.store(1);
  }
  static void band_levels_step(void* context, int b) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    const int n = e.used(e.height), y0 = band_start(b, n, e.height), rows = band_start(b + 1, n, e.height) - y0;
    const size_t at = static_cast<size_t>(y0) * e.width;
    if ((e.prime && !vornel_levels_prime(e.levels[b], e.in + at, e.width, rows)) ||
        !vornel_levels_step(e.levels[b], e.in + at, e.out + at, e.width, rows, e.record, e.c))
      e.failed.store(1);
  }
  // One step of every band, of the engine's form or the keep-levels form.
  static int step_in_bands(void* context, void (*band)(void*, int), const uint32_t* in, uint32_t* out, int width,
                           int height, int record, const VornelCoefficients* c, int prime) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    e.in = in, e.out = out, e.width = width, e.height = height, e.record = record, e.c = c, e.prime = prime;
    e.failed.store(0);
    BandPool::get().run(e.used(height), band, &e);
    return e.failed.load() == 0;
  }
  static int step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                  const VornelCoefficients* c, int prime) {
    return step_in_bands(context, band_step, in, out, width, height, record, c, prime);
  }
  static int levels_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                         const VornelCoefficients* c, int prime) {
    return step_in_bands(context, band_levels_step, in, out, width, height, record, c, prime);
  }
  static int restart(void* context) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    for (int b = 0; b < e.bands; ++b) vornel_restart(e.states[b]);
    return 1;
  }
  // Every band's last step undone, or none (a band that cannot leaves the frame to a start).
  static int undo(void* context) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    int ok = 1;
    for (int b = 0; b < e.bands; ++b) ok &= vornel_undo(e.states[b]);
    return ok;
  }
  static int levels_restart(void* context) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    for (int b = 0; b < e.bands; ++b) vornel_levels_restart(e.levels[b]);
    return 1;
  }
  static int levels_undo(void* context) {
    BandedCore& e = *static_cast<BandedCore*>(context);
    int ok = 1;
    for (int b = 0; b < e.bands; ++b) ok &= vornel_levels_undo(e.levels[b]);
    return ok;
  }
  // Whether every band's newest input is its rows of `words`, in the form `levels` says.
  static int newest_is(const BandedCore& e, bool in_levels, const uint32_t* words, int width, int height) {
    const int n = e.used(height);
    for (int b = 0; b < n; ++b) {
      const int y0 = band_start(b, n, height), rows = band_start(b + 1, n, height) - y0;
      const uint32_t* band = words + static_cast<size_t>(y0) * width;
      if (!(in_levels ? vornel_levels_newest_input_is(e.levels[b], band, width, rows)
                      : vornel_newest_input_is(e.states[b], band, width, rows)))
        return 0;
    }
    return 1;
  }
  static int same_input(void* context, const uint32_t* words, int width, int height) {
    return newest_is(*static_cast<const BandedCore*>(context), false, words, width, height);
  }
  static int levels_same_input(void* context, const uint32_t* words, int width, int height) {
    return newest_is(*static_cast<const BandedCore*>(context), true, words, width, height);
  }
  VornelSessionEngine engine() {
    levels_engine = {this, levels_step, levels_restart, levels_undo, nullptr, levels_same_input};
    return {this, step, restart, undo, &levels_engine, same_input};
  }
};
#endif

// Runs job(first_row, rows) over a frame of `rows` rows in `bands` bands at once (in order on
// one thread without threads).
template <typename Job>
void in_bands(int bands, int rows, const Job& job) {
#if defined(__EMSCRIPTEN_PTHREADS__)
  const int n = bands < rows ? bands : rows;
  if (n > 1) {
    struct Context {
      const Job* job;
      int n, rows;
    } context = {&job, n, rows};
    BandPool::get().run(n, [](void* p, int b) {
      const Context& c = *static_cast<const Context*>(p);
      const int y0 = band_start(b, c.n, c.rows);
      (*c.job)(y0, band_start(b + 1, c.n, c.rows) - y0);
    }, &context);
    return;
  }
#else
  (void)bands;
#endif
  job(0, rows);
}

}  // namespace

struct WebFilter {
  VornelSession* session = nullptr;
#if defined(__EMSCRIPTEN_PTHREADS__)
  BandedCore banded{kMostBands};  // the session's engine
#endif
  int bands = 1;                  // the bands a frame's work is done in
  VornelSettings settings{};  // what the session filters with: changed here, then handed to it
  Words in, out;
  unsigned char* rgba_in = nullptr;
  unsigned char* rgba_out = nullptr;
  int width = 0, height = 0;
  bool words_current = false;     // the input words already hold the input (the clip drew them)
  int events = 0;                 // the last step's VORNEL_FRAME_* bits, or its VORNEL_ERROR_*
  double part_ms[3] = {0, 0, 0};  // the last step's conversion in, filter step, conversion out
  vornel::handoff::Files files;   // what the hand-off commands read: a dropped file, or the defaults
  WebFilter() {
    vornel_settings_default(&settings);
    settings.alpha = VORNEL_ALPHA_NONE;  // the page's output is opaque: its alpha is written on the way out
  }
  ~WebFilter() {
    vornel_session_close(&session);
    std::free(rgba_in);
    std::free(rgba_out);
  }
  void hand_over() { vornel_session_set(session, &settings); }
};

extern "C" {

EMSCRIPTEN_KEEPALIVE WebFilter* vw_new() {
  WebFilter* f = new (std::nothrow) WebFilter;
  if (f == nullptr) return nullptr;
#if defined(__EMSCRIPTEN_PTHREADS__)
  const VornelSessionEngine engine = f->banded.engine();
  const int opened = f->banded.made == kMostBands ? vornel_session_open_engine(&f->session, &f->settings, &engine)
                                                  : VORNEL_ERROR_MEMORY;
#else
  const int opened = vornel_session_open(&f->session, &f->settings);
#endif
  if (opened != VORNEL_OK) {
    delete f;
    return nullptr;
  }
  return f;
}

// The most bands a frame's work can be done in at once: the build's threads and the caller's
// own (1 without threads).
EMSCRIPTEN_KEEPALIVE int vw_most_threads() { return kMostBands; }

// Does a frame's work (the clip's drawing, the conversions, the filter step) in n bands at once
// from the next frame on, n brought into 1..vw_most_threads(); the filter starts afresh there,
// since each band has histories of its own. The bands give the same bytes as one. Returns n.
EMSCRIPTEN_KEEPALIVE int vw_set_threads(WebFilter* f, int n) {
  n = n < 1 ? 1 : n > kMostBands ? kMostBands : n;
  if (n != f->bands) {
    f->bands = n;
#if defined(__EMSCRIPTEN_PTHREADS__)
    f->banded.bands = n;
#endif
    vornel_session_flush(f->session);
  }
  return n;
}
EMSCRIPTEN_KEEPALIVE int vw_threads(WebFilter* f) { return f->bands; }

EMSCRIPTEN_KEEPALIVE void vw_free(WebFilter* f) { delete f; }

// i is 0..7 for a0..a3, b0..b3; other indices are ignored.
EMSCRIPTEN_KEEPALIVE void vw_set_coefficient(WebFilter* f, int i, double v) {
  if (double* slot = vornel_coefficient_at(&f->settings.coefficients, i)) {
    *slot = v;
    f->hand_over();
  }
}
EMSCRIPTEN_KEEPALIVE double vw_coefficient(WebFilter* f, int i) {
  return vornel_coefficient_get(&f->settings.coefficients, i);
}

// The switches, each for the frames from the next on: record; the start policy, warm (on, the
// table's default) or cold, for the next start; the restart on seeks; keep levels.
EMSCRIPTEN_KEEPALIVE void vw_set_record(WebFilter* f, int on) {
  f->settings.record = on != 0;
  f->hand_over();
}
EMSCRIPTEN_KEEPALIVE int vw_record(WebFilter* f) { return f->settings.record; }
EMSCRIPTEN_KEEPALIVE void vw_set_warm_start(WebFilter* f, int on) {
  f->settings.warm_start = on != 0;
  f->hand_over();
}
EMSCRIPTEN_KEEPALIVE int vw_warm_start(WebFilter* f) { return f->settings.warm_start; }
EMSCRIPTEN_KEEPALIVE void vw_set_seek_restart(WebFilter* f, int on) {
  f->settings.seek_restart = on != 0;
  f->hand_over();
}
EMSCRIPTEN_KEEPALIVE int vw_seek_restart(WebFilter* f) { return f->settings.seek_restart; }
// The keep-levels form (a switch of form starts afresh at the next frame).
EMSCRIPTEN_KEEPALIVE void vw_set_keep_levels(WebFilter* f, int on) {
  f->settings.keep_levels = on != 0;
  f->hand_over();
}
EMSCRIPTEN_KEEPALIVE int vw_keep_levels(WebFilter* f) { return f->settings.keep_levels; }
// The motion guard's threshold in levels, 0 off, brought into the table's bounds.
EMSCRIPTEN_KEEPALIVE void vw_set_motion_guard(WebFilter* f, double threshold) {
  if (vornel_settings_set(&f->settings, VORNEL_PARAM_MOTION_GUARD, threshold)) f->hand_over();
}
EMSCRIPTEN_KEEPALIVE int vw_motion_guard(WebFilter* f) { return f->settings.motion_guard; }

// Starts afresh at the next frame: empty histories (primed by it when warm), and no time seen.
EMSCRIPTEN_KEEPALIVE void vw_restart(WebFilter* f) { vornel_session_flush(f->session); }

// The RGBA input buffer for a width x height frame (made or remade at that size), or null when
// the size is refused or memory runs out.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_input(WebFilter* f, int w, int h) {
  f->words_current = false;  // the caller writes the RGBA buffer
  if (w == f->width && h == f->height && f->rgba_in != nullptr) return f->rgba_in;
  const size_t n = pixel_count(w, h);
  if (n == 0) return nullptr;
  // Every buffer at the new size, or none: the filter keeps its last size when one fails.
  unsigned char* in = static_cast<unsigned char*>(std::calloc(n, 4));
  unsigned char* out = static_cast<unsigned char*>(std::calloc(n, 4));
  Words in_words, out_words;
  if (in == nullptr || out == nullptr || !in_words.allocate(n) || !out_words.allocate(n)) {
    std::free(in);
    std::free(out);
    return nullptr;
  }
  std::free(f->rgba_in);
  std::free(f->rgba_out);
  f->rgba_in = in, f->rgba_out = out, f->width = w, f->height = h;
  f->in.swap(in_words), f->out.swap(out_words);
  return in;
}

// The RGBA input buffer as it is (null before the first vw_input): the last frame's input.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_input_rgba(WebFilter* f) { return f->rgba_in; }

// Filters the input buffer as the frame at `seconds` (NaN: a frame without a time, simply the
// next); returns the RGBA output buffer, or null when the frame could not be filtered. What the
// session did is kept for vw_last_events, the times of the three parts (the input into words,
// the session's frame, the output into RGBA) for vw_part_ms.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_step(WebFilter* f, double seconds) {
  if (f->rgba_in == nullptr) return nullptr;
  const ptrdiff_t stride = ptrdiff_t{4} * f->width;
  const size_t w = static_cast<size_t>(f->width);
  const double t0 = emscripten_get_now();
  if (!f->words_current) {
    in_bands(f->bands, f->height, [&](int y0, int rows) {
      rgba_to_words(f->rgba_in + 4 * w * y0, w * rows, f->in.data + w * y0);
    });
  }
  const double t1 = emscripten_get_now();
  f->events = vornel_session_frame(f->session, seconds, f->in.data, stride, f->out.data, stride, f->width, f->height);
  const double t2 = emscripten_get_now();
  if (f->events >= 0) {
    in_bands(f->bands, f->height, [&](int y0, int rows) {
      words_to_rgba(f->out.data + w * y0, w * rows, f->rgba_out + 4 * w * y0);
    });
  }
  const double t3 = emscripten_get_now();
  f->part_ms[0] = t1 - t0, f->part_ms[1] = t2 - t1, f->part_ms[2] = t3 - t2;
  return f->events >= 0 ? f->rgba_out : nullptr;
}

// What the last step did: its VORNEL_FRAME_* bits (1 a start, 2 by a seek, 4 by a new size, 8
// the frame again at the time of the last), or a negative VORNEL_ERROR_*; 0 before any step.
EMSCRIPTEN_KEEPALIVE int vw_last_events(WebFilter* f) { return f->events; }

// The last step's time in milliseconds: 0 the input into words, 1 the filter step, 2 the output
// into RGBA; 0 for another index.
EMSCRIPTEN_KEEPALIVE double vw_part_ms(WebFilter* f, int i) {
  return i >= 0 && i < 3 ? f->part_ms[i] : 0;
}

// Checksums (FNV-1a over the red, green and blue bytes) of the last input and output frames.
EMSCRIPTEN_KEEPALIVE uint32_t vw_input_checksum(WebFilter* f) {
  return vornel::clip::rgb_checksum(f->in.data, f->in.pixels);
}
EMSCRIPTEN_KEEPALIVE uint32_t vw_output_checksum(WebFilter* f) {
  return vornel::clip::rgb_checksum(f->out.data, f->out.pixels);
}

// The built-in clip at a size: vw_clip_next draws its next frame into a filter's input.
EMSCRIPTEN_KEEPALIVE vornel::clip::Clip* vw_clip_new(int w, int h) {
  if (pixel_count(w, h) == 0) return nullptr;
  return new (std::nothrow) vornel::clip::Clip(w, h);
}
EMSCRIPTEN_KEEPALIVE void vw_clip_free(vornel::clip::Clip* clip) { delete clip; }
EMSCRIPTEN_KEEPALIVE int vw_clip_frame(vornel::clip::Clip* clip) { return clip->frame(); }
EMSCRIPTEN_KEEPALIVE void vw_clip_rewind(vornel::clip::Clip* clip) { clip->rewind(); }
EMSCRIPTEN_KEEPALIVE int vw_clip_next(vornel::clip::Clip* clip, WebFilter* f) {
  unsigned char* rgba = vw_input(f, clip->width(), clip->height());
  if (rgba == nullptr) return 0;
  uint32_t* words = f->in.data;  // drawn here, then copied into the RGBA buffer
  const size_t w = static_cast<size_t>(f->width);
  in_bands(f->bands, f->height, [&](int y0, int rows) {
    clip->draw(words, y0, rows);
    words_to_rgba(words + w * y0, w * rows, rgba + 4 * w * y0);
  });
  clip->advance();
  f->words_current = true;
  return 1;
}

// The parameter table (vornel_params.h), for the page's controls: i is 0..vw_param_count()-1;
// other indices give "", -1 or 0.
EMSCRIPTEN_KEEPALIVE int vw_param_count() { return kVornelParamCount; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_id(int i) { return param_at(i) ? param_at(i)->id : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_label(int i) { return param_at(i) ? param_at(i)->label : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_help(int i) { return param_at(i) ? param_at(i)->help : ""; }
// 0 a switch, 1 a number, 2 a choice, 3 a level (VornelParamKind); -1 for no parameter.
EMSCRIPTEN_KEEPALIVE int vw_param_kind(int i) { return param_at(i) ? static_cast<int>(param_at(i)->kind) : -1; }
EMSCRIPTEN_KEEPALIVE double vw_param_default(int i) { return param_at(i) ? param_at(i)->default_value : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_lower(int i) { return param_at(i) ? param_at(i)->lower : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_upper(int i) { return param_at(i) ? param_at(i)->upper : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_step(int i) { return param_at(i) ? param_at(i)->step : 0; }
// Where a level that is off by default starts when it is switched on; 0 for the others.
EMSCRIPTEN_KEEPALIVE double vw_param_suggested(int i) { return param_at(i) ? param_at(i)->suggested : 0; }
// The coefficient (0 a0 .. 7 b3, vw_set_coefficient's index) that parameter i is, or -1.
EMSCRIPTEN_KEEPALIVE int vw_param_coefficient(int i) {
  return param_at(i) && param_at(i)->kind == VORNEL_PARAM_NUMBER ? vornel_coefficient_index(param_at(i)->id) : -1;
}

// The hand-off command for one host ("vornel", "ffmpeg", "melt", "mlt-xml", "melt-project",
// "gst") with the filter's settings (coefficients, record, start policy, seek restart); "" for
// another host. The commands hold no size of the picture the page filters: they keep the size
// of whatever file they are run on. The text stays valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* vw_handoff(WebFilter* f, const char* host) {
  static std::string text;
  vornel::handoff::Setting s;
  vornel_session_get(f->session, &s.settings);
  text.clear();
  for (const vornel::handoff::Command& cmd : vornel::handoff::commands(s, f->files))
    if (host != nullptr && cmd.host == host) text = cmd.text;
  return text.c_str();
}

// The file the hand-off commands are for, as the browser decodes it: its name, its frames'
// format as WebCodecs names it (VideoFrame.format: "I420", "I444P10", ...) and its colour space's
// matrix (VideoColorSpace.matrix: "bt709", "smpte170m", ...) and range. The encoders then write
// that format (H.264 takes each), and every host reads and writes that matrix and range; a
// format or matrix the core does not know is left to the hosts, as for the built-in clip. A
// null or empty name goes back to the built-in clip's commands.
EMSCRIPTEN_KEEPALIVE void vw_set_input(WebFilter* f, const char* name, const char* format, const char* matrix,
                                       int full_range) {
  f->files = vornel::handoff::Files();
  if (name == nullptr || *name == '\0') return;
  f->files.in = name;
  static const struct {
    const char *webcodecs, *ffmpeg;
  } kFormats[] = {{"I420", "yuv420p"},         {"I420A", "yuv420p"},         {"NV12", "yuv420p"},
                  {"I422", "yuv422p"},         {"I444", "yuv444p"},          {"I420P10", "yuv420p10le"},
                  {"I422P10", "yuv422p10le"},  {"I444P10", "yuv444p10le"},   {"I420P12", "yuv420p12le"},
                  {"I422P12", "yuv422p12le"},  {"I444P12", "yuv444p12le"}};
  const std::string want = format != nullptr ? format : "";
  for (const auto& k : kFormats)
    if (want == k.webcodecs) f->files.pixel_format = k.ffmpeg;
  const vornel::colour::Matrix m = vornel::colour::matrix_of(matrix != nullptr ? matrix : "");
  if (m != vornel::colour::Matrix::unknown) vornel::handoff::read_as(f->files, m, full_range != 0);
}

// The setting text of the filter's coefficients (vornel_setting_format: "a0:0.25 a1:0 ..."),
// the plug-in's string and a preset file's "setting". Valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* vw_setting_text(WebFilter* f) {
  static char text[512];
  if (vornel_setting_format(&f->settings.coefficients, text, sizeof text) == 0) text[0] = '\0';
  return text;
}

// Reads a setting text (vornel_setting_parse) into the filter's coefficients: 1 when it was
// good; 0, changing nothing, when it was empty or malformed.
EMSCRIPTEN_KEEPALIVE int vw_setting_parse(WebFilter* f, const char* text) {
  VornelCoefficients c = f->settings.coefficients;
  if (text == nullptr || !vornel_setting_parse(text, &c)) return 0;
  f->settings.coefficients = c;
  f->hand_over();
  return 1;
}

// The looks (vornel_looks.h), for the page's look controls: look i is 0..vw_look_count()-1 and
// control k 0..vw_look_control_count(i)-1; other indices give "", 0 or NaN.
static const VornelLook* look_at(int i) { return i >= 0 && i < kVornelLookCount ? &kVornelLooks[i] : nullptr; }
static const VornelLookControl* look_control_at(int i, int k) {
  const VornelLook* look = look_at(i);
  return look != nullptr && k >= 0 && k < look->control_count ? &look->controls[k] : nullptr;
}
// The filter's one name and short description, as every host shows them.
EMSCRIPTEN_KEEPALIVE const char* vw_title() { return VORNEL_TITLE; }

EMSCRIPTEN_KEEPALIVE int vw_look_count() { return kVornelLookCount; }
EMSCRIPTEN_KEEPALIVE const char* vw_look_id(int i) { return look_at(i) ? look_at(i)->id : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_look_label(int i) { return look_at(i) ? look_at(i)->label : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_look_help(int i) { return look_at(i) ? look_at(i)->help : ""; }
EMSCRIPTEN_KEEPALIVE double vw_look_gain(int i) { return look_at(i) ? look_at(i)->dc_gain : NAN; }
EMSCRIPTEN_KEEPALIVE const char* vw_look_none_label() { return VORNEL_LOOK_NONE_LABEL; }
EMSCRIPTEN_KEEPALIVE int vw_look_control_count(int i) { return look_at(i) ? look_at(i)->control_count : 0; }
EMSCRIPTEN_KEEPALIVE const char* vw_look_control_id(int i, int k) {
  return look_control_at(i, k) ? look_control_at(i, k)->id : "";
}
EMSCRIPTEN_KEEPALIVE const char* vw_look_control_label(int i, int k) {
  return look_control_at(i, k) ? look_control_at(i, k)->label : "";
}
EMSCRIPTEN_KEEPALIVE const char* vw_look_control_help(int i, int k) {
  return look_control_at(i, k) ? look_control_at(i, k)->help : "";
}
// 0 the default, 1 lower, 2 upper, 3 step, 4 logarithmic (1 or 0).
EMSCRIPTEN_KEEPALIVE double vw_look_control(int i, int k, int which) {
  const VornelLookControl* c = look_control_at(i, k);
  if (c == nullptr) return NAN;
  const double v[] = {c->default_value, c->lower, c->upper, c->step, static_cast<double>(c->logarithmic)};
  return which >= 0 && which < 5 ? v[which] : NAN;
}
// Look i at the values v0, v1 (v1 unused by a look of one control) into a filter's
// coefficients: 1, or 0 changing nothing for a value out of bounds.
EMSCRIPTEN_KEEPALIVE int vw_look_set(WebFilter* f, int i, double v0, double v1) {
  const double values[VORNEL_LOOK_MOST_CONTROLS] = {v0, v1};
  VornelCoefficients c = f->settings.coefficients;
  if (look_at(i) == nullptr || !vornel_look_coefficients(look_at(i), values, &c)) return 0;
  f->settings.coefficients = c;
  f->hand_over();
  return 1;
}
// The look the filter's coefficients are (its index, or -1 for none); its values then by
// vw_look_found(k) until the next call.
static double s_found[VORNEL_LOOK_MOST_CONTROLS];
EMSCRIPTEN_KEEPALIVE int vw_look_of(WebFilter* f) { return vornel_look_of(&f->settings.coefficients, s_found); }
EMSCRIPTEN_KEEPALIVE double vw_look_found(int k) { return k >= 0 && k < VORNEL_LOOK_MOST_CONTROLS ? s_found[k] : NAN; }

// The presets: the fixed ones, then the low-pass design.
EMSCRIPTEN_KEEPALIVE int vw_preset_count() { return kVornelPresetCount; }
EMSCRIPTEN_KEEPALIVE const char* vw_preset_name(int i) {
  return i >= 0 && i < kVornelPresetCount ? kVornelPresets[i].name : "";
}
EMSCRIPTEN_KEEPALIVE const char* vw_preset_summary(int i) {
  return i >= 0 && i < kVornelPresetCount ? kVornelPresets[i].summary : "";
}
EMSCRIPTEN_KEEPALIVE double vw_preset_coefficient(int i, int k) {
  return i >= 0 && i < kVornelPresetCount ? vornel_coefficient_get(&kVornelPresets[i].c, k) : 0;
}
// The cut-off a control offers: 0 lower, 1 upper, 2 step, 3 the default.
EMSCRIPTEN_KEEPALIVE double vw_lowpass_control(int which) {
  switch (which) {
    case 0: return VORNEL_LOWPASS_CONTROL_LOWER;
    case 1: return VORNEL_LOWPASS_CONTROL_UPPER;
    case 2: return VORNEL_LOWPASS_CONTROL_STEP;
    default: return VORNEL_LOWPASS_DEFAULT_CUTOFF;
  }
}
// The Butterworth low-pass at a cut-off (fraction of Nyquist) into a filter's coefficients;
// 0, changing nothing, when the design is refused.
EMSCRIPTEN_KEEPALIVE int vw_butterworth(WebFilter* f, double cutoff) {
  VornelCoefficients c = f->settings.coefficients;
  if (!vornel_butterworth_lowpass(cutoff, &c)) return 0;
  f->settings.coefficients = c;
  f->hand_over();
  return 1;
}

// The response of the filter's coefficients as JSON: frequency and magnitude, poles, the
// ideal, module and keep-levels step responses, where a steady level settles and the warnings
// (of the form the filter's keep-levels switch chooses). The text
// stays valid until the next call. The module's step response is a session of its own
// (vornel::analysis::session_step).
EMSCRIPTEN_KEEPALIVE const char* vw_analyse(WebFilter* f, int steps) {
  static std::string json;
  const vornel::analysis::Response r = vornel::analysis::analyse(f->settings.coefficients, steps, vornel::analysis::session_step);
  auto number = [](double v) {
    if (!std::isfinite(v)) return std::string("null");
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return std::string(b);
  };
  auto quoted = [](const std::string& s) {
    std::string q = "\"";
    for (char ch : s) {
      if (ch == '"' || ch == '\\') q += '\\';
      q += ch;
    }
    return q + "\"";
  };
  json = "{\"frequency\":[";
  for (size_t i = 0; i < r.frequency.size(); ++i) json += (i ? "," : "") + number(r.frequency[i]);
  json += "],\"magnitude\":[";
  for (size_t i = 0; i < r.magnitude.size(); ++i) json += (i ? "," : "") + number(r.magnitude[i]);
  json += "],\"poles\":[";
  for (size_t i = 0; i < r.poles.size(); ++i)
    json += (i ? ",[" : "[") + number(r.poles[i].real()) + "," + number(r.poles[i].imag()) + "]";
  json += "],\"ideal\":[";
  for (size_t i = 0; i < r.ideal_step.size(); ++i) json += (i ? "," : "") + number(r.ideal_step[i]);
  json += "],\"module\":[";
  for (size_t i = 0; i < r.module_step.size(); ++i) json += (i ? "," : "") + std::to_string(r.module_step[i]);
  json += "],\"levels\":[";
  for (size_t i = 0; i < r.levels_step.size(); ++i) json += (i ? "," : "") + std::to_string(r.levels_step[i]);
  json += "],\"stable\":" + std::string(r.stable ? "true" : "false");
  json += ",\"dividesByZero\":" + std::string(r.divides_by_zero ? "true" : "false");
  json += ",\"largestPole\":" + number(r.largest_pole) + ",\"dcGain\":" + number(r.dc_transfer) +
          ",\"peakGain\":" + number(r.peak_gain) + ",\"peakFrequency\":" + number(r.peak_frequency) +
          ",\"stepInput\":" + std::to_string(r.step_input) +
          ",\"settlesAt\":" + std::to_string(vornel::analysis::settled_level(r, f->settings.keep_levels != 0)) +
          ",\"settlesModule\":" + std::to_string(vornel::analysis::settled_level(r, false)) +
          ",\"settlesKeepingLevels\":" + std::to_string(vornel::analysis::settled_level(r, true)) +
          ",\"warnings\":[";
  const std::vector<std::string> w = vornel::analysis::warnings(r, f->settings.keep_levels != 0);
  for (size_t i = 0; i < w.size(); ++i) json += (i ? "," : "") + quoted(w[i]);
  json += "]}";
  return json.c_str();
}

}  // extern "C"

// ---- what a switch changes ----
//
// The compare view: the built-in clip under temporal noise (noisy_clip.h) through two frame
// sessions with a filter's settings, the left with a switch off and the right with it on (the
// motion guard at a threshold, or keep levels), and each side's RGB squared error against the
// clean frame, the noisy input's too, for their PSNR: the last frame's and the sum since the
// view's start. Frames have no time: each is simply the next.
struct WebCompare {
  vornel::clip::NoisyClip clip;
  VornelSession* side[2] = {nullptr, nullptr};
  Words clean, noisy, out[2];
  unsigned char* rgba[2] = {nullptr, nullptr};
  uint64_t error[3] = {0, 0, 0};  // the noisy input, the left side, the right side: since the start
  uint64_t last[3] = {0, 0, 0};   // and in the last frame
  uint64_t frames = 0;
  double ms = 0;  // the last frame's time: the clip and its noise, both steps, the errors, RGBA
  WebCompare(int w, int h) : clip(w, h) {}
  ~WebCompare() {
    for (int k = 0; k < 2; ++k) {
      vornel_session_close(&side[k]);
      std::free(rgba[k]);
    }
  }
  bool open(size_t n) {
    VornelSettings s;
    vornel_settings_default(&s);
    s.alpha = VORNEL_ALPHA_NONE;
    for (int k = 0; k < 2; ++k) {
      rgba[k] = static_cast<unsigned char*>(std::calloc(n, 4));
      if (rgba[k] == nullptr || !out[k].allocate(n) || vornel_session_open(&side[k], &s) != VORNEL_OK) return false;
    }
    return clean.allocate(n) && noisy.allocate(n);
  }
};

extern "C" {

// A compare view of w x h, or null when the size is refused or memory runs out.
EMSCRIPTEN_KEEPALIVE WebCompare* vw_compare_new(int w, int h) {
  const size_t n = pixel_count(w, h);
  if (n == 0) return nullptr;
  WebCompare* c = new (std::nothrow) WebCompare(w, h);
  if (c != nullptr && !c->open(n)) {
    delete c;
    return nullptr;
  }
  return c;
}
EMSCRIPTEN_KEEPALIVE void vw_compare_free(WebCompare* c) { delete c; }

// Counts afresh from the next frame (the sums of the errors, for a new setting); the clip and
// the sides go on.
EMSCRIPTEN_KEEPALIVE void vw_compare_count_afresh(WebCompare* c) {
  for (int k = 0; k < 3; ++k) c->error[k] = c->last[k] = 0;
  c->frames = 0;
}

// Starts the view afresh: the clip and its noise from the first frame, both sides from a start,
// the sums from nothing.
EMSCRIPTEN_KEEPALIVE void vw_compare_restart(WebCompare* c) {
  c->clip.rewind();
  for (int k = 0; k < 2; ++k) vornel_session_flush(c->side[k]);
  vw_compare_count_afresh(c);
}

// The most the noise moves a channel, in levels.
EMSCRIPTEN_KEEPALIVE int vw_compare_noise() { return vornel::clip::kNoiseAmplitude; }

// The next frame of the view with f's settings: `which` 0 compares the motion guard (the left
// without it, the right at `threshold`, 1..VORNEL_GUARD_MAX), 1 keep levels (the left in the
// engine module's arithmetic, the right keeping levels); everything else is f's on both sides.
// 1, or 0 when a side could not be filtered (nothing is counted then).
EMSCRIPTEN_KEEPALIVE int vw_compare_step(WebCompare* c, WebFilter* f, int which, int threshold) {
  VornelSettings s[2] = {f->settings, f->settings};
  s[0].alpha = s[1].alpha = VORNEL_ALPHA_NONE;
  if (which == 0) {
    s[0].motion_guard = VORNEL_GUARD_OFF;
    s[1].motion_guard = threshold < 1 ? 1 : threshold > VORNEL_GUARD_MAX ? VORNEL_GUARD_MAX : threshold;
  } else {
    s[0].keep_levels = 0;
    s[1].keep_levels = 1;
  }
  const double t0 = emscripten_get_now();
  const int w = c->clip.width(), h = c->clip.height();
  const size_t n = c->clean.pixels;
  const ptrdiff_t stride = ptrdiff_t{4} * w;
  c->clip.next(c->clean.data, c->noisy.data);
  for (int k = 0; k < 2; ++k) {
    vornel_session_set(c->side[k], &s[k]);
    if (vornel_session_frame(c->side[k], NAN, c->noisy.data, stride, c->out[k].data, stride, w, h) < 0) return 0;
  }
  const uint32_t* shown[3] = {c->noisy.data, c->out[0].data, c->out[1].data};
  for (int k = 0; k < 3; ++k) {
    c->last[k] = vornel::clip::rgb_squared_error(c->clean.data, shown[k], n);
    c->error[k] += c->last[k];
  }
  c->frames += 1;
  for (int k = 0; k < 2; ++k) words_to_rgba(c->out[k].data, n, c->rgba[k]);
  c->ms = emscripten_get_now() - t0;
  return 1;
}

// Side k's RGBA output (0 left, 1 right), width x height, opaque; null for another k.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_compare_rgba(WebCompare* c, int k) { return k == 0 || k == 1 ? c->rgba[k] : nullptr; }

// The squared error against the clean clip (k: 0 the noisy input, 1 the left side, 2 the
// right), summed since the start, or of the last frame with `last`; and its PSNR in dB
// (infinity for none, NaN before the first frame). 0 or NaN for another k.
EMSCRIPTEN_KEEPALIVE double vw_compare_error(WebCompare* c, int k, int last) {
  if (k < 0 || k > 2) return 0;
  return static_cast<double>(last ? c->last[k] : c->error[k]);
}
EMSCRIPTEN_KEEPALIVE double vw_compare_psnr(WebCompare* c, int k, int last) {
  if (k < 0 || k > 2) return NAN;
  const uint64_t samples = uint64_t{3} * c->clean.pixels * (last ? (c->frames > 0 ? 1 : 0) : c->frames);
  return vornel::clip::psnr(last ? c->last[k] : c->error[k], samples);
}
EMSCRIPTEN_KEEPALIVE double vw_compare_frames(WebCompare* c) { return static_cast<double>(c->frames); }
EMSCRIPTEN_KEEPALIVE double vw_compare_ms(WebCompare* c) { return c->ms; }
// The checksum (rgb_checksum) of the last frame: 0 the noisy input, 1 the left side, 2 the
// right side, 3 the clean clip; 0 for another k.
EMSCRIPTEN_KEEPALIVE uint32_t vw_compare_checksum(WebCompare* c, int k) {
  const Words* w[4] = {&c->noisy, &c->out[0], &c->out[1], &c->clean};
  return k >= 0 && k < 4 ? vornel::clip::rgb_checksum(w[k]->data, w[k]->pixels) : 0;
}

}  // extern "C"
