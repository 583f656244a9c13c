// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the keep-levels step: four pixels a group, the body of
// vornel_levels_simd.h with WebAssembly's own 128-bit instructions, lane for lane the SSE2
// ones (pmax and pmin with their operands so ordered that a value that is not a number gives
// the bound, as maxps and minps do).
#include "vornel/vornel_levels_kernel.h"

#if defined(VORNEL_HAVE_WASM_SIMD)
#include <wasm_simd128.h>

namespace {

struct WasmLevelsOps {
  static const size_t kWidth = 4;
  typedef v128_t I;
  typedef v128_t F;
  static I set_i(int v) { return wasm_i32x4_splat(v); }
  static F set_f(float v) { return wasm_f32x4_splat(v); }
  static I colour_mask() { return wasm_i32x4_make(-1, -1, -1, 0); }
  static void expand_x(const uint32_t* p, I v[4]) {
    const I w = wasm_v128_load(p);
    const I lo = wasm_u16x8_extend_low_u8x16(w), hi = wasm_u16x8_extend_high_u8x16(w);
    v[0] = wasm_u32x4_extend_low_u16x8(lo);
    v[1] = wasm_u32x4_extend_high_u16x8(lo);
    v[2] = wasm_u32x4_extend_low_u16x8(hi);
    v[3] = wasm_u32x4_extend_high_u16x8(hi);
  }
  static void expand_y(const uint16_t* p, I v[4]) {
    const I a = wasm_v128_load(p), b = wasm_v128_load(p + 8);
    v[0] = wasm_u32x4_extend_low_u16x8(a);
    v[1] = wasm_u32x4_extend_high_u16x8(a);
    v[2] = wasm_u32x4_extend_low_u16x8(b);
    v[3] = wasm_u32x4_extend_high_u16x8(b);
  }
  static void pack_y(const I v[4], uint16_t* p) {
    wasm_v128_store(p, wasm_i16x8_narrow_i32x4(v[0], v[1]));
    wasm_v128_store(p + 8, wasm_i16x8_narrow_i32x4(v[2], v[3]));
  }
  static void pack_x(const I v[4], uint32_t* p) {
    wasm_v128_store(p,
                    wasm_u8x16_narrow_i16x8(wasm_i16x8_narrow_i32x4(v[0], v[1]), wasm_i16x8_narrow_i32x4(v[2], v[3])));
  }
  static void copy_x(const uint32_t* src, uint32_t* dst) { wasm_v128_store(dst, wasm_v128_load(src)); }
  static I add_i(I a, I b) { return wasm_i32x4_add(a, b); }
  static I sub_i(I a, I b) { return wasm_i32x4_sub(a, b); }
  static I shl7(I a) { return wasm_i32x4_shl(a, VORNEL_LEVELS_SHIFT); }
  static I shr7(I a) { return wasm_u32x4_shr(a, VORNEL_LEVELS_SHIFT); }
  static I and_i(I a, I b) { return wasm_v128_and(a, b); }
  static F to_f(I a) { return wasm_f32x4_convert_i32x4(a); }
  static I trunc(F a) { return wasm_i32x4_trunc_sat_f32x4(a); }
  static F add(F a, F b) { return wasm_f32x4_add(a, b); }
  static F sub(F a, F b) { return wasm_f32x4_sub(a, b); }
  static F mul(F a, F b) { return wasm_f32x4_mul(a, b); }
  // pmax(lo, v) = lo < v ? v : lo; pmin(hi, v) = v < hi ? v : hi.
  static F max(F v, F lo) { return wasm_f32x4_pmax(lo, v); }
  static F min(F v, F hi) { return wasm_f32x4_pmin(hi, v); }
};

}  // namespace

#include "vornel/vornel_levels_simd.h"

size_t vornel_levels_groups_wasm(uint32_t* out, const VornelLevelsHistory* h, size_t count,
                                 const VornelLevelsCoefficients* k, uint32_t* x_copy, uint16_t* y_out) {
  return levels_groups<WasmLevelsOps>(out, h, count, k, x_copy, y_out);
}

#endif
