// SPDX-License-Identifier: MIT
// A frame as a host owns it: the record and its pixels from malloc, on the heap the module
// shares. The module may give the frame storage of its own (when it resizes an output
// frame); the frame then owns and eventually frees that storage instead.
#ifndef VORNEL_HOST_FRAME_H
#define VORNEL_HOST_FRAME_H

#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "framebuffertype/framebuffertype.h"

namespace vornel::host {

class HostFrame {
 public:
  HostFrame() : HostFrame(0, 0) {}
  HostFrame(int w, int h, uint32_t fill = 0) { reset(w, h, fill); }
  HostFrame(const HostFrame&) = delete;
  HostFrame& operator=(const HostFrame&) = delete;
  ~HostFrame() { std::free(fb_.data); }

  // Gives the frame w x h pixels of its own, all set to fill (storage of at least one pixel).
  void reset(int w, int h, uint32_t fill = 0) {
    const size_t n = static_cast<size_t>(w < 0 ? 0 : w) * static_cast<size_t>(h < 0 ? 0 : h);
    const size_t capacity = n ? n : 1;
    auto* pixels = static_cast<uint32_t*>(std::malloc(capacity * sizeof(uint32_t)));
    if (pixels == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < capacity; ++i) pixels[i] = fill;
    std::free(fb_.data);
    fb_ = FrameBufferType{pixels, w, h, pixels, static_cast<int>(capacity)};
  }
  // Makes the frame a record over pixels that belong to someone else (rows of w, h rows): it
  // owns no storage, so the module reads or writes them in place. Should the module give the
  // frame storage of its own, the frame owns and frees that.
  void borrow(uint32_t* pixels, int w, int h) {
    std::free(fb_.data);
    fb_ = FrameBufferType{pixels, w, h, nullptr, 0};
  }
  // Whether the frame is still the record over exactly these pixels.
  bool borrows(const uint32_t* pixels, int w, int h) const {
    return fb_.framebuffer == pixels && fb_.xsize == w && fb_.ysize == h && fb_.data == nullptr;
  }
  void assign(int w, int h, std::span<const uint32_t> pixels) {
    reset(w, h);
    for (size_t i = 0; i < pixels.size() && i < count(); ++i) fb_.framebuffer[i] = pixels[i];
  }

  FrameBufferType* get() { return &fb_; }
  const FrameBufferType* get() const { return &fb_; }
  FrameBufferType& fb() { return fb_; }
  int width() const { return fb_.xsize; }
  int height() const { return fb_.ysize; }
  size_t count() const {
    return fb_.xsize <= 0 || fb_.ysize <= 0 ? 0 : static_cast<size_t>(fb_.xsize) * static_cast<size_t>(fb_.ysize);
  }
  std::span<uint32_t> pixels() { return {fb_.framebuffer, count()}; }
  std::span<const uint32_t> pixels() const { return {fb_.framebuffer, count()}; }
  std::vector<uint32_t> copy() const { return {pixels().begin(), pixels().end()}; }

 private:
  FrameBufferType fb_{};
};

}  // namespace vornel::host

#endif
