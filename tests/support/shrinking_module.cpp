// SPDX-License-Identifier: MIT
// A module with the real entry points and descriptors whose step never fills its output: it
// shrinks the output frame to one pixel, as a module that lost its memory might leave it. A host
// must notice that the output did not take the input's size and never use that frame.
#include <stdlib.h>

#include "vornel/vornel.h"

extern "C" {

int init(logT) { return 1; }
void shutDown(void) {}
MyInstance* construct(void) { return static_cast<MyInstance*>(calloc(1, sizeof(MyInstance))); }
void destruct(MyInstance* my) { free(my); }
void update(void* instance) {
  Instance* inst = static_cast<Instance*>(instance);
  if (inst->out_r == NULL) return;
  inst->out_r->xsize = 1;
  inst->out_r->ysize = 1;
}
}
