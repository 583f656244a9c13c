// A minimal host for driving the filter core in tests: host-owned value objects (frames from
// malloc, as a host sharing the heap makes them) bound into an Instance.
#ifndef VORNEL_TESTS_FILTER_RIG_H
#define VORNEL_TESTS_FILTER_RIG_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vornel/cbuffer.h"
#include "vornel/vornel.h"

// A frame record and its pixels from malloc, owned by the test as a host owns its frames.
// The module may replace `data`; the destructor frees whatever storage the frame holds then.
struct HostFrame {
  FrameBufferType fb{};

  HostFrame() : HostFrame(0, 0) {}
  HostFrame(int w, int h, uint32_t fill = 0) { reset(w, h, fill); }
  HostFrame(const HostFrame&) = delete;
  HostFrame& operator=(const HostFrame&) = delete;
  ~HostFrame() { std::free(fb.data); }

  void reset(int w, int h, uint32_t fill = 0) {
    std::free(fb.data);
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    fb.data = static_cast<uint32_t*>(std::malloc((n ? n : 1) * sizeof(uint32_t)));
    fb.framebuffer = fb.data;
    fb.xsize = w;
    fb.ysize = h;
    fb.size = static_cast<int>(n ? n : 1);
    for (size_t i = 0; i < (n ? n : 1); ++i) fb.data[i] = fill;
  }
  void set_pixels(int w, int h, const std::vector<uint32_t>& pixels) {
    reset(w, h);
    for (size_t i = 0; i < pixels.size(); ++i) fb.framebuffer[i] = pixels[i];
  }
  size_t count() const { return static_cast<size_t>(fb.xsize) * static_cast<size_t>(fb.ysize); }
  std::vector<uint32_t> pixels() const { return {fb.framebuffer, fb.framebuffer + count()}; }
};

// One filter instance with all eleven slots bound to host objects; defaults as the module's
// descriptors give them (record on, a0 = b0 = 1, the others 0).
struct FilterRig {
  NumberType numbers[10]{};
  HostFrame in;
  HostFrame out;
  Instance inst{};

  FilterRig() {
    inst.my = construct();
    NumberType** number_slots[10] = {&inst.in_record, nullptr,     &inst.in_a0, &inst.in_a1, &inst.in_a2,
                                     &inst.in_a3,     &inst.in_b0, &inst.in_b1, &inst.in_b2, &inst.in_b3};
    for (int i = 0; i < 10; ++i)
      if (number_slots[i]) *number_slots[i] = &numbers[i];
    inst.in_frame = &in.fb;
    inst.out_r = &out.fb;
    set(in_record, 1);
    set(in_a0, 1);
    set(in_b0, 1);
  }
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;
  ~FilterRig() { destruct(inst.my); }

  void set(Inputs input, double value) { numbers[input].number = value; }

  // One update with a uniform w x h input frame; returns the output pixels.
  std::vector<uint32_t> step(int w, int h, uint32_t fill) {
    in.reset(w, h, fill);
    update(&inst);
    return out.pixels();
  }
  std::vector<uint32_t> step(int w, int h, const std::vector<uint32_t>& pixels) {
    in.set_pixels(w, h, pixels);
    update(&inst);
    return out.pixels();
  }

  int x_count() const { return cbuffer_num_elems(inst.my->x_buffer); }
  int y_count() const { return cbuffer_num_elems(inst.my->y_buffer); }
  const FrameBufferType* x_newest() const {
    return static_cast<const FrameBufferType*>(cbuffer_get_elem(inst.my->x_buffer, x_count() - 1));
  }
  const FrameBufferType* y_newest() const {
    return static_cast<const FrameBufferType*>(cbuffer_get_elem(inst.my->y_buffer, y_count() - 1));
  }
};

#endif
