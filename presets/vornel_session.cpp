// SPDX-License-Identifier: MIT
// The frame session: the per-frame rules of every host in one place, over the core's filter
// state (or a host's engine) and the alpha's.
#include "vornel_session.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vornel/vornel_levels.h"
#include "vornel/vornel_step.h"
#include "vornel_alpha.h"
#include "vornel_clock.h"
#include "vornel_guard.h"
#include "vornel_params.h"
#include "vornel_session_engine.h"

#define VORNEL_TEXT2(x) #x
#define VORNEL_TEXT(x) VORNEL_TEXT2(x)

const char* vornel_version(void) {
  return VORNEL_TEXT(VORNEL_VERSION_MAJOR) "." VORNEL_TEXT(VORNEL_VERSION_MINOR) "." VORNEL_TEXT(VORNEL_VERSION_PATCH);
}

unsigned vornel_version_api(void) { return VORNEL_API_VERSION; }

// ---- settings ----

namespace {

// The field of a parameter that is no coefficient: a switch, a choice or a level.
int* setting_field(VornelSettings* s, const char* id) {
  if (strcmp(id, VORNEL_PARAM_RECORD) == 0) return &s->record;
  if (strcmp(id, VORNEL_PARAM_WARM_START) == 0) return &s->warm_start;
  if (strcmp(id, VORNEL_PARAM_SEEK_RESTART) == 0) return &s->seek_restart;
  if (strcmp(id, VORNEL_PARAM_ALPHA) == 0) return &s->alpha;
  if (strcmp(id, VORNEL_PARAM_KEEP_LEVELS) == 0) return &s->keep_levels;
  if (strcmp(id, VORNEL_PARAM_MOTION_GUARD) == 0) return &s->motion_guard;
  return NULL;
}

}  // namespace

void vornel_settings_default(VornelSettings* s) {
  if (s == NULL) return;
  memset(s, 0, sizeof *s);
  s->coefficients = vornel_params_default_coefficients();
  for (int i = 0; i < kVornelParamCount; ++i) {
    const VornelParam* p = &kVornelParams[i];
    if (p->kind != VORNEL_PARAM_NUMBER) *setting_field(s, p->id) = (int)p->default_value;
  }
}

int vornel_settings_set(VornelSettings* s, const char* id, double value) {
  const VornelParam* p = vornel_param_find(id);
  if (s == NULL || p == NULL || isnan(value)) return 0;
  const int i = vornel_coefficient_index(p->id);
  if (i >= 0) {
    *vornel_coefficient_at(&s->coefficients, i) = vornel_param_clamp(p, value);
    return 1;
  }
  int* field = setting_field(s, p->id);
  if (field == NULL) return 0;
  if (p->kind == VORNEL_PARAM_SWITCH) {
    *field = vornel_switch_on(value);
    return 1;
  }
  if (p->kind == VORNEL_PARAM_LEVEL) {
    *field = (int)vornel_param_clamp(p, value);
    return 1;
  }
  // A choice: its position, rounded, among its words.
  char word[64];
  const double position = floor(value + 0.5);
  if (!(position >= 0 && position < 64) || vornel_param_choice_word(p, (int)position, word, sizeof word) == NULL)
    return 0;
  *field = (int)position;
  return 1;
}

double vornel_settings_get(const VornelSettings* s, const char* id) {
  const VornelParam* p = vornel_param_find(id);
  if (s == NULL || p == NULL) return NAN;
  const int i = vornel_coefficient_index(p->id);
  if (i >= 0) return vornel_coefficient_get(&s->coefficients, i);
  int* field = setting_field(const_cast<VornelSettings*>(s), p->id);
  return field != NULL ? *field : NAN;
}

// ---- the session ----

struct VornelSession {
  VornelSettings settings;
  VornelSessionEngine engine;
  MyInstance* my;  // the core's filter state, when the session drives it
  // The keep-levels filter state, made on the first frame that asks for it; it filters the
  // frames with keep_levels on, whatever the engine.
  VornelLevels* levels;
  VornelAlphaFilter alpha;
  VornelClock clock;
  int width, height;      // the size of the last frame, 0 before the first
  int started;            // a frame has been filtered since the last start
  int alpha_fresh;        // the alpha starts afresh at its next step
  // The last frame, for a frame asked for again.
  int have_last;          // the last frame had a time and was filtered
  double last_time;
  int last_started;       // the last frame was a start
  int last_alpha;         // the last frame filtered the alpha
  int last_levels;        // the last frame was filtered in the keep-levels form
  int changed;            // the settings changed since the last frame
  // Packed rows, for frames whose rows are padded or bottom-up, and the input's alpha where
  // the output overwrites the input.
  uint32_t* in_words;
  // The input's colours for the motion guard, where the step overwrites the input.
  uint32_t* guard_words;
  size_t guard_for;
  VornelGuardGroups guard_groups;  // the guard's vector code for this CPU, chosen at open
  uint32_t* out_words;
  uint8_t* alpha_bytes;
  size_t words_for, alpha_for;  // the pixels those buffers hold
};

namespace {

// The core's own filter as the session's engine.
int core_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
              const VornelCoefficients* c, int prime) {
  MyInstance* my = static_cast<MyInstance*>(context);
  const FrameBufferType in_frame = {const_cast<uint_32*>(in), width, height, NULL, 0};
  FrameBufferType out_frame = {out, width, height, NULL, 0};
  if (prime && !vornel_prime(my, &in_frame)) return 0;
  vornel_step(my, &in_frame, &out_frame, record != 0, c);
  // A recorded step that could not store its frames output a cleared frame, not the filter's.
  return out_frame.framebuffer == out && out_frame.xsize == width && out_frame.ysize == height &&
         (!record || vornel_recorded(my, width, height));
}

int core_restart(void* context) {
  vornel_restart(static_cast<MyInstance*>(context));
  return 1;
}

int core_undo(void* context) { return vornel_undo(static_cast<MyInstance*>(context)); }

// Storage for n items of `size` bytes in *buffer, which holds *held of them; false when memory
// runs out (the buffer is then gone).
bool room_for(void** buffer, size_t* held, size_t n, size_t size) {
  if (*buffer != NULL && *held >= n) return true;
  free(*buffer);
  *buffer = malloc(n * size);
  *held = *buffer != NULL ? n : 0;
  return *buffer != NULL;
}

const uint32_t* row(const void* base, ptrdiff_t stride, int y) {
  return reinterpret_cast<const uint32_t*>(static_cast<const unsigned char*>(base) + stride * (ptrdiff_t)y);
}
uint32_t* row(void* base, ptrdiff_t stride, int y) {
  return reinterpret_cast<uint32_t*>(static_cast<unsigned char*>(base) + stride * (ptrdiff_t)y);
}

// Where the output's bits 24-31 come from: the alpha's filter, the input's alpha kept aside,
// the input itself, or nowhere (left as the filter wrote them).
struct AlphaSource {
  const VornelAlphaFilter* filtered;
  const uint8_t* kept;
  const uint32_t* input;
  bool none;
};

// Writes `count` output pixels from pixel `first` on: the filter's colours and the alpha.
void finish(uint32_t* o, const uint32_t* w, const AlphaSource& a, size_t first, size_t count) {
  if (a.none) {
    if (o != w) memcpy(o, w, count * sizeof(uint32_t));
  } else if (a.filtered != NULL) {
    // The filtered alpha comes three pixels to a word: a word at a time where the run has one.
    size_t x = 0;
    for (; x < count && (first + x) % 3 != 0; ++x)
      o[x] = (w[x] & 0x00FFFFFFu) | vornel_alpha_at(a.filtered, first + x) << 24;
    const uint32_t* packed = a.filtered->out + (first + x) / 3;
    for (; x + 3 <= count; x += 3) {
      const uint32_t p = *packed++;
      o[x] = (w[x] & 0x00FFFFFFu) | p << 24;
      o[x + 1] = (w[x + 1] & 0x00FFFFFFu) | (p >> 8) << 24;
      o[x + 2] = (w[x + 2] & 0x00FFFFFFu) | (p >> 16) << 24;
    }
    for (; x < count; ++x) o[x] = (w[x] & 0x00FFFFFFu) | vornel_alpha_at(a.filtered, first + x) << 24;
  } else if (a.kept != NULL) {
    const uint8_t* k = a.kept + first;
    for (size_t x = 0; x < count; ++x) o[x] = (w[x] & 0x00FFFFFFu) | (uint32_t)k[x] << 24;
  } else {
    const uint32_t* in = a.input + first;
    for (size_t x = 0; x < count; ++x) o[x] = (w[x] & 0x00FFFFFFu) | (in[x] & 0xFF000000u);
  }
}

// Whether a frame's pixels are the last frame's: the newest frame of the input history of the
// form that filtered it, when the session drives that filter (or the engine can tell) and its
// last frame recorded.
bool same_input(const VornelSession* s, const uint32_t* words, int width, int height) {
  const VornelSessionEngine* e = s->last_levels ? s->engine.levels : &s->engine;
  if (s->last_levels && e == NULL) return vornel_levels_newest_input_is(s->levels, words, width, height);
  if (!s->last_levels && s->my != NULL) return vornel_newest_input_is(s->my, words, width, height);
  return e->same_input != NULL && e->same_input(e->context, words, width, height);
}

// The keep-levels form as the session's engine.
int levels_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                const VornelCoefficients* c, int prime) {
  VornelLevels* levels = static_cast<VornelLevels*>(context);
  if (prime && !vornel_levels_prime(levels, in, width, height)) return 0;
  return vornel_levels_step(levels, in, out, width, height, record, c);
}

int levels_restart(void* context) {
  vornel_levels_restart(static_cast<VornelLevels*>(context));
  return 1;
}

int levels_undo(void* context) { return vornel_levels_undo(static_cast<VornelLevels*>(context)); }

// The filter of a frame in the keep-levels form (the host's where it runs that form), or of the
// engine's; null when the keep-levels state cannot be made.
const VornelSessionEngine* engine_for(VornelSession* s, bool levels, VornelSessionEngine* held) {
  if (!levels) return &s->engine;
  if (s->engine.levels != NULL) return s->engine.levels;
  if (s->levels == NULL) s->levels = vornel_levels_new();
  if (s->levels == NULL) return NULL;
  held->context = s->levels;
  held->step = levels_step;
  held->restart = levels_restart;
  held->undo = levels_undo;
  held->same_input = NULL;
  return held;
}

void start_afresh(VornelSession* s) {
  s->started = 0;
  s->have_last = 0;
}

int session_open(VornelSession** session, const VornelSettings* settings, const VornelSessionEngine* engine) {
  if (session == NULL) return VORNEL_ERROR_INVALID;
  *session = NULL;
  VornelSession* s = static_cast<VornelSession*>(calloc(1, sizeof(VornelSession)));
  if (s == NULL) return VORNEL_ERROR_MEMORY;
  if (settings != NULL) {
    s->settings = *settings;
  } else {
    vornel_settings_default(&s->settings);
  }
  vornel_alpha_init(&s->alpha);
  vornel_clock_reset(&s->clock);
  s->alpha_fresh = 1;
  s->guard_groups = vornel_guard_groups();
  if (engine != NULL) {
    s->engine = *engine;
  } else {
    s->my = construct();
    if (s->my == NULL) {
      free(s);
      return VORNEL_ERROR_MEMORY;
    }
    vornel_keep_undo(s->my, 1);
    s->engine.context = s->my;
    s->engine.step = core_step;
    s->engine.restart = core_restart;
    s->engine.undo = core_undo;
  }
  *session = s;
  return VORNEL_OK;
}

}  // namespace

int vornel_session_open(VornelSession** session, const VornelSettings* settings) {
  return session_open(session, settings, NULL);
}

int vornel_session_open_engine(VornelSession** session, const VornelSettings* settings,
                               const VornelSessionEngine* engine) {
  const VornelSessionEngine* levels = engine != NULL ? engine->levels : NULL;
  if (engine == NULL || engine->step == NULL || engine->restart == NULL ||
      (levels != NULL && (levels->step == NULL || levels->restart == NULL))) {
    if (session != NULL) *session = NULL;
    return VORNEL_ERROR_INVALID;
  }
  return session_open(session, settings, engine);
}

void vornel_session_close(VornelSession** session) {
  if (session == NULL || *session == NULL) return;
  VornelSession* s = *session;
  destruct(s->my);
  vornel_levels_free(s->levels);
  vornel_alpha_free(&s->alpha);
  free(s->in_words);
  free(s->guard_words);
  free(s->out_words);
  free(s->alpha_bytes);
  free(s);
  *session = NULL;
}

int vornel_session_set(VornelSession* s, const VornelSettings* settings) {
  if (s == NULL || settings == NULL) return VORNEL_ERROR_INVALID;
  if (settings->alpha == VORNEL_ALPHA_FILTER && s->settings.alpha != VORNEL_ALPHA_FILTER) s->alpha_fresh = 1;
  if (memcmp(&s->settings, settings, sizeof *settings) != 0) s->changed = 1;
  s->settings = *settings;
  return VORNEL_OK;
}

void vornel_session_get(const VornelSession* s, VornelSettings* settings) {
  if (s == NULL || settings == NULL) return;
  *settings = s->settings;
}

void vornel_session_flush(VornelSession* s) {
  if (s == NULL) return;
  start_afresh(s);
  vornel_clock_reset(&s->clock);
}

int vornel_session_frame(VornelSession* s, double time, const void* in, ptrdiff_t in_stride, void* out,
                         ptrdiff_t out_stride, int width, int height) {
  if (s == NULL || in == NULL || out == NULL || width <= 0 || height <= 0) return VORNEL_ERROR_INVALID;
  const int64_t pixels = (int64_t)width * height;
  if (pixels >= FRAMEBUFFER_PIXEL_LIMIT) return VORNEL_ERROR_SIZE;
  const ptrdiff_t packed = (ptrdiff_t)width * 4;
  if (in_stride < packed && -in_stride < packed) return VORNEL_ERROR_INVALID;
  if (out_stride < packed && -out_stride < packed) return VORNEL_ERROR_INVALID;
  const size_t n = (size_t)pixels;
  const VornelSettings set = s->settings;
  const bool filter_alpha = set.alpha == VORNEL_ALPHA_FILTER, no_alpha = set.alpha == VORNEL_ALPHA_NONE;
  const bool levels = set.keep_levels != 0;
  VornelSessionEngine levels_engine;
  const VornelSessionEngine* engine = engine_for(s, levels, &levels_engine);
  if (engine == NULL) {
    start_afresh(s);
    return VORNEL_ERROR_MEMORY;
  }

  // The frames as packed words: the caller's own where their rows are packed.
  const bool in_packed = in_stride == packed, out_packed = out_stride == packed;
  if ((!in_packed || !out_packed) &&
      !room_for(reinterpret_cast<void**>(&s->in_words), &s->words_for, 2 * n, sizeof(uint32_t))) {
    start_afresh(s);
    return VORNEL_ERROR_MEMORY;
  }
  const uint32_t* words_in = static_cast<const uint32_t*>(in);
  if (!in_packed) {
    for (int y = 0; y < height; ++y) memcpy(s->in_words + (size_t)y * width, row(in, in_stride, y), (size_t)packed);
    words_in = s->in_words;
  }
  uint32_t* words_out = out_packed ? static_cast<uint32_t*>(out) : s->in_words + n;
  // The input's alpha, where the step overwrites the input before it is put back.
  const bool keep_aside =
      !filter_alpha && !no_alpha && static_cast<const void*>(words_in) == static_cast<void*>(words_out);
  if (keep_aside) {
    if (!room_for(reinterpret_cast<void**>(&s->alpha_bytes), &s->alpha_for, n, 1)) {
      start_afresh(s);
      return VORNEL_ERROR_MEMORY;
    }
    for (size_t i = 0; i < n; ++i) s->alpha_bytes[i] = (uint8_t)(words_in[i] >> 24);
  }
  // The input the motion guard compares the output with.
  const int guard = set.motion_guard;
  const uint32_t* guard_in = words_in;
  if (guard > VORNEL_GUARD_OFF && static_cast<const void*>(words_in) == static_cast<void*>(words_out)) {
    if (!room_for(reinterpret_cast<void**>(&s->guard_words), &s->guard_for, n, sizeof(uint32_t))) {
      start_afresh(s);
      return VORNEL_ERROR_MEMORY;
    }
    memcpy(s->guard_words, words_in, n * sizeof(uint32_t));
    guard_in = s->guard_words;
  }

  // The decision: the same frame again, or the next one, and whether it starts afresh.
  int events = 0;
  bool start = !s->started;
  // A frame at the time of the last is that frame asked for again when the settings changed
  // since (an editor showing its paused frame after an edit) or its pixels are the last one's;
  // a new picture at the same time with the same settings is the next frame of a stream whose
  // times do not move (a host that gives frames without a time one constant time).
  const bool again = s->have_last && s->started && time == s->last_time && width == s->width &&
                     height == s->height && (s->changed || same_input(s, words_in, width, height));
  // A switch between the engine's form and the keep-levels form starts afresh: their histories
  // are not each other's.
  const bool form_changed = s->started && (s->last_levels != 0) != levels;
  if (again) {
    events |= VORNEL_FRAME_AGAIN;
    if (s->last_started || form_changed) {
      start = true;  // the state before it was the start itself
    } else {
      const bool colours = engine->undo != NULL && engine->undo(engine->context);
      const bool alpha = !s->last_alpha || !filter_alpha || vornel_alpha_undo(&s->alpha);
      if (!colours || !alpha) start = true;  // what it evicted is not there: start afresh here
      if (s->last_alpha && !filter_alpha) s->alpha_fresh = 1;
    }
  } else {
    if (vornel_clock_note(&s->clock, time) && set.seek_restart && s->started) {
      start = true;
      events |= VORNEL_FRAME_SEEK;
    }
    if (s->started && (width != s->width || height != s->height)) {
      start = true;
      events |= VORNEL_FRAME_RESIZE;
    }
    if (form_changed) start = true;
  }
  if (start) events |= VORNEL_FRAME_START;

  if (start) {
    if (!engine->restart(engine->context)) {
      start_afresh(s);
      return VORNEL_ERROR_MEMORY;
    }
    s->alpha_fresh = 1;
  }
  if (s->alpha_fresh) vornel_alpha_restart(&s->alpha);
  s->alpha_fresh = 0;
  // The alpha first: the colour step may write over the input.
  if (filter_alpha &&
      !vornel_alpha_step(&s->alpha, words_in, n, set.record, set.warm_start, levels, &set.coefficients)) {
    start_afresh(s);
    return VORNEL_ERROR_MEMORY;
  }
  if (!engine->step(engine->context, words_in, words_out, width, height, set.record, &set.coefficients,
                      start && set.warm_start)) {
    start_afresh(s);
    return VORNEL_ERROR_MEMORY;
  }
  vornel_guard_apply(s->guard_groups, guard_in, words_out, n, guard);

  // The output's alpha, as it came or filtered, and its rows where they are the caller's: in
  // one run over the pixels where the output's rows are packed.
  const AlphaSource alpha = {filter_alpha ? &s->alpha : NULL, keep_aside ? s->alpha_bytes : NULL, words_in, no_alpha};
  if (out_packed) {
    if (!no_alpha) finish(static_cast<uint32_t*>(out), words_out, alpha, 0, n);
  } else {
    for (int y = 0; y < height; ++y)
      finish(row(out, out_stride, y), words_out + (size_t)y * width, alpha, (size_t)y * width, (size_t)width);
  }

  s->started = 1;
  s->width = width;
  s->height = height;
  s->have_last = !isnan(time);
  s->last_time = time;
  s->last_started = start;
  s->last_alpha = filter_alpha;
  s->last_levels = levels;
  s->changed = 0;
  return events;
}
