// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the motion guard: four pixels a vector, the body of
// vornel_guard_simd.h with WebAssembly's own 128-bit instructions, lane for lane the SSE2 ones.
#include "vornel/vornel_guard_kernel.h"

#if defined(VORNEL_HAVE_WASM_SIMD)
#include <wasm_simd128.h>

namespace {

struct WasmGuardOps {
  static const size_t kWidth = 4;
  typedef v128_t V;
  static V load(const uint32_t* p) { return wasm_v128_load(p); }
  static void store(uint32_t* p, V v) { wasm_v128_store(p, v); }
  static V splat(uint8_t b) { return wasm_u8x16_splat(b); }
  static V colour() { return wasm_i32x4_splat(0x00ffffff); }
  static V subs(V a, V b) { return wasm_u8x16_sub_sat(a, b); }
  static V or_(V a, V b) { return wasm_v128_or(a, b); }
  // wasm_v128_andnot(a, b) is a & ~b.
  static V and_not(V a, V b) { return wasm_v128_andnot(b, a); }
  static V eq(V a, V b) { return wasm_i8x16_eq(a, b); }
  static V select(V m, V a, V b) { return wasm_v128_bitselect(a, b, m); }
};

}  // namespace

#include "vornel/vornel_guard_simd.h"

size_t vornel_guard_groups_wasm(const uint32_t* in, uint32_t* out, size_t count, int threshold) {
  return guard_groups<WasmGuardOps>(in, out, count, threshold);
}

#endif
