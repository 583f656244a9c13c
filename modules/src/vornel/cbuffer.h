// SPDX-License-Identifier: MIT
// CBuffer: a fixed-capacity ring buffer of untyped element objects, oldest first.
//
// The buffer makes, refills and disposes of its element objects through three callbacks
// given to cbuffer_init. An element object is made the first time its slot is written and is
// afterwards only refilled through elem_assign, so a full buffer inserts without making
// anything, and nothing a caller inserts is kept by pointer.
//
// Position p (0 the oldest, count - 1 the newest) lives in slot (begin + p) % capacity.
// `end` is the slot the next insert writes, -1 when empty, equal to `begin` when full.
//
// The operations are private to the unit that includes this header; the filter holds its two
// frame histories in ring buffers of capacity 4.
#ifndef VORNEL_CBUFFER_H
#define VORNEL_CBUFFER_H

#include <stdlib.h>

typedef void* (*ElemCreate)(void);
typedef void (*ElemDestroy)(void* elem);
typedef void (*ElemAssign)(void* dst, void* src);

struct CBuffer {
  void** array;  // capacity slots; null where no element object lives yet
  int capacity;
  int begin;  // slot of the oldest element
  int end;    // slot the next insert writes; -1 when empty; begin when full
  ElemCreate elem_create;
  ElemDestroy elem_destroy;
  ElemAssign elem_assign;
};

// A new record in the allocated state (no slot array, no callbacks), or null when memory
// runs out.
static inline CBuffer* cbuffer_alloc(void) {
  CBuffer* buf = (CBuffer*)malloc(sizeof(CBuffer));
  if (buf == NULL) return NULL;
  buf->array = NULL;
  buf->capacity = 0;
  buf->begin = -1;
  buf->end = -1;
  buf->elem_create = NULL;
  buf->elem_destroy = NULL;
  buf->elem_assign = NULL;
  return buf;
}

// Makes an empty buffer of `capacity` slots (at least 1). Returns 0 when the slot array
// cannot be obtained; the record then stays in the allocated state.
static inline int cbuffer_init(CBuffer* buf, int capacity, ElemCreate create, ElemAssign assign, ElemDestroy destroy) {
  buf->elem_create = create;
  buf->elem_assign = assign;
  buf->elem_destroy = destroy;
  void** array = (void**)calloc((size_t)capacity, sizeof(void*));
  if (array == NULL) return 0;
  buf->array = array;
  buf->capacity = capacity;
  buf->begin = 0;
  buf->end = -1;
  return 1;
}

static inline int cbuffer_num_elems(const CBuffer* buf) {
  if (buf->end == -1) return 0;
  if (buf->end > buf->begin) return buf->end - buf->begin;
  return buf->capacity - (buf->begin - buf->end);
}

// The element object at position pos (0 the oldest); the caller keeps pos below the count.
// Null for a position whose element object could not be made.
static inline void* cbuffer_get_elem(const CBuffer* buf, int pos) {
  return buf->array[(buf->begin + pos) % buf->capacity];
}

// Copies `data` into the buffer as its newest element, overwriting the oldest when full. The
// indices move first; when the slot has no element object yet and none can be made, the slot
// stays empty (a position whose element is null) until a later insert writes it again, so
// the count advances exactly as it would have.
static inline void cbuffer_insert(CBuffer* buf, void* data) {
  int slot;
  if (buf->end == -1) {
    slot = buf->begin;
    buf->end = (buf->begin + 1) % buf->capacity;
  } else if (buf->end == buf->begin) {
    slot = buf->end;
    buf->end = (buf->end + 1) % buf->capacity;
    buf->begin = buf->end;
  } else {
    slot = buf->end;
    buf->end = (buf->end + 1) % buf->capacity;
  }
  if (buf->array[slot] == NULL) buf->array[slot] = buf->elem_create();
  if (buf->array[slot] != NULL) buf->elem_assign(buf->array[slot], data);
}

// Makes the oldest element of a full buffer its newest, as an insert would, without filling
// it: the caller has filled it already. Does nothing to a buffer that is not full.
static inline void cbuffer_rotate(CBuffer* buf) {
  if (buf->end == -1 || buf->end != buf->begin) return;
  buf->end = (buf->end + 1) % buf->capacity;
  buf->begin = buf->end;
}

// cbuffer_insert for a buffer whose last insert may be undone. Into a full buffer the oldest
// element object is not refilled: it changes places with *kept (an element object, or null),
// and the object that takes its slot (made when *kept is null) is filled with `data`; the
// oldest stays whole in *kept until cbuffer_uninsert puts it back or a later insert takes its
// place. Returns 1 when the buffer was full, 0 when it grew; cbuffer_uninsert takes that.
static inline int cbuffer_insert_keeping(CBuffer* buf, void* data, void** kept) {
  if (buf->end == -1 || buf->end != buf->begin) {
    cbuffer_insert(buf, data);
    return 0;
  }
  const int slot = buf->end;
  void* oldest = buf->array[slot];
  buf->array[slot] = *kept;
  *kept = oldest;
  cbuffer_insert(buf, data);
  return 1;
}

// Swaps the oldest element object of a full buffer with *kept, as cbuffer_insert_keeping does
// before it fills the slot; for a caller that fills the slot itself and then calls
// cbuffer_rotate. Does nothing to a buffer that is not full.
static inline void cbuffer_swap_oldest(CBuffer* buf, void** kept) {
  if (buf->end == -1 || buf->end != buf->begin) return;
  void* oldest = buf->array[buf->begin];
  buf->array[buf->begin] = *kept;
  *kept = oldest;
}

// Undoes the last insert (or swap and rotate): `was_full` as cbuffer_insert_keeping returned
// it. A buffer that grew loses its newest element (its object stays in its slot for reuse); a
// full one gets back the oldest from *kept, and the newest goes into *kept.
static inline void cbuffer_uninsert(CBuffer* buf, int was_full, void** kept) {
  if (buf->end == -1) return;
  if (was_full) {
    const int slot = (buf->end + buf->capacity - 1) % buf->capacity;
    buf->end = buf->begin = slot;
    void* newest = buf->array[slot];
    buf->array[slot] = *kept;
    *kept = newest;
    return;
  }
  if (cbuffer_num_elems(buf) == 1) {
    buf->end = -1;
  } else {
    buf->end = (buf->end + buf->capacity - 1) % buf->capacity;
  }
}

// Empties the buffer. The element objects stay in their slots and are refilled by later
// inserts, so emptying allocates nothing and cannot fail. A record that was only allocated
// stays as it is.
static inline void cbuffer_clear(CBuffer* buf) {
  if (buf->array == NULL) return;
  buf->begin = 0;
  buf->end = -1;
}

// Gives the buffer new_capacity slots (at least 1). The oldest elements stay, in order, moved
// and not copied; when the capacity shrinks the newest are passed to elem_destroy. When the
// new slot array cannot be obtained the buffer stays exactly as it was.
static inline void cbuffer_resize(CBuffer* buf, int new_capacity) {
  void** new_array = (void**)calloc((size_t)new_capacity, sizeof(void*));
  if (new_array == NULL) return;
  const int common_capacity = buf->capacity < new_capacity ? buf->capacity : new_capacity;
  const int num_elems = cbuffer_num_elems(buf);
  int new_end = -1;
  if (num_elems > 0) {
    const int retained = num_elems < common_capacity ? num_elems : common_capacity;
    for (int i = 0; i < retained; ++i) new_array[i] = buf->array[(buf->begin + i) % buf->capacity];
    for (int i = new_capacity; i < num_elems; ++i) {
      void* dropped = buf->array[(buf->begin + i) % buf->capacity];
      if (dropped != NULL) buf->elem_destroy(dropped);
    }
    new_end = retained % new_capacity;
  }
  free(buf->array);
  buf->array = new_array;
  buf->capacity = new_capacity;
  buf->begin = 0;
  buf->end = new_end;
}

// Passes every element object to elem_destroy (slot order) and releases the slot array and
// the record. A record that was only allocated releases the record alone.
static inline void cbuffer_destroy(CBuffer* buf) {
  if (buf->array != NULL) {
    for (int i = 0; i < buf->capacity; ++i)
      if (buf->array[i] != NULL) buf->elem_destroy(buf->array[i]);
    free(buf->array);
  }
  free(buf);
}

#endif
