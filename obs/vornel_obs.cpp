// SPDX-License-Identifier: MIT
// The filter as an OBS Studio module, in two kinds that share everything but how the frames
// reach them:
// - an async video filter (vornel_filter), which runs once per frame of its source (a camera,
//   a media source), at the source's own rate, whatever the canvas rate. OBS calls filter_video
//   on the graphics thread, inside the source's lock.
// - a video filter (vornel_filter_video) for every source, scenes and groups included: once per
//   canvas frame it renders what it filters into a texture, stages it for the CPU, filters the
//   frame staged the canvas frame before (so the graphics thread does not wait for the GPU:
//   two staging surfaces in turn, one frame of latency), uploads the result and draws it. A
//   start (its first frame, or the first after a graphics tick in which it was not drawn: the
//   source hidden, or in a scene not shown) waits for its own frame instead, so that what it
//   draws is never an old frame; a canvas frame OBS skipped (a late graphics thread) is no
//   start, and no staged frame goes unfiltered. The time of a staged frame is the canvas frame's time, so a
//   source hidden and shown again restarts by the seek rule, and keeps its histories with the
//   seek restart off. A source drawn twice in a frame (preview and program) is filtered once.
//
// The properties come from the one parameter table (vornel_params.h) and its looks
// (vornel_looks.h): on top the look (none, a trail, an echo, a denoise, motion detection) with
// the chosen look's controls, which set the eight coefficients; a warning when the coefficients
// are no look and break the gain or the stability (the response model's warnings, as `vornel
// response` and the designer page give them); record, the seek restart, the warm start and the
// alpha; and in a group below, the preset list (the named presets and the Butterworth low-pass
// at a cut-off) and the eight coefficients in real units. Choosing a preset or moving a
// coefficient shows the look the coefficients are, or none. Three hotkeys: "freeze" switches record off and on, "hold" keeps record off
// while it is held, "restart" empties the histories.
//
// Each filter filters through one frame session (vornel_session.h) per band of the frame
// (vornel_obs_bands.h: the bands on a small pool of threads, each with the same settings and
// times, give one session's frames), which makes every per-frame decision: the starts (the first frame, a restart, a seek by the frames' times, a new size),
// the warm start, a frame that comes again at the time of the last, record and the alpha. The
// filter keeps only OBS's side: the settings, the hotkeys and media signals, the formats.
//
// Frames in BGRA, BGRX and RGBA are filtered in place (the colour channels share one set of
// coefficients, so their byte order does not matter). YUV frames (and 24-bit BGR) are
// converted to RGB with the frame's own matrix and range, filtered, and sent on as a BGRA frame
// of the filter's own, so that OBS draws the filter's output as it is. Deeper formats pass
// through unfiltered, and the log says so once. Formats without an alpha keep their fourth byte
// as it came (BGRX's, and 0xFF in a converted frame), whatever the alpha setting. The video
// filter's frames are BGRA textures: their alpha is kept or filtered as the setting says.
//
// The video filter says what it filtered by its signal "vornel_filtered" (the staged frame, the
// output, their size and rows, the frame's time in nanoseconds and the session's bits), for a
// script or a test; nobody connected, it costs nothing.
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <obs-module.h>
#include <util/threading.h>

#include "vornel_obs_bands.h"
#include "vornel_obs_convert.h"
#include "response_model.h"
#include "vornel_looks.h"
#include "vornel_name.h"
#include "vornel_params.h"
#include "vornel_presets.h"
#include "vornel_session.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("vornel-obs", "en-US")

MODULE_EXPORT const char* obs_module_description(void) {
  return VORNEL_TITLE;
}

namespace {

const char* const kFilterId = "vornel_filter";
const char* const kVideoFilterId = "vornel_filter_video";
const char* const kFilteredSignal =
    "void vornel_filtered(ptr in, ptr out, int width, int height, int in_stride, int out_stride, int time, int bits)";
const char* const kPreset = "preset";
const char* const kPresetCustom = "custom";
const char* const kCutoff = "lowpass_cutoff";
const char* const kLook = "look";
const char* const kWarning = "gain_warning";
const char* const kCoefficientsGroup = "coefficients";
// The cut-off slider's range and step, as a fraction of Nyquist, inside the design's (0, 1).
const double kCutoffLower = VORNEL_LOWPASS_CONTROL_LOWER, kCutoffUpper = VORNEL_LOWPASS_CONTROL_UPPER,
             kCutoffStep = VORNEL_LOWPASS_CONTROL_STEP;

struct Filter {
  obs_source_t* context;
  // Guards settings and preset: update and the hotkeys may come on other threads. The next
  // frame hands the settings to the session.
  pthread_mutex_t lock;
  VornelSettings settings;
  char preset[64];
  double cutoff;
  char look[32];                                // the look as the last update had it
  double look_values[VORNEL_LOOK_MOST_CONTROLS];  // and its controls
  volatile bool restart_requested;  // the restart hotkey or a source restart, taken by the next frame
  volatile bool held;               // the hold hotkey is down: record is off until it is let go
  obs_hotkey_id freeze_key, hold_key, restart_key;
  obs_source_t* signal_parent;  // the parent whose media signals and hotkeys are connected (graphics thread)

  // Graphics thread only, from here on (and create and destroy, before and after every frame).
  VornelObsBands* bands;
  uint32_t* in;     // a converted frame's packed words
  size_t in_words;  // the words `in` holds
  // YUV tables for the last matrix and range seen.
  VornelYuvTables tables;
  float tables_key[22];
  bool have_tables;
  // The BGRA frames this filter sends on. Each holds one reference of the filter's own; one
  // that holds more is still in use further down the chain (an async delay filter keeps frames)
  // and is not written until it is back to one.
  obs_source_frame** frames;
  size_t frame_count;
  int warned_format;  // the last format the log said passes unfiltered, or -1

  // The video filter's own (graphics thread).
  bool rendered;  // the video filter: frames through the GPU
  gs_texrender_t* render;
  struct Stage {
    gs_stagesurf_t* surface;
    uint32_t w, h;
    uint64_t time;  // the canvas frame's time, in nanoseconds
    uint64_t tick;  // the graphics tick it was staged in
    int state;      // kStageEmpty, kStageStaged or kStageFiltered
  } stages[2];
  int next_stage;
  gs_texture_t* texture;  // the filtered frame, drawn
  uint32_t texture_w, texture_h;
  uint32_t* out;  // the filtered frame's words
  size_t out_words;
  uint64_t drawn_time;  // the canvas frame last drawn
  uint64_t ticks;       // graphics ticks so far
  bool have_output;
};

const int kStageEmpty = 0, kStageStaged = 1, kStageFiltered = 2;

// A locale text, or the fallback (the table's English) where the locale has none.
const char* text(const char* key, const char* fallback) {
  const char* out = NULL;
  return obs_module_get_string(key, &out) ? out : fallback;
}

// The label and long description of a table parameter: Param.<id> and Param.<id>.Help in the
// locale, else the table's own.
const char* param_label(const VornelParam* p) {
  char key[64];
  snprintf(key, sizeof key, "Param.%s", p->id);
  return text(key, p->label);
}
const char* param_help(const VornelParam* p) {
  char key[64];
  snprintf(key, sizeof key, "Param.%s.Help", p->id);
  return text(key, p->help);
}

// The coefficients a preset name gives (the low-pass at its cut-off); false for "custom" or a
// name nothing knows, and for a cut-off the design refuses.
bool preset_coefficients(const char* name, double cutoff, VornelCoefficients* c) {
  if (strcmp(name, VORNEL_LOWPASS_NAME) == 0) return vornel_butterworth_lowpass(cutoff, c) != 0;
  const VornelPreset* p = vornel_find_preset(name);
  if (p == NULL) return false;
  *c = p->c;
  return true;
}

VornelCoefficients settings_coefficients(obs_data_t* settings) {
  VornelCoefficients c;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    *vornel_coefficient_at(&c, i) = obs_data_get_double(settings, VORNEL_COEFFICIENT_NAMES[i]);
  return c;
}

void set_settings_coefficients(obs_data_t* settings, const VornelCoefficients* c) {
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    obs_data_set_double(settings, VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(c, i));
}

// The chosen look and its controls' values in the settings; null for none.
const VornelLook* settings_look(obs_data_t* settings, double* values) {
  const VornelLook* look = vornel_look_find(obs_data_get_string(settings, kLook));
  if (look != NULL)
    for (int k = 0; k < look->control_count; ++k) values[k] = obs_data_get_double(settings, look->controls[k].id);
  return look;
}

// Writes the chosen look's coefficients into the settings, unless they already are that look
// at those values (coefficients typed as decimals stay as they were typed).
void apply_look(obs_data_t* settings) {
  double values[VORNEL_LOOK_MOST_CONTROLS];
  const VornelLook* look = settings_look(settings, values);
  VornelCoefficients c;
  if (look == NULL || !vornel_look_coefficients(look, values, &c)) return;
  const VornelCoefficients now = settings_coefficients(settings);
  double found[VORNEL_LOOK_MOST_CONTROLS];
  bool same = vornel_look_of(&now, found) == look - kVornelLooks;
  for (int k = 0; same && k < look->control_count; ++k)
    same = fabs(found[k] - values[k]) <= 1e-9 * fmax(1, fabs(values[k]));
  if (!same) set_settings_coefficients(settings, &c);
}

// The look the settings' coefficients are, into the look list and its controls (none when
// they are no look).
void follow_coefficients(obs_data_t* settings) {
  const VornelCoefficients c = settings_coefficients(settings);
  double values[VORNEL_LOOK_MOST_CONTROLS];
  const int i = vornel_look_of(&c, values);
  obs_data_set_string(settings, kLook, i >= 0 ? kVornelLooks[i].id : VORNEL_LOOK_NONE);
  if (i < 0) return;
  for (int k = 0; k < kVornelLooks[i].control_count; ++k)
    obs_data_set_double(settings, kVornelLooks[i].controls[k].id, values[k]);
}

// What the properties show beside the settings: the chosen look's controls, the low-pass
// cut-off with the low-pass preset, and the warnings of coefficients that are no look.
void show(obs_properties_t* props, obs_data_t* settings) {
  const VornelLook* chosen = vornel_look_find(obs_data_get_string(settings, kLook));
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k)
      obs_property_set_visible(obs_properties_get(props, kVornelLooks[i].controls[k].id), chosen == &kVornelLooks[i]);
  const bool lowpass = strcmp(obs_data_get_string(settings, kPreset), VORNEL_LOWPASS_NAME) == 0;
  obs_property_set_visible(obs_properties_get(props, kCutoff), lowpass);
  const VornelCoefficients c = settings_coefficients(settings);
  static char said[1024];
  said[0] = '\0';
  if (vornel_look_of(&c, NULL) < 0) {
    const vornel::analysis::Response r = vornel::analysis::analyse(c, 1, vornel::analysis::session_step);
    for (const std::string& w : vornel::analysis::warnings(r))
      snprintf(said + strlen(said), sizeof said - strlen(said), "%s%s", said[0] ? "\n" : "", w.c_str());
  }
  obs_property_t* warning = obs_properties_get(props, kWarning);
  obs_property_set_description(warning, said);
  obs_property_set_visible(warning, said[0] != '\0');
}

bool look_modified(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  apply_look(settings);
  show(props, settings);
  return true;
}

bool coefficient_modified(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  follow_coefficients(settings);
  show(props, settings);
  return true;
}

// Writes a preset's coefficients into the settings, where the sliders show them.
// False, changing nothing, for "custom".
bool apply_preset(obs_data_t* settings) {
  VornelCoefficients c;
  if (!preset_coefficients(obs_data_get_string(settings, kPreset), obs_data_get_double(settings, kCutoff), &c))
    return false;
  set_settings_coefficients(settings, &c);
  return true;
}

bool preset_modified(obs_properties_t* props, obs_property_t*, obs_data_t* settings) {
  apply_preset(settings);
  follow_coefficients(settings);
  show(props, settings);
  return true;
}

// Two names that say which is which: OBS lists both kinds for a camera or a media source.
const char* get_name(void*) { return text("VornelFilter", VORNEL_TITLE " (source frames)"); }
const char* get_video_name(void*) { return text("VornelFilterVideo", VORNEL_TITLE " (any source)"); }

void get_defaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, kPreset, kPresetCustom);
  obs_data_set_default_double(settings, kCutoff, VORNEL_LOWPASS_DEFAULT_CUTOFF);
  obs_data_set_default_string(settings, kLook, kVornelLooks[0].id);
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k)
      obs_data_set_default_double(settings, kVornelLooks[i].controls[k].id, kVornelLooks[i].controls[k].default_value);
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    switch (p.kind) {
      case VORNEL_PARAM_SWITCH: obs_data_set_default_bool(settings, p.id, p.default_value != 0); break;
      case VORNEL_PARAM_NUMBER: obs_data_set_default_double(settings, p.id, p.default_value); break;
      case VORNEL_PARAM_LEVEL: obs_data_set_default_int(settings, p.id, (long long)p.default_value); break;
      case VORNEL_PARAM_CHOICE: {
        char word[32];
        if (vornel_param_choice_word(&p, (int)p.default_value, word, sizeof word))
          obs_data_set_default_string(settings, p.id, word);
        break;
      }
    }
  }
}

obs_properties_t* get_properties(void*) {
  obs_properties_t* props = obs_properties_create();
  // The look, its controls and the warning on top.
  obs_property_t* looks =
      obs_properties_add_list(props, kLook, text("Look", "Look"), OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(looks, text("Look.none", VORNEL_LOOK_NONE_LABEL), VORNEL_LOOK_NONE);
  for (int i = 0; i < kVornelLookCount; ++i) obs_property_list_add_string(looks, kVornelLooks[i].label, kVornelLooks[i].id);
  obs_property_set_long_description(looks, text("Look.Help", "what the filter does; the coefficients below follow it"));
  obs_property_set_modified_callback(looks, look_modified);
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k) {
      const VornelLookControl& c = kVornelLooks[i].controls[k];
      obs_property_t* prop = obs_properties_add_float_slider(props, c.id, c.label, c.lower, c.upper, c.step);
      obs_property_set_long_description(prop, c.help);
      obs_property_set_modified_callback(prop, look_modified);
    }
  obs_property_t* warning = obs_properties_add_text(props, kWarning, "", OBS_TEXT_INFO);
  obs_property_text_set_info_type(warning, OBS_TEXT_INFO_WARNING);
  obs_property_set_visible(warning, false);
  // The coefficients one step away, in a group below the other parameters.
  obs_properties_t* group = obs_properties_create();
  obs_property_t* list =
      obs_properties_add_list(group, kPreset, text("Preset", "Preset"), OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
  obs_property_list_add_string(list, text("Preset.Custom", "Custom (the coefficients below)"), kPresetCustom);
  for (int i = 0; i < kVornelPresetCount; ++i) {
    char key[64];
    snprintf(key, sizeof key, "Preset.%s", kVornelPresets[i].name);
    obs_property_list_add_string(list, text(key, kVornelPresets[i].name), kVornelPresets[i].name);
  }
  obs_property_list_add_string(list, text("Preset.lowpass", VORNEL_LOWPASS_NAME), VORNEL_LOWPASS_NAME);
  obs_property_set_long_description(
      list, text("Preset.Help", "sets all eight coefficients; change them below afterwards if you like"));
  obs_property_set_modified_callback(list, preset_modified);
  obs_property_t* cutoff = obs_properties_add_float_slider(group, kCutoff, text("Cutoff", "Low-pass cut-off"),
                                                           kCutoffLower, kCutoffUpper, kCutoffStep);
  obs_property_set_long_description(cutoff, text("Cutoff.Help", "the cut-off as a fraction of the frame rate's Nyquist frequency"));
  obs_property_set_modified_callback(cutoff, preset_modified);
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    const bool coefficient = vornel_coefficient_index(p.id) >= 0;
    obs_properties_t* where = coefficient ? group : props;
    obs_property_t* prop = NULL;
    switch (p.kind) {
      case VORNEL_PARAM_SWITCH: prop = obs_properties_add_bool(where, p.id, param_label(&p)); break;
      case VORNEL_PARAM_NUMBER:
        prop = obs_properties_add_float_slider(where, p.id, param_label(&p), p.lower, p.upper, p.step);
        break;
      case VORNEL_PARAM_LEVEL:
        prop = obs_properties_add_int_slider(where, p.id, param_label(&p), (int)p.lower, (int)p.upper, (int)p.step);
        break;
      case VORNEL_PARAM_CHOICE: {
        prop = obs_properties_add_list(where, p.id, param_label(&p), OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
        char word[32];
        for (int k = 0; vornel_param_choice_word(&p, k, word, sizeof word); ++k) {
          char key[96];
          snprintf(key, sizeof key, "Param.%s.%s", p.id, word);
          obs_property_list_add_string(prop, text(key, word), word);
        }
        break;
      }
    }
    obs_property_set_long_description(prop, param_help(&p));
    if (coefficient) obs_property_set_modified_callback(prop, coefficient_modified);
  }
  obs_properties_add_group(props, kCoefficientsGroup, text("Coefficients", "Coefficients"), OBS_GROUP_NORMAL, group);
  return props;
}

void update(void* data, obs_data_t* settings) {
  Filter* f = static_cast<Filter*>(data);
  const char* preset = obs_data_get_string(settings, kPreset);
  const double cutoff = obs_data_get_double(settings, kCutoff);
  pthread_mutex_lock(&f->lock);
  // A preset chosen since the last update (or the low-pass at a new cut-off) sets the eight
  // coefficients; after that they are the coefficients' own.
  const bool chosen = strcmp(preset, f->preset) != 0 ||
                      (strcmp(preset, VORNEL_LOWPASS_NAME) == 0 && cutoff != f->cutoff);
  snprintf(f->preset, sizeof f->preset, "%s", preset);
  f->cutoff = cutoff;
  // The look follows a preset's coefficients; otherwise a look chosen, or one of its controls
  // moved, since the last update sets them.
  const bool preset_applied = chosen && apply_preset(settings);
  if (preset_applied) follow_coefficients(settings);
  double values[VORNEL_LOOK_MOST_CONTROLS] = {0, 0};
  const VornelLook* look = settings_look(settings, values);
  const char* look_id = obs_data_get_string(settings, kLook);
  const bool look_chosen = strcmp(look_id, f->look) != 0 || (look != NULL && memcmp(values, f->look_values, sizeof values) != 0);
  snprintf(f->look, sizeof f->look, "%s", look_id);
  memcpy(f->look_values, values, sizeof values);
  if (look_chosen && !preset_applied) apply_look(settings);
  // Every parameter of the table: a coefficient brought into its bounds, a switch, a level (the
  // motion guard) brought into its bounds, a choice by its word (a word the table does not know, or a number that is not finite, changes nothing).
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam& p = kVornelParams[i];
    double v = NAN;
    switch (p.kind) {
      case VORNEL_PARAM_SWITCH: v = obs_data_get_bool(settings, p.id) ? 1 : 0; break;
      case VORNEL_PARAM_NUMBER: v = obs_data_get_double(settings, p.id); break;
      case VORNEL_PARAM_LEVEL: v = (double)obs_data_get_int(settings, p.id); break;
      case VORNEL_PARAM_CHOICE: {
        const int k = vornel_param_choice(&p, obs_data_get_string(settings, p.id));
        if (k >= 0) v = k;
        break;
      }
    }
    if (isfinite(v)) vornel_settings_set(&f->settings, p.id, v);
  }
  pthread_mutex_unlock(&f->lock);
}

void freeze_pressed(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (!pressed) return;
  Filter* f = static_cast<Filter*>(data);
  pthread_mutex_lock(&f->lock);
  f->settings.record = !f->settings.record;
  const bool record = f->settings.record != 0;
  pthread_mutex_unlock(&f->lock);
  // The settings follow, so the properties show it and a saved scene keeps it.
  obs_data_t* settings = obs_source_get_settings(f->context);
  obs_data_set_bool(settings, VORNEL_PARAM_RECORD, record);
  obs_data_release(settings);
}

// Record is off while the key is held, and back to the settings' own when it is let go.
void hold_pressed(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  os_atomic_set_bool(&static_cast<Filter*>(data)->held, pressed);
}

void restart_pressed(void* data, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (pressed) os_atomic_set_bool(&static_cast<Filter*>(data)->restart_requested, true);
}

// The parent's media restarted (the restart button, a new start of the media): the histories
// start afresh with its next frame.
void media_restarted(void* data, calldata_t*) {
  os_atomic_set_bool(&static_cast<Filter*>(data)->restart_requested, true);
}

const char* const kMediaSignals[] = {"media_restart", "media_started"};

// Follows the filter's parent: its media signals, and the hotkeys. libobs keeps filters private
// and gives hotkeys to public sources only, so the hotkeys belong to the parent (OBS's Hotkeys
// settings list them under the source, named after the filter) and move with the filter.
void connect_parent(Filter* f, obs_source_t* parent) {
  if (parent == f->signal_parent) return;
  if (f->signal_parent != NULL) {
    for (const char* s : kMediaSignals)
      signal_handler_disconnect(obs_source_get_signal_handler(f->signal_parent), s, media_restarted, f);
    obs_hotkey_unregister(f->freeze_key);
    obs_hotkey_unregister(f->hold_key);
    obs_hotkey_unregister(f->restart_key);
    f->freeze_key = f->hold_key = f->restart_key = OBS_INVALID_HOTKEY_ID;
    os_atomic_set_bool(&f->held, false);
  }
  f->signal_parent = parent;
  if (parent == NULL) return;
  for (const char* s : kMediaSignals) signal_handler_connect(obs_source_get_signal_handler(parent), s, media_restarted, f);
  char freeze[160], hold[160], restart[160];
  const char* name = obs_source_get_name(f->context);
  snprintf(freeze, sizeof freeze, "%s: %s", name, text("Hotkey.Freeze", "Freeze (record off/on)"));
  snprintf(hold, sizeof hold, "%s: %s", name, text("Hotkey.Hold", "Hold to freeze (record off while held)"));
  snprintf(restart, sizeof restart, "%s: %s", name, text("Hotkey.Restart", "Restart (empty the histories)"));
  f->freeze_key = obs_hotkey_register_source(parent, "vornel.freeze", freeze, freeze_pressed, f);
  f->hold_key = obs_hotkey_register_source(parent, "vornel.hold", hold, hold_pressed, f);
  f->restart_key = obs_hotkey_register_source(parent, "vornel.restart", restart, restart_pressed, f);
}

void video_tick(void* data, float) {
  Filter* f = static_cast<Filter*>(data);
  ++f->ticks;
  connect_parent(f, obs_filter_get_parent(f->context));
}

void* create_filter(obs_data_t* settings, obs_source_t* context, bool rendered) {
  Filter* f = static_cast<Filter*>(calloc(1, sizeof(Filter)));
  if (f == NULL) return NULL;
  if (vornel_obs_bands_open(&f->bands, NULL, 0) != VORNEL_OK) {
    free(f);
    return NULL;
  }
  if (pthread_mutex_init(&f->lock, NULL) != 0) {
    vornel_obs_bands_close(&f->bands);
    free(f);
    return NULL;
  }
  f->context = context;
  f->warned_format = -1;
  vornel_settings_default(&f->settings);
  // A filter made with coefficients of its own (a saved scene) keeps them: its preset is not
  // chosen again. One made with a preset alone gets the preset's.
  bool coefficients_given = false;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    coefficients_given = coefficients_given || obs_data_has_user_value(settings, VORNEL_COEFFICIENT_NAMES[i]);
  if (coefficients_given) {
    snprintf(f->preset, sizeof f->preset, "%s", obs_data_get_string(settings, kPreset));
    f->cutoff = obs_data_get_double(settings, kCutoff);
    // A scene saved before the looks has no look: its coefficients are their own.
    if (!obs_data_has_user_value(settings, kLook)) obs_data_set_string(settings, kLook, VORNEL_LOOK_NONE);
    double values[VORNEL_LOOK_MOST_CONTROLS] = {0, 0};
    settings_look(settings, values);
    snprintf(f->look, sizeof f->look, "%s", obs_data_get_string(settings, kLook));
    memcpy(f->look_values, values, sizeof values);
  }
  f->freeze_key = f->hold_key = f->restart_key = OBS_INVALID_HOTKEY_ID;
  f->rendered = rendered;
  if (rendered) signal_handler_add(obs_source_get_signal_handler(context), kFilteredSignal);
  update(f, settings);
  return f;
}

void* create(obs_data_t* settings, obs_source_t* context) { return create_filter(settings, context, false); }
void* create_video(obs_data_t* settings, obs_source_t* context) { return create_filter(settings, context, true); }

// The filter's own frames after the filter is gone. The source may still point at the last one
// it was sent (its current frame, which its next tick lets go of), so they are released on the
// graphics thread by a tick callback, two ticks later; a frame another filter still holds is
// freed by its last release. The callback is removed by a graphics task, outside the ticks.
struct Leftovers {
  obs_source_frame** frames;
  size_t count;
  int ticks;
};

void remove_leftovers(void* data);

void leftovers_tick(void* data, float) {
  Leftovers* l = static_cast<Leftovers*>(data);
  if (l->ticks <= 0) return;  // released; the removal is queued
  if (--l->ticks > 0) return;
  for (size_t i = 0; i < l->count; ++i)
    if (os_atomic_dec_long(&l->frames[i]->refs) == 0) obs_source_frame_destroy(l->frames[i]);
  free(l->frames);
  l->frames = NULL;
  obs_queue_task(OBS_TASK_GRAPHICS, remove_leftovers, l, false);
}

void remove_leftovers(void* data) {
  obs_remove_tick_callback(leftovers_tick, data);
  free(data);
}

void release_frames(Filter* f) {
  if (f->frame_count == 0) {
    free(f->frames);
    return;
  }
  Leftovers* l = static_cast<Leftovers*>(malloc(sizeof(Leftovers)));
  if (l == NULL) return;  // out of memory: the frames stay allocated rather than freed too soon
  l->frames = f->frames;
  l->count = f->frame_count;
  l->ticks = 3;
  f->frames = NULL;
  f->frame_count = 0;
  obs_add_tick_callback(leftovers_tick, l);
}

void destroy(void* data) {
  Filter* f = static_cast<Filter*>(data);
  connect_parent(f, NULL);
  release_frames(f);
  if (f->render != NULL || f->texture != NULL || f->stages[0].surface != NULL || f->stages[1].surface != NULL) {
    obs_enter_graphics();
    gs_texrender_destroy(f->render);
    for (Filter::Stage& s : f->stages) gs_stagesurface_destroy(s.surface);
    gs_texture_destroy(f->texture);
    obs_leave_graphics();
  }
  vornel_obs_bands_close(&f->bands);
  free(f->in);
  free(f->out);
  pthread_mutex_destroy(&f->lock);
  free(f);
}

void filter_remove(void* data, obs_source_t*) { connect_parent(static_cast<Filter*>(data), NULL); }

// A BGRA frame of w x h for the output that nobody else holds: one of the filter's own that is
// back to its one reference, or a new one.
obs_source_frame* output_frame(Filter* f, uint32_t w, uint32_t h) {
  for (size_t i = 0; i < f->frame_count; ++i) {
    obs_source_frame* frame = f->frames[i];
    if (os_atomic_load_long(&frame->refs) != 1) continue;
    if (frame->width == w && frame->height == h) return frame;
    obs_source_frame_destroy(frame);  // another size, held by nobody else
    f->frames[i] = f->frames[--f->frame_count];
    --i;
  }
  obs_source_frame** grown =
      static_cast<obs_source_frame**>(realloc(f->frames, (f->frame_count + 1) * sizeof(obs_source_frame*)));
  if (grown == NULL) return NULL;
  f->frames = grown;
  obs_source_frame* frame = obs_source_frame_create(VIDEO_FORMAT_BGRA, w, h);
  if (frame == NULL || frame->data[0] == NULL) {
    obs_source_frame_destroy(frame);
    return NULL;
  }
  frame->refs = 1;
  f->frames[f->frame_count++] = frame;
  return frame;
}

// The packed words of a frame of a converted format, through tables for its own matrix and
// range, in f->in: made ready here (false when memory runs out), converted band by band.
bool prepare_conversion(Filter* f, const obs_source_frame* frame) {
  const size_t n = (size_t)frame->width * frame->height;
  if (f->in_words < n) {
    free(f->in);
    f->in = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    f->in_words = f->in != NULL ? n : 0;
    if (f->in == NULL) return false;
  }
  // libobs copies a frame's range only when it is limited; a full-range frame's is 0..1.
  float key[22];
  static const float kFullMin[3] = {0, 0, 0}, kFullMax[3] = {1, 1, 1};
  memcpy(key, frame->color_matrix, sizeof frame->color_matrix);
  memcpy(key + 16, frame->full_range ? kFullMin : frame->color_range_min, sizeof kFullMin);
  memcpy(key + 19, frame->full_range ? kFullMax : frame->color_range_max, sizeof kFullMax);
  if (!f->have_tables || memcmp(key, f->tables_key, sizeof key) != 0) {
    vornel_obs_yuv_tables(key, key + 16, key + 19, &f->tables);
    memcpy(f->tables_key, key, sizeof key);
    f->have_tables = true;
  }
  return true;
}

struct Conversion {
  Filter* f;
  const obs_source_frame* frame;
};

// A band's rows of the frame into f->in, on the band's thread.
void convert_band(void* context, int y0, int y1) {
  const Conversion* c = static_cast<const Conversion*>(context);
  const obs_source_frame* frame = c->frame;
  vornel_obs_to_rgb_rows(frame->format, frame->data, frame->linesize, frame->width, frame->height, (uint32_t)y0,
                         (uint32_t)y1, &c->f->tables, c->f->in + (size_t)y0 * frame->width);
}

// The settings for the next frame into the bands (record off while the hold key is down; the
// alpha kept where the frames have none to filter), and a restart asked for since the last.
void settings_to_bands(Filter* f, bool has_alpha) {
  pthread_mutex_lock(&f->lock);
  VornelSettings s = f->settings;
  pthread_mutex_unlock(&f->lock);
  if (os_atomic_load_bool(&f->held)) s.record = 0;
  if (!has_alpha) s.alpha = VORNEL_ALPHA_KEEP;
  vornel_obs_bands_set(f->bands, &s);
  if (os_atomic_exchange_bool(&f->restart_requested, false)) vornel_obs_bands_flush(f->bands);
}

// The filter's BGRA frame in place of the source's, with the source's time and tags.
obs_source_frame* send_on(obs_source_t* parent, obs_source_frame* frame, obs_source_frame* target) {
  target->timestamp = frame->timestamp;
  target->flip = frame->flip;
  target->flags = frame->flags;
  target->trc = frame->trc;
  target->max_luminance = frame->max_luminance;
  target->full_range = true;
  os_atomic_inc_long(&target->refs);  // the chain's reference, released by the source after the upload
  obs_source_release_frame(parent, frame);
  return target;
}

obs_source_frame* filter_video(void* data, obs_source_frame* frame) {
  Filter* f = static_cast<Filter*>(data);
  if (frame == NULL) return frame;
  obs_source_t* parent = obs_filter_get_parent(f->context);
  const VornelObsFormatKind kind = vornel_obs_format_kind(frame->format);
  const uint32_t w = frame->width, h = frame->height;
  if (kind == VORNEL_OBS_UNSUPPORTED || w == 0 || h == 0 || (uint64_t)w * h >= (1u << 30)) {
    if (kind == VORNEL_OBS_UNSUPPORTED && f->warned_format != (int)frame->format) {
      blog(LOG_WARNING, "[vornel] %s frames pass through unfiltered: the filter does not take this format",
           vornel_obs_format_name(frame->format));
      f->warned_format = (int)frame->format;
    }
    return frame;
  }
  settings_to_bands(f, vornel_obs_format_has_alpha(frame->format));

  // In place: the frame's own rows. Converted: the packed words into a BGRA frame sent on.
  const void* in = frame->data[0];
  ptrdiff_t in_stride = frame->linesize[0];
  obs_source_frame* target = frame;
  Conversion conversion = {f, frame};
  if (kind == VORNEL_OBS_CONVERTED) {
    target = parent != NULL ? output_frame(f, w, h) : NULL;
    if (target == NULL || !prepare_conversion(f, frame)) return frame;  // no frame to send on: the input passes unfiltered
    in = f->in;
    in_stride = 4 * (ptrdiff_t)w;
  }
  if (vornel_obs_bands_frame(f->bands, (double)frame->timestamp, in, in_stride, target->data[0], target->linesize[0],
                             (int)w, (int)h, kind == VORNEL_OBS_CONVERTED ? convert_band : NULL, &conversion) < 0)
    return frame;
  return target == frame ? frame : send_on(parent, frame, target);
}

// The video filter's frame: what it filters (the next filter, or the source itself) rendered into
// a BGRA texture as it would draw on the canvas, with its own alpha (no blending with anything
// below it).
bool render_target(Filter* f, obs_source_t* target, obs_source_t* parent, uint32_t w, uint32_t h) {
  if (f->render == NULL) f->render = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  if (f->render == NULL) return false;
  gs_texrender_reset(f->render);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  bool rendered = false;
  if (gs_texrender_begin(f->render, w, h)) {
    struct vec4 clear;
    vec4_zero(&clear);
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    gs_ortho(0.0f, (float)w, 0.0f, (float)h, -100.0f, 100.0f);
    const uint32_t flags = obs_source_get_output_flags(target);
    if (target == parent && (flags & (OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_ASYNC)) == 0) obs_source_default_render(target);
    else obs_source_video_render(target);
    gs_texrender_end(f->render);
    rendered = true;
  }
  gs_blend_state_pop();
  return rendered;
}

// The rendered frame into the next staging surface, with its time.
Filter::Stage* stage(Filter* f, uint32_t w, uint32_t h, uint64_t time) {
  Filter::Stage* s = &f->stages[f->next_stage];
  if (s->surface == NULL || s->w != w || s->h != h) {
    gs_stagesurface_destroy(s->surface);
    s->surface = gs_stagesurface_create(w, h, GS_BGRA);
    s->state = kStageEmpty;
    if (s->surface == NULL) return NULL;
    s->w = w;
    s->h = h;
  }
  gs_stage_texture(s->surface, gs_texrender_get_texture(f->render));
  s->time = time;
  s->tick = f->ticks;
  s->state = kStageStaged;
  f->next_stage ^= 1;
  return s;
}

// A staged frame filtered and uploaded into the texture drawn; false (nothing drawn changes)
// when it cannot be read, filtered or uploaded.
bool filter_stage(Filter* f, Filter::Stage* s) {
  const uint32_t w = s->w, h = s->h;
  const size_t n = (size_t)w * h;
  if (f->out_words < n) {
    free(f->out);
    f->out = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    f->out_words = f->out != NULL ? n : 0;
    if (f->out == NULL) return false;
  }
  uint8_t* data = NULL;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(s->surface, &data, &linesize)) return false;
  s->state = kStageFiltered;
  settings_to_bands(f, true);
  const int bits = vornel_obs_bands_frame(f->bands, (double)s->time, data, linesize, f->out, 4 * (ptrdiff_t)w, (int)w,
                                          (int)h, NULL, NULL);
  if (bits >= 0) {
    calldata_t cd;
    calldata_init(&cd);
    calldata_set_ptr(&cd, "in", data);
    calldata_set_ptr(&cd, "out", f->out);
    calldata_set_int(&cd, "width", w);
    calldata_set_int(&cd, "height", h);
    calldata_set_int(&cd, "in_stride", linesize);
    calldata_set_int(&cd, "out_stride", 4 * (long long)w);
    calldata_set_int(&cd, "time", (long long)s->time);
    calldata_set_int(&cd, "bits", bits);
    signal_handler_signal(obs_source_get_signal_handler(f->context), "vornel_filtered", &cd);
    calldata_free(&cd);
  }
  gs_stagesurface_unmap(s->surface);
  if (bits < 0) return false;
  if (f->texture == NULL || f->texture_w != w || f->texture_h != h) {
    gs_texture_destroy(f->texture);
    f->texture = gs_texture_create(w, h, GS_BGRA, 1, NULL, GS_DYNAMIC);
    f->texture_w = f->texture != NULL ? w : 0;
    f->texture_h = f->texture != NULL ? h : 0;
    if (f->texture == NULL) return false;
  }
  gs_texture_set_image(f->texture, reinterpret_cast<const uint8_t*>(f->out), 4 * w, false);
  f->have_output = true;
  return true;
}

// The filtered frame drawn as the source would draw, with the blending the caller set.
void draw_output(Filter* f) {
  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), f->texture);
  while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(f->texture, 0, f->texture_w, f->texture_h);
}

void video_render(void* data, gs_effect_t*) {
  Filter* f = static_cast<Filter*>(data);
  obs_source_t* target = obs_filter_get_target(f->context);
  obs_source_t* parent = obs_filter_get_parent(f->context);
  const uint32_t w = target != NULL ? obs_source_get_base_width(target) : 0;
  const uint32_t h = target != NULL ? obs_source_get_base_height(target) : 0;
  if (parent == NULL || w == 0 || h == 0 || (uint64_t)w * h >= (1u << 30)) {
    obs_source_skip_video_filter(f->context);
    return;
  }
  // Drawn again in the same canvas frame (the preview and the program, two scenes): as before.
  const uint64_t now = obs_get_video_frame_time();
  if (f->have_output && now == f->drawn_time && f->texture_w == w && f->texture_h == h) {
    draw_output(f);
    return;
  }
  Filter::Stage* staged = render_target(f, target, parent, w, h) ? stage(f, w, h, now) : NULL;
  // The frame staged in the graphics tick before (however far the canvas time moved, where OBS
  // skipped frames), else this frame's own, read at once.
  Filter::Stage* last = &f->stages[f->next_stage];
  Filter::Stage* use = staged;
  if (last != staged && last->state != kStageEmpty && last->w == w && last->h == h && last->time < now &&
      last->tick + 1 == f->ticks)
    use = last;
  bool drawn = use != NULL && (use->state == kStageFiltered || filter_stage(f, use));
  drawn = drawn && f->have_output && f->texture_w == w && f->texture_h == h;
  f->drawn_time = now;
  if (!drawn) {
    f->have_output = false;
    obs_source_skip_video_filter(f->context);
    return;
  }
  draw_output(f);
}

uint32_t video_width(void* data) {
  obs_source_t* target = obs_filter_get_target(static_cast<Filter*>(data)->context);
  return target != NULL ? obs_source_get_base_width(target) : 0;
}
uint32_t video_height(void* data) {
  obs_source_t* target = obs_filter_get_target(static_cast<Filter*>(data)->context);
  return target != NULL ? obs_source_get_base_height(target) : 0;
}

}  // namespace

bool obs_module_load(void) {
  obs_source_info info = {};
  info.id = kFilterId;
  info.type = OBS_SOURCE_TYPE_FILTER;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC;
  info.get_name = get_name;
  info.create = create;
  info.destroy = destroy;
  info.update = update;
  info.get_defaults = get_defaults;
  info.get_properties = get_properties;
  info.filter_video = filter_video;
  info.filter_remove = filter_remove;
  info.video_tick = video_tick;
  obs_register_source(&info);
  // The video filter: the same properties, settings and hotkeys, frames through the GPU.
  obs_source_info video = info;
  video.id = kVideoFilterId;
  video.output_flags = OBS_SOURCE_VIDEO;
  video.get_name = get_video_name;
  video.create = create_video;
  video.filter_video = NULL;
  video.video_render = video_render;
  video.get_width = video_width;
  video.get_height = video_height;
  obs_register_source(&video);
  return true;
}
