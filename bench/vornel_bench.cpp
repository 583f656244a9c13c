// SPDX-License-Identifier: MIT
// Per-frame cost of the filter at four frame sizes, steady state, one core:
//   Update/...          the full update through vornel.so's entry points, recording; its
//                       floor_bytes_per_pixel counter is the memory the set's step must move
//   UpdateFrozen/...    the same with the record switch off (the frozen copy)
//   UpdateReference/... the same recorded step with the reference kernel (the core step of
//                       the filter core linked in, VORNEL_KERNEL=portable-double)
//   Kernel<name>/...    each kernel alone on seven frames
//   PiecesLayout/...    the piece step alone in one pass, its ten frames at one page offset
//                       (apart:0) or 256 bytes apart
//   PiecesStage/...     the same at one page offset, with the last stage the module takes
//                       (double_stage:0) and, where that is the threshold stage, with the
//                       double stage (double_stage:1); at 64x64 too, whose frames stay in the
//                       L2 cache
//   Roofline/...        memory alone: a recorded step's own traffic (seven frames read, three
//                       written) on the frames a recorded step moves, plain AVX2, stream:0 with
//                       plain stores, stream:1 with streaming ones; the roofline is the faster
//   Frei0r/...          quivelle.so's f0r_update at 1080p, trails, the alpha kept or filtered
//   Bands/...           what vornel run does per frame: one vornel.so instance per horizontal
//                       band, each band on its own thread, trails, recording; items_per_second
//                       is then frames per second
// items_per_second is pixels per second. bench/report.py turns one run into ratios.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vornel/cbuffer.h"
#include "vornel/vornel.h"
#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_kernel_integer.h"
#include "vornel/vornel_kernel_pieces.h"
#include "vornel/vornel_step.h"
#include "bands.h"
#include "vornel_presets.h"
#include "vornel_host/instance.h"

namespace {

using vornel::host::Api;
using vornel::host::HostInstance;

const int kSizes[][2] = {{640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

// Coefficient sets a0..a3, b0..b3: every weight in use (the most work per pixel), with b0 = 1
// and with b0 = 1.2 (not a power of two); a set of round weights with b0 = 1.2; the third-order
// low-pass at a cut-off of 0.2, as designed; and common settings that leave frames out: trails
// (first order) at dyadic weights, with b0 = 1.2, and at weights a user types (0.2, -0.8).
struct CoefficientSet {
  const char* name;
  VornelCoefficients c;
};

VornelCoefficients designed_lowpass(double cutoff) {
  VornelCoefficients c;
  if (!vornel_butterworth_lowpass(cutoff, &c)) {
    std::fprintf(stderr, "the low-pass at %g has no finite design\n", cutoff);
    std::exit(1);
  }
  return c;
}

const std::vector<CoefficientSet>& coefficient_sets() {
  static const std::vector<CoefficientSet> sets = {
      {"general", {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05}},
      {"general_b0_1.2", {0.3, 0.2, 0.1, 0.05, 1.2, -0.2, 0.1, -0.05}},
      {"b0_1.2", {0.25, 0.25, 0.25, 0.25, 1.2, -0.1, -0.05, 0.02}},
      {"lowpass", designed_lowpass(0.2)},
      {"trails", {0.25, 0, 0, 0, 1.0, -0.75, 0, 0}},
      {"trails_b0_1.2", {0.25, 0, 0, 0, 1.2, -0.75, 0, 0}},
      {"trails_0.2", {0.2, 0, 0, 0, 1.0, -0.8, 0, 0}},
      {"smooth", {0.25, 0.25, 0.25, 0.25, 1.0, 0, 0, 0}}};
  return sets;
}

// The bytes per pixel a recorded step of the set must move at the least: the history frames
// its nonzero weights read (x[n] always, as the step copies it into the input history) and
// the three frames it writes (the output and the two new history frames), four bytes each.
int floor_bytes_per_pixel(const VornelCoefficients& c) {
  const double read_by[7] = {c.a1, c.a2, c.a3, c.b1, c.b2, c.b3, 1.0};  // x[n-1..n-3], y[n-1..n-3], x[n]
  int frames = 3;
  for (double weight : read_by) frames += weight != 0;
  return 4 * frames;
}

void random_pixels(std::span<uint32_t> pixels, unsigned seed) {
  std::mt19937 rng(seed);
  for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
}

const Api& module_api() {
  static const auto module = vornel::host::Module::load(vornel::host::default_module_path());
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    std::exit(1);
  }
  return (*module)->api();
}

std::unique_ptr<HostInstance> make_instance(const Api& api, int w, int h, const CoefficientSet& set) {
  static const auto description = vornel::host::describe(api);
  auto inst = HostInstance::create(api, *description);
  if (!inst) {
    std::fprintf(stderr, "%s\n", inst.error().c_str());
    std::exit(1);
  }
  if (auto done = (*inst)->set_coefficients(set.c); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    std::exit(1);
  }
  (*inst)->input_frame().reset(w, h);
  random_pixels((*inst)->input_frame().pixels(), 1);
  for (int i = 0; i < 6; ++i) (*inst)->update();  // histories full, output sized
  return std::move(*inst);
}

void run_updates(benchmark::State& state, HostInstance& inst, int w, int h) {
  for (auto _ : state) {
    inst.update();
    benchmark::DoNotOptimize(inst.output_frame().pixels().data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void BM_Update(benchmark::State& state, const CoefficientSet* set) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto inst = make_instance(module_api(), w, h, *set);
  run_updates(state, *inst, w, h);
  state.counters["floor_bytes_per_pixel"] = floor_bytes_per_pixel(set->c);
}

void BM_UpdateFrozen(benchmark::State& state, const CoefficientSet* set) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto inst = make_instance(module_api(), w, h, *set);
  inst->set("record", 0);
  run_updates(state, *inst, w, h);
}

// The core step with the reference kernel, on frames of its own, recording.
void BM_UpdateReference(benchmark::State& state, const CoefficientSet* set) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  vornel::host::HostFrame in(w, h), out;
  random_pixels(in.pixels(), 1);
  setenv("VORNEL_KERNEL", "portable-double", 1);  // the reference kernel for every set
  MyInstance* my = construct();
  unsetenv("VORNEL_KERNEL");
  if (my == nullptr || my->dispatch.step != vornel_kernel_portable || my->dispatch.exact_steps) {
    std::fprintf(stderr, "VORNEL_KERNEL=portable-double did not give the reference kernel\n");
    std::exit(1);
  }
  for (int i = 0; i < 6; ++i) vornel_step(my, in.get(), out.get(), true, &set->c);  // histories full
  for (auto _ : state) {
    vornel_step(my, in.get(), out.get(), true, &set->c);
    benchmark::DoNotOptimize(out.pixels().data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
  destruct(my);
}

struct SevenFrames {
  std::vector<uint32_t> f[7], out;
  VornelHistory h;
  explicit SevenFrames(size_t n) : out(n) {
    for (int i = 0; i < 7; ++i) {
      f[i].resize(n);
      random_pixels(f[i], 10 + i);
    }
    h = {f[0].data(), f[1].data(), f[2].data(), f[3].data(), f[4].data(), f[5].data(), f[6].data()};
  }
};

void BM_Kernel(benchmark::State& state, VornelKernel kernel, const CoefficientSet* set) {
  const size_t n = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1));
  SevenFrames frames(n);
  const VornelKernelCoefficients k = vornel_prepare_coefficients(&set->c);
  for (auto _ : state) {
    kernel(frames.out.data(), &frames.h, n, &k);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The exact integer steps alone on seven frames, for the sets they take: the sixteen-bit step
// (small dyadic weights) and the piece step (general weights, on AVX2).
void BM_KernelInteger(benchmark::State& state, const CoefficientSet* set) {
  const size_t n = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1));
  SevenFrames frames(n);
  const VornelKernelCoefficients k = vornel_prepare_coefficients(&set->c);
  VornelIntegerWeights w;
  VornelPieceWeights pw;
  VornelDispatch d;
  vornel_dispatch_fill(&d, VORNEL_ISA_AVX2, 1);  // the widest this CPU runs
  const bool sixteen = vornel_integer_weights(&k, &w) != 0;
  if (!sixteen && !(d.piece_groups != nullptr && vornel_piece_weights(&k, &pw))) {
    state.SkipWithError("no integer step takes these coefficients");
    return;
  }
  for (auto _ : state) {
    if (sixteen) vornel_kernel_integer(frames.out.data(), &frames.h, n, &w, nullptr, nullptr, d.integer_groups);
    else vornel_kernel_pieces(frames.out.data(), &frames.h, n, &pw, nullptr, nullptr, d.piece_groups);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// The piece step alone in its one-pass form, on ten frames (seven read; the output and the two
// copies written) that start at one offset in a 4096-byte page, as the module's history frames
// and a host's frames of a size that malloc maps do, or range(2) bytes apart from one frame to
// the next: what the frames' placement alone does to the step.
void pieces_one_pass(benchmark::State& state, const CoefficientSet* set, size_t apart, bool double_stage) {
  const size_t n = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1));
  const VornelKernelCoefficients k = vornel_prepare_coefficients(&set->c);
  VornelIntegerWeights w;
  VornelPieceWeights pw;
  VornelDispatch d;
  vornel_dispatch_fill(&d, VORNEL_ISA_AVX2, 1);  // the widest this CPU runs
  if (vornel_dispatch_step(&d, &k, &w, &pw) != VORNEL_STEP_PIECES) {
    state.SkipWithError("the module does not take the piece step for these coefficients");
    return;
  }
  if (double_stage && !pw.threshold) {
    state.SkipWithError("the piece step takes these coefficients with its double stage anyway");
    return;
  }
  pw.threshold = !double_stage && pw.threshold;  // the double stage takes the same pieces and R
  const size_t page = 4096;
  std::vector<uint32_t> storage[10];
  uint32_t* frame[10];
  for (int i = 0; i < 10; ++i) {
    storage[i].resize(n + (page + 10 * apart) / sizeof(uint32_t));
    random_pixels(storage[i], 20 + i);
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage[i].data());
    frame[i] = reinterpret_cast<uint32_t*>((at + page - 1) / page * page + i * apart);
  }
  const VornelHistory h = {frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6]};
  for (auto _ : state) {
    vornel_kernel_pieces(frame[7], &h, n, &pw, frame[8], frame[9], d.piece_groups);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_PiecesLayout(benchmark::State& state, const CoefficientSet* set) {
  pieces_one_pass(state, set, static_cast<size_t>(state.range(2)), false);
}

// The same at one page offset with the last stage the module takes (double_stage:0) and, for a
// set the threshold stage takes, with the double stage instead (double_stage:1).
void BM_PiecesStage(benchmark::State& state, const CoefficientSet* set) {
  pieces_one_pass(state, set, 0, state.range(2) != 0);
}

#if defined(VORNEL_HAVE_X86_KERNELS)
// The piece step's SSE2 groups alone, which the module does not take (see the README).
void BM_KernelPiecesSse2(benchmark::State& state, const CoefficientSet* set) {
  const size_t n = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1));
  SevenFrames frames(n);
  const VornelKernelCoefficients k = vornel_prepare_coefficients(&set->c);
  VornelPieceWeights pw;
  if (!vornel_piece_weights(&k, &pw)) {
    state.SkipWithError("the piece step does not take these coefficients");
    return;
  }
  const uint_32* const f[7] = {frames.h.x0, frames.h.x1, frames.h.x2, frames.h.x3,
                               frames.h.y1, frames.h.y2, frames.h.y3};
  for (auto _ : state) {
    vornel_pieces_groups_sse2(frames.out.data(), f, n, &pw, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
#endif

#if defined(VORNEL_HAVE_X86_KERNELS)
// The roofline: a recorded step's own memory traffic with nothing computed, on the frames a
// recorded step moves. A core filter state is warmed up as the Update benchmarks' are, and each
// iteration does what its one-pass step does to memory: it reads the host's input and the six
// history frames that stay (x[n-1..n-3], y[n-1..n-3]), writes the output and the two oldest
// history frames (the new copies of the input and the output), and turns both ring buffers,
// so that the frames change from one iteration to the next as they do under the step. 40
// bytes a pixel: seven frames read, three written. The loop is plain AVX2, eight pixels an
// iteration, with ordinary stores or with streaming ones (range(2): 0 plain, 1 streaming);
// the roofline is the faster of the two.
#include "vornel/vornel_avx2_begin.h"
inline __m256i roofline_load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
// The host's frames are 16-byte aligned, the histories' 64: 128-bit streaming stores.
inline void roofline_store(uint32_t* at, __m256i v, bool stream) {
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i*>(at + 4), _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
  }
}

template <bool Stream>
__attribute__((noinline)) void roofline_pass(uint32_t* out, const VornelHistory& h, size_t n, uint32_t* x_copy,
                                             uint32_t* y_copy) {
  size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256i x3 = roofline_load(h.x3 + p);
    const __m256i v = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(roofline_load(h.x0 + p), roofline_load(h.x1 + p)),
                        _mm256_or_si256(roofline_load(h.x2 + p), x3)),
        _mm256_or_si256(_mm256_or_si256(roofline_load(h.y1 + p), roofline_load(h.y2 + p)), roofline_load(h.y3 + p)));
    roofline_store(x_copy + p, x3, Stream);
    roofline_store(out + p, v, Stream);
    roofline_store(y_copy + p, v, Stream);
  }
  if (Stream) _mm_sfence();
  for (; p < n; ++p) {
    const uint32_t v = h.x0[p] | h.x1[p] | h.x2[p] | h.x3[p] | h.y1[p] | h.y2[p] | h.y3[p];
    x_copy[p] = h.x3[p];
    out[p] = v;
    y_copy[p] = v;
  }
}
#include "vornel/vornel_avx2_end.h"

void BM_Roofline(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool stream = state.range(2) != 0;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  vornel::host::HostFrame in(w, h), out;
  random_pixels(in.pixels(), 1);
  MyInstance* my = construct();
  if (my == nullptr) std::exit(1);
  const VornelCoefficients general = coefficient_sets()[0].c;
  for (int i = 0; i < 6; ++i) vornel_step(my, in.get(), out.get(), true, &general);  // histories full, output sized
  auto frame = [](CBuffer* b, int i) { return static_cast<FrameBufferType*>(cbuffer_get_elem(b, i))->framebuffer; };
  for (auto _ : state) {
    const VornelHistory hist = {frame(my->x_buffer, 1), frame(my->x_buffer, 2), frame(my->x_buffer, 3),
                                in.pixels().data(),     frame(my->y_buffer, 1), frame(my->y_buffer, 2),
                                frame(my->y_buffer, 3)};
    (stream ? roofline_pass<true> : roofline_pass<false>)(out.pixels().data(), hist, n, frame(my->x_buffer, 0),
                                                          frame(my->y_buffer, 0));
    cbuffer_rotate(my->x_buffer);
    cbuffer_rotate(my->y_buffer);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  destruct(my);
}
#endif

void BM_Bands(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  static const auto module = vornel::cli::load_module_at(vornel::host::default_module_path());
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    std::exit(1);
  }
  auto filter = vornel::cli::BandedFilter::create(*module, w, h, static_cast<int>(state.range(2)));
  if (!filter) {
    std::fprintf(stderr, "%s\n", filter.error().c_str());
    std::exit(1);
  }
  const VornelCoefficients trails = {0.25, 0, 0, 0, 1, -0.75, 0, 0};
  for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
    (*filter)->set(VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&trails, i));
  std::vector<uint32_t> in(static_cast<size_t>(w) * h), out(in.size());
  random_pixels(in, 5);
  for (int i = 0; i < 6; ++i)
    if (!(*filter)->step(in.data(), out.data())) std::exit(1);
  for (auto _ : state) {
    if (!(*filter)->step(in.data(), out.data())) std::exit(1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef VORNEL_FREI0R_PATH
// The frei0r plug-in's step through its API, as a host calls it: range(0) 0 keeps the alpha,
// 1 filters it.
void BM_Frei0r(benchmark::State& state) {
  void* lib = dlopen(VORNEL_FREI0R_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  using Construct = void* (*)(unsigned, unsigned);
  using Set = void (*)(void*, void*, int);
  using Update = void (*)(void*, double, const uint32_t*, uint32_t*);
  using Destruct = void (*)(void*);
  auto construct_plugin = reinterpret_cast<Construct>(dlsym(lib, "f0r_construct"));
  auto set = reinterpret_cast<Set>(dlsym(lib, "f0r_set_param_value"));
  auto update_plugin = reinterpret_cast<Update>(dlsym(lib, "f0r_update"));
  auto destruct_plugin = reinterpret_cast<Destruct>(dlsym(lib, "f0r_destruct"));
  const unsigned w = 1920, h = 1080;
  void* inst = construct_plugin(w, h);
  const char* trails = "trails";
  const char* alpha = state.range(0) ? "filter" : "keep";
  set(inst, &trails, 9);
  set(inst, &alpha, 12);
  std::vector<uint32_t> in(static_cast<size_t>(w) * h), out(in.size());
  random_pixels(in, 7);
  double t = 0;
  for (int i = 0; i < 6; ++i) update_plugin(inst, t += 0.04, in.data(), out.data());
  for (auto _ : state) {
    update_plugin(inst, t += 0.04, in.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
  destruct_plugin(inst);
  dlclose(lib);
}
#endif

void sizes(benchmark::internal::Benchmark* b) {
  for (const auto& s : kSizes) b->Args({s[0], s[1]});
  b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, VornelKernel>> kernels = {{"Reference", vornel_kernel_portable}};
#if defined(VORNEL_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  kernels.push_back({"Sse2", vornel_kernel_sse2});
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"Avx2", vornel_kernel_avx2});
#endif
  for (const CoefficientSet& set : coefficient_sets()) {
    const std::string name = std::string("/") + set.name;
    benchmark::RegisterBenchmark(("Update" + name).c_str(), BM_Update, &set)->Apply(sizes);
    benchmark::RegisterBenchmark(("UpdateFrozen" + name).c_str(), BM_UpdateFrozen, &set)->Apply(sizes);
    benchmark::RegisterBenchmark(("UpdateReference" + name).c_str(), BM_UpdateReference, &set)->Apply(sizes);
    benchmark::RegisterBenchmark(("KernelInteger" + name).c_str(), BM_KernelInteger, &set)->Apply(sizes);
    auto* layout = benchmark::RegisterBenchmark(("PiecesLayout" + name).c_str(), BM_PiecesLayout, &set);
    for (const auto& s : {std::pair{1920, 1080}, std::pair{3840, 2160}})
      for (int apart : {0, 256}) layout->Args({s.first, s.second, apart});
    layout->ArgNames({"w", "h", "apart"})->Unit(benchmark::kMillisecond)->UseRealTime();
    auto* stage = benchmark::RegisterBenchmark(("PiecesStage" + name).c_str(), BM_PiecesStage, &set);
    for (const auto& s : {std::pair{64, 64}, std::pair{1920, 1080}, std::pair{3840, 2160}})
      for (int double_stage : {0, 1}) stage->Args({s.first, s.second, double_stage});
    stage->ArgNames({"w", "h", "double_stage"})->Unit(benchmark::kMillisecond)->UseRealTime();
#if defined(VORNEL_HAVE_X86_KERNELS)
    benchmark::RegisterBenchmark(("KernelPiecesSse2" + name).c_str(), BM_KernelPiecesSse2, &set)->Apply(sizes);
#endif
    for (const auto& [kernel_name, kernel] : kernels)
      benchmark::RegisterBenchmark(("Kernel" + kernel_name + name).c_str(), BM_Kernel, kernel, &set)->Apply(sizes);
  }
#if defined(VORNEL_HAVE_X86_KERNELS)
  if (__builtin_cpu_supports("avx2")) {
    auto* roofline = benchmark::RegisterBenchmark("Roofline", BM_Roofline);
    for (const auto& s : kSizes)
      for (int stream : {0, 1}) roofline->Args({s[0], s[1], stream});
    roofline->ArgNames({"w", "h", "stream"})->Unit(benchmark::kMillisecond)->UseRealTime();
  }
#endif
#ifdef VORNEL_FREI0R_PATH
  benchmark::RegisterBenchmark("Frei0r", BM_Frei0r)
      ->Arg(0)
      ->Arg(1)
      ->ArgName("alpha_filtered")
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
#endif
  auto* bands = benchmark::RegisterBenchmark("Bands", BM_Bands);
  for (const auto& s : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int n : {1, 2, 4, 8}) bands->Args({s.first, s.second, n});
  bands->ArgNames({"w", "h", "bands"})->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
