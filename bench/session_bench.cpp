// SPDX-License-Identifier: MIT
// The frame session's cost per frame, steady state, one core, trails:
//   Core/keep:0|1/...      the core step alone, recording, without and with keeping what a step
//                          evicts (what makes a frame asked for again cheap)
//   Session/...            vornel_session_frame on packed rows: the core step, the input's
//                          alpha put back
//   SessionAgain/...       the same frame asked for again at every call: the undo, then the step
//   SessionPadded/...      rows padded by 64 bytes: the copies in and out
//   SessionNoAlpha/...     frames without alpha (VORNEL_ALPHA_NONE): no pass puts it back
// items_per_second is pixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vornel/vornel_step.h"
#include "vornel_params.h"
#include "vornel_session.h"

namespace {

const int kSizes[][2] = {{1920, 1080}, {3840, 2160}};

std::vector<uint32_t> picture(int w, int h, int pad) {
  std::vector<uint32_t> p(static_cast<size_t>(w + pad) * h);
  uint32_t v = 12345;
  for (uint32_t& x : p) x = v = v * 1103515245u + 12345u;
  return p;
}

VornelCoefficients trails() {
  VornelCoefficients c = vornel_coefficients_default();
  vornel_setting_parse("trails", &c);
  return c;
}

void BM_Core(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<uint32_t> in = picture(w, h, 0), out(in.size());
  MyInstance* my = construct();
  vornel_keep_undo(my, static_cast<int>(state.range(2)));
  FrameBufferType fin = {in.data(), w, h, nullptr, 0}, fout = {out.data(), w, h, nullptr, 0};
  const VornelCoefficients c = trails();
  vornel_prime(my, &fin);
  for (int i = 0; i < 4; ++i) vornel_step(my, &fin, &fout, true, &c);
  for (auto _ : state) {
    vornel_step(my, &fin, &fout, true, &c);
    benchmark::DoNotOptimize(out.data());
  }
  destruct(my);
  state.SetItemsProcessed(state.iterations() * w * h);
}

void run_session(benchmark::State& state, int pad, bool again, int alpha = VORNEL_ALPHA_KEEP) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<uint32_t> in = picture(w, h, pad), out(in.size());
  VornelSettings s;
  vornel_settings_default(&s);
  s.coefficients = trails();
  s.alpha = alpha;
  VornelSession* session = nullptr;
  if (vornel_session_open(&session, &s) != VORNEL_OK) {
    state.SkipWithError("no session");
    return;
  }
  const ptrdiff_t stride = 4 * static_cast<ptrdiff_t>(w + pad);
  double t = 0;
  for (int i = 0; i < 6; ++i) vornel_session_frame(session, t++, in.data(), stride, out.data(), stride, w, h);
  for (auto _ : state) {
    if (vornel_session_frame(session, again ? t : t++, in.data(), stride, out.data(), stride, w, h) < 0) {
      state.SkipWithError("a frame failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  vornel_session_close(&session);
  state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_Session(benchmark::State& state) { run_session(state, 0, false); }
void BM_SessionAgain(benchmark::State& state) { run_session(state, 0, true); }
void BM_SessionPadded(benchmark::State& state) { run_session(state, 16, false); }
void BM_SessionNoAlpha(benchmark::State& state) { run_session(state, 0, false, VORNEL_ALPHA_NONE); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const auto& s : kSizes) b->Args({s[0], s[1]});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Core)->Apply([](benchmark::internal::Benchmark* b) {
  for (const auto& s : kSizes)
    for (int keep : {0, 1}) b->Args({s[0], s[1], keep});
  b->ArgNames({"w", "h", "keep"})->Unit(benchmark::kMillisecond)->UseRealTime();
});
BENCHMARK(BM_Session)->Apply(sizes);
BENCHMARK(BM_SessionAgain)->Apply(sizes);
BENCHMARK(BM_SessionPadded)->Apply(sizes);
BENCHMARK(BM_SessionNoAlpha)->Apply(sizes);
BENCHMARK_MAIN();
