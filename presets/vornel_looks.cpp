// SPDX-License-Identifier: MIT
#include "vornel_looks.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornel_c_numbers.h"
#include "vornel_params.h"

namespace {

// How far a setting may be from a look's coefficients and still be that look: decimals typed
// for it (0.1 and -0.9) are found, a coefficient moved by a slider's step is not.
constexpr double kTolerance = 1e-9;

// v on the grid of multiples of 2^-bits, the nearest (halves away from zero).
double on_grid(double v, int bits) {
  const double scaled = ldexp(v, bits);
  return ldexp(scaled < 0 ? -floor(-scaled + 0.5) : floor(scaled + 0.5), -bits);
}
// Below 1 in magnitude, where single precision holds every multiple of 2^-24; below 16, 2^-20.
double unit_grid(double v) { return on_grid(v, 24); }
double wide_grid(double v) { return on_grid(v, 20); }

bool near(double a, double b) { return fabs(a - b) <= kTolerance; }
int whole(double v) { return (int)floor(v + 0.5); }

struct VornelCoefficients zero_filter() {
  struct VornelCoefficients c = {0, 0, 0, 0, 1, 0, 0, 0};
  return c;
}

// Trail: a trail of half-life h frames (the pole p = 0.5^(1/h)) mixed with the picture itself at
// a strength s: y = (1 - s) x + s trail, trail[n] = (1 - p) x[n] + p trail[n-1]. As one
// recursion a0 = 1 - s p, a1 = -(1 - s) p, b1 = -p; the gain at DC (a0 + a1) / (1 + b1) is 1.
struct VornelCoefficients trail(const double* v) {
  const double p = unit_grid(pow(0.5, 1 / v[0]));
  const double sp = unit_grid(v[1] * p);
  struct VornelCoefficients c = zero_filter();
  c.a0 = 1 - sp;
  c.a1 = sp - p;
  c.b1 = -p;
  return c;
}
bool trail_of(const struct VornelCoefficients* c, double* v) {
  const double p = -c->b1;
  if (c->a2 != 0 || c->a3 != 0 || c->b2 != 0 || c->b3 != 0 || !(p > 0 && p < 1)) return false;
  if (!near(c->a0 + c->a1, 1 - p)) return false;
  v[0] = log(0.5) / log(p);
  v[1] = (1 - c->a0) / p;
  return true;
}

// Echo: the picture d frames back fed back at g, repeating every d frames and fading:
// y[n] = (1 - g) x[n] + g y[n-d], so a0 = 1 - g and bd = -g; the gain at DC is 1, and the
// poles (the d-th roots of g) lie inside the unit circle for g below 1. The feedback goes
// through b1..b3, so the delay is 1 to 3 frames; an echo of one frame is a trail.
struct VornelCoefficients echo(const double* v) {
  const double g = unit_grid(v[1]);
  struct VornelCoefficients c = zero_filter();
  c.a0 = 1 - g;
  *vornel_coefficient_at(&c, 4 + whole(v[0])) = -g;
  return c;
}
bool echo_of(const struct VornelCoefficients* c, double* v) {
  if (c->a1 != 0 || c->a2 != 0 || c->a3 != 0) return false;
  const double b[3] = {c->b1, c->b2, c->b3};
  int delay = 0;
  for (int d = 1; d <= 3; ++d) {
    if (b[d - 1] == 0) continue;
    if (delay != 0) return false;
    delay = d;
  }
  if (delay == 0 || !near(c->a0, 1 + b[delay - 1])) return false;
  v[0] = delay;
  v[1] = -b[delay - 1];
  return true;
}

// Denoise: the picture mixed at a strength s with the average of the last four frames:
// a0 = 1 - 3 s / 4, a1 = a2 = a3 = s / 4. No feedback, so nothing recirculates the truncation:
// a steady picture is itself and a change is through in four frames.
struct VornelCoefficients denoise(const double* v) {
  const double q = unit_grid(v[0] / 4);
  struct VornelCoefficients c = zero_filter();
  c.a0 = 1 - 3 * q;
  c.a1 = c.a2 = c.a3 = q;
  return c;
}
bool denoise_of(const struct VornelCoefficients* c, double* v) {
  if (c->b1 != 0 || c->b2 != 0 || c->b3 != 0) return false;
  if (!near(c->a1, c->a2) || !near(c->a1, c->a3) || !near(c->a0, 1 - 3 * c->a1)) return false;
  v[0] = 4 * c->a1;
  return true;
}

// Motion detection: the frame difference times a sensitivity k, a0 = k, a1 = -k; the gain at
// DC is 0, so what stands still goes black and what moves (brighter than before) lights up.
struct VornelCoefficients motion(const double* v) {
  const double k = wide_grid(v[0]);
  struct VornelCoefficients c = zero_filter();
  c.a0 = k;
  c.a1 = -k;
  return c;
}
bool motion_of(const struct VornelCoefficients* c, double* v) {
  if (c->a2 != 0 || c->a3 != 0 || c->b1 != 0 || c->b2 != 0 || c->b3 != 0 || !near(c->a0, -c->a1)) return false;
  v[0] = c->a0;
  return true;
}

struct Mapping {
  struct VornelCoefficients (*coefficients)(const double* values);
  bool (*inverse)(const struct VornelCoefficients* c, double* values);
};
// In the order of kVornelLooks.
const Mapping kMappings[] = {{trail, trail_of}, {echo, echo_of}, {denoise, denoise_of}, {motion, motion_of}};

int look_index(const struct VornelLook* look) {
  const ptrdiff_t i = look - kVornelLooks;
  return i >= 0 && i < kVornelLookCount ? (int)i : -1;
}

bool in_bounds(const struct VornelLook* look, const double* values) {
  for (int k = 0; k < look->control_count; ++k) {
    const struct VornelLookControl* control = &look->controls[k];
    if (!(values[k] >= control->lower && values[k] <= control->upper)) return false;
  }
  return true;
}

bool same(const struct VornelCoefficients* x, const struct VornelCoefficients* y) {
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    if (vornel_coefficient_get(x, i) != vornel_coefficient_get(y, i)) return false;
  return true;
}

}  // namespace

// Each look's first control's plug-in index follows the last of the look before it.
const struct VornelLook kVornelLooks[] = {
    {"trail",
     "Trail",
     "moving things leave a trail that fades, halving every so many frames",
     1,
     2,
     {{"trail", "Trail half-life (frames)", 3, 0.5, 120, 0.01, 1,
       "frames until a trail fades to half; long trails also keep a faint dark ghost where a dark thing passed",
       22, "trail half-life"},
      {"strength", "Trail strength", 1, 0, 1, 0.01, 0, "how much of the picture is trail: 0 none, 1 all trail", 23,
       "trail strength"}}},
    {"echo",
     "Echo",
     "a ghost of the picture some frames back, fed back so that it repeats and fades",
     1,
     2,
     {{"echo_delay", "Echo delay (frames)", 3, 1, 3, 1, 0, "how many frames back the ghost is: 1, 2 or 3", 24,
       "echo delay"},
      {"echo_feedback", "Echo feedback", 0.5, 0, 0.9, 0.01, 0,
       "how strong each repeat is against the last: 0 no echo, 0.9 long echoes", 25, "echo feedback"}}},
    {"denoise",
     "Denoise",
     "temporal denoising: each frame mixed with the average of the last four",
     1,
     1,
     {{"denoise", "Denoise strength", 0.5, 0, 1, 0.01, 0,
       "0 the picture as it is, 1 the average of four frames (still scenes come out clean, moving things blur)", 26,
       "denoise strength"}}},
    {"motion",
     "Motion detection",
     "only what moved lights up: the difference from the last frame, amplified",
     0,
     1,
     {{"motion", "Motion sensitivity", 4, 0.5, 10, 0.1, 0,
       "how much a change between frames is amplified; what stands still is black", 27, "motion sensitivity"}}},
};
const int kVornelLookCount = (int)(sizeof kVornelLooks / sizeof kVornelLooks[0]);

const struct VornelLook* vornel_look_find(const char* id) {
  if (id == NULL) return NULL;
  for (int i = 0; i < kVornelLookCount; ++i)
    if (strcmp(kVornelLooks[i].id, id) == 0) return &kVornelLooks[i];
  return NULL;
}

const struct VornelLookControl* vornel_look_control_find(const char* id, const struct VornelLook** look) {
  if (id == NULL) return NULL;
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k)
      if (strcmp(kVornelLooks[i].controls[k].id, id) == 0) {
        if (look != NULL) *look = &kVornelLooks[i];
        return &kVornelLooks[i].controls[k];
      }
  return NULL;
}

const struct VornelLookControl* vornel_look_control_at_plugin(int index, const struct VornelLook** look) {
  for (int i = 0; i < kVornelLookCount; ++i)
    for (int k = 0; k < kVornelLooks[i].control_count; ++k)
      if (kVornelLooks[i].controls[k].plugin_index == index) {
        if (look != NULL) *look = &kVornelLooks[i];
        return &kVornelLooks[i].controls[k];
      }
  return NULL;
}

void vornel_look_defaults(const struct VornelLook* look, double* values) {
  for (int k = 0; k < look->control_count; ++k) values[k] = look->controls[k].default_value;
}

int vornel_look_coefficients(const struct VornelLook* look, const double* values, struct VornelCoefficients* c) {
  const int i = look_index(look);
  if (i < 0 || values == NULL || c == NULL || !in_bounds(look, values)) return 0;
  *c = kMappings[i].coefficients(values);
  return 1;
}

int vornel_look_of(const struct VornelCoefficients* c, double* values) {
  if (c == NULL || c->b0 != 1) return -1;
  const struct VornelCoefficients identity = vornel_coefficients_default();
  if (same(c, &identity)) return -1;
  for (int i = 0; i < kVornelLookCount; ++i) {
    const struct VornelLook* look = &kVornelLooks[i];
    double v[VORNEL_LOOK_MOST_CONTROLS];
    if (!kMappings[i].inverse(c, v)) continue;
    bool fits = true;
    for (int k = 0; k < look->control_count; ++k) {
      const struct VornelLookControl* control = &look->controls[k];
      if (!(v[k] >= control->lower - kTolerance && v[k] <= control->upper + kTolerance)) fits = false;
      v[k] = v[k] < control->lower ? control->lower : v[k] > control->upper ? control->upper : v[k];
    }
    if (!fits) continue;
    if (values != NULL)
      for (int k = 0; k < look->control_count; ++k) values[k] = v[k];
    return i;
  }
  return -1;
}

double vornel_look_to_unit(const struct VornelLookControl* k, double value) { return value / k->upper; }

double vornel_look_from_unit(const struct VornelLookControl* k, double unit) {
  const double u = unit < 0 ? 0 : unit > 1 ? 1 : unit;
  const double v = u * k->upper;
  return v < k->lower ? k->lower : v;
}

size_t vornel_look_format(const struct VornelLook* look, const double* values, char* buf, size_t n) {
  const VornelCNumbers numbers;
  struct VornelCoefficients want;
  if (!numbers.ok() || !vornel_look_coefficients(look, values, &want)) return 0;
  double v[VORNEL_LOOK_MOST_CONTROLS];
  for (int k = 0; k < look->control_count; ++k) v[k] = values[k];
  char text[200];
  size_t at = (size_t)snprintf(text, sizeof text, "%s", look->id);
  for (int k = 0; k < look->control_count; ++k) {
    // The fewest digits that give the same coefficients, the other values as they are; 17
    // digits give the value itself.
    char value[40] = "";
    for (int precision = 1; precision <= 17; ++precision) {
      snprintf(value, sizeof value, "%.*g", precision, values[k]);
      v[k] = strtod(value, NULL);
      struct VornelCoefficients got;
      if (vornel_look_coefficients(look, v, &got) && same(&got, &want)) break;
    }
    if (v[k] == floor(v[k])) snprintf(value, sizeof value, "%.0f", v[k]);  // 120, not 1.2e+02
    at += (size_t)snprintf(text + at, sizeof text - at, ":%s", value);
  }
  if (at + 1 > n) return 0;
  memcpy(buf, text, at + 1);
  return at;
}

size_t vornel_setting_format_look(const struct VornelCoefficients* c, char* buf, size_t n) {
  double values[VORNEL_LOOK_MOST_CONTROLS];
  const int i = vornel_look_of(c, values);
  struct VornelCoefficients back;
  if (i < 0 || !vornel_look_coefficients(&kVornelLooks[i], values, &back) || !same(&back, c)) return 0;
  return vornel_look_format(&kVornelLooks[i], values, buf, n);
}

int vornel_look_parse(const struct VornelLook* look, const char* text, struct VornelCoefficients* c) {
  if (look == NULL || text == NULL || c == NULL) return 0;
  const VornelCNumbers numbers;
  if (!numbers.ok()) return 0;
  double values[VORNEL_LOOK_MOST_CONTROLS];
  vornel_look_defaults(look, values);
  const char* s = text;
  for (int k = 0; k < look->control_count; ++k) {
    char* end = NULL;
    values[k] = strtod(s, &end);
    if (end == s || !isfinite(values[k])) return 0;
    s = end;
    if (*s == '\0') break;
    if (*s != ':' || k + 1 == look->control_count) return 0;
    ++s;
  }
  return *s == '\0' && vornel_look_coefficients(look, values, c);
}
