// SPDX-License-Identifier: MIT
// The WebAssembly SIMD operations of the sixteen-bit step's Ops type, each the SSE2 one's lane
// for lane (the unpacks are shuffles, the pack the unsigned saturating narrow); the piece
// step's groups (vornel_kernel_pieces_wasm.cpp) are written on WebAssembly's instructions
// directly. Only in the SIMD build.
#ifndef VORNEL_KERNEL_WASM_H
#define VORNEL_KERNEL_WASM_H

#include "vornel/vornel_dispatch.h"

#if defined(VORNEL_HAVE_WASM_SIMD)
#include <wasm_simd128.h>

namespace {

struct WasmOps {
  static const size_t kWidth = 4;
  typedef v128_t V;
  static V zero() { return wasm_i32x4_const(0, 0, 0, 0); }
  static V load(const uint_32* p) { return wasm_v128_load(p); }
  static void store(uint_32* p, V v) { wasm_v128_store(p, v); }
  static V set32(int v) { return wasm_i32x4_splat(v); }
  static V unpacklo8(V a, V b) { return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23); }
  static V unpackhi8(V a, V b) {
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  }
  static V packus16(V a, V b) { return wasm_u8x16_narrow_i16x8(a, b); }
  static V and_(V a, V b) { return wasm_v128_and(a, b); }
};

}  // namespace

#endif

#endif
