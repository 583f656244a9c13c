// SPDX-License-Identifier: MIT
// The number value object the host binds to number inputs ("typ_NumberType").
#ifndef VORNEL_NUMBERTYPE_H
#define VORNEL_NUMBERTYPE_H

#include <stddef.h>

struct NumberType {
  double number;
};

// The host shares this layout: one IEEE double and nothing else.
static_assert(sizeof(NumberType) == 8, "NumberType is one double");
static_assert(alignof(NumberType) == alignof(double), "NumberType aligns as a double");
static_assert(offsetof(NumberType, number) == 0, "NumberType::number comes first");

#endif
