// SPDX-License-Identifier: MIT
// The frame value object shared with the host ("typ_FrameBufferType") and the four
// operations on frames: make, release, copy and resize with nearest-neighbour rescaling.
//
// Pixels are 32-bit words 0x00RRGGBB, rows of xsize pixels one after another, row 0 first.
// A frame owns `data` (capacity `size` pixels); readers and writers go through
// `framebuffer`, which every operation here leaves equal to `data`, except the aligned copy
// (framebuffer_assign_aligned), which starts the pixels on a 64-byte boundary in it. Records and pixels come
// from malloc and go back with free: the host shares the heap and releases the storage that
// a resize puts into its output frame.
//
// The operations are private to each unit that includes this header.
#ifndef VORNEL_FRAMEBUFFERTYPE_H
#define VORNEL_FRAMEBUFFERTYPE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifndef __cplusplus
#include <assert.h>    /* static_assert */
#include <stdalign.h>  /* alignof */
#endif

#include "basic_types.h"

struct FrameBufferType {
  uint_32* framebuffer;  // first pixel; all pixel access goes through this pointer
  int xsize;             // pixels per row
  int ysize;             // rows
  uint_32* data;         // storage owned by the frame; null when it owns none
  int size;              // capacity of data, in pixels
};

struct FrameBufferAttributes {
  int xsize;
  int ysize;
};

typedef struct FrameBufferType FrameBufferType;  // the names C++ gives the records, in C as well
typedef struct FrameBufferAttributes FrameBufferAttributes;

// The host shares these layouts: fields in declaration order with natural alignment.
static_assert(offsetof(FrameBufferType, framebuffer) == 0, "framebuffer comes first");
static_assert(offsetof(FrameBufferType, xsize) == sizeof(uint_32*), "xsize follows framebuffer");
static_assert(offsetof(FrameBufferType, ysize) == sizeof(uint_32*) + sizeof(int), "ysize follows xsize");
static_assert(offsetof(FrameBufferType, data) ==
                  (sizeof(uint_32*) + 2 * sizeof(int) + alignof(uint_32*) - 1) / alignof(uint_32*) * alignof(uint_32*),
              "data follows ysize at pointer alignment");
static_assert(offsetof(FrameBufferType, size) == offsetof(FrameBufferType, data) + sizeof(uint_32*),
              "size follows data");
static_assert(alignof(FrameBufferType) == alignof(uint_32*), "FrameBufferType aligns as a pointer");
static_assert(sizeof(int) == 4 && sizeof(uint_32) == 4, "sizes and pixels are 32 bits");
#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(FrameBufferType) == 32, "FrameBufferType is 32 bytes on 64-bit targets");
#endif
static_assert(sizeof(FrameBufferAttributes) == 8 && alignof(FrameBufferAttributes) == 4, "two ints");
static_assert(offsetof(FrameBufferAttributes, xsize) == 0 && offsetof(FrameBufferAttributes, ysize) == 4,
              "xsize then ysize");

// A frame holds fewer than 2^30 pixels, so that its byte count fits in 32 bits. Larger sizes
// are refused as a failed allocation would be.
static const int64_t FRAMEBUFFER_PIXEL_LIMIT = (int64_t)1 << 30;

// Pixel count of a w x h frame, computed in 64 bits (no product of two ints overflows there);
// -1 when a side is negative or the count reaches FRAMEBUFFER_PIXEL_LIMIT.
static inline int64_t framebuffer_pixel_count(int w, int h) {
  if (w < 0 || h < 0) return -1;
  int64_t n = (int64_t)w * (int64_t)h;
  return n < FRAMEBUFFER_PIXEL_LIMIT ? n : -1;
}

// A new 1 x 1 black frame with capacity 1, or null when memory runs out.
static inline FrameBufferType* framebuffer_newInstance(void) {
  FrameBufferType* fbuffer = (FrameBufferType*)malloc(sizeof(FrameBufferType));
  if (fbuffer == NULL) return NULL;
  fbuffer->data = (uint_32*)malloc(sizeof(uint_32));
  if (fbuffer->data == NULL) {
    free(fbuffer);
    return NULL;
  }
  fbuffer->data[0] = 0;
  fbuffer->framebuffer = fbuffer->data;
  fbuffer->xsize = 1;
  fbuffer->ysize = 1;
  fbuffer->size = 1;
  return fbuffer;
}

// Releases the frame's own storage and the record; accepts null.
static inline void framebuffer_deleteInstance(FrameBufferType* fbuffer) {
  if (fbuffer == NULL) return;
  if (fbuffer->data != NULL) free(fbuffer->data);
  free(fbuffer);
}

// A frame whose storage could not be obtained: empty, 0 x 0, with no storage.
static inline void framebuffer_make_empty(FrameBufferType* f) {
  f->data = NULL;
  f->size = 0;
  f->xsize = 0;
  f->ysize = 0;
  f->framebuffer = NULL;
}

// Copies src (size and pixels) into dst. dst keeps its storage when it is large enough, so
// capacity never shrinks here; otherwise the old storage is released before storage of
// exactly the needed size is obtained. Storage pixels beyond the copied ones keep their values.
//
// When the copy cannot be made, dst becomes an empty 0 x 0 frame: a source too large or with
// a negative side leaves dst its storage; storage that cannot be obtained leaves it none
// (data null, size 0). Either way dst stays consistent and no byte is written outside it.
static inline void framebuffer_assign(FrameBufferType* dst, const FrameBufferType* src) {
  int64_t n = framebuffer_pixel_count(src->xsize, src->ysize);
  if (n < 0) {
    dst->xsize = 0;
    dst->ysize = 0;
    dst->framebuffer = dst->data;
    return;
  }
  dst->xsize = src->xsize;
  dst->ysize = src->ysize;
  if (dst->size < n) {
    if (dst->data != NULL) free(dst->data);
    dst->data = (uint_32*)malloc((size_t)n * sizeof(uint_32));
    if (dst->data == NULL) {
      framebuffer_make_empty(dst);
      return;
    }
    dst->size = (int)n;
  }
  dst->framebuffer = dst->data;
  if (n > 0) memcpy(dst->framebuffer, src->framebuffer, (size_t)n * sizeof(uint_32));
}

// Frames whose pixels start on a 64-byte boundary (a cache line): the filter's history frames,
// which its vector steps read and write a line at a time. The storage still comes from malloc
// and goes back with free: it is 63 bytes longer than the pixels need, `data` is what malloc
// gave and `framebuffer` the first 64-byte boundary in it. `size` stays the capacity of data.
static const uintptr_t FRAMEBUFFER_LINE = 64;

// The first pixel at or after data on a 64-byte boundary.
static inline uint_32* framebuffer_line_start(uint_32* data) {
  return (uint_32*)(((uintptr_t)data + FRAMEBUFFER_LINE - 1) & ~(FRAMEBUFFER_LINE - 1));
}

// The pixels a frame holds from `framebuffer` on: 0 when it owns no storage or framebuffer lies
// outside it.
static inline int64_t framebuffer_room(const FrameBufferType* f) {
  if (f->data == NULL || f->framebuffer == NULL || f->size <= 0) return 0;
  if (f->framebuffer < f->data || f->framebuffer >= f->data + f->size) return 0;
  return (int64_t)f->size - (int64_t)(f->framebuffer - f->data);
}

// The cache lines of a 4096-byte page, over which the aligned frames' starts are spread.
static const uintptr_t FRAMEBUFFER_PAGE_LINES = 64;

// Where the aligned pixels of the storage at data start: on a 64-byte boundary, one of the
// page's 64 lines past the first boundary, chosen from the storage's page number. malloc
// gives large blocks at one offset in a page, so frames that all started on their first
// boundary would put the streams of a step (seven frames read, three written) on the same
// sets of an 8-way L1 cache at every pixel; spread over the page they do not. The choice
// depends only on data, so storage that is kept keeps its start.
static inline uint_32* framebuffer_spread_start(uint_32* data) {
  const uint64_t page = (uint64_t)((uintptr_t)data >> 12);
  const uint64_t line = (page * 0x9E3779B97F4A7C15ull) >> 58;  // 0..63
  return framebuffer_line_start(data) + line * (FRAMEBUFFER_LINE / sizeof(uint_32));
}

// framebuffer_assign for a frame whose pixels start on a 64-byte boundary: the same contract
// (storage kept when it has room for src's pixels from its start on, else released before new
// storage is obtained; on failure an empty 0 x 0 frame), and afterwards a frame with pixels
// has framebuffer == framebuffer_spread_start(data). An empty frame that keeps storage too
// small to reach its start points at data.
static inline void framebuffer_assign_aligned(FrameBufferType* dst, const FrameBufferType* src) {
  const int64_t n = framebuffer_pixel_count(src->xsize, src->ysize);
  const int64_t extra = (int64_t)((FRAMEBUFFER_LINE * FRAMEBUFFER_PAGE_LINES - 1) / sizeof(uint_32));
  int64_t room = 0;
  if (dst->data != NULL && dst->size > 0) {
    dst->framebuffer = framebuffer_spread_start(dst->data);
    room = framebuffer_room(dst);
    if (room == 0) dst->framebuffer = dst->data;
  }
  if (n < 0 || n + extra >= FRAMEBUFFER_PIXEL_LIMIT) {
    dst->xsize = 0;
    dst->ysize = 0;
    return;
  }
  if (room < n) {
    if (dst->data != NULL) free(dst->data);
    dst->data = (uint_32*)malloc((size_t)(n + extra) * sizeof(uint_32));
    if (dst->data == NULL) {
      framebuffer_make_empty(dst);
      return;
    }
    dst->size = (int)(n + extra);
    dst->framebuffer = framebuffer_spread_start(dst->data);
  }
  dst->xsize = src->xsize;
  dst->ysize = src->ysize;
  if (n > 0) memcpy(dst->framebuffer, src->framebuffer, (size_t)n * sizeof(uint_32));
}

// Nearest-neighbour rescale of src into the w x h pixels at dst, in 16.16 fixed point: new
// pixel (x, y) is old pixel ((x * A) >> 16, (y * B) >> 16) with A = floor(old_w * 65536 / w)
// and B = floor(old_h * 65536 / h). The steps are truncated, so the last sample stays inside
// the old frame. The accumulators are 64 bits wide, so the mapping holds for old widths and
// heights of 65536 and more as well. A source without pixels gives black pixels.
static inline void framebuffer_rescale_into(uint_32* dst, int w, int h, const FrameBufferType* src) {
  const int old_w = src->xsize;
  const int old_h = src->ysize;
  if (w == 0 || h == 0) return;
  if (old_w <= 0 || old_h <= 0) {
    memset(dst, 0, (size_t)w * (size_t)h * sizeof(uint_32));
    return;
  }
  const uint64_t step_x = ((uint64_t)old_w << 16) / (uint64_t)w;
  const uint64_t step_y = ((uint64_t)old_h << 16) / (uint64_t)h;
  uint64_t y_a = 0;
  for (int y = 0; y < h; ++y) {
    const uint_32* line_base = src->framebuffer + (size_t)(y_a >> 16) * (size_t)old_w;
    uint64_t x_a = 0;
    for (int x = 0; x < w; ++x) {
      *dst++ = line_base[x_a >> 16];
      x_a += step_x;
    }
    y_a += step_y;
  }
}

// Gives the frame the wanted size, rescaling its pixels. At the same size nothing happens.
// A change of size always gives the frame fresh storage of exactly w x h pixels (one pixel
// when w x h is 0 or 1) and releases the old storage. A negative side, a size of 2^30 pixels
// or more, or storage that cannot be obtained leaves the frame exactly as it was; the caller
// sees it in the frame's xsize and ysize.
static inline void framebuffer_resize(FrameBufferType* fbuffer, const FrameBufferAttributes* attr) {
  if (attr->xsize == fbuffer->xsize && attr->ysize == fbuffer->ysize) return;
  const int w = attr->xsize;
  const int h = attr->ysize;
  const int64_t n = framebuffer_pixel_count(w, h);
  if (n < 0) return;

  FrameBufferType* temp = framebuffer_newInstance();
  if (temp == NULL) return;
  temp->xsize = w;
  temp->ysize = h;
  if (temp->size < n) {
    uint_32* pixels = (uint_32*)malloc((size_t)n * sizeof(uint_32));
    if (pixels == NULL) {
      framebuffer_deleteInstance(temp);
      return;
    }
    free(temp->data);
    temp->data = pixels;
    temp->size = (int)n;
  }
  temp->framebuffer = temp->data;
  framebuffer_rescale_into(temp->framebuffer, w, h, fbuffer);

  const FrameBufferType old = *fbuffer;
  *fbuffer = *temp;
  *temp = old;
  framebuffer_deleteInstance(temp);
}

#endif
