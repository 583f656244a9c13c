// SPDX-License-Identifier: MIT
// What the host and a module agree on: the instance handle, the log callback types, and the
// marker that makes a function one of the module's exported entry points.
#ifndef VORNEL_DLLMODULE_H
#define VORNEL_DLLMODULE_H

// An opaque handle of one module instance, as newInstance returns it.
typedef void* ModuleInstanceID;

// The module's log function: level, message.
typedef void (*logT)(int level, const char* msg);

// The host's log callback: level, module name, message.
typedef void (*log2T)(int level, const char* module_name, const char* msg);

// Everything is built with hidden visibility; entry points are marked to be exported, and the
// module's linker version script keeps the export list to exactly those.
#define DLL_EXPORT __attribute__((visibility("default")))

#endif
