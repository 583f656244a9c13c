// SPDX-License-Identifier: MIT
#include "bands.h"

#include <algorithm>

#include "vornel_params.h"

namespace vornel::cli {

using vornel::host::Error;
using vornel::host::Result;
using vornel::host::Status;

Result<std::unique_ptr<BandedFilter>> BandedFilter::create(const LoadedModule& module, int width, int height,
                                                           int bands, WorkPool* pool) {
  std::unique_ptr<BandedFilter> f(new BandedFilter());
  f->width_ = width;
  f->height_ = height;
  // Clamped to 1..height, so with a height of at least 1 every band has a row. Asking for 8 bands
  // over 5 rows gives 5.
  bands = std::max(1, std::min(bands, height));
  for (int b = 0; b < bands; ++b) {
    auto inst = vornel::host::HostInstance::create(module.module->api(), module.description);
    if (!inst) return Error{inst.error()};
    // Each band's end is computed by the same formula as the next band's start, so the bands cover
    // the rows without gap or overlap. With 10 rows in 3 bands the starts are 0, 3 and 6 and the
    // last end is 10, giving 3, 3 and 4 rows.
    const int first = static_cast<int>(static_cast<long>(height) * b / bands);
    const int next = static_cast<int>(static_cast<long>(height) * (b + 1) / bands);
    std::unique_ptr<VornelLevels, LevelsDeleter> levels(vornel_levels_new());
    if (!levels) return Error{"out of memory for the filter's bands"};
    Band band{std::move(*inst), std::move(levels), first, next - first};
    // The inputs are looked up by name once, here, so that setting them for each frame only writes
    // through the kept pointers.
    band.record = band.instance->number(VORNEL_PARAM_RECORD);
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      band.coefficients[i] = band.instance->number(VORNEL_COEFFICIENT_NAMES[i]);
    f->bands_.push_back(std::move(band));
  }
  // One char per band rather than vector<bool>, whose packed bits would make tasks writing
  // neighbouring flags race.
  f->ok_.assign(f->bands_.size(), 1);
  // The raw pointer stays good after the return: moving the unique_ptr doesn't move the filter it
  // owns.
  f->levels_engine_ = {f.get(), levels_step, levels_restart, nullptr, nullptr, nullptr};
  if (pool == nullptr) {
    f->own_pool_ = std::make_unique<WorkPool>(static_cast<int>(f->bands_.size()) - 1, "vornel-band");
    pool = f->own_pool_.get();
  }
  f->pool_ = pool;
  return f;
}

// Members are destroyed in reverse order of declaration, so a pool of the filter's own goes before
// the bands its tasks work on.
BandedFilter::~BandedFilter() = default;

void BandedFilter::set(const std::string& id, double value) {
  for (Band& b : bands_) b.instance->set(id, value);
}

void BandedFilter::set(bool record, const VornelCoefficients& c) {
  for (Band& b : bands_) {
    if (b.record != nullptr) b.record->number = record ? 1 : 0;
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      if (b.coefficients[i] != nullptr) b.coefficients[i]->number = vornel_coefficient_get(&c, i);
  }
}

// Runs as a pool task. It reads the frame pointers and prime flag that step() stored, and writes
// only its own band, its rows of the output and ok_[b], so bands need no lock between them.
void BandedFilter::run_band(size_t b) {
  Band& band = bands_[b];
  const size_t offset = static_cast<size_t>(band.first_row) * static_cast<size_t>(width_);
  uint32_t* out = out_ + offset;
  band.instance->input_frame().borrow(const_cast<uint32_t*>(in_ + offset), width_, band.rows);
  band.instance->output_frame().borrow(out, width_, band.rows);
  // Priming comes after the borrow, since the instance takes its warm start from the input frame's
  // rows. If it fails the update still runs, but the band counts as failed.
  const bool primed = !prime_ || band.instance->prime();
  band.instance->update();
  // Checked after the update, because the module may have given its output frame other storage or
  // another size while running.
  ok_[b] = primed && band.instance->output_frame().borrows(out, width_, band.rows);
}

void BandedFilter::run_levels_band(size_t b) {
  Band& band = bands_[b];
  VornelLevels* levels = band.levels.get();
  const size_t offset = static_cast<size_t>(band.first_row) * static_cast<size_t>(width_);
  const uint32_t* in = in_ + offset;
  // If priming fails, the && skips the step and the band's output rows are not written by it.
  ok_[b] = (!prime_ || vornel_levels_prime(levels, in, width_, band.rows)) &&
           vornel_levels_step(levels, in, out_ + offset, width_, band.rows, levels_record_, &levels_coefficients_);
}

// Stops at the first failure and returns it; the bands after that one have not been restarted.
Status BandedFilter::restart() {
  for (Band& b : bands_)
    if (Status s = b.instance->restart(); !s) return s;
  return {};
}

// The arguments go into members before the pool starts, as the tasks receive only a band index.
// The flags are read once run() is back, and the lowest failing band is the one reported.
Status BandedFilter::step(const uint32_t* in, uint32_t* out, bool prime) {
  in_ = in;
  out_ = out;
  prime_ = prime;
  pool_->run(bands(), [this](int b) { run_band(static_cast<size_t>(b)); });
  for (size_t b = 0; b < bands_.size(); ++b)
    if (!ok_[b])
      return Error{"the module did not give its output frame the input's size (" + std::to_string(width_) + "x" +
                   std::to_string(bands_[b].rows) + " rows of band " + std::to_string(b) +
                   "): out of memory in the module? The frame was not written"};
  return {};
}

VornelSessionEngine BandedFilter::engine() { return {this, engine_step, engine_restart, nullptr, &levels_engine_, nullptr}; }

// The row ranges and offsets were fixed in create(), so a frame of another size is refused before
// any band touches it.
bool BandedFilter::fits(int width, int height) {
  if (width == width_ && height == height_) return true;
  failure_ = "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " for bands of " +
             std::to_string(width_) + "x" + std::to_string(height_);
  return false;
}

int BandedFilter::engine_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                              const VornelCoefficients* c, int prime) {
  BandedFilter* f = static_cast<BandedFilter*>(context);
  if (!f->fits(width, height)) return 0;
  // Set before the step, so that every instance updates with this frame's values.
  f->set(record != 0, *c);
  Status stepped = f->step(in, out, prime != 0);
  f->failure_ = stepped ? std::string() : stepped.error();
  return stepped ? 1 : 0;
}

int BandedFilter::engine_restart(void* context) {
  BandedFilter* f = static_cast<BandedFilter*>(context);
  Status restarted = f->restart();
  f->failure_ = restarted ? std::string() : restarted.error();
  return restarted ? 1 : 0;
}

int BandedFilter::levels_step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                              const VornelCoefficients* c, int prime) {
  BandedFilter* f = static_cast<BandedFilter*>(context);
  if (!f->fits(width, height)) return 0;
  // The same hand-over as in step(), but record and coefficients are stored here too: this form
  // passes them to each band's state directly and leaves the module instances alone.
  f->in_ = in;
  f->out_ = out;
  f->prime_ = prime != 0;
  f->levels_record_ = record != 0;
  f->levels_coefficients_ = *c;
  f->pool_->run(f->bands(), [f](int b) { f->run_levels_band(static_cast<size_t>(b)); });
  for (size_t b = 0; b < f->bands_.size(); ++b)
    if (!f->ok_[b]) {
      f->failure_ = "out of memory for the keep-levels histories of band " + std::to_string(b);
      return 0;
    }
  f->failure_.clear();
  return 1;
}

int BandedFilter::levels_restart(void* context) {
  BandedFilter* f = static_cast<BandedFilter*>(context);
  // Nothing here reports an error, so the restart always returns 1.
  for (Band& b : f->bands_) vornel_levels_restart(b.levels.get());
  f->failure_.clear();
  return 1;
}

}  // namespace vornel::cli
