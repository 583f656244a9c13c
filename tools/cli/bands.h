// SPDX-License-Identifier: MIT
// The filter over whole frames in horizontal bands, one module instance per band, the bands
// run as tasks of a work pool (work_pool.h), which vornel run's conversions share. The filter works per pixel and a run keeps one frame size, so the bands
// together give exactly the frames one instance would; the module itself stays free of
// threads. Each instance reads the host's input rows and writes the host's output rows in
// place. The keep-levels form (vornel_levels.h) runs in the same bands, a state of its own per
// band. A frame session (vornel_session_engine.h) drives it: the session decides every start,
// prime, record and form, and the bands only do as they are told.
#ifndef VORNEL_CLI_BANDS_H
#define VORNEL_CLI_BANDS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "work_pool.h"
#include "vornel/vornel_levels.h"
#include "vornel_host/instance.h"
#include "vornel_session_engine.h"

namespace vornel::cli {

class BandedFilter {
 public:
  // `bands` instances over frames of width x height (at most one band per row), stepped on
  // `pool`, which must outlive the filter; without one, on a pool of the filter's own with a
  // worker for each band but the first, which runs on the thread that steps.
  static vornel::host::Result<std::unique_ptr<BandedFilter>> create(const LoadedModule& module, int width, int height,
                                                                    int bands, WorkPool* pool = nullptr);
  ~BandedFilter();
  BandedFilter(const BandedFilter&) = delete;
  BandedFilter& operator=(const BandedFilter&) = delete;

  // Sets a number input of every band's instance.
  void set(const std::string& id, double value);
  // Sets the record switch and the eight coefficients of every band's instance (those the
  // module has).
  void set(bool record, const VornelCoefficients& c);
  // One step over a whole frame: in and out are width x height words, rows packed. With prime,
  // each instance first fills its histories with its rows of `in` (a warm start, through the
  // entry points). Fails when an instance did not write its band in place at its size (its
  // output frame took another size or other storage): the output is then not the filter's and
  // must not be used.
  vornel::host::Status step(const uint32_t* in, uint32_t* out, bool prime = false);
  // Empties every instance's histories (a new instance each, the inputs kept); between steps.
  vornel::host::Status restart();
  int bands() const { return static_cast<int>(bands_.size()); }

  // The filter as a frame session's engine: a step sets the session's record switch and
  // coefficients, primes when told and steps; a restart is restart(); there is no undo, since
  // each frame of a file comes once. The keep-levels form is the engine's too (its levels):
  // each band's state primed, stepped and restarted alike. The filter must outlive the
  // session. Where a step or a restart failed, failure() says why, until the next one.
  VornelSessionEngine engine();
  const std::string& failure() const { return failure_; }

 private:
  struct LevelsDeleter {
    void operator()(VornelLevels* l) const { vornel_levels_free(l); }
  };
  struct Band {
    std::unique_ptr<vornel::host::HostInstance> instance;
    std::unique_ptr<VornelLevels, LevelsDeleter> levels;  // the band's keep-levels form
    int first_row = 0, rows = 0;
    // The instance's record and coefficient inputs, null where the module lacks one; the value
    // objects stay in place across restarts.
    NumberType* record = nullptr;
    NumberType* coefficients[VORNEL_COEFFICIENT_COUNT] = {};
  };
  BandedFilter() = default;
  void run_band(size_t b);
  void run_levels_band(size_t b);
  static int engine_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                         const VornelCoefficients* c, int prime);
  static int engine_restart(void* context);
  static int levels_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                         const VornelCoefficients* c, int prime);
  static int levels_restart(void* context);
  bool fits(int width, int height);

  int width_ = 0, height_ = 0;
  std::vector<Band> bands_;
  const uint32_t* in_ = nullptr;
  uint32_t* out_ = nullptr;
  bool prime_ = false;
  // The keep-levels step's record switch and coefficients, for every band alike.
  bool levels_record_ = false;
  VornelCoefficients levels_coefficients_{};
  VornelSessionEngine levels_engine_{};
  std::vector<char> ok_;
  std::unique_ptr<WorkPool> own_pool_;
  WorkPool* pool_ = nullptr;
  std::string failure_;
};

}  // namespace vornel::cli

#endif
