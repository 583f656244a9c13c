// The per-pixel step written once for every vector instruction set. A kernel unit defines an
// Ops type for its instruction set and includes this header after enabling that instruction
// set, so that the body is compiled for it there and nowhere else.
//
// Ops provides:
//   kWidth                 pixels per group
//   Pixels load(p)         a group of pixels
//   Doubles channel<C>(v)  channel C (0 blue, 1 green, 2 red) of each pixel, as doubles
//   Doubles set(d), add, sub, mul
//   Bytes to_bytes(d)      rounded to single precision, clamped to 0..255 (not a number: 0),
//                          truncated, as 32-bit integers
//   void store(out, b, g, r)
//
// The arithmetic is the reference kernel's, operation for operation, in the same order and in
// double precision, so the results are bit-identical. (The reference kernel starts its sum at
// 0.0; starting at the first term instead can change only the sign of a zero sum, and every
// zero ends as channel value 0 either way.) Whole groups go through Ops; the tail goes to the
// reference kernel.
#ifndef VORNEL_KERNEL_SIMD_H
#define VORNEL_KERNEL_SIMD_H

#include "vornel/vornel_kernel.h"

namespace {

template <class Ops>
struct VornelSimdCoefficients {
  typename Ops::Doubles a0, a1, a2, a3, b1, b2, b3, inv_b0;
  explicit VornelSimdCoefficients(const VornelCoefficients* k)
      : a0(Ops::set(k->a[0])), a1(Ops::set(k->a[1])), a2(Ops::set(k->a[2])), a3(Ops::set(k->a[3])),
        b1(Ops::set(k->b[1])), b2(Ops::set(k->b[2])), b3(Ops::set(k->b[3])), inv_b0(Ops::set(k->inv_b0)) {}
};

template <class Ops, int C>
inline typename Ops::Bytes vornel_simd_channel(const typename Ops::Pixels* px, const VornelSimdCoefficients<Ops>& c) {
  // px: x0, x1, x2, x3, y1, y2, y3
  typename Ops::Doubles t = Ops::sub(Ops::mul(Ops::template channel<C>(px[0]), c.a3),
                                     Ops::mul(Ops::template channel<C>(px[4]), c.b3));
  t = Ops::add(t, Ops::sub(Ops::mul(Ops::template channel<C>(px[1]), c.a2),
                           Ops::mul(Ops::template channel<C>(px[5]), c.b2)));
  t = Ops::add(t, Ops::sub(Ops::mul(Ops::template channel<C>(px[2]), c.a1),
                           Ops::mul(Ops::template channel<C>(px[6]), c.b1)));
  t = Ops::add(t, Ops::mul(Ops::template channel<C>(px[3]), c.a0));
  return Ops::to_bytes(Ops::mul(t, c.inv_b0));
}

template <class Ops>
inline void vornel_kernel_simd(uint_32* out, const VornelHistory* h, size_t count, const VornelCoefficients* k) {
  const VornelSimdCoefficients<Ops> c(k);
  size_t p = 0;
  for (; p + Ops::kWidth <= count; p += Ops::kWidth) {
    const typename Ops::Pixels px[7] = {Ops::load(h->x0 + p), Ops::load(h->x1 + p), Ops::load(h->x2 + p),
                                        Ops::load(h->x3 + p), Ops::load(h->y1 + p), Ops::load(h->y2 + p),
                                        Ops::load(h->y3 + p)};
    Ops::store(out + p, vornel_simd_channel<Ops, 0>(px, c), vornel_simd_channel<Ops, 1>(px, c),
               vornel_simd_channel<Ops, 2>(px, c));
  }
  if (p < count) {
    const VornelHistory tail = vornel_history_at(h, p);
    vornel_kernel_reference(out + p, &tail, count - p, k);
  }
}

}  // namespace

#endif
