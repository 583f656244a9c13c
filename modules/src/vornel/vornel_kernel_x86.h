// SPDX-License-Identifier: MIT
// What the x86 vector kernels share: a pixel word beside the exponent bits of 2^52 reads, as a
// double, 2^52 plus the pixel word; keeping only one channel's bits there and subtracting
// 2^52 leaves that channel times 256^C, exactly.
#ifndef VORNEL_KERNEL_X86_H
#define VORNEL_KERNEL_X86_H

#include <stdint.h>

namespace {

const int64_t kVornelExponentOf2p52 = 0x4330000000000000LL;  // as the high word: 0x43300000
const double kVornel2p52 = 4503599627370496.0;

// The bits to keep of [pixel, exponent] for channel C: its byte and the exponent.
constexpr int64_t vornel_x86_channel_mask(int c) { return (int64_t)(0xFFFFFFFF00000000ULL | (0xFFULL << (8 * c))); }

}  // namespace

#endif
