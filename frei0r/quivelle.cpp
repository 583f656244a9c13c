// The filter as a frei0r plug-in (API 1.2), for ffmpeg, MLT and GStreamer: the same filter
// core and the same pixels as the module.
//
// Parameters, in the order of the module's inputs: record (bool), then a0..a3, b0..b3 as
// frei0r doubles p in 0..1 mapped to c = 20 p - 10 (p is clamped to 0..1 first; a p that is
// not a number is ignored), then
// 9  "coefficients", a string in real units: a preset name and/or NAME=VALUE pairs such as
//    "a0=0.2 b1=-0.8" or "trails a0=0.3" or "lowpass=0.1"; a malformed string changes nothing;
// 10 "seek restart" (bool, on): empty the histories when time goes backwards or jumps forward
//    by more than twice the frame interval (the first two frames after a start give it), as
//    after a seek or a cut in an editor's timeline;
// 11 "warm start" (bool, on): after each start, fill the histories with copies of the first
//    frame, so that a filter whose gain at DC is 1 starts at its steady state instead of
//    fading in from black; off gives the engine's module's exact warm-up;
// 12 "alpha" (string, "keep"): "keep" puts the input's alpha back into the output, "filter"
//    runs byte 3 through the same recursion as the colour channels.
//
// Colour model RGBA8888: the three colour channels share one set of coefficients, so their
// byte order does not matter; the alpha byte sits where the module ignores a byte.
extern "C" {
#include <frei0r.h>
}
#include <stdlib.h>
#include <string.h>

#include "vornel/vornel_step.h"
#include "vornel_presets.h"

namespace {

const int kCoefficientParams = 8;
const int kStringParam = 1 + kCoefficientParams;
const int kSeekParam = kStringParam + 1;
const int kWarmParam = kSeekParam + 1;
const int kAlphaParam = kWarmParam + 1;
const int kParamCount = kAlphaParam + 1;
const char* const kExplanations[kCoefficientParams] = {
    "a0: weight of the current frame x[n]; c = 20 p - 10 (p 0.55 is 1, p 0.5 is 0)",
    "a1: weight of x[n-1]; c = 20 p - 10 (p 0.5 is 0)",
    "a2: weight of x[n-2]; c = 20 p - 10 (p 0.5 is 0)",
    "a3: weight of x[n-3]; c = 20 p - 10 (p 0.5 is 0)",
    "b0: the divisor; c = 20 p - 10 (p 0.55 is 1, p 0.5 is 0)",
    "b1: weight of the previous output y[n-1], subtracted; c = 20 p - 10 (p 0.5 is 0)",
    "b2: weight of y[n-2], subtracted; c = 20 p - 10 (p 0.5 is 0)",
    "b3: weight of y[n-3], subtracted; c = 20 p - 10 (p 0.5 is 0)"};
const size_t kStringCapacity = 256;

struct Plugin {
  MyInstance* my;  // the filter state
  bool record;
  VornelCoefficients c;
  unsigned width, height;
  char text[kStringCapacity];  // the last accepted coefficients string
  uint32_t* alpha;             // the input's alpha when input and output are one buffer
  bool seek_restart, warm_start, filter_alpha;
  bool started;                // a frame has been filtered since the last (re)start
  bool have_time;
  double last_time;
  double interval;             // 0 until the first two frames after a start give it
  // Filtering alpha: a second filter state over the alpha bytes, three to a pixel word.
  MyInstance* alpha_my;
  uint32_t* alpha_in;
  uint32_t* alpha_out;
};

const char* const kAlphaValues[2] = {"keep", "filter"};

double clamp01(double p) { return p < 0 ? 0 : p > 1 ? 1 : p; }

int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ';'; }

// Parses the coefficients string into c; 0 (c untouched) for anything malformed: an unknown
// word, a name without a value, a value that is not a finite number in -10..10.
int parse_coefficients(const char* text, VornelCoefficients* c) {
  VornelCoefficients next = *c;
  const char* s = text;
  int words = 0;
  while (*s) {
    while (*s && is_blank(*s)) ++s;
    if (!*s) break;
    char word[64];
    size_t n = 0;
    while (s[n] && !is_blank(s[n])) ++n;
    if (n >= sizeof word) return 0;
    memcpy(word, s, n);
    word[n] = '\0';
    s += n;
    ++words;
    char* eq = strchr(word, '=');
    if (eq == NULL) {
      const VornelPreset* p = vornel_find_preset(word);
      if (p != NULL) {
        next = p->c;
      } else if (strcmp(word, VORNEL_LOWPASS_NAME) == 0) {
        vornel_butterworth_lowpass(VORNEL_LOWPASS_DEFAULT_CUTOFF, &next);
      } else {
        return 0;
      }
      continue;
    }
    *eq = '\0';
    char* end = NULL;
    const double v = strtod(eq + 1, &end);
    if (eq[1] == '\0' || *end != '\0' || !(v >= -10 && v <= 10)) return 0;
    if (strcmp(word, VORNEL_LOWPASS_NAME) == 0) {
      if (!vornel_butterworth_lowpass(v, &next)) return 0;
      continue;
    }
    const int i = vornel_coefficient_index(word);
    if (i < 0) return 0;
    *vornel_coefficient_at(&next, i) = v;
  }
  if (words == 0) return 0;
  *c = next;
  return 1;
}

// A frame record over one of the host's buffers. It owns no storage (data is null), so the
// filter reads and writes the host's pixels in place and never releases them.
FrameBufferType host_frame(const uint32_t* pixels, unsigned w, unsigned h) {
  FrameBufferType f = {const_cast<uint_32*>(pixels), (int)w, (int)h, NULL, (int)(w * h)};
  return f;
}

// Empties the histories, as after construction: the next frame starts afresh.
void restart(Plugin* p) {
  vornel_restart(p->my);
  vornel_restart(p->alpha_my);
  p->started = false;
  p->interval = 0;
}

// Restarts on a seek: time going backwards, or a jump ahead of more than twice the interval of
// the first two frames after the last start. A time that is not a number says nothing.
void note_time(Plugin* p, double time) {
  if (!(time == time)) return;
  if (p->have_time && p->seek_restart) {
    const double dt = time - p->last_time;
    if (dt < 0 || (p->interval > 0 && dt > 2 * p->interval)) {
      restart(p);
    } else if (p->interval == 0 && dt > 0) {
      p->interval = dt;
    }
  }
  p->last_time = time;
  p->have_time = true;
}

// The alpha bytes of the input, three to a pixel word (the filter works on three channels of
// a word independently), through a filter state of their own into alpha_out. False when the
// state or its buffers cannot be had; the alpha is then kept.
bool step_alpha(Plugin* p, const uint32_t* inframe, bool fresh) {
  const size_t n = (size_t)p->width * p->height, words = (n + 2) / 3;
  if (p->alpha_my == NULL) p->alpha_my = construct();
  if (p->alpha_in == NULL) p->alpha_in = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (p->alpha_out == NULL) p->alpha_out = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (p->alpha_my == NULL || p->alpha_in == NULL || p->alpha_out == NULL) return false;
  for (size_t k = 0; k < words; ++k) {
    uint32_t w = 0;
    for (size_t j = 0; j < 3 && 3 * k + j < n; ++j) w |= (inframe[3 * k + j] >> 24) << (8 * j);
    p->alpha_in[k] = w;
  }
  const FrameBufferType in = host_frame(p->alpha_in, (unsigned)words, 1);
  FrameBufferType out = host_frame(p->alpha_out, (unsigned)words, 1);
  if (fresh && p->warm_start) vornel_prime(p->alpha_my, &in);
  vornel_step(p->alpha_my, &in, &out, p->record, &p->c);
  return out.framebuffer == p->alpha_out && out.xsize == (int)words;
}

}  // namespace

// The frei0r API, exported; everything else is hidden.
#define F0R_EXPORT __attribute__((visibility("default")))

extern "C" {

F0R_EXPORT int f0r_init(void) { return 1; }
F0R_EXPORT void f0r_deinit(void) {}

F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = "Quivelle";
  info->author = "the vornel developers";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 0;
  info->num_params = kParamCount;
  info->explanation =
      "Temporal recursive filter: y[n] = (a0 x[n] + a1 x[n-1] + a2 x[n-2] + a3 x[n-3] - b1 y[n-1] - b2 y[n-2] "
      "- b3 y[n-3]) / b0 per pixel and channel, over the last four recorded frames. Trails, echoes, "
      "denoising, motion. With warm start (the default) it starts from the first frame; without, the first "
      "four recorded frames come out black, as in the engine's module.";
}

F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (index == 0) {
    info->name = "record";
    info->type = F0R_PARAM_BOOL;
    info->explanation = "Record new images or keep the old ones";
  } else if (index >= 1 && index <= kCoefficientParams) {
    info->name = VORNEL_COEFFICIENT_NAMES[index - 1];
    info->type = F0R_PARAM_DOUBLE;
    info->explanation = kExplanations[index - 1];
  } else if (index == kStringParam) {
    info->name = "coefficients";
    info->type = F0R_PARAM_STRING;
    info->explanation =
        "coefficients in real units: a preset (identity, trails, longtrails, smooth, echo, motion, lowpass) and/or "
        "NAME=VALUE pairs, e.g. \"a0=0.2 b1=-0.8\" or \"lowpass=0.1\"; overrides the doubles; malformed text is "
        "ignored";
  } else if (index == kSeekParam) {
    info->name = "seek restart";
    info->type = F0R_PARAM_BOOL;
    info->explanation =
        "Start afresh when time goes backwards or jumps ahead by more than two frames (a seek or a cut)";
  } else if (index == kWarmParam) {
    info->name = "warm start";
    info->type = F0R_PARAM_BOOL;
    info->explanation =
        "Start from the first frame as if it had always been there, instead of fading in from black";
  } else if (index == kAlphaParam) {
    info->name = "alpha";
    info->type = F0R_PARAM_STRING;
    info->explanation = "keep: the input's alpha; filter: the alpha through the same filter as the colours";
  }
}

F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  if (width == 0 || height == 0 || (unsigned long long)width * height >= (1ull << 30)) return NULL;
  Plugin* p = static_cast<Plugin*>(calloc(1, sizeof(Plugin)));
  if (p == NULL) return NULL;
  p->my = construct();
  if (p->my == NULL) {
    free(p);
    return NULL;
  }
  p->width = width;
  p->height = height;
  p->record = true;  // record on, a0 = b0 = 1: the module's defaults
  p->c = vornel_coefficients_default();
  p->seek_restart = true;
  p->warm_start = true;
  p->filter_alpha = false;
  return p;
}

F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL) return;
  destruct(p->my);
  destruct(p->alpha_my);
  free(p->alpha);
  free(p->alpha_in);
  free(p->alpha_out);
  free(p);
}

F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || param == NULL) return;
  if (index == 0) {
    p->record = *static_cast<f0r_param_bool*>(param) >= 0.5;
  } else if (index >= 1 && index <= kCoefficientParams) {
    const double v = *static_cast<f0r_param_double*>(param);
    if (v == v) *vornel_coefficient_at(&p->c, index - 1) = 20 * clamp01(v) - 10;  // not a number: ignored
  } else if (index == kStringParam) {
    const char* text = *static_cast<f0r_param_string*>(param);
    if (text == NULL || strlen(text) >= kStringCapacity) return;
    if (!parse_coefficients(text, &p->c)) return;
    strcpy(p->text, text);
  } else if (index == kSeekParam) {
    p->seek_restart = *static_cast<f0r_param_bool*>(param) >= 0.5;
  } else if (index == kWarmParam) {
    p->warm_start = *static_cast<f0r_param_bool*>(param) >= 0.5;
  } else if (index == kAlphaParam) {
    const char* text = *static_cast<f0r_param_string*>(param);
    if (text == NULL) return;
    if (strcmp(text, kAlphaValues[0]) == 0) p->filter_alpha = false;
    if (strcmp(text, kAlphaValues[1]) == 0) p->filter_alpha = true;  // anything else changes nothing
  }
}

F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || param == NULL) return;
  if (index == 0) {
    *static_cast<f0r_param_bool*>(param) = p->record ? 1.0 : 0.0;
  } else if (index >= 1 && index <= kCoefficientParams) {
    *static_cast<f0r_param_double*>(param) = (vornel_coefficient_get(&p->c, index - 1) + 10) / 20;
  } else if (index == kStringParam) {
    *static_cast<f0r_param_string*>(param) = p->text;
  } else if (index == kSeekParam) {
    *static_cast<f0r_param_bool*>(param) = p->seek_restart ? 1.0 : 0.0;
  } else if (index == kWarmParam) {
    *static_cast<f0r_param_bool*>(param) = p->warm_start ? 1.0 : 0.0;
  } else if (index == kAlphaParam) {
    *static_cast<f0r_param_string*>(param) = const_cast<char*>(kAlphaValues[p->filter_alpha ? 1 : 0]);
  }
}

// One step of the filter core on the host's buffers, after the restart a seek asks for, and
// with the alpha kept or filtered.
F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || inframe == NULL || outframe == NULL) return;
  note_time(p, time);
  const size_t n = (size_t)p->width * p->height;
  const FrameBufferType in = host_frame(inframe, p->width, p->height);
  FrameBufferType out = host_frame(outframe, p->width, p->height);
  const bool fresh = !p->started;
  p->started = true;
  // The alpha bytes first: the colour step writes bits 24-31 of the output, which may be the
  // input.
  const bool alpha_filtered = p->filter_alpha && step_alpha(p, inframe, fresh);
  const uint32_t* alpha_source = inframe;
  if (!alpha_filtered && inframe == outframe) {  // one buffer: keep the alpha before the step
    if (p->alpha == NULL) p->alpha = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    if (p->alpha != NULL) {
      memcpy(p->alpha, inframe, n * sizeof(uint32_t));
      alpha_source = p->alpha;
    }
  }
  if (fresh && p->warm_start) vornel_prime(p->my, &in);
  vornel_step(p->my, &in, &out, p->record, &p->c);
  if (alpha_filtered) {
    for (size_t i = 0; i < n; ++i)
      outframe[i] = (outframe[i] & 0x00FFFFFFu) | (((p->alpha_out[i / 3] >> (8 * (i % 3))) & 0xFFu) << 24);
  } else if (alpha_source != outframe) {
    for (size_t i = 0; i < n; ++i) outframe[i] = (outframe[i] & 0x00FFFFFFu) | (alpha_source[i] & 0xFF000000u);
  }
}

F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1, const uint32_t* inframe2,
                            const uint32_t* inframe3, uint32_t* outframe) {
  (void)inframe2;
  (void)inframe3;
  f0r_update(instance, time, inframe1, outframe);
}

}  // extern "C"
