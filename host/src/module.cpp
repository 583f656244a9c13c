// SPDX-License-Identifier: MIT
#include "vornel_host/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vornel::host {

// Loads a module, gathers its description of itself and keeps the log it writes. Module::load
// opens the library, fills Api by symbol name and calls initSO; the destructor undoes this.
// describe starts with the module spec, whose counts drive the reading of the input and output
// specs, and ends with read_info, which matches the info text's lists to those specs by position
// and decodes the icon. Errors pass upwards as Error values, mostly with the name of the item
// being read. The log records are shared by the whole process under one mutex.
const char* const kEntryPointNames[kEntryPointCount] = {
#define VORNEL_HOST_ENTRY_POINT_NAME(result, name, parameters) #name,
    VORNEL_HOST_ENTRY_POINTS(VORNEL_HOST_ENTRY_POINT_NAME)
#undef VORNEL_HOST_ENTRY_POINT_NAME
};

namespace {

// Held for every access to g_log, and by host_log also while it prints, so printed lines keep the
// order of the records.
std::mutex g_log_mutex;
std::vector<LogRecord> g_log;

template <class T>
Result<T> fail(const std::string& e) {
  return Error{e};
}

// The null test must come before parse_record, because building a string_view from a null pointer
// is undefined. The kind test catches an entry point that answers with another sort of descriptor.
Result<Record> read_record(const char* text, const std::string& what, const std::string& kind) {
  if (text == nullptr) return Error{what + " is missing (null)"};
  Result<Record> rec = parse_record(text);
  if (!rec) return Error{what + ": " + rec.error()};
  if (rec->kind != kind) return Error{what + " is a \"" + rec->kind + "\", not a \"" + kind + "\""};
  return rec;
}

Result<int> count_entry(const Record& rec, const char* key, const std::string& what) {
  const Entry* e = rec.find(key);
  if (e == nullptr) return Error{what + " has no \"" + key + "\""};
  char* end = nullptr;
  const long n = std::strtol(e->value.c_str(), &end, 10);
  // The empty text needs its own test: strtol reads nothing from it and stops on the NUL, which
  // would pass as 0. "12x" stops at the x and is refused. A number too large for long comes back
  // as LONG_MAX and fails the upper limit, which also keeps the cast to int exact.
  if (e->value.empty() || *end != '\0' || n < 0 || n > 1000)
    return Error{what + ": \"" + key + "\" is not a count: \"" + e->value + "\""};
  return static_cast<int>(n);
}

// Only a missing key is an error; "id=[]" passes as an empty string.
Result<std::string> required(const Record& rec, const char* key, const std::string& what) {
  const Entry* e = rec.find(key);
  if (e == nullptr) return Error{what + " has no \"" + key + "\""};
  return e->value;
}

// A missing key counts as false, as does any value other than exactly "true".
bool is_true(const Record& rec, const char* key) {
  const Entry* e = rec.find(key);
  return e != nullptr && e->value == "true";
}

// The info block: the info text with its NUL, then every icon line with its NUL.
Status read_info(const Api& api, ModuleDescription& d) {
  // The first call, without a buffer, asks for the size; the second must report that same size
  // after filling the block.
  const int size = api.getInfo(nullptr, 0);
  if (size <= 0) return Error{"getInfo reports an info block of " + std::to_string(size) + " bytes"};
  std::vector<char> block(static_cast<size_t>(size));
  const int filled = api.getInfo(block.data(), size);
  if (filled != size)
    return Error{"getInfo filled " + std::to_string(filled) + " bytes of a block it said is " + std::to_string(size)};
  std::vector<std::string> strings;
  // Cuts the block at each NUL: the five bytes "ab\0c\0" give "ab" from offset 0 and "c" from
  // offset 3, and the loop ends at 5. Bytes after the last NUL are an error. As size is above 0,
  // at least one string exists when strings[0] is read below.
  for (size_t start = 0; start < block.size();) {
    const void* nul = std::memchr(block.data() + start, '\0', block.size() - start);
    if (nul == nullptr) return Error{"the info block does not end with a NUL"};
    const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - block.data());
    strings.emplace_back(block.data() + start, end - start);
    start = end + 1;
  }
  d.info_text = strings[0];
  Result<Record> info = read_record(d.info_text.c_str(), "the info text", "info");
  if (!info) return Error{info.error()};
  for (const char* key : {"name", "group", "type"})
    if (!info->find(key)) return Error{std::string("the info text has no \"") + key + "\""};
  d.display_name = info->find("name")->value;
  d.group = info->find("group")->value;
  d.icon_type = info->find("type")->value;

  // The expected counts come from the vectors in d, so describe must have filled both before
  // calling read_info. Both keys must be present even when a count is 0.
  for (const auto& [key, count] :
       {std::pair<const char*, size_t>{"inputs", d.inputs.size()}, {"outputs", d.outputs.size()}}) {
    const Entry* e = info->find(key);
    if (e == nullptr) return Error{std::string("the info text has no \"") + key + "\""};
    Result<std::vector<ListItem>> items = parse_list(e->value);
    if (!items) return Error{std::string("the info text's ") + key + ": " + items.error()};
    // Equal sizes make i a valid index into the parsed items as well as into d.inputs or d.outputs
    // in the loop below.
    if (items->size() != count)
      return Error{std::string("the info text lists ") + std::to_string(items->size()) + " " + key +
                   "; the module spec says " + std::to_string(count)};
    for (size_t i = 0; i < count; ++i) {
      if (std::string(key) == "inputs") {
        d.inputs[i].display_name = (*items)[i].name;
        d.inputs[i].settings = (*items)[i].settings;
      } else {
        d.outputs[i].display_name = (*items)[i].name;
      }
    }
  }

  if (d.icon_type != "xpm") return Error{"the icon is of type \"" + d.icon_type + "\"; this host reads xpm"};
  if (strings.size() < 2) return Error{"the info block holds no icon"};
  Result<size_t> lines = xpm_line_count(strings[1]);
  if (!lines) return Error{lines.error()};
  // The strings after the info text must be exactly the icon: a header announcing 21 lines needs
  // 22 strings in all, with none left over.
  if (strings.size() - 1 != *lines)
    return Error{"the info block holds " + std::to_string(strings.size() - 1) +
                 " icon lines; the icon's header announces " + std::to_string(*lines)};
  d.icon_lines.assign(strings.begin() + 1, strings.end());
  Result<Icon> icon = decode_xpm(d.icon_lines);
  if (!icon) return Error{icon.error()};
  d.icon = std::move(*icon);
  return {};
}

}  // namespace

// Copies both texts into the record, so the caller's buffers need not outlive the call; a null
// text is stored as empty. The environment variable is looked up on each message, and a newline is
// added in print only when the message does not end with one.
void host_log(int level, const char* module_name, const char* msg) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back({level, module_name ? module_name : "", msg ? msg : ""});
  if (std::getenv("VORNEL_HOST_LOG") != nullptr)
    std::fprintf(stderr, "[%s %d] %s%s", module_name ? module_name : "?", level, msg ? msg : "",
                 msg && *msg && msg[std::strlen(msg) - 1] == '\n' ? "" : "\n");
}

// Returns a copy made under the lock, so the caller can walk it while further messages arrive.
std::vector<LogRecord> log_records() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

void clear_log_records() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.clear();
}

// The pointer refers into settings and is valid only until that vector changes.
const std::string* InputDescription::setting(std::string_view key) const {
  for (const Entry& e : settings)
    if (e.key == key) return &e.value;
  return nullptr;
}

Result<ModuleDescription> describe(const Api& api) {
  ModuleDescription d;
  Result<Record> spec = read_record(api.getSpec(), "the module spec", "mod_spec");
  if (!spec) return Error{spec.error()};
  Result<std::string> name = required(*spec, "name", "the module spec");
  if (!name) return Error{name.error()};
  d.name = *name;
  d.deterministic = spec->find("deterministic") && spec->find("deterministic")->value == "true";
  Result<int> inputs = count_entry(*spec, "number_of_inputs", "the module spec");
  if (!inputs) return Error{inputs.error()};
  Result<int> outputs = count_entry(*spec, "number_of_outputs", "the module spec");
  if (!outputs) return Error{outputs.error()};

  for (int i = 0; i < *inputs; ++i) {
    const std::string what = "input spec " + std::to_string(i);
    Result<Record> rec = read_record(api.getInputSpec(i), what, "input_spec");
    if (!rec) return Error{rec.error()};
    InputDescription in;
    // The index equals the position in d.inputs, which HostInstance relies on when it binds slots
    // by position.
    in.index = i;
    Result<std::string> id = required(*rec, "id", what);
    Result<std::string> type = required(*rec, "type", what);
    if (!id || !type) return Error{!id ? id.error() : type.error()};
    in.id = *id;
    in.type = *type;
    if (const Entry* def = rec->find("default")) in.default_value = def->value;
    in.is_const = is_true(*rec, "const");
    in.strong_dependency = is_true(*rec, "strong_dependency");
    d.inputs.push_back(std::move(in));
  }
  // Probes one past the end: with a count of 2 the valid indices are 0 and 1, so index 2 must give
  // null. This catches a module spec that announces too few inputs.
  if (api.getInputSpec(*inputs) != nullptr)
    return Error{"getInputSpec answers for index " + std::to_string(*inputs) + ", beyond the module spec's count"};
  for (int i = 0; i < *outputs; ++i) {
    const std::string what = "output spec " + std::to_string(i);
    Result<Record> rec = read_record(api.getOutputSpec(i), what, "output_spec");
    if (!rec) return Error{rec.error()};
    Result<std::string> id = required(*rec, "id", what);
    Result<std::string> type = required(*rec, "type", what);
    if (!id || !type) return Error{!id ? id.error() : type.error()};
    // The display name stays empty until read_info fills it from the info text.
    d.outputs.push_back({i, *id, *type, ""});
  }
  if (api.getOutputSpec(*outputs) != nullptr)
    return Error{"getOutputSpec answers for index " + std::to_string(*outputs) + ", beyond the module spec's count"};
  // Has to come last, as it compares the info text with the inputs and outputs collected above.
  if (Status info = read_info(api, d); !info) return Error{info.error()};
  return d;
}

Result<std::shared_ptr<Module>> Module::load(const std::string& path, log2T log) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read once into a variable because dlerror clears its message when called, so a second call
    // would return null.
    const char* why = dlerror();
    return Error{"cannot load module " + path + ": " + (why ? why : "unknown error")};
  }
  // From here on m owns the handle, so the error returns below close the library through the
  // destructor. The constructor is private, which rules out make_shared.
  std::shared_ptr<Module> m(new Module());
  m->handle_ = handle;
  m->path_ = path;
  Api& a = m->api_;
  std::string missing;
// Expands to one dlsym lookup for each entry point, cast to the type of its field. dlsym checks
// names only, not signatures. Missing names are collected rather than returned at the first, so
// the error can read "init, update".
#define VORNEL_HOST_RESOLVE(result, name, parameters)                \
  a.name = reinterpret_cast<decltype(a.name)>(dlsym(handle, #name)); \
  if (a.name == nullptr) missing += std::string(missing.empty() ? "" : ", ") + #name;
  VORNEL_HOST_ENTRY_POINTS(VORNEL_HOST_RESOLVE)
#undef VORNEL_HOST_RESOLVE
  if (!missing.empty()) return Error{"module " + path + " lacks the entry points " + missing};
  if (a.initSO(log) != 1) return Error{"module " + path + ": initSO did not report success"};
  return m;
}

// shutDown must run before dlclose, which may unmap its code. It can be null when load gave up on
// a module lacking that entry point. Pointers copied from api() must not be called after this.
Module::~Module() {
  if (handle_ != nullptr) {
    if (api_.shutDown != nullptr) api_.shutDown();
    dlclose(handle_);
  }
}

std::string default_module_path() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("VORNEL_MODULE"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto dir = self.parent_path();
    // For a program at /opt/demo/bin/tool this tries /opt/demo/bin/vornel.so, /opt/demo/vornel.so
    // and /opt/demo/lib/vornel/vornel.so, and the first that exists wins. The ec overload reports
    // trouble as "not there" instead of throwing.
    for (const auto& candidate :
         {dir / "vornel.so", dir.parent_path() / "vornel.so", dir.parent_path() / "lib/vornel/vornel.so"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
  }
  // A name without a slash makes dlopen search the system's library paths, not the current folder.
  return "vornel.so";
}

}  // namespace vornel::host
