// SPDX-License-Identifier: MIT
// The keep-levels step and the motion guard beside the engine's step, per frame, recorded,
// steady state, one core:
//   Engine/SET/w/h   vornel_step on the core's filter state (the engine module's arithmetic,
//                    the kernel the dispatch takes for the set: sixteen-bit, pieces or double)
//   Levels/SET/w/h   vornel_levels_step on the keep-levels state, the same frames
//   Guarded/SET/w/h  the engine's step, then the motion guard's pass over its output at 24
//   Guard/PATH/w/h   the motion guard's pass alone at 24, over the same frames, in each of its
//                    paths: portable (one pixel at a time), sse2, avx2 (where the CPU has it)
// Each alternates between two random frames, so that every step computes. bench/levels_report.py
// runs it pinned to one core with repetitions interleaved at random, and prints the medians,
// their spread and the ratios Levels / Engine and Guarded / Engine per repetition.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_guard_kernel.h"
#include "vornel/vornel_levels.h"
#include "vornel/vornel_step.h"
#include "vornel_guard.h"
#include "vornel_presets.h"

namespace {

struct CoefficientSet {
  const char* name;
  VornelCoefficients c;
};

const std::vector<CoefficientSet>& coefficient_sets() {
  static const std::vector<CoefficientSet> sets = [] {
    std::vector<CoefficientSet> s = {{"trails", {0.25, 0, 0, 0, 1, -0.75, 0, 0}},
                                     {"longtrails", {0.1, 0, 0, 0, 1, -0.9, 0, 0}},
                                     {"a0_0.05", {0.05, 0, 0, 0, 1, -0.95, 0, 0}},
                                     {"smooth", {0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0}},
                                     {"general", {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05}}};
    CoefficientSet lowpass = {"lowpass", {}};
    if (!vornel_butterworth_lowpass(0.2, &lowpass.c)) std::exit(1);
    s.push_back(lowpass);
    return s;
  }();
  return sets;
}

struct Frames {
  std::vector<uint32_t> in[2], out;
  Frames(int w, int h) : out(static_cast<size_t>(w) * h) {
    std::mt19937 rng(1);
    for (auto& f : in) {
      f.resize(out.size());
      for (uint32_t& p : f) p = static_cast<uint32_t>(rng());
    }
  }
};

void engine_step(benchmark::State& state, const CoefficientSet* set, int guard) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Frames f(w, h);
  MyInstance* my = construct();
  FrameBufferType in[2] = {{f.in[0].data(), w, h, nullptr, 0}, {f.in[1].data(), w, h, nullptr, 0}};
  FrameBufferType out = {f.out.data(), w, h, nullptr, 0};
  if (my == nullptr || !vornel_prime(my, &in[0])) {
    state.SkipWithError("out of memory");
    return;
  }
  vornel_keep_undo(my, 1);                                 // as the frame session keeps it
  const VornelGuardGroups groups = vornel_guard_groups();  // as the frame session takes it
  size_t i = 0;
  for (int k = 0; k < 4; ++k) vornel_step(my, &in[++i % 2], &out, true, &set->c);
  for (auto _ : state) {
    const uint32_t* x = f.in[++i % 2].data();
    vornel_step(my, &in[i % 2], &out, true, &set->c);
    vornel_guard_apply(groups, x, f.out.data(), f.out.size(), guard);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
  destruct(my);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void BM_Engine(benchmark::State& state, const CoefficientSet* set) { engine_step(state, set, VORNEL_GUARD_OFF); }
void BM_Guarded(benchmark::State& state, const CoefficientSet* set) { engine_step(state, set, 24); }

// The pass over the step's output of two random frames, alternating, as in Guarded.
void BM_Guard(benchmark::State& state, int isa) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Frames f(w, h);
  const VornelGuardGroups groups = vornel_guard_groups_for(isa);
  size_t i = 0;
  for (auto _ : state) {
    vornel_guard_apply(groups, f.in[++i % 2].data(), f.out.data(), f.out.size(), 24);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void BM_Levels(benchmark::State& state, const CoefficientSet* set) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Frames f(w, h);
  VornelLevels* s = vornel_levels_new();
  if (s == nullptr || !vornel_levels_prime(s, f.in[0].data(), w, h)) {
    state.SkipWithError("out of memory");
    vornel_levels_free(s);
    return;
  }
  size_t i = 0;
  for (int k = 0; k < 4; ++k) vornel_levels_step(s, f.in[++i % 2].data(), f.out.data(), w, h, 1, &set->c);
  for (auto _ : state) {
    vornel_levels_step(s, f.in[++i % 2].data(), f.out.data(), w, h, 1, &set->c);
    benchmark::DoNotOptimize(f.out.data());
    benchmark::ClobberMemory();
  }
  vornel_levels_free(s);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

}  // namespace

int main(int argc, char** argv) {
  for (const CoefficientSet& set : coefficient_sets()) {
    const std::string name = std::string("/") + set.name;
    typedef void (*Bench)(benchmark::State&, const CoefficientSet*);
    const std::pair<std::string, Bench> kinds[] = {
        {"Engine", BM_Engine}, {"Levels", BM_Levels}, {"Guarded", BM_Guarded}};
    for (const auto& [kind, fn] : kinds) {
      benchmark::RegisterBenchmark((kind + name).c_str(), fn, &set)
          ->Args({1920, 1080})
          ->Args({3840, 2160})
          ->ArgNames({"w", "h"})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  const std::pair<const char*, int> paths[] = {
      {"portable", VORNEL_ISA_PORTABLE}, {"sse2", VORNEL_ISA_SSE2}, {"avx2", VORNEL_ISA_AVX2}};
  for (const auto& [path, isa] : paths) {
    if (isa > vornel_cpu_isa()) continue;
    benchmark::RegisterBenchmark((std::string("Guard/") + path).c_str(), BM_Guard, isa)
        ->Args({1920, 1080})
        ->Args({3840, 2160})
        ->ArgNames({"w", "h"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
