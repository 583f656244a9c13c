// SPDX-License-Identifier: MIT
// vornel run's conversion back to YUV, one frame on one thread, in each instruction set the
// CPU has (RgbToYuv/ISA/FORMAT/WxH), on a frame of random pixels. The portable rows are the
// reference the others are measured against.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "media.h"
#include "rgb_to_yuv.h"
#include "vornel/vornel_dispatch.h"

namespace {

using namespace vornel::cli::media;

// Null stands for either failure, no frame or no buffer, so the caller needs one check. The pixels
// are left unset.
Frame frame_of(AVPixelFormat f, int w, int h) {
  Result<Frame> made = new_frame();
  if (!made) return nullptr;
  Frame fr = std::move(*made);
  fr->format = f;
  fr->width = w;
  fr->height = h;
  // The buffer is sized from the format, width and height, so those must be set first. Alignment 1
  // leaves the module frame's rows unpadded; the YUV planes get rows aligned to 64 bytes.
  if (av_frame_get_buffer(fr.get(), f == kModuleFormat ? 1 : 64) < 0) return nullptr;
  return fr;
}

void BM_RgbToYuv(benchmark::State& state, int isa, AVPixelFormat format, int w, int h) {
  Frame rgb = frame_of(kModuleFormat, w, h), yuv = frame_of(format, w, h);
  if (!rgb || !yuv) {
    state.SkipWithError("out of memory");
    return;
  }
  // The fixed seed gives each instruction set the same pixels at a given size.
  std::mt19937 rng(1);
  // Rows are found through linesize, and the mask clears each word's top byte.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) reinterpret_cast<uint32_t*>(rgb->data[0] + y * rgb->linesize[0])[x] = rng() & 0xFFFFFF;
  // Built before the loop, so its setup is not timed.
  const RgbToYuv conversion(AVCOL_SPC_BT709, false, isa);
  for (auto _ : state) {
    conversion.convert(rgb.get(), yuv.get());
    benchmark::DoNotOptimize(yuv->data[0][0]);
    benchmark::ClobberMemory();
  }
  // Items are pixels: 1920x1080 counts 2,073,600 per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

// Initializing this constant runs the lambda, which registers the benchmarks before main starts.
const int registered = [] {
  const struct {
    const char* name;
    int isa;
  } isas[] = {{"portable", VORNEL_ISA_PORTABLE}, {"sse2", VORNEL_ISA_SSE2}, {"avx2", VORNEL_ISA_AVX2}};
  for (const auto& i : isas) {
    // Skips sets the CPU lacks; this relies on the ISA constants rising with capability.
    if (i.isa > vornel_cpu_isa()) continue;
    for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P})
      for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
        benchmark::RegisterBenchmark(("RgbToYuv/" + std::string(i.name) + "/" + av_get_pix_fmt_name(f) + "/" +
                                      std::to_string(w) + "x" + std::to_string(h))
                                         .c_str(),
                                     BM_RgbToYuv, i.isa, f, w, h)
            ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
