// SPDX-License-Identifier: MIT
#include "vornel_params.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vornel_c_numbers.h"
#include "vornel_guard.h"
#include "vornel_looks.h"
#include "vornel_presets.h"

// Holds one table of filter parameters and the conversions hosts apply to its entries: bounds, the
// 0..1 form, and choice words by position. The second half reads and writes the setting text.
// Parsing splits the text into words and applies them left to right to a working copy, looking
// coefficients up in the same table for their bounds, while formatting writes each coefficient
// with the fewest digits that read back as the same double. The public text functions first obtain
// C number formatting through VornelCNumbers, and the static helpers rely on that having been
// done.
#define VORNEL_TEXT2(x) #x
// The extra step lets the argument expand before it is turned into a string; with VORNEL_TEXT2
// alone the help text would show the macro's name instead of its number.
#define VORNEL_TEXT(x) VORNEL_TEXT2(x)

// The index i fixes three positions: module input 2 + i, plug-in parameter 1 + i, and the
// real-unit parameter 13 + i. For b1, i is 5, giving 7, 6 and 18. Only a0 and b0 default to 1, so
// the defaults pass the current frame through unchanged.
#define COEFFICIENT(i, name, help)                                                                                \
  {                                                                                                               \
    name, name, VORNEL_PARAM_NUMBER, (i) == 0 || (i) == 4 ? 1.0 : 0.0, -10, 10, 0.01, help, NULL, 2 + (i), 1 + (i), \
        name, 13 + (i), name "_real", 0                                                                           \
  }

// The plug-in indices rise down the table but leave gaps: 9 is the setting text, 13 to 20 are the
// real-unit coefficients and 21 to 27 belong to the looks. A position in this array is therefore
// not a plug-in index.
const struct VornelParam kVornelParams[] = {
    {VORNEL_PARAM_RECORD, "Record", VORNEL_PARAM_SWITCH, 1, 0, 1, 1, "Record new images or keep the old ones", NULL, 0,
     0, "record", -1, NULL, 0},
    COEFFICIENT(0, "a0", "weight of the current frame x[n]"),
    COEFFICIENT(1, "a1", "weight of the previous input frame x[n-1]"),
    COEFFICIENT(2, "a2", "weight of the input frame x[n-2]"),
    COEFFICIENT(3, "a3", "weight of the input frame x[n-3]"),
    COEFFICIENT(4, "b0", "the divisor of the whole sum (1 leaves it as it is; 0 divides by zero)"),
    COEFFICIENT(5, "b1", "weight of the previous output y[n-1], subtracted (-0.75 leaves a trail)"),
    COEFFICIENT(6, "b2", "weight of the output y[n-2], subtracted"),
    COEFFICIENT(7, "b3", "weight of the output y[n-3], subtracted"),
    {VORNEL_PARAM_SEEK_RESTART, "Restart on seeks", VORNEL_PARAM_SWITCH, 1, 0, 1, 1,
     "start afresh when time goes backwards or jumps ahead by more than about a second (a seek, a cut)", NULL, -1, 10,
     "seek restart", -1, NULL, 0},
    {VORNEL_PARAM_WARM_START, "Warm start", VORNEL_PARAM_SWITCH, 1, 0, 1, 1,
     "start from the first frame as if it had always been there; off gives four black frames and a fade from black",
     NULL, -1, 11, "warm start", -1, NULL, 0},
    {VORNEL_PARAM_ALPHA, "Alpha", VORNEL_PARAM_CHOICE, 0, 0, 1, 1,
     "keep: the input's alpha; filter: the alpha through the same filter as the colours", "keep;filter", -1, 12,
     "alpha", -1, NULL, 0},
    {VORNEL_PARAM_KEEP_LEVELS, "Keep levels", VORNEL_PARAM_SWITCH, 0, 0, 1, 1,
     "keep the output history finer than the 8-bit output and round the output, so that a steady level stays that "
     "level and a trail fades to exactly the background; off: the engine module's arithmetic",
     NULL, -1, 28, "keep levels", -1, NULL, 0},
    {VORNEL_PARAM_MOTION_GUARD, "Motion guard", VORNEL_PARAM_LEVEL, VORNEL_GUARD_OFF, VORNEL_GUARD_OFF, VORNEL_GUARD_MAX,
     1,
     "where a colour of the input leaves the filter's output by more than this many levels, the output is the "
     "input's, so that motion stays sharp under a denoise; 0 is off, " VORNEL_TEXT(VORNEL_GUARD_SUGGESTED) " a start",
     NULL, -1, 29, "motion guard", -1, NULL, VORNEL_GUARD_SUGGESTED},
};
const int kVornelParamCount = (int)(sizeof kVornelParams / sizeof kVornelParams[0]);

const struct VornelParam* vornel_param_find(const char* id) {
  if (id == NULL) return NULL;
  for (int i = 0; i < kVornelParamCount; ++i)
    if (strcmp(kVornelParams[i].id, id) == 0) return &kVornelParams[i];
  return NULL;
}

const struct VornelParam* vornel_param_coefficient(int i) {
  if (i < 0 || i >= VORNEL_COEFFICIENT_COUNT) return NULL;
  // Each coefficient name must also be an id in the table; vornel_params_default_coefficients uses
  // this result without a null check.
  return vornel_param_find(VORNEL_COEFFICIENT_NAMES[i]);
}

// The nearest whole number, a half up; exact, where floor(value + 0.5) is not (0.49999999999999994
// + 0.5 is 1 in doubles).
static double nearest_whole(double value) {
  // Works below zero too: -2.5 has floor -3 and a remainder of 0.5, so it becomes -2.
  const double below = floor(value);
  return value - below >= 0.5 ? below + 1 : below;
}

double vornel_param_clamp(const struct VornelParam* p, double value) {
  const double v = p->kind == VORNEL_PARAM_LEVEL ? nearest_whole(value) : value;
  // A NaN fails both comparisons and comes back as it is, so callers have to refuse it beforehand.
  return v < p->lower ? p->lower : v > p->upper ? p->upper : v;
}

double vornel_param_to_unit(const struct VornelParam* p, double value) {
  // Not clamped: a value outside the bounds gives a result outside 0..1. For a coefficient in
  // -10..10, 0 maps to 0.5 and 1 to 0.55.
  return (value - p->lower) / (p->upper - p->lower);
}

double vornel_param_from_unit(const struct VornelParam* p, double unit) {
  const double u = unit < 0 ? 0 : unit > 1 ? 1 : unit;
  return p->lower + u * (p->upper - p->lower);
}

int vornel_param_choice(const struct VornelParam* p, const char* word) {
  if (p->choices == NULL || word == NULL) return -1;
  const size_t len = strlen(word);
  const char* s = p->choices;
  for (int i = 0;; ++i) {
    const char* end = strchr(s, ';');
    const size_t n = end ? (size_t)(end - s) : strlen(s);
    // The lengths must agree first, so "fil" does not match "filter".
    if (n == len && strncmp(s, word, n) == 0) return i;
    if (end == NULL) return -1;
    s = end + 1;
  }
}

const char* vornel_param_choice_word(const struct VornelParam* p, int i, char* buf, size_t n) {
  if (p->choices == NULL || i < 0) return NULL;
  const char* s = p->choices;
  // Steps over i separators; with "keep;filter", i = 2 runs out of them and gives null, which is
  // how vornel_settings_set refuses a position past the last word.
  for (int k = 0; k < i; ++k) {
    s = strchr(s, ';');
    if (s == NULL) return NULL;
    ++s;
  }
  const char* end = strchr(s, ';');
  const size_t len = end ? (size_t)(end - s) : strlen(s);
  if (len + 1 > n) return NULL;
  memcpy(buf, s, len);
  buf[len] = '\0';
  return buf;
}

struct VornelCoefficients vornel_params_default_coefficients(void) {
  struct VornelCoefficients c;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    *vornel_coefficient_at(&c, i) = vornel_param_coefficient(i)->default_value;
  return c;
}

// ---- the setting text ----
//
// Its numbers are C's whatever the caller's locale (vornel_c_numbers.h).

static int is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';'; }

// A whole finite number, nothing else; 0 otherwise.
static int read_number(const char* text, double* v) {
  // strtod on an empty string would give 0 with end at the NUL and pass the test below, so "a0:"
  // would read as zero.
  if (*text == '\0') return 0;
  char* end = NULL;
  *v = strtod(text, &end);
  // Refuses trailing characters ("1x") and overflow ("1e999" becomes infinity). *v has been
  // written even when this returns 0.
  return *end == '\0' && isfinite(*v);
}

static int setting_parse(const char* text, struct VornelCoefficients* c) {
  // Words change this copy, so a bad word late in the text leaves the caller's coefficients
  // untouched. Starting from *c lets "b1:-0.9" alone keep the other seven.
  struct VornelCoefficients next = *c;
  const char* s = text;
  int words = 0;
  for (;;) {
    while (*s && is_separator(*s)) ++s;
    if (!*s) break;
    char word[64];
    size_t n = 0;
    while (s[n] && !is_separator(s[n])) ++n;
    // At most 63 characters fit with the NUL; a longer word is refused, not cut.
    if (n >= sizeof word) return 0;
    memcpy(word, s, n);
    word[n] = '\0';
    s += n;
    ++words;
    // Splits at the first mark only, so "trail:8:0.9" gives the word "trail" and the values
    // "8:0.9".
    char* mark = strpbrk(word, ":=");
    if (mark == NULL) {
      const VornelPreset* p = vornel_find_preset(word);
      if (p != NULL) {
        // Replaces all eight coefficients, so the order of words matters: "trails a0:0.5" keeps
        // the 0.5, "a0:0.5 trails" loses it.
        next = p->c;
      } else if (strcmp(word, VORNEL_LOWPASS_NAME) == 0) {
        if (!vornel_butterworth_lowpass(VORNEL_LOWPASS_DEFAULT_CUTOFF, &next)) return 0;
      } else {
        return 0;
      }
      continue;
    }
    *mark = '\0';
    // Looks are tried before the single-number read below, which would refuse "8:0.9".
    const VornelLook* look = vornel_look_find(word);
    if (look != NULL) {
      if (!vornel_look_parse(look, mark + 1, &next)) return 0;
      continue;
    }
    double v = 0;
    if (!read_number(mark + 1, &v)) return 0;
    if (strcmp(word, VORNEL_LOWPASS_NAME) == 0) {
      if (!vornel_butterworth_lowpass(v, &next)) return 0;
      continue;
    }
    const int i = vornel_coefficient_index(word);
    if (i < 0) return 0;
    const struct VornelParam* p = vornel_param_coefficient(i);
    // Out of bounds is an error here, whereas vornel_settings_set clamps.
    if (!(v >= p->lower && v <= p->upper)) return 0;
    *vornel_coefficient_at(&next, i) = v;
  }
  if (words == 0) return 0;
  *c = next;
  return 1;
}

int vornel_setting_parse(const char* text, struct VornelCoefficients* c) {
  if (text == NULL || c == NULL) return 0;
  // strtod follows the locale's decimal mark, so parsing waits for this object to report ok.
  const VornelCNumbers numbers;
  return numbers.ok() && setting_parse(text, c);
}

static size_t shortest(double v, char* buf, size_t n) {
  char text[40];
  int len = 0;
  if (v == floor(v) && fabs(v) < 1e15) {  // whole numbers as they are written: 10, not 1e+01
    // Negative zero is written as "0", not "-0".
    len = snprintf(text, sizeof text, "%.0f", v == 0 ? 0.0 : v);
  } else {
    // Tries more digits until the text reads back equal: -0.75 gives "-0.8" at one digit, which
    // differs, then "-0.75" at two. Seventeen digits are enough for any finite double.
    for (int precision = 1; precision <= 17; ++precision) {
      len = snprintf(text, sizeof text, "%.*g", precision, v);
      if (strtod(text, NULL) == v || precision == 17) break;
    }
  }
  if (len <= 0 || (size_t)len + 1 > n) return 0;
  memcpy(buf, text, (size_t)len + 1);
  return (size_t)len;
}

size_t vornel_shortest(double v, char* buf, size_t n) {
  const VornelCNumbers numbers;
  return numbers.ok() ? shortest(v, buf, n) : 0;
}

size_t vornel_setting_format(const struct VornelCoefficients* c, char* buf, size_t n) {
  const VornelCNumbers numbers;
  if (!numbers.ok()) return 0;
  size_t at = 0;
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i) {
    char value[40];
    // Uses the static helper because the number format is already held for the whole loop.
    if (shortest(vornel_coefficient_get(c, i), value, sizeof value) == 0) return 0;
    const int len = snprintf(buf + at, n - at, "%s%s:%s", i ? " " : "", VORNEL_COEFFICIENT_NAMES[i], value);
    // snprintf returns the length it wanted, so a piece that was cut is caught here, with partial
    // text left in buf. Passing this test keeps at below n, so n - at cannot wrap.
    if (len < 0 || (size_t)len >= n - at) return 0;
    at += (size_t)len;
  }
  return at;
}

