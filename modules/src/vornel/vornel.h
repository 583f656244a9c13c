// SPDX-License-Identifier: MIT
// The records behind one instance of the filter and the filter's entry points.
#ifndef VORNEL_VORNEL_H
#define VORNEL_VORNEL_H

#include "engine/dllmodule.h"
#include "framebuffertype/framebuffertype.h"
#include "numbertype/numbertype.h"
#include "vornel/vornel_dispatch.h"

// Input slot numbers: the indices of setInput and getInputSpec.
enum Inputs {
  in_record = 0,
  in_frame = 1,
  in_a0 = 2,
  in_a1 = 3,
  in_a2 = 4,
  in_a3 = 5,
  in_b0 = 6,
  in_b1 = 7,
  in_b2 = 8,
  in_b3 = 9,
};

// Output slot numbers: the indices of setOutput and getOutputSpec.
enum Outputs {
  out_r = 0,
};

struct CBuffer;

// The filter state of one instance: the input history (recorded input frames) and the output
// history (stored output frames), four frames each, and their capacities (always four: set
// by construct, and nothing changes them); the dispatch table, filled once by construct for
// this CPU (vornel_dispatch.h); and the output of the last frozen step, which the next frozen
// step with the same coefficients and size copies instead of computing again.
struct MyInstance {
  CBuffer* x_buffer;
  CBuffer* y_buffer;
  int old_x_capacity;
  int old_y_capacity;
  VornelDispatch dispatch;
  FrameBufferType* frozen;  // null until the first frozen step computes
  int frozen_valid;         // frozen holds the output for frozen_coefficients
  VornelKernelCoefficients frozen_coefficients;
  // With keep_undo set (vornel_keep_undo), a recorded step does not refill the frames it
  // evicts: they wait in x_kept and y_kept, and the step can be undone. undo_ready says the
  // last step can be; x_was_full and y_was_full say how it changed each history.
  int keep_undo;
  int undo_ready;
  int undo_recorded;
  int x_was_full, y_was_full;
  void* x_kept;
  void* y_kept;
};
typedef MyInstance* MyInstancePtr;

// What the host holds as the instance handle: the filter state and the eleven slots. The
// value objects in the slots belong to the host.
struct Instance {
  MyInstance* my;
  NumberType* in_record;
  FrameBufferType* in_frame;
  NumberType* in_a0;
  NumberType* in_a1;
  NumberType* in_a2;
  NumberType* in_a3;
  NumberType* in_b0;
  NumberType* in_b1;
  NumberType* in_b2;
  NumberType* in_b3;
  FrameBufferType* out_r;
};
typedef Instance* InstancePtr;

// The module's entry points.
extern "C" {
// Descriptors: the module spec, the input spec of index 0..9 and the output spec of index 0
// (null for any other index), and the info block (two-phase: a null or short buffer yields the
// block's length, a long enough one is filled; 0 when memory runs out).
DLL_EXPORT const char* getSpec(void);
DLL_EXPORT const char* getInputSpec(int index);
DLL_EXPORT const char* getOutputSpec(int index);
DLL_EXPORT int getInfo(char* buf, int bufLen);

// Stores the host's log callback (null accepted) and initialises the logic; returns 1.
DLL_EXPORT int initSO(log2T log_function);
// Stores the module's log function for the filter logic; returns 1.
DLL_EXPORT int init(logT log_function);
// Does nothing: the module holds nothing that must be released before unloading.
DLL_EXPORT void shutDown(void);

// A new instance, or null when memory runs out.
DLL_EXPORT ModuleInstanceID newInstance(void);
DLL_EXPORT void deleteInstance(void* instance);
// Bind a host value object to input 0..9 (returns 1 for any index) or output 0 (returns 0
// for any index); other indices bind nothing.
DLL_EXPORT int setInput(void* instance, int index, void* typePointer);
DLL_EXPORT int setOutput(void* instance, int index, void* typePointer);

// A new filter state with two empty histories; null when memory runs out.
DLL_EXPORT MyInstance* construct(void);
// Releases a filter state made by construct, with every frame its histories hold.
DLL_EXPORT void destruct(MyInstance* my);
// One step: filters the frame bound to in_frame into the frame bound to out_r.
DLL_EXPORT void update(void* instance);
}

#endif
