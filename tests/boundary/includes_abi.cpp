// SPDX-License-Identifier: MIT
// What a host may include: the layouts it shares with the module, the coefficient value and the
// harness. This must build with a host target's include paths.
#include "basic_types.h"
#include "engine/dllmodule.h"
#include "framebuffertype/framebuffertype.h"
#include "numbertype/numbertype.h"
#include "vornel/vornel_coefficients.h"
#include "vornel_host/instance.h"

int boundary_probe_abi() { return static_cast<int>(sizeof(FrameBufferType) + sizeof(NumberType)); }
