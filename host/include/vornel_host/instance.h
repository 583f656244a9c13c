// SPDX-License-Identifier: MIT
// One module instance as the host drives it: host-owned value objects for every input and
// output, set to the descriptors' defaults, bound with setInput and setOutput, and update once
// per frame.
#ifndef VORNEL_HOST_INSTANCE_H
#define VORNEL_HOST_INSTANCE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "numbertype/numbertype.h"
#include "vornel/vornel_coefficients.h"
#include "vornel_host/frame.h"
#include "vornel_host/module.h"

namespace vornel::host {

class HostInstance {
 public:
  // newInstance, then a value object per input (NumberType set to its default, or a frame)
  // and per output, all bound. Fails on an input type this host does not know, a default that
  // is not a number, or a null instance.
  static Result<std::unique_ptr<HostInstance>> create(const Api& api, const ModuleDescription& description);
  ~HostInstance();  // deleteInstance; the value objects are the host's and are freed after it
  HostInstance(const HostInstance&) = delete;
  HostInstance& operator=(const HostInstance&) = delete;

  // The number input with this id, or null.
  NumberType* number(std::string_view id);
  // The number input at this index, or null when it is not a number input.
  NumberType* number(int index);
  // The first frame input and the first output.
  HostFrame& input_frame() { return *frames_[static_cast<size_t>(frame_input_)]; }
  HostFrame& output_frame() { return *outputs_.front(); }

  // Sets a number input by id; false when there is none.
  bool set(std::string_view id, double value);
  // Sets the eight coefficient inputs a0..b3; fails, naming it, when one of them is missing.
  Status set_coefficients(const VornelCoefficients& c);
  // Binds every input and output again (after a slot was bound to another object).
  void bind_all();
  void update() {
    if (handle_ != nullptr) api_.update(handle_);
  }

  // A warm start through the entry points, as a host without the core step can have one:
  // eight recorded steps of the current input frame with the identity coefficients fill both
  // histories with it, as the core's vornel_prime does; then the inputs are as they were. The
  // output frame holds the input after it. Fails, changing nothing, when the module lacks the
  // record switch or a coefficient.
  Status prime();
  // Starts afresh (empty histories): deleteInstance and newInstance, the value objects kept
  // and bound again. Fails, leaving no instance, when newInstance does.
  Status restart();

  ModuleInstanceID handle() const { return handle_; }
  const Api& api() const { return api_; }

 private:
  explicit HostInstance(const Api& api) : api_(api) {}
  Api api_;
  std::vector<std::string> ids_;  // per input
  ModuleInstanceID handle_ = nullptr;
  std::vector<std::unique_ptr<NumberType>> numbers_;  // per input; null for frame inputs
  std::vector<std::unique_ptr<HostFrame>> frames_;    // per input; null for number inputs
  std::vector<std::unique_ptr<HostFrame>> outputs_;
  int frame_input_ = -1;
};

// A module loaded from path and described, with one instance of it, bound: what a tool that
// drives one instance needs. The members go in reverse order, so the instance is deleted
// before the module is unloaded.
struct LoadedInstance {
  std::shared_ptr<Module> module;
  ModuleDescription description;
  std::unique_ptr<HostInstance> instance;
};
Result<LoadedInstance> load_instance(const std::string& path);

}  // namespace vornel::host

#endif
