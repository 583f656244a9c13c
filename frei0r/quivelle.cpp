// SPDX-License-Identifier: MIT
// The filter as a frei0r plug-in (API 1.2), for ffmpeg, MLT (melt, Kdenlive, Shotcut) and
// GStreamer: the same filter core and the same pixels as the module.
//
// The parameters come from the one parameter table (vornel_params.h), by their plug-in index:
// 0      record (bool)
// 1..8   a0..a3, b0..b3 as doubles p in 0..1 mapped onto the coefficients' bounds, c = lower +
//        p (upper - lower) over the table's bounds (p is clamped to 0..1 first; a p that is not a number is
//        ignored)
// 9      "coefficients", the setting text in real units: a preset name and/or NAME:VALUE pairs
//        such as "a0:0.2 b1:-0.8", "trails a3:0.5" or "lowpass:0.1" (NAME=VALUE is read too,
//        but MLT takes a string with "=" for keyframes); a malformed string changes nothing
// 10     seek restart (bool, on): start afresh when time goes backwards or jumps ahead (the
//        session's seek rule)
// 11     warm start (bool, on): the first frame after each start fills the histories
// 12     alpha (string, "keep"): "keep" puts the input's alpha back into the output, "filter"
//        runs byte 3 through the same recursion as the colour channels
// 13..20 a0_real..b3_real: the coefficients in real units as given, clamped to their bounds,
//        for hosts that pass doubles through unchanged and animate them (MLT, Kdenlive)
// 21     look (string, "none"): "none", or a look of vornel_looks.h ("trail", "echo", "denoise",
//        "motion"), whose controls then set the coefficients
// 22..27 the looks' controls (trail half-life, trail strength, echo delay, echo feedback,
//        denoise strength, motion sensitivity) as doubles p in 0..1 for p times the control's
//        upper bound (held to its bounds), so that GStreamer, which holds frei0r doubles to
//        0..1, takes them too; a control sets the coefficients when its look is the chosen one
// 28     keep levels (bool, off): the output history finer than 8 bits, the output rounded
// 29     motion guard (double p in 0..1 for the threshold 0..255 levels, rounded to a whole
//        level; 0, off): where a colour of the input leaves the filter's output by more than
//        it, the output is the input
// Any other index is no parameter: it is not described, set or read.
// Coefficients set by any of these forms are one setting: choosing a look, or changing one of
// its controls while it is chosen, sets all eight from the look's controls as they are. A parameter takes effect when it
// changes, that is when it is given a value other than the one it last received (or, before
// that, its default): hosts set every parameter at once (GStreamer at construction, MLT on
// every frame, ffmpeg whenever a command comes), and a form left at its default must not undo
// another. The last change stands.
//
// Each instance filters through one frame session (vornel_session.h), which decides every
// start (the first frame, a seek, a new size), the warm start, a frame asked for again at the
// time of the last (an editor showing its paused frame again after each change: filtered again
// from the state before it, with the current settings), record and the alpha. The plug-in
// keeps the parameters as it received them, and the settings they give.
//
// Colour model RGBA8888: the three colour channels share one set of coefficients, so their
// byte order does not matter; byte 3, the alpha, is bits 24-31 of the session's pixel word.
extern "C" {
#include <frei0r.h>
}
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornel_looks.h"
#include "vornel_name.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

namespace {

const int kStringParam = VORNEL_PLUGIN_SETTING_INDEX;
const int kParamCount = VORNEL_PLUGIN_PARAM_COUNT;
const size_t kStringCapacity = 256;
const int kLookIndex = VORNEL_PLUGIN_LOOK_INDEX;
const int kLookEnd = VORNEL_PLUGIN_LOOK_INDEX + VORNEL_PLUGIN_LOOK_PARAM_COUNT;  // the table's again from here
static_assert(kLookEnd <= VORNEL_PLUGIN_PARAM_COUNT, "the looks' parameters are among the plug-in's");

struct Plugin {
  VornelSession* session;
  VornelSettings settings;  // what the parameters received so far give, as the session has it
  unsigned width, height;
  char text[kStringCapacity];           // the last accepted coefficients string
  char received_text[kStringCapacity];  // the last string received, accepted or not
  double received[kParamCount];         // the last double received by each double parameter
  char choice_word[32];                 // the word f0r_get_param_value gives for a choice
  int look;                             // the chosen look's index in kVornelLooks, or -1 for none
  char look_word[32];                   // the last look word received
  double look_values[VORNEL_PLUGIN_LOOK_PARAM_COUNT];  // each control's value, by plug-in index
  int busy;                             // an update is running on this instance
  bool told_concurrent;                 // the log has said so once
};

// The table's parameter at a plug-in index, and whether the index is its real-unit double;
// null for the string and for an index outside the plug-in's parameters.
const VornelParam* param_at(int index, bool* real) {
  if (index < 0 || index >= kParamCount || (index >= kLookIndex && index < kLookEnd) || index == kStringParam)
    return NULL;
  for (int i = 0; i < kVornelParamCount; ++i) {
    if (kVornelParams[i].plugin_index == index) {
      *real = false;
      return &kVornelParams[i];
    }
    if (kVornelParams[i].plugin_real_index == index) {
      *real = true;
      return &kVornelParams[i];
    }
  }
  return NULL;
}

// The explanations of the doubles, written from the table once (f0r_init, or the first query).
char s_explanations[kParamCount][360];
char s_setting_explanation[512];  // the string's, with the preset names from the presets
bool s_explained = false;

void explain() {
  if (s_explained) return;
  char looks[100] = VORNEL_LOOK_NONE;
  for (int i = 0; i < kVornelLookCount; ++i) {
    strncat(looks, ", ", sizeof looks - strlen(looks) - 1);
    strncat(looks, kVornelLooks[i].id, sizeof looks - strlen(looks) - 1);
  }
  snprintf(s_explanations[kLookIndex], sizeof s_explanations[kLookIndex],
           "a look (%s): with one chosen, its controls set the coefficients; %s gives the coefficients as they are "
           "set",
           looks, VORNEL_LOOK_NONE);
  for (int index = kLookIndex + 1; index < kLookEnd; ++index) {
    const VornelLook* look = NULL;
    const VornelLookControl* k = vornel_look_control_at_plugin(index, &look);
    if (k == NULL) continue;
    char lo[32], hi[32], def[32], unit[32];
    vornel_shortest(k->lower, lo, sizeof lo);
    vornel_shortest(k->upper, hi, sizeof hi);
    vornel_shortest(k->default_value, def, sizeof def);
    vornel_shortest(vornel_look_to_unit(k, k->default_value), unit, sizeof unit);
    snprintf(s_explanations[index], sizeof s_explanations[index],
             "%s: %s (when the look is %s); p in 0..1 for p x %s, within %s..%s (default %s is p %s)", k->label,
             k->help, look->id, hi, lo, hi, def, unit);
  }
  for (int index = 0; index < kParamCount; ++index) {
    bool real = false;
    const VornelParam* p = param_at(index, &real);
    if (p != NULL && p->kind == VORNEL_PARAM_LEVEL) {
      char hi[32], suggested[32], unit[32];
      vornel_shortest(p->upper, hi, sizeof hi);
      vornel_shortest(p->suggested, suggested, sizeof suggested);
      vornel_shortest(vornel_param_to_unit(p, p->suggested), unit, sizeof unit);
      snprintf(s_explanations[index], sizeof s_explanations[index],
               "%s: %s; p in 0..1 for p x %s, rounded to a whole level (default 0, off; %s is p %s)", p->id, p->help,
               hi, suggested, unit);
      continue;
    }
    if (p == NULL || p->kind != VORNEL_PARAM_NUMBER) {
      if (p != NULL) snprintf(s_explanations[index], sizeof s_explanations[index], "%s", p->help);
      continue;
    }
    char lo[32], hi[32], def[32], unit[32];
    vornel_shortest(p->lower, lo, sizeof lo);
    vornel_shortest(p->upper, hi, sizeof hi);
    vornel_shortest(p->default_value, def, sizeof def);
    vornel_shortest(vornel_param_to_unit(p, p->default_value), unit, sizeof unit);
    // GStreamer's frei0r elements hold every double to 0..1 (a value outside is refused with a
    // warning and the default stays), so there the real-unit doubles cannot be used: its users
    // are told to give the coefficients string.
    if (real)
      snprintf(s_explanations[index], sizeof s_explanations[index],
               "%s: %s; in real units, %s..%s (default %s), where the host passes doubles as they are (MLT, "
               "Kdenlive); GStreamer holds frei0r doubles to 0..1: there give the coefficients string instead",
               p->id, p->help, lo, hi, def);
    else
      snprintf(s_explanations[index], sizeof s_explanations[index],
               "%s: %s; p in 0..1 for %s..%s (default %s is p %s)", p->id, p->help, lo, hi, def, unit);
  }
  char names[200] = "";
  for (int i = 0; i < kVornelPresetCount; ++i) {
    strncat(names, kVornelPresets[i].name, sizeof names - strlen(names) - 1);
    strncat(names, ", ", sizeof names - strlen(names) - 1);
  }
  strncat(names, VORNEL_LOWPASS_NAME, sizeof names - strlen(names) - 1);
  snprintf(s_setting_explanation, sizeof s_setting_explanation,
           "coefficients in real units: a preset (%s) and/or NAME:VALUE pairs, e.g. \"a0:0.2 b1:-0.8\" or "
           "\"lowpass:0.1\" (NAME=VALUE works where the host passes it through); overrides the doubles set before "
           "it; malformed text is ignored",
           names);
  s_explained = true;
}

// The chosen look's coefficients from its controls as they are.
void apply_look(Plugin* p) {
  if (p->look < 0) return;
  const VornelLook* look = &kVornelLooks[p->look];
  double values[VORNEL_LOOK_MOST_CONTROLS];
  for (int k = 0; k < look->control_count; ++k) values[k] = p->look_values[look->controls[k].plugin_index - kLookIndex];
  vornel_look_coefficients(look, values, &p->settings.coefficients);
}

// A look parameter (the choice or a control) at a plug-in index: 1 when it was one.
bool set_look_param(Plugin* p, f0r_param_t param, int index) {
  if (index == kLookIndex) {
    const char* word = *static_cast<f0r_param_string*>(param);
    if (word == NULL || strlen(word) >= sizeof p->look_word || strcmp(word, p->look_word) == 0) return true;
    const VornelLook* look = vornel_look_find(word);
    if (look == NULL && strcmp(word, VORNEL_LOOK_NONE) != 0) return true;  // anything else changes nothing
    strcpy(p->look_word, word);
    p->look = look != NULL ? (int)(look - kVornelLooks) : -1;
    apply_look(p);
    return true;
  }
  const VornelLook* look = NULL;
  const VornelLookControl* k = vornel_look_control_at_plugin(index, &look);
  if (k == NULL) return false;
  const double v = *static_cast<f0r_param_double*>(param);
  if (!(v == v) || v == p->received[index]) return true;  // not a number, or no change: ignored
  p->received[index] = v;
  p->look_values[index - kLookIndex] = vornel_look_from_unit(k, v);
  if (p->look == (int)(look - kVornelLooks)) apply_look(p);
  return true;
}

// The settings after a change, to the session from its next frame on.
void settings_changed(Plugin* p, const VornelSettings* before) {
  if (memcmp(before, &p->settings, sizeof *before) != 0) vornel_session_set(p->session, &p->settings);
}

}  // namespace

// The frei0r API, exported; everything else is hidden.
#define F0R_EXPORT __attribute__((visibility("default")))

extern "C" {

F0R_EXPORT int f0r_init(void) {
  explain();
  return 1;
}
F0R_EXPORT void f0r_deinit(void) {}

F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  // GStreamer names its element after this (frei0r-filter-quivelle), as MLT does after the file:
  // both are stored in users' pipelines and projects. The one name is in the explanation, which
  // GStreamer gives as the element's description.
  info->name = "Quivelle";
  info->author = "the vornel developers";
  info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
  info->color_model = F0R_COLOR_MODEL_RGBA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 1;
  info->minor_version = 1;
  info->num_params = kParamCount;
  info->explanation =
      VORNEL_TITLE " over time: y[n] = (a0 x[n] + a1 x[n-1] + a2 x[n-2] + a3 x[n-3] - b1 y[n-1] - b2 y[n-2] "
      "- b3 y[n-3]) / b0 per pixel and channel, over the last four recorded frames. Trails, echoes, "
      "denoising, motion. With warm start (the default) it starts from the first frame; without, the first "
      "four recorded frames come out black, as in the engine's module. One instance filters one frame at a "
      "time: in MLT leave the threads property unset or 1.";
}

F0R_EXPORT void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (info == NULL) return;
  explain();
  if (index == kStringParam) {
    info->name = VORNEL_PLUGIN_SETTING_NAME;
    info->type = F0R_PARAM_STRING;
    info->explanation = s_setting_explanation;
    return;
  }
  if (index == kLookIndex) {
    info->name = VORNEL_PLUGIN_LOOK_NAME;
    info->type = F0R_PARAM_STRING;
    info->explanation = s_explanations[index];
    return;
  }
  if (const VornelLookControl* k = vornel_look_control_at_plugin(index, NULL)) {
    info->name = k->plugin_name;
    info->type = F0R_PARAM_DOUBLE;
    info->explanation = s_explanations[index];
    return;
  }
  bool real = false;
  const VornelParam* p = param_at(index, &real);
  if (p == NULL) return;
  info->name = real ? p->plugin_real_name : p->plugin_name;
  info->type = p->kind == VORNEL_PARAM_SWITCH                                   ? F0R_PARAM_BOOL
               : p->kind == VORNEL_PARAM_NUMBER || p->kind == VORNEL_PARAM_LEVEL ? F0R_PARAM_DOUBLE
                                                                                : F0R_PARAM_STRING;
  info->explanation = s_explanations[index];
}

F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
  if (width == 0 || height == 0 || (unsigned long long)width * height >= (1ull << 30)) return NULL;
  Plugin* p = static_cast<Plugin*>(calloc(1, sizeof(Plugin)));
  if (p == NULL) return NULL;
  vornel_settings_default(&p->settings);
  if (vornel_session_open(&p->session, &p->settings) != VORNEL_OK) {
    free(p);
    return NULL;
  }
  p->width = width;
  p->height = height;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    const VornelParam* t = vornel_param_coefficient(i);
    p->received[t->plugin_index] = vornel_param_to_unit(t, t->default_value);
    p->received[t->plugin_real_index] = t->default_value;
  }
  for (int i = 0; i < kVornelParamCount; ++i)
    if (kVornelParams[i].kind == VORNEL_PARAM_LEVEL)
      p->received[kVornelParams[i].plugin_index] = vornel_param_to_unit(&kVornelParams[i], kVornelParams[i].default_value);
  p->look = -1;
  strcpy(p->look_word, VORNEL_LOOK_NONE);
  for (int index = kLookIndex + 1; index < kLookEnd; ++index) {
    const VornelLookControl* k = vornel_look_control_at_plugin(index, NULL);
    p->look_values[index - kLookIndex] = k->default_value;
    p->received[index] = vornel_look_to_unit(k, k->default_value);
  }
  return p;
}

F0R_EXPORT void f0r_destruct(f0r_instance_t instance) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL) return;
  vornel_session_close(&p->session);
  free(p);
}

F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || param == NULL) return;
  const VornelSettings before = p->settings;
  if (index == kStringParam) {
    const char* text = *static_cast<f0r_param_string*>(param);
    if (text == NULL || strlen(text) >= kStringCapacity || strcmp(text, p->received_text) == 0) return;
    strcpy(p->received_text, text);
    if (!vornel_setting_parse(text, &p->settings.coefficients)) return;
    strcpy(p->text, text);
    settings_changed(p, &before);
    return;
  }
  if (set_look_param(p, param, index)) {
    settings_changed(p, &before);
    return;
  }
  bool real = false;
  const VornelParam* t = param_at(index, &real);
  if (t == NULL) return;
  if (t->kind == VORNEL_PARAM_NUMBER || t->kind == VORNEL_PARAM_LEVEL) {
    const double v = *static_cast<f0r_param_double*>(param);
    if (!(v == v) || v == p->received[index]) return;  // not a number, or no change: ignored
    p->received[index] = v;
    vornel_settings_set(&p->settings, t->id, real ? v : vornel_param_from_unit(t, v));
  } else if (t->kind == VORNEL_PARAM_SWITCH) {
    vornel_settings_set(&p->settings, t->id, *static_cast<f0r_param_bool*>(param));
  } else {
    const int choice = vornel_param_choice(t, *static_cast<f0r_param_string*>(param));
    if (choice < 0) return;  // anything else changes nothing
    vornel_settings_set(&p->settings, t->id, choice);
  }
  settings_changed(p, &before);
}

F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || param == NULL) return;
  if (index == kStringParam) {
    *static_cast<f0r_param_string*>(param) = p->text;
    return;
  }
  if (index == kLookIndex) {
    *static_cast<f0r_param_string*>(param) = p->look_word;
    return;
  }
  if (const VornelLookControl* k = vornel_look_control_at_plugin(index, NULL)) {
    *static_cast<f0r_param_double*>(param) = vornel_look_to_unit(k, p->look_values[index - kLookIndex]);
    return;
  }
  bool real = false;
  const VornelParam* t = param_at(index, &real);
  if (t == NULL) return;
  const double v = vornel_settings_get(&p->settings, t->id);
  if (t->kind == VORNEL_PARAM_NUMBER || t->kind == VORNEL_PARAM_LEVEL) {
    *static_cast<f0r_param_double*>(param) = real ? v : vornel_param_to_unit(t, v);
  } else if (t->kind == VORNEL_PARAM_SWITCH) {
    *static_cast<f0r_param_bool*>(param) = v;
  } else if (vornel_param_choice_word(t, (int)v, p->choice_word, sizeof p->choice_word) != NULL) {
    *static_cast<f0r_param_string*>(param) = p->choice_word;
  }
}

// One frame through the session. One instance filters one frame at a time: a call that comes
// while another runs on the same instance (MLT's slices, when a filter's threads property asks
// for them) would split and race its histories, so it passes its input through unfiltered and
// the log says so once. A frame the session cannot filter (memory runs out) is passed through
// too.
F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
  Plugin* p = static_cast<Plugin*>(instance);
  if (p == NULL || inframe == NULL || outframe == NULL) return;
  const size_t bytes = (size_t)p->width * p->height * sizeof(uint32_t);
  if (__atomic_exchange_n(&p->busy, 1, __ATOMIC_ACQUIRE)) {
    if (!__atomic_exchange_n(&p->told_concurrent, true, __ATOMIC_RELAXED))
      fputs("quivelle: two frames at once on one instance (in MLT: the filter's threads property slices the frame; "
            "leave it unset or 1); the second is passed through unfiltered\n",
            stderr);
    if (inframe != outframe) memcpy(outframe, inframe, bytes);
    return;
  }
  const ptrdiff_t stride = (ptrdiff_t)p->width * 4;
  if (vornel_session_frame(p->session, time, inframe, stride, outframe, stride, (int)p->width, (int)p->height) < 0 &&
      inframe != outframe)
    memcpy(outframe, inframe, bytes);
  __atomic_store_n(&p->busy, 0, __ATOMIC_RELEASE);
}

F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1, const uint32_t* inframe2,
                            const uint32_t* inframe3, uint32_t* outframe) {
  (void)inframe2;
  (void)inframe3;
  f0r_update(instance, time, inframe1, outframe);
}

}  // extern "C"
