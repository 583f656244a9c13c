// SPDX-License-Identifier: MIT
// The looks: what people call the filter's settings (a trail, an echo, a denoise, motion
// detection), each a mapping from one or two controls to the eight coefficients, with the
// controls' bounds, defaults and help, and the inverse (the look a setting is, and its values).
// Beside the parameter table (vornel_params.h), for every host that offers the looks first and
// the coefficients one step away: the setting text reads a look as one word ("trail:8:0.9"),
// the frei0r plug-in takes a look's controls as parameters after the table's, and the OBS
// filter, the vornel command and the designer page read their controls from here.
//
// The arithmetic. The module rounds the coefficients to single precision, sums the products
// in double precision and truncates the result to 8 bits, and its histories hold those
// truncated outputs. A look's coefficients are on a grid that single precision holds exactly
// (multiples of 2^-24 below 1 in magnitude, of 2^-20 below 16), so every product and sum of a
// step is exact and the gain at DC is exactly the look's: a steady picture under a trail, an
// echo or a denoise comes out as itself, level for level, however long it runs. (Coefficients
// rounded to single precision one by one may sum to a little less than 1, by more than the
// rounding of the result hides: a steady level then loses one, and the truncation keeps it.)
// The truncation still leaves a recursive look
// short of the input where it comes up from below: a trail or echo with feedback p stops up to
// 1 / (1 - p) - 1 levels under a brighter input (3 for the trails preset, 9 at a half-life of
// 6 frames), a faint dark ghost, which the response's warnings report; from above it settles
// exactly.
//
// Plain functions without a C++ runtime, so that the plug-in and the browser build use them.
#ifndef VORNEL_LOOKS_H
#define VORNEL_LOOKS_H

#include <stddef.h>

#include "vornel/vornel_coefficients.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORNEL_LOOK_MOST_CONTROLS 2

struct VornelLookControl {
  const char* id;     // the vornel command's option (--trail), the page's and OBS's name for it
  const char* label;  // the display name in an editor
  double default_value, lower, upper, step;
  int logarithmic;   // 1: a slider over it is best logarithmic (the short values get most of it)
  const char* help;  // one line for an editor's tooltip and the command's --help
  int plugin_index;  // the frei0r double: p in 0..1 for the value p * upper (see vornel_look_from_unit)
  const char* plugin_name;
};

struct VornelLook {
  const char* id;     // the setting text's word ("trail:8:0.9") and the look choice's word
  const char* label;  // the display name in an editor
  const char* help;
  double dc_gain;  // what a steady picture is multiplied by: 1, or 0 for motion detection
  int control_count;
  struct VornelLookControl controls[VORNEL_LOOK_MOST_CONTROLS];
};

// The looks, in the order a host lists them.
extern const struct VornelLook kVornelLooks[];
extern const int kVornelLookCount;

// The look choice (the plug-in's string "look", OBS's list): "none" (the coefficients as they
// are given) or a look's id. With a look chosen, the plug-in sets the coefficients from that
// look's controls when the choice or one of them changes.
#define VORNEL_LOOK_NONE "none"
#define VORNEL_LOOK_NONE_LABEL "None: the coefficients as given"
#define VORNEL_PLUGIN_LOOK_INDEX 21
#define VORNEL_PLUGIN_LOOK_NAME "look"
// The plug-in's parameters from the look choice on: the choice, then every look's controls.
#define VORNEL_PLUGIN_LOOK_PARAM_COUNT 7

// A look by id, or null.
const struct VornelLook* vornel_look_find(const char* id);
// A control by id (over every look), with its look in *look when look is not null; or null.
const struct VornelLookControl* vornel_look_control_find(const char* id, const struct VornelLook** look);
// The control that is the plug-in's parameter `index`, with its look; or null.
const struct VornelLookControl* vornel_look_control_at_plugin(int index, const struct VornelLook** look);

// The controls' defaults of a look into values[0..control_count-1].
void vornel_look_defaults(const struct VornelLook* look, double* values);

// A look's coefficients at its controls' values (values[k] for controls[k]); 0, leaving c as
// it was, when a value is not a number or lies outside its control's bounds.
int vornel_look_coefficients(const struct VornelLook* look, const double* values, struct VornelCoefficients* c);

// The look that the coefficients are, and its values (within 1e-9, so that coefficients typed
// in decimals are found too): its index in kVornelLooks with the values in values[], or -1 for
// no look (the identity is none). The first look in the list that matches is given: a trail at
// full strength is also an echo of one frame.
int vornel_look_of(const struct VornelCoefficients* c, double* values);

// The setting text of a look ("trail:8:0.9"; "denoise:0.5"), each value the shortest decimal
// that gives the same coefficients. Its length, or 0 when a value is out of bounds or the text
// does not fit in n bytes.
size_t vornel_look_format(const struct VornelLook* look, const double* values, char* buf, size_t n);

// A look's values as the setting text gives them after its word and mark: up to control_count
// numbers separated by ':' ("8:0.9", "8": the others at their defaults), into c as the look's
// coefficients; 0, leaving c as it was, for a malformed text or a value out of bounds.
int vornel_look_parse(const struct VornelLook* look, const char* text, struct VornelCoefficients* c);

// The setting text of coefficients that are exactly a look's (vornel_look_of, and the look's
// coefficients at those values are these, double for double), written as that look; 0 when
// they are no look or it does not fit.
size_t vornel_setting_format_look(const struct VornelCoefficients* c, char* buf, size_t n);

// The plug-in's 0..1 form of a control's value: p = value / upper, and back, value = p * upper
// brought into the bounds (p clamped to 0..1 first). A host that shows 0..upper and divides by
// upper (Kdenlive's factor) gives the plug-in its values this way.
double vornel_look_to_unit(const struct VornelLookControl* k, double value);
double vornel_look_from_unit(const struct VornelLookControl* k, double unit);

#ifdef __cplusplus
}
#endif

#endif
