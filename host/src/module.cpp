#include "vornel_host/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vornel::host {

const char* const kEntryPointNames[14] = {"getSpec",     "getInputSpec",   "getOutputSpec", "getInfo",  "initSO",
                                          "init",        "shutDown",       "newInstance",   "deleteInstance",
                                          "setInput",    "setOutput",      "construct",     "destruct", "update"};

namespace {

std::mutex g_log_mutex;
std::vector<LogRecord> g_log;

template <class T>
Result<T> fail(const std::string& e) {
  return Result<T>::failure(e);
}

Result<Record> read_record(const char* text, const std::string& what, const std::string& kind) {
  if (text == nullptr) return fail<Record>(what + " is missing (null)");
  Result<Record> rec = parse_record(text);
  if (!rec) return fail<Record>(what + ": " + rec.error());
  if (rec->kind != kind) return fail<Record>(what + " is a \"" + rec->kind + "\", not a \"" + kind + "\"");
  return rec;
}

Result<int> count_entry(const Record& rec, const char* key, const std::string& what) {
  const Entry* e = rec.find(key);
  if (e == nullptr) return fail<int>(what + " has no \"" + key + "\"");
  char* end = nullptr;
  const long n = std::strtol(e->value.c_str(), &end, 10);
  if (e->value.empty() || *end != '\0' || n < 0 || n > 1000)
    return fail<int>(what + ": \"" + key + "\" is not a count: \"" + e->value + "\"");
  return static_cast<int>(n);
}

Result<std::string> required(const Record& rec, const char* key, const std::string& what) {
  const Entry* e = rec.find(key);
  if (e == nullptr) return fail<std::string>(what + " has no \"" + key + "\"");
  return e->value;
}

bool is_true(const Record& rec, const char* key) {
  const Entry* e = rec.find(key);
  return e != nullptr && e->value == "true";
}

// The info block: the info text with its NUL, then every icon line with its NUL.
Result<bool> read_info(const Api& api, ModuleDescription& d) {
  const int size = api.getInfo(nullptr, 0);
  if (size <= 0) return fail<bool>("getInfo reports an info block of " + std::to_string(size) + " bytes");
  std::vector<char> block(static_cast<size_t>(size));
  const int filled = api.getInfo(block.data(), size);
  if (filled != size)
    return fail<bool>("getInfo filled " + std::to_string(filled) + " bytes of a block it said is " +
                      std::to_string(size));
  std::vector<std::string> strings;
  for (size_t start = 0; start < block.size();) {
    const void* nul = std::memchr(block.data() + start, '\0', block.size() - start);
    if (nul == nullptr) return fail<bool>("the info block does not end with a NUL");
    const size_t end = static_cast<size_t>(static_cast<const char*>(nul) - block.data());
    strings.emplace_back(block.data() + start, end - start);
    start = end + 1;
  }
  d.info_text = strings[0];
  Result<Record> info = read_record(d.info_text.c_str(), "the info text", "info");
  if (!info) return fail<bool>(info.error());
  for (const char* key : {"name", "group", "type"})
    if (!info->find(key)) return fail<bool>(std::string("the info text has no \"") + key + "\"");
  d.display_name = info->find("name")->value;
  d.group = info->find("group")->value;
  d.icon_type = info->find("type")->value;

  for (const auto& [key, count] : {std::pair<const char*, size_t>{"inputs", d.inputs.size()}, {"outputs", d.outputs.size()}}) {
    const Entry* e = info->find(key);
    if (e == nullptr) return fail<bool>(std::string("the info text has no \"") + key + "\"");
    Result<std::vector<ListItem>> items = parse_list(e->value);
    if (!items) return fail<bool>(std::string("the info text's ") + key + ": " + items.error());
    if (items->size() != count)
      return fail<bool>(std::string("the info text lists ") + std::to_string(items->size()) + " " + key +
                        "; the module spec says " + std::to_string(count));
    for (size_t i = 0; i < count; ++i) {
      if (std::string(key) == "inputs") {
        d.inputs[i].display_name = (*items)[i].name;
        d.inputs[i].settings = (*items)[i].settings;
      } else {
        d.outputs[i].display_name = (*items)[i].name;
      }
    }
  }

  if (d.icon_type != "xpm") return fail<bool>("the icon is of type \"" + d.icon_type + "\"; this host reads xpm");
  if (strings.size() < 2) return fail<bool>("the info block holds no icon");
  Result<size_t> lines = xpm_line_count(strings[1]);
  if (!lines) return fail<bool>(lines.error());
  if (strings.size() - 1 != *lines)
    return fail<bool>("the info block holds " + std::to_string(strings.size() - 1) + " icon lines; the icon's header announces " +
                      std::to_string(*lines));
  d.icon_lines.assign(strings.begin() + 1, strings.end());
  Result<Icon> icon = decode_xpm(d.icon_lines);
  if (!icon) return fail<bool>(icon.error());
  d.icon = std::move(*icon);
  return true;
}

}  // namespace

void host_log(int level, const char* module_name, const char* msg) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back({level, module_name ? module_name : "", msg ? msg : ""});
  if (std::getenv("VORNEL_HOST_LOG") != nullptr)
    std::fprintf(stderr, "[%s %d] %s%s", module_name ? module_name : "?", level, msg ? msg : "",
                 msg && *msg && msg[std::strlen(msg) - 1] == '\n' ? "" : "\n");
}

std::vector<LogRecord> log_records() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

void clear_log_records() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.clear();
}

const std::string* InputDescription::setting(std::string_view key) const {
  for (const Entry& e : settings)
    if (e.key == key) return &e.value;
  return nullptr;
}

Result<ModuleDescription> describe(const Api& api) {
  ModuleDescription d;
  Result<Record> spec = read_record(api.getSpec(), "the module spec", "mod_spec");
  if (!spec) return fail<ModuleDescription>(spec.error());
  Result<std::string> name = required(*spec, "name", "the module spec");
  if (!name) return fail<ModuleDescription>(name.error());
  d.name = *name;
  d.deterministic = spec->find("deterministic") && spec->find("deterministic")->value == "true";
  Result<int> inputs = count_entry(*spec, "number_of_inputs", "the module spec");
  if (!inputs) return fail<ModuleDescription>(inputs.error());
  Result<int> outputs = count_entry(*spec, "number_of_outputs", "the module spec");
  if (!outputs) return fail<ModuleDescription>(outputs.error());

  for (int i = 0; i < *inputs; ++i) {
    const std::string what = "input spec " + std::to_string(i);
    Result<Record> rec = read_record(api.getInputSpec(i), what, "input_spec");
    if (!rec) return fail<ModuleDescription>(rec.error());
    InputDescription in;
    in.index = i;
    Result<std::string> id = required(*rec, "id", what);
    Result<std::string> type = required(*rec, "type", what);
    if (!id || !type) return fail<ModuleDescription>(!id ? id.error() : type.error());
    in.id = *id;
    in.type = *type;
    if (const Entry* def = rec->find("default")) in.default_value = def->value;
    in.is_const = is_true(*rec, "const");
    in.strong_dependency = is_true(*rec, "strong_dependency");
    d.inputs.push_back(std::move(in));
  }
  if (api.getInputSpec(*inputs) != nullptr)
    return fail<ModuleDescription>("getInputSpec answers for index " + std::to_string(*inputs) +
                                   ", beyond the module spec's count");
  for (int i = 0; i < *outputs; ++i) {
    const std::string what = "output spec " + std::to_string(i);
    Result<Record> rec = read_record(api.getOutputSpec(i), what, "output_spec");
    if (!rec) return fail<ModuleDescription>(rec.error());
    Result<std::string> id = required(*rec, "id", what);
    Result<std::string> type = required(*rec, "type", what);
    if (!id || !type) return fail<ModuleDescription>(!id ? id.error() : type.error());
    d.outputs.push_back({i, *id, *type, ""});
  }
  if (api.getOutputSpec(*outputs) != nullptr)
    return fail<ModuleDescription>("getOutputSpec answers for index " + std::to_string(*outputs) +
                                   ", beyond the module spec's count");
  Result<bool> info = read_info(api, d);
  if (!info) return fail<ModuleDescription>(info.error());
  return d;
}

Result<std::shared_ptr<Module>> Module::load(const std::string& path, log2T log) {
  using R = Result<std::shared_ptr<Module>>;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return R::failure("cannot load module " + path + ": " + (why ? why : "unknown error"));
  }
  std::shared_ptr<Module> m(new Module());
  m->handle_ = handle;
  m->path_ = path;
  void* slots[14];
  std::string missing;
  for (size_t i = 0; i < 14; ++i) {
    slots[i] = dlsym(handle, kEntryPointNames[i]);
    if (slots[i] == nullptr) missing += std::string(missing.empty() ? "" : ", ") + kEntryPointNames[i];
  }
  if (!missing.empty()) return R::failure("module " + path + " lacks the entry points " + missing);
  Api& a = m->api_;
  a.getSpec = reinterpret_cast<decltype(a.getSpec)>(slots[0]);
  a.getInputSpec = reinterpret_cast<decltype(a.getInputSpec)>(slots[1]);
  a.getOutputSpec = reinterpret_cast<decltype(a.getOutputSpec)>(slots[2]);
  a.getInfo = reinterpret_cast<decltype(a.getInfo)>(slots[3]);
  a.initSO = reinterpret_cast<decltype(a.initSO)>(slots[4]);
  a.init = reinterpret_cast<decltype(a.init)>(slots[5]);
  a.shutDown = reinterpret_cast<decltype(a.shutDown)>(slots[6]);
  a.newInstance = reinterpret_cast<decltype(a.newInstance)>(slots[7]);
  a.deleteInstance = reinterpret_cast<decltype(a.deleteInstance)>(slots[8]);
  a.setInput = reinterpret_cast<decltype(a.setInput)>(slots[9]);
  a.setOutput = reinterpret_cast<decltype(a.setOutput)>(slots[10]);
  a.construct = reinterpret_cast<decltype(a.construct)>(slots[11]);
  a.destruct = reinterpret_cast<decltype(a.destruct)>(slots[12]);
  a.update = reinterpret_cast<decltype(a.update)>(slots[13]);
  if (a.initSO(log) != 1) return R::failure("module " + path + ": initSO did not report success");
  return m;
}

Module::~Module() {
  if (handle_ != nullptr) {
    if (api_.shutDown != nullptr) api_.shutDown();
    dlclose(handle_);
  }
}

std::string default_module_path() {
  if (const char* env = std::getenv("VORNEL_MODULE"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto dir = self.parent_path();
    for (const auto& candidate : {dir / "vornel.so", dir.parent_path() / "vornel.so", dir.parent_path() / "lib/vornel/vornel.so"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate.string();
    }
  }
  return "vornel.so";
}

}  // namespace vornel::host
