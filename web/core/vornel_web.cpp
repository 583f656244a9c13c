// SPDX-License-Identifier: MIT
// The filter core for the browser: the module's own step, kernels and presets compiled to
// WebAssembly, behind a small C interface that the page (and the tests under node) call.
//
// A filter holds a filter state, the eight coefficients, the record switch, the start policy and
// the clock of the seek rule. The page writes an RGBA frame into the filter's input buffer
// (vw_input), steps it (vw_step) and reads the RGBA output (alpha 255). Pixels enter the module
// as words 0x00RRGGBB, as the engine hands them over, so the bytes out are the native module's
// bytes.
//
// The start and seek policy is every host's (vornel_params.h): warm by default, the first frame
// after a start filling both histories; a start is vw_new, vw_restart, a restart by the seek
// rule (vw_note_time) and a frame of another size than the last (the module itself starts over
// at a new size, and a host that makes a new instance for it starts warm).
//
// The parameters (names, bounds, steps, defaults) and the hand-off commands come from the
// common table and template, so the page shows what the other hosts take.
#include <emscripten/emscripten.h>
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clip.h"
#include "handoff.h"
#include "response_model.h"
#include "vornel/vornel_step.h"
#include "vornel_clock.h"
#include "vornel_params.h"
#include "vornel_presets.h"

namespace {

struct Frame {
  FrameBufferType fb{};
  bool allocate(int w, int h) {
    const int64_t n = framebuffer_pixel_count(w, h);
    if (n <= 0) return false;
    uint32_t* p = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (p == nullptr) return false;
    std::free(fb.data);
    std::memset(p, 0, static_cast<size_t>(n) * sizeof(uint32_t));
    fb = FrameBufferType{p, w, h, p, static_cast<int>(n)};
    return true;
  }
  size_t pixels() const { return static_cast<size_t>(fb.xsize) * static_cast<size_t>(fb.ysize); }
  ~Frame() { std::free(fb.data); }
};

// RGBA bytes and the module's pixel words 0x00RRGGBB (in memory, little-endian: B, G, R, 0)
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

bool switch_default(const char* id) {
  const VornelParam* p = vornel_param_find(id);
  return p == nullptr || p->default_value != 0;
}

const VornelParam* param_at(int i) { return i >= 0 && i < kVornelParamCount ? &kVornelParams[i] : nullptr; }

}  // namespace

struct WebFilter {
  MyInstance* my = nullptr;
  Frame in, out;
  unsigned char* rgba_in = nullptr;
  unsigned char* rgba_out = nullptr;
  int width = 0, height = 0;
  bool record = switch_default(VORNEL_PARAM_RECORD);
  bool warm = switch_default(VORNEL_PARAM_WARM_START);
  bool fresh = true;                // no frame stepped since the last start
  bool words_current = false;       // the input words already hold the input (the clip drew them)
  int stepped_w = 0, stepped_h = 0;  // the size of the last frame stepped
  VornelClock clock{};
  VornelCoefficients c = vornel_params_default_coefficients();
  double part_ms[3] = {0, 0, 0};  // the last step's conversion in, filter step, conversion out
  WebFilter() { vornel_clock_reset(&clock); }
  ~WebFilter() {
    destruct(my);
    std::free(rgba_in);
    std::free(rgba_out);
  }
};

extern "C" {

EMSCRIPTEN_KEEPALIVE WebFilter* vw_new() {
  WebFilter* f = new (std::nothrow) WebFilter;
  if (f == nullptr) return nullptr;
  f->my = construct();
  if (f->my == nullptr) {
    delete f;
    return nullptr;
  }
  return f;
}

EMSCRIPTEN_KEEPALIVE void vw_free(WebFilter* f) { delete f; }

// i is 0..7 for a0..a3, b0..b3; other indices are ignored.
EMSCRIPTEN_KEEPALIVE void vw_set_coefficient(WebFilter* f, int i, double v) {
  if (double* slot = vornel_coefficient_at(&f->c, i)) *slot = v;
}
EMSCRIPTEN_KEEPALIVE double vw_coefficient(WebFilter* f, int i) { return vornel_coefficient_get(&f->c, i); }
EMSCRIPTEN_KEEPALIVE void vw_set_record(WebFilter* f, int on) { f->record = on != 0; }
EMSCRIPTEN_KEEPALIVE int vw_record(WebFilter* f) { return f->record ? 1 : 0; }

// The start policy: warm (on, the table's default) or cold, for the next start.
EMSCRIPTEN_KEEPALIVE void vw_set_warm_start(WebFilter* f, int on) { f->warm = on != 0; }
EMSCRIPTEN_KEEPALIVE int vw_warm_start(WebFilter* f) { return f->warm ? 1 : 0; }

// Starts afresh: empty histories (primed by the next frame when warm), and a clock that has
// seen no frame.
EMSCRIPTEN_KEEPALIVE void vw_restart(WebFilter* f) {
  vornel_restart(f->my);
  f->fresh = true;
  vornel_clock_reset(&f->clock);
}

// Notes the time (in seconds) of the frame about to be stepped; when the common seek rule asks
// for it (time going backwards, or a jump ahead), the filter starts afresh and 1 is returned.
EMSCRIPTEN_KEEPALIVE int vw_note_time(WebFilter* f, double seconds) {
  if (!vornel_clock_note(&f->clock, seconds)) return 0;
  vornel_restart(f->my);
  f->fresh = true;
  return 1;
}

// The RGBA input buffer for a width x height frame (made or remade at that size), or null when
// the size is refused or memory runs out.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_input(WebFilter* f, int w, int h) {
  f->words_current = false;  // the caller writes the RGBA buffer
  if (w == f->width && h == f->height && f->rgba_in != nullptr) return f->rgba_in;
  const int64_t n = framebuffer_pixel_count(w, h);
  if (n <= 0 || n > (int64_t{1} << 26)) return nullptr;
  unsigned char* in = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n), 4));
  unsigned char* out = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(n), 4));
  if (in == nullptr || out == nullptr || !f->in.allocate(w, h) || !f->out.allocate(w, h)) {
    std::free(in);
    std::free(out);
    return nullptr;
  }
  std::free(f->rgba_in);
  std::free(f->rgba_out);
  f->rgba_in = in, f->rgba_out = out, f->width = w, f->height = h;
  return in;
}

// The RGBA input buffer as it is (null before the first vw_input): the last frame's input.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_input_rgba(WebFilter* f) { return f->rgba_in; }

// One step of the filter over the input buffer; returns the RGBA output buffer. The times of
// its three parts (the input into words, the step, the output into RGBA) are kept for
// vw_part_ms.
EMSCRIPTEN_KEEPALIVE unsigned char* vw_step(WebFilter* f) {
  if (f->rgba_in == nullptr) return nullptr;
  const double t0 = emscripten_get_now();
  const size_t n = f->in.pixels();
  if (!f->words_current) rgba_to_words(f->rgba_in, n, f->in.fb.framebuffer);
  const double t1 = emscripten_get_now();
  const bool start = f->fresh || f->width != f->stepped_w || f->height != f->stepped_h;
  if (start && f->warm) vornel_prime(f->my, &f->in.fb);
  f->fresh = false, f->stepped_w = f->width, f->stepped_h = f->height;
  vornel_step(f->my, &f->in.fb, &f->out.fb, f->record, &f->c);
  const double t2 = emscripten_get_now();
  words_to_rgba(f->out.fb.framebuffer, n, f->rgba_out);
  const double t3 = emscripten_get_now();
  f->part_ms[0] = t1 - t0, f->part_ms[1] = t2 - t1, f->part_ms[2] = t3 - t2;
  return f->rgba_out;
}

// The last step's time in milliseconds: 0 the input into words, 1 the filter step, 2 the output
// into RGBA; 0 for another index.
EMSCRIPTEN_KEEPALIVE double vw_part_ms(WebFilter* f, int i) {
  return i >= 0 && i < 3 ? f->part_ms[i] : 0;
}

// Checksums (FNV-1a over the red, green and blue bytes) of the last input and output frames.
EMSCRIPTEN_KEEPALIVE uint32_t vw_input_checksum(WebFilter* f) {
  return vornel::clip::rgb_checksum(f->in.fb.framebuffer, f->in.pixels());
}
EMSCRIPTEN_KEEPALIVE uint32_t vw_output_checksum(WebFilter* f) {
  return vornel::clip::rgb_checksum(f->out.fb.framebuffer, f->out.pixels());
}

// The built-in clip at a size: vw_clip_next draws its next frame into a filter's input.
EMSCRIPTEN_KEEPALIVE vornel::clip::Clip* vw_clip_new(int w, int h) {
  if (framebuffer_pixel_count(w, h) <= 0) return nullptr;
  return new (std::nothrow) vornel::clip::Clip(w, h);
}
EMSCRIPTEN_KEEPALIVE void vw_clip_free(vornel::clip::Clip* clip) { delete clip; }
EMSCRIPTEN_KEEPALIVE int vw_clip_frame(vornel::clip::Clip* clip) { return clip->frame(); }
EMSCRIPTEN_KEEPALIVE void vw_clip_rewind(vornel::clip::Clip* clip) { clip->rewind(); }
EMSCRIPTEN_KEEPALIVE int vw_clip_next(vornel::clip::Clip* clip, WebFilter* f) {
  unsigned char* rgba = vw_input(f, clip->width(), clip->height());
  if (rgba == nullptr) return 0;
  uint32_t* words = f->in.fb.framebuffer;  // drawn here, then copied into the RGBA buffer
  clip->next(words);
  words_to_rgba(words, f->in.pixels(), rgba);
  f->words_current = true;
  return 1;
}

// The parameter table (vornel_params.h), for the page's controls: i is 0..vw_param_count()-1;
// other indices give "", -1 or 0.
EMSCRIPTEN_KEEPALIVE int vw_param_count() { return kVornelParamCount; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_id(int i) { return param_at(i) ? param_at(i)->id : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_label(int i) { return param_at(i) ? param_at(i)->label : ""; }
EMSCRIPTEN_KEEPALIVE const char* vw_param_help(int i) { return param_at(i) ? param_at(i)->help : ""; }
// 0 a switch, 1 a number, 2 a choice (VornelParamKind); -1 for no parameter.
EMSCRIPTEN_KEEPALIVE int vw_param_kind(int i) { return param_at(i) ? static_cast<int>(param_at(i)->kind) : -1; }
EMSCRIPTEN_KEEPALIVE double vw_param_default(int i) { return param_at(i) ? param_at(i)->default_value : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_lower(int i) { return param_at(i) ? param_at(i)->lower : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_upper(int i) { return param_at(i) ? param_at(i)->upper : 0; }
EMSCRIPTEN_KEEPALIVE double vw_param_step(int i) { return param_at(i) ? param_at(i)->step : 0; }
// The coefficient (0 a0 .. 7 b3, vw_set_coefficient's index) that parameter i is, or -1.
EMSCRIPTEN_KEEPALIVE int vw_param_coefficient(int i) {
  return param_at(i) && param_at(i)->kind == VORNEL_PARAM_NUMBER ? vornel_coefficient_index(param_at(i)->id) : -1;
}

// The hand-off command for one host ("vornel", "ffmpeg", "melt", "mlt-xml", "melt-project",
// "gst") with the filter's coefficients, record switch and start policy, for a picture `width`
// wide (0 or less: the command says WIDTH); "" for another host. The text stays valid until the
// next call.
EMSCRIPTEN_KEEPALIVE const char* vw_handoff(WebFilter* f, const char* host, int width) {
  static std::string text;
  vornel::handoff::Setting s;
  s.settings.coefficients = f->c;
  s.settings.record = f->record;
  s.settings.warm_start = f->warm;
  vornel::handoff::Files files;
  files.width = width > 0 ? width : 0;
  text.clear();
  for (const vornel::handoff::Command& cmd : vornel::handoff::commands(s, files))
    if (host != nullptr && cmd.host == host) text = cmd.text;
  return text.c_str();
}

// The setting text of the filter's coefficients (vornel_setting_format: "a0:0.25 a1:0 ..."),
// the plug-in's string and a preset file's "setting". Valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* vw_setting_text(WebFilter* f) {
  static char text[512];
  if (vornel_setting_format(&f->c, text, sizeof text) == 0) text[0] = '\0';
  return text;
}

// Reads a setting text (vornel_setting_parse) into the filter's coefficients: 1 when it was
// good; 0, changing nothing, when it was empty or malformed.
EMSCRIPTEN_KEEPALIVE int vw_setting_parse(WebFilter* f, const char* text) {
  VornelCoefficients c = f->c;
  if (text == nullptr || !vornel_setting_parse(text, &c)) return 0;
  f->c = c;
  return 1;
}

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
  return vornel_butterworth_lowpass(cutoff, &f->c);
}

// The response of the filter's coefficients as JSON: frequency and magnitude, poles, the
// ideal and module step responses, where a steady level settles, and the warnings. The text
// stays valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* vw_analyse(WebFilter* f, int steps) {
  static std::string json;
  MyInstance* probe = construct();
  auto module = [probe](const VornelCoefficients& c, int value, int n) {
    std::vector<int> out;
    if (probe == nullptr) return out;
    uint32_t in_px = static_cast<uint32_t>(value) * 0x010101u, out_px = 0;
    FrameBufferType in{&in_px, 1, 1, nullptr, 0}, o{&out_px, 1, 1, nullptr, 0};
    for (int i = 0; i < n + 4; ++i) {
      vornel_step(probe, &in, &o, true, &c);
      if (i >= 4) out.push_back(static_cast<int>(out_px & 0xFF));
    }
    return out;
  };
  const vornel::analysis::Response r = vornel::analysis::analyse(f->c, steps, module);
  destruct(probe);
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
  json += "],\"stable\":" + std::string(r.stable ? "true" : "false");
  json += ",\"dividesByZero\":" + std::string(r.divides_by_zero ? "true" : "false");
  json += ",\"largestPole\":" + number(r.largest_pole) + ",\"dcGain\":" + number(r.dc_transfer) +
          ",\"peakGain\":" + number(r.peak_gain) + ",\"peakFrequency\":" + number(r.peak_frequency) +
          ",\"stepInput\":" + std::to_string(r.step_input) +
          ",\"settlesAt\":" + std::to_string(vornel::analysis::settled_level(r)) + ",\"warnings\":[";
  const std::vector<std::string> w = vornel::analysis::warnings(r);
  for (size_t i = 0; i < w.size(); ++i) json += (i ? "," : "") + quoted(w[i]);
  json += "]}";
  return json.c_str();
}

}  // extern "C"
