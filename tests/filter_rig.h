// SPDX-License-Identifier: MIT
// Drives one filter instance in tests the way a host does, through the harness: host-owned
// value objects at the descriptors' defaults (record on, a0 = b0 = 1, the others 0), bound
// with setInput and setOutput.
//
// test_api() is defined by each test program: the entry points linked in directly, or those of
// vornel.so loaded with dlopen.
#ifndef VORNEL_TESTS_FILTER_RIG_H
#define VORNEL_TESTS_FILTER_RIG_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vornel/cbuffer.h"
#include "vornel/vornel.h"
#include "vornel_host/instance.h"

const vornel::host::Api& test_api();

// The module's description read through test_api(), once.
inline const vornel::host::ModuleDescription& test_description() {
  static const vornel::host::Result<vornel::host::ModuleDescription> d = vornel::host::describe(test_api());
  if (!d) {
    std::fprintf(stderr, "cannot describe the module: %s\n", d.error().c_str());
    std::abort();
  }
  return *d;
}

using vornel::host::HostFrame;

struct FilterRig {
  std::unique_ptr<vornel::host::HostInstance> host;

  FilterRig() {
    auto created = vornel::host::HostInstance::create(test_api(), test_description());
    if (!created) {
      std::fprintf(stderr, "cannot create an instance: %s\n", created.error().c_str());
      std::abort();
    }
    host = std::move(*created);
  }

  void set(Inputs input, double value) { host->number(static_cast<int>(input))->number = value; }
  HostFrame& in() { return host->input_frame(); }
  HostFrame& out() { return host->output_frame(); }
  void update() { host->update(); }

  // One update with a uniform w x h input frame; returns the output pixels.
  std::vector<uint32_t> step(int w, int h, uint32_t fill) {
    in().reset(w, h, fill);
    update();
    return out().copy();
  }
  std::vector<uint32_t> step(int w, int h, const std::vector<uint32_t>& pixels) {
    in().assign(w, h, pixels);
    update();
    return out().copy();
  }

  // The module's records behind the handle, for looking at the histories.
  const Instance* instance() const { return static_cast<const Instance*>(host->handle()); }
  int x_count() const { return cbuffer_num_elems(instance()->my->x_buffer); }
  int y_count() const { return cbuffer_num_elems(instance()->my->y_buffer); }
  const FrameBufferType* x_newest() const {
    return static_cast<const FrameBufferType*>(cbuffer_get_elem(instance()->my->x_buffer, x_count() - 1));
  }
  const FrameBufferType* y_newest() const {
    return static_cast<const FrameBufferType*>(cbuffer_get_elem(instance()->my->y_buffer, y_count() - 1));
  }
};

#endif
