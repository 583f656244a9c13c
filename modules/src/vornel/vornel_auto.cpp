// SPDX-License-Identifier: MIT
// The module's boundary with the host: the exported entry points, the log chain, the
// descriptor texts, the info text and the icon.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/dllmodule.h"
#include "engine/dllutils.h"
#include "vornel/vornel.h"

namespace {

// The host's log callback, set by initSO; null until then, and logging then does nothing.
log2T s_log_function = NULL;

// The module's log function, handed to init.
void logger(int level, const char* msg) {
  if (s_log_function == NULL) return;
  s_log_function(level, "mod_vornel", msg);
}

const char* const mod_spec =
    "mod_spec { name=[mod_vornel] number_of_inputs=[10] number_of_outputs=[1] deterministic=[true] }";

// Indexed by the Inputs enumeration.
const char* const input_spec[] = {
    "input_spec { type=typ_NumberType id=record const=true strong_dependency=true default=[1] } ",
    "input_spec { type=typ_FrameBufferType id=frame const=true strong_dependency=true  } ",
    "input_spec { type=typ_NumberType id=a0 const=true strong_dependency=true default=[1] } ",
    "input_spec { type=typ_NumberType id=a1 const=true strong_dependency=true default=[0] } ",
    "input_spec { type=typ_NumberType id=a2 const=true strong_dependency=true default=[0] } ",
    "input_spec { type=typ_NumberType id=a3 const=true strong_dependency=true default=[0] } ",
    "input_spec { type=typ_NumberType id=b0 const=true strong_dependency=true default=[1] } ",
    "input_spec { type=typ_NumberType id=b1 const=true strong_dependency=true default=[0] } ",
    "input_spec { type=typ_NumberType id=b2 const=true strong_dependency=true default=[0] } ",
    "input_spec { type=typ_NumberType id=b3 const=true strong_dependency=true default=[0] } ",
};
const int input_count = (int)(sizeof input_spec / sizeof input_spec[0]);

// Indexed by the Outputs enumeration.
const char* const output_spec[] = {
    "output_spec { type=typ_FrameBufferType id=r } ",
};
const int output_count = (int)(sizeof output_spec / sizeof output_spec[0]);

// The user-facing description of the module and its parameters; the icon follows it in the
// info block.
const char* const INFO =
    "info { name=[Quivelle] group=[Custom] inputs=[10 Record{widget_type=[radio_button] false_value=[0] true_value=[1] "
    "help=[Record new images or keep the old ones] } "
    "Image a0{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a0] } "
    "a1{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a1] } "
    "a2{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a2] } "
    "a3{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[a3] } "
    "b0{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b0] } "
    "b1{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b1] } "
    "b2{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b2] } "
    "b3{lower_bound=[-10] widget_type=[number_selector] step_size=[0.01] higher_bound=[10] help=[b3] } "
    "] outputs=[1 Image ] type=xpm } ";

const char* const vornel_xpm[] = {
#include "vornel/vornel_xpm.inc"
};

}  // namespace

extern "C" {

const char* getSpec(void) { return mod_spec; }

const char* getInputSpec(int index) { return index >= 0 && index < input_count ? input_spec[index] : NULL; }

const char* getOutputSpec(int index) { return index >= 0 && index < output_count ? output_spec[index] : NULL; }

// Two-phase query: with a null buffer, or one shorter than the info block, returns the
// block's length and touches nothing; with a buffer large enough, fills it with the info text
// and the icon lines, each with its NUL, and returns the length. 0 when the temporary block
// cannot be allocated.
int getInfo(char* buf, int bufLen) {
  const int reqLen = (int)strlen(INFO) + 1 + xpm_size(vornel_xpm);
  if (buf == NULL || bufLen < reqLen) return reqLen;
  const int lines = xpm_num_lines(vornel_xpm);
  char* tmpBuf = (char*)malloc((size_t)reqLen);
  if (tmpBuf == NULL) {
    fputs("Could not allocate memory in getInfo\n", stdout);
    return 0;
  }
  const size_t info_size = strlen(INFO) + 1;
  memcpy(tmpBuf, INFO, info_size);
  size_t offset = info_size;
  for (int i = 0; i < lines; ++i) {
    const size_t line_size = strlen(vornel_xpm[i]) + 1;
    memcpy(tmpBuf + offset, vornel_xpm[i], line_size);
    offset += line_size;
  }
  memcpy(buf, tmpBuf, (size_t)reqLen);
  free(tmpBuf);
  return reqLen;
}

int initSO(log2T log_function) {
  s_log_function = log_function;
  return init(logger);
}

// A new instance with its filter state and eleven unbound (null) slots; null when memory
// runs out.
ModuleInstanceID newInstance(void) {
  InstancePtr inst = (InstancePtr)malloc(sizeof(Instance));
  if (inst == NULL) {
    logger(0, "Could not allocate memory for instance struct!\n");
    return NULL;
  }
  memset(inst, 0, sizeof(Instance));
  inst->my = construct();
  if (inst->my == NULL) {
    free(inst);
    return NULL;
  }
  return inst;
}

// Releases the instance and its filter state; the host's bound objects stay untouched. A
// null handle is ignored.
void deleteInstance(void* instance) {
  if (instance == NULL) return;
  InstancePtr inst = (InstancePtr)instance;
  destruct(inst->my);
  free(inst);
}

int setInput(void* instance, int index, void* typePointer) {
  InstancePtr inst = (InstancePtr)instance;
  NumberType* number = (NumberType*)typePointer;
  switch (index) {
    case in_record: inst->in_record = number; break;
    case in_frame: inst->in_frame = (FrameBufferType*)typePointer; break;
    case in_a0: inst->in_a0 = number; break;
    case in_a1: inst->in_a1 = number; break;
    case in_a2: inst->in_a2 = number; break;
    case in_a3: inst->in_a3 = number; break;
    case in_b0: inst->in_b0 = number; break;
    case in_b1: inst->in_b1 = number; break;
    case in_b2: inst->in_b2 = number; break;
    case in_b3: inst->in_b3 = number; break;
    default: break;
  }
  return 1;
}

int setOutput(void* instance, int index, void* typePointer) {
  InstancePtr inst = (InstancePtr)instance;
  if (index == out_r) inst->out_r = (FrameBufferType*)typePointer;
  return 0;
}

}  // extern "C"
