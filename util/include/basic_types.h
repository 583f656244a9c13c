// SPDX-License-Identifier: MIT
// Fixed-width integer names used across the module and its value types.
#ifndef VORNEL_BASIC_TYPES_H
#define VORNEL_BASIC_TYPES_H

#include <stdint.h>

typedef uint32_t uint_32;
typedef int32_t int_32;
typedef uint16_t uint_16;
typedef int16_t int_16;
typedef uint8_t uint_8;
typedef int8_t int_8;

#endif
