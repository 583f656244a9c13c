// SPDX-License-Identifier: MIT
// A module-private header included from a host target: this must not build.
#include "vornel/vornel.h"

int boundary_probe_internals() { return static_cast<int>(sizeof(MyInstance)); }
