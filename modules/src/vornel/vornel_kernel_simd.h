// SPDX-License-Identifier: MIT
// The per-pixel step written once for every vector instruction set. A kernel unit defines an
// Ops type for its instruction set and includes this header after enabling that instruction
// set, so that the body is compiled for it there and nowhere else.
//
// Ops provides:
//   kWidth                 pixels per group
//   Pixels load(p)         a group of pixels
//   Doubles channel<C>(v)  channel C (0 blue, 1 green, 2 red) of each pixel times 256^C, as
//                          doubles: the channel taken where it stands in the pixel word
//   Doubles set(d), add, sub, mul
//   Bytes to_bytes(d)      rounded to single precision, clamped to 0..255 (not a number: 0),
//                          truncated, as 32-bit integers
//   void store(out, b, g, r)
//   void copy(dst, src)    a group of pixel words as they are
//
// The arithmetic is the reference kernel's, operation for operation, in the same order and in
// double precision, so the results are bit-identical:
// - channel C enters as x * 256^C and its coefficients as a * 256^-C; both are exact (a power
//   of two scales a single-precision value without loss in double), and the product of two
//   exact factors whose true product x * a is representable is exactly x * a;
// - the reference kernel starts its sum at 0.0; starting at the first term instead can change
//   only the sign of a zero sum, and every zero ends as channel value 0 either way;
// - a coefficient that is zero makes its product an exact zero (every channel value is
//   finite), and adding or subtracting an exact zero changes a sum at most in the sign of a
//   zero: so the terms of zero coefficients are left out where whole frames drop out (see
//   VornelShape), and the frames they would read are not read.
// Whole groups go through Ops; the tail goes to the reference kernel.
//
// The fused form also copies x3 (the host's input frame) to x_copy and the output to y_copy in
// the same pass: the copies a recorded step keeps in its histories. Each group reads all its
// pixels before it writes any, so the output may be the input frame itself.
#ifndef VORNEL_KERNEL_SIMD_H
#define VORNEL_KERNEL_SIMD_H

#include "vornel/vornel_kernel.h"

namespace {

// The coefficients for one channel, scaled for the channel's place in the pixel word.
template <class Ops>
struct VornelSimdCoefficients {
  typename Ops::Doubles a0, a1, a2, a3, b1, b2, b3, inv_b0;
  VornelSimdCoefficients(const VornelKernelCoefficients* k, double scale)
      : a0(Ops::set(k->a[0] * scale)),
        a1(Ops::set(k->a[1] * scale)),
        a2(Ops::set(k->a[2] * scale)),
        a3(Ops::set(k->a[3] * scale)),
        b1(Ops::set(k->b[1] * scale)),
        b2(Ops::set(k->b[2] * scale)),
        b3(Ops::set(k->b[3] * scale)),
        inv_b0(Ops::set(k->inv_b0)) {}
};

// Which frames a step reads: all seven; only the input history when b1, b2 and b3 are zero
// (averages, echoes, differences); or only x[n] and y[n-1] when a1, a2, a3, b2 and b3 are
// zero (first-order recursion, motion trails).
enum VornelShape { kVornelFull, kVornelInputsOnly, kVornelFirstOrder };

inline VornelShape vornel_shape(const VornelKernelCoefficients* k) {
  if (k->a[1] == 0 && k->a[2] == 0 && k->a[3] == 0 && k->b[2] == 0 && k->b[3] == 0) return kVornelFirstOrder;
  if (k->b[1] == 0 && k->b[2] == 0 && k->b[3] == 0) return kVornelInputsOnly;
  return kVornelFull;
}

// The coefficients of the three channels.
template <class Ops>
struct VornelSimdChannels {
  VornelSimdCoefficients<Ops> c[3];
  explicit VornelSimdChannels(const VornelKernelCoefficients* k) : c{{k, 1.0}, {k, 1.0 / 256}, {k, 1.0 / 65536}} {}
};

// One term x * a - y * b of channel C.
template <class Ops, int C>
inline typename Ops::Doubles vornel_simd_term(const typename Ops::Pixels& x, typename Ops::Doubles a,
                                              const typename Ops::Pixels& y, typename Ops::Doubles b) {
  return Ops::sub(Ops::mul(Ops::template channel<C>(x), a), Ops::mul(Ops::template channel<C>(y), b));
}

// The sums of the three channels, built pair of frames by pair of frames, so that only two
// groups of pixels are live at a time; within each channel the operations and their order
// are the reference kernel's, less the terms that Shape leaves out.
template <class Ops, VornelShape Shape, bool Fused>
inline void vornel_simd_group(uint_32* out, const uint_32* const* f, size_t p, const VornelSimdChannels<Ops>& k,
                              uint_32* x_copy, uint_32* y_copy) {
  // f: x0, x1, x2, x3, y1, y2, y3
  typedef typename Ops::Pixels P;
  if constexpr (Fused) Ops::copy(x_copy + p, f[3] + p);
  const VornelSimdCoefficients<Ops>& b = k.c[0];
  const VornelSimdCoefficients<Ops>& g = k.c[1];
  const VornelSimdCoefficients<Ops>& r = k.c[2];
  typename Ops::Doubles sb, sg, sr;
  if constexpr (Shape == kVornelFirstOrder) {
    const P x = Ops::load(f[3] + p), y = Ops::load(f[6] + p);
    sb = vornel_simd_term<Ops, 0>(x, b.a0, y, b.b1);
    sg = vornel_simd_term<Ops, 1>(x, g.a0, y, g.b1);
    sr = vornel_simd_term<Ops, 2>(x, r.a0, y, r.b1);
  } else if constexpr (Shape == kVornelInputsOnly) {
    const P x0 = Ops::load(f[0] + p), x1 = Ops::load(f[1] + p);
    sb = Ops::add(Ops::mul(Ops::template channel<0>(x0), b.a3), Ops::mul(Ops::template channel<0>(x1), b.a2));
    sg = Ops::add(Ops::mul(Ops::template channel<1>(x0), g.a3), Ops::mul(Ops::template channel<1>(x1), g.a2));
    sr = Ops::add(Ops::mul(Ops::template channel<2>(x0), r.a3), Ops::mul(Ops::template channel<2>(x1), r.a2));
    const P x2 = Ops::load(f[2] + p), x3 = Ops::load(f[3] + p);
    sb = Ops::add(Ops::add(sb, Ops::mul(Ops::template channel<0>(x2), b.a1)),
                  Ops::mul(Ops::template channel<0>(x3), b.a0));
    sg = Ops::add(Ops::add(sg, Ops::mul(Ops::template channel<1>(x2), g.a1)),
                  Ops::mul(Ops::template channel<1>(x3), g.a0));
    sr = Ops::add(Ops::add(sr, Ops::mul(Ops::template channel<2>(x2), r.a1)),
                  Ops::mul(Ops::template channel<2>(x3), r.a0));
  } else {
    {
      const P x = Ops::load(f[0] + p), y = Ops::load(f[4] + p);
      sb = vornel_simd_term<Ops, 0>(x, b.a3, y, b.b3);
      sg = vornel_simd_term<Ops, 1>(x, g.a3, y, g.b3);
      sr = vornel_simd_term<Ops, 2>(x, r.a3, y, r.b3);
    }
    {
      const P x = Ops::load(f[1] + p), y = Ops::load(f[5] + p);
      sb = Ops::add(sb, vornel_simd_term<Ops, 0>(x, b.a2, y, b.b2));
      sg = Ops::add(sg, vornel_simd_term<Ops, 1>(x, g.a2, y, g.b2));
      sr = Ops::add(sr, vornel_simd_term<Ops, 2>(x, r.a2, y, r.b2));
    }
    {
      const P x = Ops::load(f[2] + p), y = Ops::load(f[6] + p);
      sb = Ops::add(sb, vornel_simd_term<Ops, 0>(x, b.a1, y, b.b1));
      sg = Ops::add(sg, vornel_simd_term<Ops, 1>(x, g.a1, y, g.b1));
      sr = Ops::add(sr, vornel_simd_term<Ops, 2>(x, r.a1, y, r.b1));
    }
    const P x = Ops::load(f[3] + p);
    sb = Ops::add(sb, Ops::mul(Ops::template channel<0>(x), b.a0));
    sg = Ops::add(sg, Ops::mul(Ops::template channel<1>(x), g.a0));
    sr = Ops::add(sr, Ops::mul(Ops::template channel<2>(x), r.a0));
  }
  Ops::store(out + p, Ops::to_bytes(Ops::mul(sb, b.inv_b0)), Ops::to_bytes(Ops::mul(sg, g.inv_b0)),
             Ops::to_bytes(Ops::mul(sr, r.inv_b0)));
  if constexpr (Fused) Ops::copy(y_copy + p, out + p);
}

template <class Ops, VornelShape Shape, bool Fused>
inline size_t vornel_simd_groups(uint_32* out, const uint_32* const* frames, size_t count,
                                 const VornelSimdChannels<Ops>& channels, uint_32* x_copy, uint_32* y_copy) {
  size_t p = 0;
  for (; p + Ops::kWidth <= count; p += Ops::kWidth)
    vornel_simd_group<Ops, Shape, Fused>(out, frames, p, channels, x_copy, y_copy);
  return p;
}

template <class Ops, bool Fused>
inline void vornel_kernel_simd_body(uint_32* out, const VornelHistory* h, size_t count,
                                    const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  const VornelSimdChannels<Ops> channels(k);
  const uint_32* const frames[7] = {h->x0, h->x1, h->x2, h->x3, h->y1, h->y2, h->y3};
  size_t p;
  switch (vornel_shape(k)) {
    case kVornelFirstOrder:
      p = vornel_simd_groups<Ops, kVornelFirstOrder, Fused>(out, frames, count, channels, x_copy, y_copy);
      break;
    case kVornelInputsOnly:
      p = vornel_simd_groups<Ops, kVornelInputsOnly, Fused>(out, frames, count, channels, x_copy, y_copy);
      break;
    default: p = vornel_simd_groups<Ops, kVornelFull, Fused>(out, frames, count, channels, x_copy, y_copy); break;
  }
  if (p < count) {
    const VornelHistory tail = vornel_history_at(h, p);
    if constexpr (Fused) {
      vornel_kernel_reference_fused(out + p, &tail, count - p, k, x_copy + p, y_copy + p);
    } else {
      vornel_kernel_reference(out + p, &tail, count - p, k);
    }
  }
}

template <class Ops>
inline void vornel_kernel_simd(uint_32* out, const VornelHistory* h, size_t count, const VornelKernelCoefficients* k) {
  vornel_kernel_simd_body<Ops, false>(out, h, count, k, nullptr, nullptr);
}

template <class Ops>
inline void vornel_kernel_simd_fused(uint_32* out, const VornelHistory* h, size_t count,
                                     const VornelKernelCoefficients* k, uint_32* x_copy, uint_32* y_copy) {
  vornel_kernel_simd_body<Ops, true>(out, h, count, k, x_copy, y_copy);
}

}  // namespace

#endif
