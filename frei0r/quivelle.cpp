// The filter as a frei0r plug-in (API 1.2), for ffmpeg, MLT and GStreamer: the same filter
// core and the same pixels as the module.
//
// Parameters, in the order of the module's inputs: record (bool), then a0..a3, b0..b3 as
// frei0r doubles p in 0..1 mapped to c = 20 p - 10 (p is clamped to 0..1 first; a p that is
// not a number is ignored), then
// "coefficients", a string in real units: a preset name and/or NAME=VALUE pairs such as
// "a0=0.2 b1=-0.8" or "trails a0=0.3" or "lowpass=0.1"; a malformed string changes nothing.
//
// Colour model RGBA8888: the three colour channels share one set of coefficients, so their
// byte order does not matter; the alpha byte sits where the module ignores a byte, and the
// input's alpha is put back into the output after each step.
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
const int kParamCount = kStringParam + 1;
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
};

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
      "denoising, motion. The first four recorded frames come out black.";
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
  return p;
}

F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL) return;
  destruct(p->my);
  free(p->alpha);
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
  }
}

// One step of the filter core on the host's buffers.
F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  (void)time;
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || inframe == NULL || outframe == NULL) return;
  const size_t n = (size_t)p->width * p->height;
  const uint32_t* alpha_source = inframe;
  if (inframe == outframe) {  // one buffer: keep the alpha before the module overwrites it
    if (p->alpha == NULL) p->alpha = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    if (p->alpha != NULL) {
      memcpy(p->alpha, inframe, n * sizeof(uint32_t));
      alpha_source = p->alpha;
    }
  }
  const FrameBufferType in = host_frame(inframe, p->width, p->height);
  FrameBufferType out = host_frame(outframe, p->width, p->height);
  vornel_step(p->my, &in, &out, p->record, &p->c);
  if (alpha_source != outframe)
    for (size_t i = 0; i < n; ++i) outframe[i] = (outframe[i] & 0x00FFFFFFu) | (alpha_source[i] & 0xFF000000u);
}

F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1, const uint32_t* inframe2,
                            const uint32_t* inframe3, uint32_t* outframe) {
  (void)inframe2;
  (void)inframe3;
  f0r_update(instance, time, inframe1, outframe);
}

}  // extern "C"
