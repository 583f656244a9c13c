// SPDX-License-Identifier: MIT
// The filter's parameters as every host shows them, in one table: the engine module's inputs,
// the frei0r plug-in's parameters (ffmpeg, MLT, Kdenlive, Shotcut, GStreamer), the vornel
// command's options, the designer page's controls. Each host reads its names, bounds,
// defaults and mappings from here; the module's descriptor texts and the Kdenlive description
// are literal files, checked against this table by the tests.
//
// Beside the table: the setting text (a preset and coefficients in real units, the form the
// plug-in's string parameter, the hand-off commands and the page share), the same under every
// locale, and the seek rule's constant.
//
// Plain functions without a C++ runtime, so that the plug-in and the browser build use them.
#ifndef VORNEL_PARAMS_H
#define VORNEL_PARAMS_H

#include <stddef.h>

#include "vornel/vornel_coefficients.h"

#ifdef __cplusplus
extern "C" {
#endif

enum VornelParamKind {
  VORNEL_PARAM_SWITCH,  // off 0, on 1
  VORNEL_PARAM_NUMBER,  // a real number in lower..upper: a coefficient
  VORNEL_PARAM_CHOICE,  // one of the words in `choices` (separated by ';'), by position
  VORNEL_PARAM_LEVEL,   // a whole number of levels in lower..upper, a value given between two rounded to the
                        // nearest (a half up)
};

struct VornelParam {
  const char* id;     // the name on the command line, in the page's address and in the setting text
  const char* label;  // the display name in an editor
  enum VornelParamKind kind;
  double default_value;  // a switch's 0 or 1; a choice's position
  double lower, upper, step;
  const char* help;     // one line for an editor's tooltip and the command's --help
  const char* choices;  // a choice's words, "keep;filter"; null otherwise
  int module_input;     // the engine module's input index (its Inputs), or -1
  int plugin_index;     // the frei0r parameter: a bool, a double in 0..1 (a number or a level: p for
                        // lower + p (upper - lower), a level's rounded), or a string (a choice)
  const char* plugin_name;
  int plugin_real_index;  // the frei0r double that takes the number in real units as given, or -1
  const char* plugin_real_name;
  double suggested;  // where a host that shows a level off by default offers to start when it is switched on;
                     // 0 for the others
};

// The frei0r plug-in's parameter count (the table's, the looks' of vornel_looks.h from
// VORNEL_PLUGIN_LOOK_INDEX on, then the table's that came after the looks: keep levels and the
// motion guard), and
// the index of its setting text (the string "coefficients"), which sets all eight coefficients
// at once.
#define VORNEL_PLUGIN_PARAM_COUNT 30
#define VORNEL_PLUGIN_SETTING_INDEX 9
#define VORNEL_PLUGIN_SETTING_NAME "coefficients"

// The parameters in the order of their plug-in index.
extern const struct VornelParam kVornelParams[];
extern const int kVornelParamCount;

// Ids of the parameters that are not coefficients.
#define VORNEL_PARAM_RECORD "record"
#define VORNEL_PARAM_WARM_START "warm_start"
#define VORNEL_PARAM_SEEK_RESTART "seek_restart"
#define VORNEL_PARAM_ALPHA "alpha"
#define VORNEL_PARAM_KEEP_LEVELS "keep_levels"
#define VORNEL_PARAM_MOTION_GUARD "motion_guard"

// A parameter by id, or null.
const struct VornelParam* vornel_param_find(const char* id);
// The parameter of coefficient i (0 a0 .. 7 b3), or null for any other i.
const struct VornelParam* vornel_param_coefficient(int i);

// The plug-in's 0..1 form of a number: p = (v - lower) / (upper - lower), and back,
// v = lower + p (upper - lower) with p clamped to 0..1 first.
double vornel_param_to_unit(const struct VornelParam* p, double value);
double vornel_param_from_unit(const struct VornelParam* p, double unit);
// A number brought into the parameter's bounds; a level's also rounded to the nearest whole
// number (a half up).
double vornel_param_clamp(const struct VornelParam* p, double value);
// The position of `word` among a choice's words, or -1.
int vornel_param_choice(const struct VornelParam* p, const char* word);
// A choice's word at position i, written into buf (at most n bytes with the NUL); buf, or null
// when there is no such word or it does not fit.
const char* vornel_param_choice_word(const struct VornelParam* p, int i, char* buf, size_t n);

// The eight coefficients at their defaults.
struct VornelCoefficients vornel_params_default_coefficients(void);

// ---- the setting text ----
//
// Words separated by blanks, commas or semicolons, read from left to right: a preset's name
// ("trails"), "lowpass" (the design at its default cut-off) or "lowpass:CUTOFF", a look with its
// values separated by ':' ("trail:8:0.9", "echo:2:0.6", "denoise:0.5", "motion:4"; values left
// off take their defaults; vornel_looks.h), and NAME:VALUE for a coefficient in real units
// ("a0:0.25 b1:-0.75"). NAME=VALUE is read alike, but MLT takes a string with "=" for keyframes,
// so every text this project writes uses ":". A bare word is a preset: "echo" is the preset,
// "echo:3" the look.

// Parses a setting text into c; 0, leaving c as it was, for an empty or malformed text (an
// unknown word, a missing or non-finite value, a coefficient or a look's value outside its
// bounds, a cut-off outside (0, 1)).
int vornel_setting_parse(const char* text, struct VornelCoefficients* c);

// Writes the setting text of all eight coefficients ("a0:0.25 a1:0 ... b3:0"), each the
// shortest decimal that reads back as the same double. Returns the length, or 0 when it does
// not fit in n bytes.
size_t vornel_setting_format(const struct VornelCoefficients* c, char* buf, size_t n);

// The shortest decimal text (printf %.Ng, N 1..17; a whole number without an exponent) that
// strtod reads back as v; its length, or
// 0 when it does not fit in n bytes.
size_t vornel_shortest(double v, char* buf, size_t n);

// ---- start and seek ----
//
// Every host starts warm by default: the first frame after a start fills both histories, so a
// filter whose gain at DC is 1 starts at its steady state and a still image comes out as its
// filtered self. A cold start is the engine module's own warm-up: four cleared frames, then the
// recursion from black.
//
// The frame session (vornel_session.h) restarts (empties the histories, and starts warm or cold
// again) when time goes backwards, or when it jumps ahead by more than
// VORNEL_SEEK_JUMP_INTERVALS frame intervals, the interval being the shortest step between two
// frames since the start: about a second at 25 to 30 frames per second. A few dropped frames do
// not restart. The rule counts intervals rather than seconds because hosts give time in
// different units (ffmpeg milliseconds, MLT and GStreamer seconds, OBS nanoseconds).
#define VORNEL_SEEK_JUMP_INTERVALS 30

#ifdef __cplusplus
}
#endif

#endif
