// SPDX-License-Identifier: MIT
#include "vornel_host/instance.h"

#include <charconv>

namespace vornel::host {

// Runs one instance of a module and owns the number and frame slots it is bound to. create makes a
// slot for each described input and output, asks the module for an instance and binds the slots;
// callers then change numbers in place through set or number. ids_, numbers_ and frames_ run in
// parallel by input index, and each input has a slot in exactly one of the latter two. Every
// newInstance must be followed by bind_all.
Result<std::unique_ptr<HostInstance>> HostInstance::create(const Api& api, const ModuleDescription& description) {
  std::unique_ptr<HostInstance> inst(new HostInstance(api));
  for (const InputDescription& in : description.inputs) {
    inst->ids_.push_back(in.id);
    if (in.type == "typ_NumberType") {
      double value = 0;
      if (in.default_value) {
        const std::string& text = *in.default_value;
        // The whole text must be a number: for "0.5x" the parse stops at the x and the default is
        // refused. An input without a default starts at 0.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size())
          return Error{"input \"" + in.id + "\" has a default that is not a number: \"" + text + "\""};
      }
      inst->numbers_.push_back(std::make_unique<NumberType>(NumberType{value}));
      inst->frames_.push_back(nullptr);
    } else if (in.type == "typ_FrameBufferType") {
      inst->numbers_.push_back(nullptr);
      inst->frames_.push_back(std::make_unique<HostFrame>());
      // Only the first frame input is remembered here, though each one gets its own frame.
      if (inst->frame_input_ < 0) inst->frame_input_ = in.index;
    } else {
      return Error{"input \"" + in.id + "\" has the type \"" + in.type + "\", which this host does not know"};
    }
  }
  for (const OutputDescription& out : description.outputs) {
    if (out.type != "typ_FrameBufferType")
      return Error{"output \"" + out.id + "\" has the type \"" + out.type + "\", which this host does not know"};
    inst->outputs_.push_back(std::make_unique<HostFrame>());
  }
  if (inst->frame_input_ < 0 || inst->outputs_.empty())
    return Error{"the module has no frame input or no output; this host filters frames"};
  // Comes last because bind_all hands out the slots' addresses, and so that a refused description
  // leaves no module instance behind.
  inst->handle_ = api.newInstance();
  if (inst->handle_ == nullptr) return Error{"newInstance failed (out of memory)"};
  inst->bind_all();
  return inst;
}

HostInstance::~HostInstance() {
  if (handle_ != nullptr) api_.deleteInstance(handle_);
}

// Null for an unknown id and also for a frame input, whose entry in numbers_ is null.
NumberType* HostInstance::number(std::string_view id) {
  for (size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return numbers_[i].get();
  return nullptr;
}

NumberType* HostInstance::number(int index) {
  return index >= 0 && static_cast<size_t>(index) < numbers_.size() ? numbers_[static_cast<size_t>(index)].get()
                                                                    : nullptr;
}

bool HostInstance::set(std::string_view id, double value) {
  NumberType* n = number(id);
  if (n == nullptr) return false;
  n->number = value;
  return true;
}

// Stops at the first missing input, leaving the earlier coefficients already changed.
Status HostInstance::set_coefficients(const VornelCoefficients& c) {
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    if (!set(VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&c, i)))
      return Error{std::string("the module has no number input \"") + VORNEL_COEFFICIENT_NAMES[i] + "\""};
  return {};
}

Status HostInstance::prime() {
  std::vector<double> kept;
  // Frame inputs get a placeholder 0, so that kept has the same indices as numbers_.
  for (const auto& n : numbers_) kept.push_back(n ? n->number : 0);
  Status identity = set_coefficients(vornel_coefficients_default());  // a0 = b0 = 1: the newest frame unchanged
  if (identity && !set("record", 1)) identity = Error{"the module has no number input \"record\""};
  // From empty histories, four recorded steps give cleared frames and the next four give copies of
  // the input, which push the cleared ones out of the output history.
  if (identity)
    for (int i = 0; i < 8; ++i) update();
  // Runs on failure too, since some of the values may have been overwritten by then.
  for (size_t i = 0; i < numbers_.size(); ++i)
    if (numbers_[i]) numbers_[i]->number = kept[i];
  return identity;
}

// Drops the filter's history but keeps the slots, so numbers set earlier still apply to the new
// instance.
Status HostInstance::restart() {
  if (handle_ != nullptr) api_.deleteInstance(handle_);
  handle_ = api_.newInstance();
  if (handle_ == nullptr) return Error{"newInstance failed (out of memory)"};
  bind_all();
  return {};
}

void HostInstance::bind_all() {
  for (size_t i = 0; i < numbers_.size(); ++i)
    api_.setInput(handle_, static_cast<int>(i),
                  numbers_[i] ? static_cast<void*>(numbers_[i].get()) : static_cast<void*>(frames_[i]->get()));
  for (size_t i = 0; i < outputs_.size(); ++i) api_.setOutput(handle_, static_cast<int>(i), outputs_[i]->get());
}

Result<LoadedInstance> load_instance(const std::string& path) {
  LoadedInstance l;
  auto module = Module::load(path);
  if (!module) return Error{module.error()};
  l.module = *module;
  auto description = describe(l.module->api());
  if (!description) return Error{description.error()};
  l.description = std::move(*description);
  auto inst = HostInstance::create(l.module->api(), l.description);
  if (!inst) return Error{inst.error()};
  l.instance = std::move(*inst);
  return l;
}

}  // namespace vornel::host
