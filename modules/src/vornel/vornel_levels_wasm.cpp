// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the keep-levels step: four pixels a vector, the body of
// vornel_levels_simd.h with WebAssembly's own 128-bit instructions, lane for lane the values of
// the SSE2 ones.
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_WASM_SIMD)
#include <wasm_simd128.h>

namespace {

struct WasmLevelsOps {
  static const size_t kLanes = 4;
  typedef v128_t I;
  // Both names are the same v128_t, so the compiler cannot catch integer lanes passed as floats;
  // only to_f and trunc convert.
  typedef v128_t F;
  static I set_i(int v) { return wasm_i32x4_splat(v); }
  static F set_f(float v) { return wasm_f32x4_splat(v); }
  static I load_x(const uint32_t* p) { return wasm_v128_load(p); }
  static void store_x(I v, uint32_t* p) { wasm_v128_store(p, v); }
  // With w = 0x80402010 and c = 3, the lane becomes 0x80, or 128.
  static I channel(I w, int c) { return wasm_v128_and(wasm_u32x4_shr(w, 8 * c), wasm_i32x4_splat(255)); }
  // Reads just eight bytes and zero-extends them, so 40000 stays 40000 instead of turning
  // negative.
  static I load_y(const uint16_t* p) { return wasm_u32x4_load16x4(p); }
  static void store_y(I u, I v, uint16_t* p) { wasm_v128_store(p, wasm_i16x8_narrow_i32x4(u, v)); }
  // Narrowing v with itself makes both halves alike; storing the low one writes four values, eight
  // bytes.
  static void store_y1(I v, uint16_t* p) { wasm_v128_store64_lane(p, wasm_i16x8_narrow_i32x4(v, v), 0); }
  static I level(I v) {
    return wasm_i32x4_min(wasm_i32x4_max(v, wasm_i32x4_splat(0)), wasm_i32x4_splat(VORNEL_LEVELS_TOP));
  }
  static I add_i(I a, I b) { return wasm_i32x4_add(a, b); }
  static I sub_i(I a, I b) { return wasm_i32x4_sub(a, b); }
  static I or_i(I a, I b) { return wasm_v128_or(a, b); }
  static I shl(I a, int n) { return wasm_i32x4_shl(a, n); }
  // Shifts in zeros, so a negative lane does not keep its sign.
  static I shr(I a, int n) { return wasm_u32x4_shr(a, n); }
  static F to_f(I a) { return wasm_f32x4_convert_i32x4(a); }
  // Rounds toward zero, 2.9 to 2 and -2.9 to -2; NaN gives 0, and values beyond 32 bits stop at
  // the nearest limit.
  static I trunc(F a) { return wasm_i32x4_trunc_sat_f32x4(a); }
  static F add(F a, F b) { return wasm_f32x4_add(a, b); }
  static F mul(F a, F b) { return wasm_f32x4_mul(a, b); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_wasm(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<WasmLevelsOps>(out, h, count, k, x_copy, y_out);
}

#endif
