// SPDX-License-Identifier: MIT
// The convert stage: the filtered frames (the module's format) into the encoder's pixel format,
// in slices on the pool the filter's bands run on.
#include "run/stages.h"
#include "work_pool.h"

namespace vornel::cli::stage {

Status convert_stage(Context& c, Converter* from_rgb, Frames& in, Frames& out) {
  ClosesOnExit<Frame> close{{&out}};
  std::optional<FramePool> pool;
  if (from_rgb != nullptr) pool.emplace(c.plan.pixel_format, c.plan.width, c.plan.height);
  while (std::optional<Frame> item = in.pop()) {
    if (from_rgb == nullptr) {
      if (!out.push(std::move(*item))) break;
      continue;
    }
    Result<Frame> f = pool->get();
    if (!f) return Error{f.error()};
    if (Status converted = from_rgb->convert(item->get(), f->get(), *c.pool, c.convert_slices); !converted)
      return converted;
    if (const int r = av_frame_copy_props(f->get(), item->get()); r < 0)
      return Error{"cannot convert a frame: " + error_text(r)};
    item->reset();  // back to its pool before the wait for room downstream
    if (!out.push(std::move(*f))) break;
  }
  return {};
}

}  // namespace vornel::cli::stage
