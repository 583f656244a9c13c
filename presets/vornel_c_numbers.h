// SPDX-License-Identifier: MIT
// C's numbers (a point before the fraction) for the setting text whatever the caller's locale:
// strtod and snprintf run under the C locale's numbers, set for this thread alone while the
// value lives.
#ifndef VORNEL_C_NUMBERS_H
#define VORNEL_C_NUMBERS_H

#include <locale.h>

struct VornelCNumbers {
  locale_t c = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
  locale_t caller = c != (locale_t)0 ? uselocale(c) : (locale_t)0;
  VornelCNumbers() = default;
  VornelCNumbers(const VornelCNumbers&) = delete;
  VornelCNumbers& operator=(const VornelCNumbers&) = delete;
  bool ok() const { return c != (locale_t)0; }
  ~VornelCNumbers() {
    if (c == (locale_t)0) return;
    uselocale(caller);
    freelocale(c);
  }
};

#endif
