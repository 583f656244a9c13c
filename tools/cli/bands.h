// SPDX-License-Identifier: MIT
// The filter over whole frames in horizontal bands, one module instance per band, each band on
// its own thread. The filter works per pixel and a run keeps one frame size, so the bands
// together give exactly the frames one instance would; the module itself stays free of
// threads. Each instance reads the host's input rows and writes the host's output rows in
// place.
#ifndef VORNEL_CLI_BANDS_H
#define VORNEL_CLI_BANDS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "vornel_host/instance.h"

namespace vornel::cli {

class BandedFilter {
 public:
  // `bands` instances over frames of width x height (at most one band per row).
  static vornel::host::Result<std::unique_ptr<BandedFilter>> create(const LoadedModule& module, int width, int height,
                                                                    int bands);
  ~BandedFilter();
  BandedFilter(const BandedFilter&) = delete;
  BandedFilter& operator=(const BandedFilter&) = delete;

  // Sets a number input of every band's instance.
  void set(const std::string& id, double value);
  // One step over a whole frame: in and out are width x height words, rows packed. With prime,
  // each instance first fills its histories with its rows of `in` (a warm start, through the
  // entry points). Fails when an instance did not write its band in place at its size (its
  // output frame took another size or other storage): the output is then not the filter's and
  // must not be used.
  vornel::host::Status step(const uint32_t* in, uint32_t* out, bool prime = false);
  // Empties every instance's histories (a new instance each, the inputs kept); between steps.
  vornel::host::Status restart();
  int bands() const { return static_cast<int>(bands_.size()); }

 private:
  struct Band {
    std::unique_ptr<vornel::host::HostInstance> instance;
    int first_row = 0, rows = 0;
  };
  BandedFilter() = default;
  void run_band(size_t b);
  void worker(size_t b);

  int width_ = 0, height_ = 0;
  std::vector<Band> bands_;
  const uint32_t* in_ = nullptr;
  uint32_t* out_ = nullptr;
  bool prime_ = false;
  std::vector<char> ok_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  long generation_ = 0;
  size_t pending_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vornel::cli

#endif
