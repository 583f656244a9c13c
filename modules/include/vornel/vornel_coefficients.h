// SPDX-License-Identifier: MIT
// The eight coefficients of the filter as one value: a0..a3 weigh the input frames x[n] ..
// x[n-3], b0 divides, b1..b3 weigh the output frames y[n-1] .. y[n-3] (subtracted):
//   y[n] = (a0 x[n] + a1 x[n-1] + a2 x[n-2] + a3 x[n-3] - b1 y[n-1] - b2 y[n-2] - b3 y[n-3]) / b0
//
// A plain C record with the names in the same order beside it, so that the filter core, the
// presets, the plug-ins and the tools all speak of the coefficients by name, and a tool that
// walks them by index (a command line, a parameter list) uses the one list below.
#ifndef VORNEL_COEFFICIENTS_H
#define VORNEL_COEFFICIENTS_H

#include <stddef.h>
#include <string.h>

struct VornelCoefficients {
  double a0, a1, a2, a3;
  double b0, b1, b2, b3;
};
typedef struct VornelCoefficients VornelCoefficients;

#define VORNEL_COEFFICIENT_COUNT 8

// The names of the coefficients in the order of the record's fields (and of the module's
// inputs 2..9).
static const char* const VORNEL_COEFFICIENT_NAMES[VORNEL_COEFFICIENT_COUNT] = {"a0", "a1", "a2", "a3",
                                                                               "b0", "b1", "b2", "b3"};

// The module's defaults: the newest frame unchanged (a0 = b0 = 1, the others 0).
static inline struct VornelCoefficients vornel_coefficients_default(void) {
  struct VornelCoefficients c = {1, 0, 0, 0, 1, 0, 0, 0};
  return c;
}

// The coefficient at position i of the name list (0 a0 .. 7 b3); null for any other i.
static inline double* vornel_coefficient_at(struct VornelCoefficients* c, int i) {
  switch (i) {
    case 0: return &c->a0;
    case 1: return &c->a1;
    case 2: return &c->a2;
    case 3: return &c->a3;
    case 4: return &c->b0;
    case 5: return &c->b1;
    case 6: return &c->b2;
    case 7: return &c->b3;
    default: return NULL;
  }
}

// The coefficient at position i, or 0 for an i outside 0..7. It reads a copy, so that the
// header casts no const away (a program may build with -Wcast-qual).
static inline double vornel_coefficient_get(const struct VornelCoefficients* c, int i) {
  struct VornelCoefficients copy = *c;
  const double* v = vornel_coefficient_at(&copy, i);
  return v ? *v : 0;
}

// The position of a coefficient's name in the list, or -1 when it names none.
static inline int vornel_coefficient_index(const char* name) {
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    if (strcmp(name, VORNEL_COEFFICIENT_NAMES[i]) == 0) return i;
  return -1;
}

// A switch given as a number (the engine module's record input, a host's value for it): on
// for 0.5 or more, however large, and off for every smaller number and for a value that is not
// a number. Comparing directly avoids both an integer conversion of huge values and the double
// rounding of number + 0.5, which would turn 0.49999999999999994 into 1.
static inline int vornel_switch_on(double number) { return number >= 0.5; }

#endif
