// SPDX-License-Identifier: MIT
// Loading a module and learning what it is, the way the host engine does: dlopen, resolve the
// entry points by name, initSO with a log callback, read and parse the descriptors and the
// info block.
#ifndef VORNEL_HOST_MODULE_H
#define VORNEL_HOST_MODULE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dllmodule.h"
#include "vornel_host/descriptor.h"
#include "vornel_host/icon.h"
#include "vornel_host/result.h"

struct MyInstance;

namespace vornel::host {

// The fourteen entry points of a module, each as X(result, name, parameters): the one list
// from which Api's fields, the names and the loader's lookups are all made.
#define VORNEL_HOST_ENTRY_POINTS(X)                                 \
  X(const char*, getSpec, (void))                                   \
  X(const char*, getInputSpec, (int index))                         \
  X(const char*, getOutputSpec, (int index))                        \
  X(int, getInfo, (char* buf, int bufLen))                          \
  X(int, initSO, (log2T log_function))                              \
  X(int, init, (logT log_function))                                 \
  X(void, shutDown, (void))                                         \
  X(ModuleInstanceID, newInstance, (void))                          \
  X(void, deleteInstance, (void* instance))                         \
  X(int, setInput, (void* instance, int index, void* typePointer))  \
  X(int, setOutput, (void* instance, int index, void* typePointer)) \
  X(MyInstance*, construct, (void))                                 \
  X(void, destruct, (MyInstance * my))                              \
  X(void, update, (void* instance))

struct Api {
#define VORNEL_HOST_API_FIELD(result, name, parameters) result(*name) parameters;
  VORNEL_HOST_ENTRY_POINTS(VORNEL_HOST_API_FIELD)
#undef VORNEL_HOST_API_FIELD
};

#define VORNEL_HOST_COUNT_ONE(result, name, parameters) +1
inline constexpr size_t kEntryPointCount = 0 VORNEL_HOST_ENTRY_POINTS(VORNEL_HOST_COUNT_ONE);
#undef VORNEL_HOST_COUNT_ONE

// The names of the entry points, in the order of Api's fields.
extern const char* const kEntryPointNames[kEntryPointCount];

// What the host's log callback has received.
struct LogRecord {
  int level;
  std::string module;
  std::string message;
};

// The harness's log callback: records every message (see log_records) and, when the
// environment variable VORNEL_HOST_LOG is set, also writes it to standard error.
void host_log(int level, const char* module_name, const char* msg);
std::vector<LogRecord> log_records();
void clear_log_records();

struct InputDescription {
  int index = 0;
  std::string id;
  std::string type;                          // "typ_NumberType", "typ_FrameBufferType", ...
  std::optional<std::string> default_value;  // the text of "default", when the spec has one
  bool is_const = false;
  bool strong_dependency = false;
  std::string display_name;     // from the info text
  std::vector<Entry> settings;  // widget settings from the info text
  const std::string* setting(std::string_view key) const;
};

struct OutputDescription {
  int index = 0;
  std::string id;
  std::string type;
  std::string display_name;
};

struct ModuleDescription {
  std::string name;  // the module spec's name, e.g. "mod_vornel"
  bool deterministic = false;
  std::string display_name;  // the info text's name
  std::string group;
  std::string icon_type;  // the info text's "type", e.g. "xpm"
  std::vector<InputDescription> inputs;
  std::vector<OutputDescription> outputs;
  std::string info_text;
  std::vector<std::string> icon_lines;
  Icon icon;
};

// Reads every descriptor through the entry points and checks that they agree with one another
// (counts, one spec per index, an info block that holds exactly the text and the icon).
Result<ModuleDescription> describe(const Api& api);

class Module {
 public:
  // dlopen(RTLD_NOW | RTLD_LOCAL), resolves the entry points, and calls initSO(log).
  static Result<std::shared_ptr<Module>> load(const std::string& path, log2T log = host_log);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const Api& api() const { return api_; }
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  void* handle_ = nullptr;
  Api api_{};
  std::string path_;
};

// Where the module is when nothing else says: $VORNEL_MODULE, else vornel.so beside the
// running program, one folder above it, or in ../lib/vornel/ (where `cmake --install` puts it).
std::string default_module_path();

}  // namespace vornel::host

#endif
