// SPDX-License-Identifier: MIT
// The WebAssembly SIMD groups of the piece step: four pixels a group, the body of
// vornel_kernel_pieces_simd.h with WebAssembly's own 128-bit instructions. Its conversions
// (32-bit integers to doubles, doubles to single precision) are single instructions there;
// the SSE2 ones through emscripten's header are emulated.
//
// Each operation is the SSE2 one's, lane for lane: the pairwise multiply-add is
// i32x4.dot_i16x8_s, the unpacks and the two halves are shuffles, the packs are the
// saturating narrows, and the clamp before the truncation takes the pseudo-minimum and
// -maximum (pmin, pmax), which, as MINPS and MAXPS, give 0 for a value that is not a number.
#include "vornel/vornel_kernel_wasm.h"

#if defined(VORNEL_HAVE_WASM_SIMD)

namespace {

struct WasmPieceOps : WasmOps {
  static V unpacklo16(V a, V b) { return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
  static V unpackhi16(V a, V b) { return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
  static V madd16(V a, V b) { return wasm_i32x4_dot_i16x8(a, b); }
  static V add32(V a, V b) { return wasm_i32x4_add(a, b); }
  static V packs32(V a, V b) { return wasm_i16x8_narrow_i32x4(a, b); }
  // min(255, f) and then max(that, 0), as MINPS and MAXPS order their operands.
  static V truncate(V f) {
    return wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_pmax(wasm_f32x4_splat(0.0f), wasm_f32x4_pmin(f, wasm_f32x4_splat(255.0f))));
  }
  // Two of one pixel's sums as doubles: S = S2 2^30 + (S1 2^15 + S0), times R; in lanes 0
  // and 1 (the others 0).
  template <int Pieces>
  static V scaled(const V* s, int high, const VornelPieceWeights* w) {
    auto half = [high](V v) { return wasm_f64x2_convert_low_i32x4(high ? wasm_i32x4_shuffle(v, v, 2, 3, 2, 3) : v); };
    V sum = half(s[0]);
    if constexpr (Pieces >= 2) sum = wasm_f64x2_add(wasm_f64x2_mul(half(s[1]), wasm_f64x2_splat(32768.0)), sum);
    if constexpr (Pieces >= 3) sum = wasm_f64x2_add(wasm_f64x2_mul(half(s[2]), wasm_f64x2_splat(1073741824.0)), sum);
    return wasm_f32x4_demote_f64x2_zero(wasm_f64x2_mul(sum, wasm_f64x2_splat(w->scale)));
  }
  template <int Pieces>
  static V channels(const V* acc, const VornelPieceWeights* w) {
    return truncate(wasm_i32x4_shuffle(scaled<Pieces>(acc, 0, w), scaled<Pieces>(acc, 1, w), 0, 1, 4, 5));
  }
  template <int Pieces>
  static V channels_single(const V* acc, const VornelPieceWeights* w) {
    V t = wasm_i32x4_shr(acc[0], 15);
    if constexpr (Pieces >= 2) t = wasm_i32x4_add(t, acc[1]);
    if constexpr (Pieces >= 3) t = wasm_i32x4_add(t, wasm_i32x4_shl(acc[2], 15));
    const V l = wasm_v128_and(acc[0], wasm_i32x4_splat(0x7FFF));
    return truncate(wasm_f32x4_add(wasm_f32x4_mul(wasm_f32x4_convert_i32x4(t), wasm_f32x4_splat(w->high)),
                                   wasm_f32x4_mul(wasm_f32x4_convert_i32x4(l), wasm_f32x4_splat(w->low))));
  }
};

}  // namespace

#include "vornel/vornel_kernel_pieces_simd.h"

size_t vornel_pieces_groups_wasm(uint_32* out, const uint_32* const* f, size_t count, const VornelPieceWeights* w,
                                 uint_32* x_copy, uint_32* y_copy) {
  return pieces_body<WasmPieceOps>(out, f, count, w, x_copy, y_copy);
}

#endif
