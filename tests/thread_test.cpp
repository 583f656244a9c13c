// SPDX-License-Identifier: MIT
// Several instances stepped on several threads at once, as a host may run separate instances
// in parallel: each thread's outputs equal a run of the same frames on one thread. Built with
// ThreadSanitizer, this shows that instances share no mutable state.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bands.h"
#include "media.h"
#include "filter_rig.h"
#include "vornel_session.h"
#include "vornel_session_engine.h"

namespace {

using Outputs = std::vector<std::vector<uint32_t>>;

// One instance through a script of its own: sizes, a freeze, coefficients of its own.
Outputs run_script(int id) {
  FilterRig rig;
  std::mt19937 rng(static_cast<unsigned>(id));
  rig.set(in_a0, 0.2 + 0.1 * id);
  rig.set(in_a1, 0.3);
  rig.set(in_b1, -0.3 + 0.05 * id);
  Outputs outs;
  for (int step = 0; step < 40; ++step) {
    const int w = step < 30 ? 32 + id : 16, h = 24;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (uint32_t& p : pixels) p = static_cast<uint32_t>(rng());
    rig.set(in_record, step % 9 == 8 ? 0 : 1);
    outs.push_back(rig.step(w, h, pixels));
  }
  return outs;
}

TEST(Threads, InstancesOnSeveralThreadsAreIndependent) {
  constexpr int kThreads = 4;
  (void)test_description();  // the harness's shared description, read before the threads start
  std::vector<Outputs> alone;
  for (int id = 0; id < kThreads; ++id) alone.push_back(run_script(id));
  for (int round = 0; round < 3; ++round) {
    std::vector<Outputs> together(kThreads);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back([&together, id] { together[id] = run_script(id); });
    for (std::thread& t : threads) t.join();
    for (int id = 0; id < kThreads; ++id) EXPECT_EQ(together[id], alone[id]) << "thread " << id << ", round " << round;
  }
}

// vornel run's filter: the frame in bands, an instance and a thread per band. The bands
// together give exactly what one instance gives, at every band count, whatever the rows per band.
TEST(Threads, BandedFilterEqualsOneInstance) {
  const auto module = vornel::cli::load_module_at(VORNEL_MODULE_PATH);
  ASSERT_TRUE(module) << module.error();
  const int w = 37, h = 29;
  std::mt19937 rng(17);
  std::vector<std::vector<uint32_t>> frames(12, std::vector<uint32_t>(static_cast<size_t>(w) * h));
  for (auto& f : frames)
    for (uint32_t& p : f) p = static_cast<uint32_t>(rng());
  FilterRig one;
  const VornelCoefficients c = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
  ASSERT_TRUE(one.host->set_coefficients(c));
  Outputs want;
  for (const auto& f : frames) want.push_back(one.step(w, h, f));
  for (int bands : {1, 2, 3, 4, 7, 29, 40}) {
    auto filter = vornel::cli::BandedFilter::create(*module, w, h, bands);
    ASSERT_TRUE(filter) << filter.error();
    EXPECT_EQ((*filter)->bands(), std::min(bands, h));
    for (int i = 0; i < VORNEL_COEFFICIENT_COUNT; ++i)
      (*filter)->set(VORNEL_COEFFICIENT_NAMES[i], vornel_coefficient_get(&c, i));
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    for (size_t n = 0; n < frames.size(); ++n) {
      ASSERT_TRUE((*filter)->step(frames[n].data(), out.data()));
      EXPECT_EQ(out, want[n]) << bands << " bands, frame " << n;
    }
  }
}

// An engine's keep-levels form with its steps and restarts counted.
struct LevelsCount {
  const VornelSessionEngine* inner;
  size_t steps = 0, restarts = 0;
  static int step(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
                  const VornelCoefficients* c, int prime) {
    LevelsCount* k = static_cast<LevelsCount*>(context);
    ++k->steps;
    return k->inner->step(k->inner->context, in, out, width, height, record, c, prime);
  }
  static int restart(void* context) {
    LevelsCount* k = static_cast<LevelsCount*>(context);
    ++k->restarts;
    return k->inner->restart(k->inner->context);
  }
};

// The bands as a frame session's engine: the session decides, the bands step. A script of the
// session's rules (a warm or cold start, a freeze and its end, a seek, a flush, the alpha kept
// or filtered, new coefficients) gives exactly the frames of a session over the core's own
// filter, at every band count, in the engine's form, in the keep-levels form (which the bands
// run too), and switching between them.
TEST(Threads, BandedFilterUnderTheSessionEqualsTheCoresSession) {
  const auto module = vornel::cli::load_module_at(VORNEL_MODULE_PATH);
  ASSERT_TRUE(module) << module.error();
  const int w = 37, h = 29;
  const size_t n = static_cast<size_t>(w) * h;
  std::mt19937 rng(23);
  std::vector<std::vector<uint32_t>> frames(16, std::vector<uint32_t>(n));
  for (auto& f : frames)
    for (uint32_t& p : f) p = static_cast<uint32_t>(rng());
  struct Step {
    double time;
    int record, alpha;
    bool flush, lowpass;
  };
  // Frame 8 jumps ahead by far more than the frames' steps: a seek.
  const std::vector<Step> script = {
      {0.00, 1, VORNEL_ALPHA_KEEP, false, false},   {0.04, 1, VORNEL_ALPHA_KEEP, false, false},
      {0.08, 1, VORNEL_ALPHA_FILTER, false, false}, {0.12, 0, VORNEL_ALPHA_FILTER, false, false},
      {0.16, 0, VORNEL_ALPHA_FILTER, false, true},  {0.20, 1, VORNEL_ALPHA_FILTER, false, true},
      {0.24, 1, VORNEL_ALPHA_KEEP, false, true},    {0.28, 1, VORNEL_ALPHA_KEEP, false, false},
      {9.00, 1, VORNEL_ALPHA_FILTER, false, false}, {9.04, 1, VORNEL_ALPHA_FILTER, false, false},
      {9.08, 1, VORNEL_ALPHA_FILTER, true, false},  {9.12, 0, VORNEL_ALPHA_KEEP, false, false},
      {NAN, 1, VORNEL_ALPHA_KEEP, false, false},    {9.20, 1, VORNEL_ALPHA_KEEP, false, true},
      {9.24, 1, VORNEL_ALPHA_FILTER, false, true},  {9.28, 1, VORNEL_ALPHA_FILTER, false, false},
  };
  ASSERT_EQ(script.size(), frames.size());
  const VornelCoefficients c = {0.3, 0.2, 0.1, 0.05, 1.0, -0.2, 0.1, -0.05};
  const VornelCoefficients lowpass = {0.1, 0.2, 0.05, 0.0, 1.0, -0.6, 0.0, 0.0};
  // The forms: the engine's throughout, keep levels throughout, and keep levels from frame 3
  // to frame 9 (its switches fall on a freeze and after a seek).
  int form = 0;
  auto keep_levels = [&](size_t i) { return form == 0 ? 0 : form == 1 ? 1 : i >= 3 && i < 10 ? 1 : 0; };
  auto run = [&](VornelSession* session) {
    Outputs outs;
    for (size_t i = 0; i < frames.size(); ++i) {
      VornelSettings s;
      vornel_session_get(session, &s);
      s.coefficients = script[i].lowpass ? lowpass : c;
      s.record = script[i].record;
      s.alpha = script[i].alpha;
      s.keep_levels = keep_levels(i);
      EXPECT_EQ(vornel_session_set(session, &s), VORNEL_OK);
      if (script[i].flush) vornel_session_flush(session);
      std::vector<uint32_t> out(n);
      const int events =
          vornel_session_frame(session, script[i].time, frames[i].data(), w * 4, out.data(), w * 4, w, h);
      EXPECT_GE(events, 0) << "frame " << i;
      EXPECT_EQ((events & VORNEL_FRAME_SEEK) != 0, i == 8) << "frame " << i;
      outs.push_back(std::move(out));
    }
    return outs;
  };
  for (int warm : {1, 0})
    for (form = 0; form < 3; ++form) {
      VornelSettings settings;
      vornel_settings_default(&settings);
      settings.warm_start = warm;
      VornelSession* core = nullptr;
      ASSERT_EQ(vornel_session_open(&core, &settings), VORNEL_OK);
      const Outputs want = run(core);
      vornel_session_close(&core);
      for (int bands : {1, 3, 29}) {
        SCOPED_TRACE(std::to_string(bands) + " bands, " + (warm ? "warm" : "cold") + ", form " +
                     std::to_string(form));
        auto filter = vornel::cli::BandedFilter::create(*module, w, h, bands);
        ASSERT_TRUE(filter) << filter.error();
        VornelSessionEngine engine = (*filter)->engine();
        // The bands' keep-levels form, counted on its way: the session must step it, not a
        // form of its own, for every frame that keeps levels.
        ASSERT_NE(engine.levels, nullptr);
        LevelsCount count{engine.levels};
        const VornelSessionEngine counted = {&count, LevelsCount::step, LevelsCount::restart, nullptr, nullptr, nullptr};
        engine.levels = &counted;
        VornelSession* session = nullptr;
        ASSERT_EQ(vornel_session_open_engine(&session, &settings, &engine), VORNEL_OK);
        const Outputs got = run(session);
        vornel_session_close(&session);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
        size_t levels_frames = 0;
        for (size_t i = 0; i < frames.size(); ++i) levels_frames += keep_levels(i) ? 1 : 0;
        EXPECT_EQ(count.steps, levels_frames);
        EXPECT_EQ(count.restarts > 0, form != 0);
      }
    }
}

// vornel run's work pool: every task of a batch runs once and has finished when run returns,
// with batches handed in from several threads at once, with any number of workers (none: the
// callers do all) and batches larger and smaller than the pool.
TEST(Threads, WorkPoolRunsEveryTaskOnceBeforeReturning) {
  for (int workers : {0, 1, 3, 8}) {
    vornel::cli::WorkPool pool(workers, "test-pool");
    EXPECT_EQ(pool.workers(), workers);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&, t] {
        for (int round = 0; round < 200; ++round) {
          const int count = (round + t) % 13;  // 0 .. 12
          std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
          for (auto& r : runs) r = 0;
          pool.run(count, [&](int i) {
            if (i % 5 == 0) std::this_thread::yield();
            ++runs[static_cast<size_t>(i)];
          });
          for (auto& r : runs)
            if (r != 1) ++wrong;
        }
      });
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(wrong, 0) << workers << " workers";
  }
}

// vornel run's conversion back to YUV in slices on the pool gives the bytes of the whole frame
// converted at once, for each subsampling and for swscale's formats, which ignore the slices.
TEST(Threads, SlicedConversionEqualsTheWholeFrame) {
  using namespace vornel::cli::media;
  vornel::cli::WorkPool pool(3, "test-pool");
  std::mt19937 rng(5);
  for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10LE})
    for (auto [w, h] : {std::pair{161, 121}, std::pair{64, 2}}) {
      SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(f) << " " << w << "x" << h);
      auto frame = [&](AVPixelFormat format) {
        Frame fr(av_frame_alloc());
        fr->format = format;
        fr->width = w;
        fr->height = h;
        EXPECT_EQ(av_frame_get_buffer(fr.get(), 0), 0);
        return fr;
      };
      Frame rgb = frame(kModuleFormat);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          reinterpret_cast<uint32_t*>(rgb->data[0] + y * rgb->linesize[0])[x] = static_cast<uint32_t>(rng()) & 0xFFFFFF;
      Colour colour;
      colour.space = AVCOL_SPC_BT709;
      Result<Converter> whole = Converter::create(kModuleFormat, f, w, h, colour, 1);
      Result<Converter> sliced = Converter::create(kModuleFormat, f, w, h, colour, 1);
      ASSERT_TRUE(whole && sliced);
      Frame want = frame(f), got = frame(f);
      ASSERT_TRUE(whole->convert(rgb.get(), want.get()));
      for (int slices : {2, 4, 7}) {
        ASSERT_TRUE(sliced->convert(rgb.get(), got.get(), pool, slices));
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
        const int bytes = d->comp[0].depth > 8 ? 2 : 1;
        for (int plane = 0; plane < 3; ++plane) {
          const int pw = (plane ? -((-w) >> d->log2_chroma_w) : w) * bytes;
          const int ph = plane ? -((-h) >> d->log2_chroma_h) : h;
          for (int y = 0; y < ph; ++y)
            ASSERT_EQ(std::memcmp(got->data[plane] + y * got->linesize[plane], want->data[plane] + y * want->linesize[plane],
                                  static_cast<size_t>(pw)),
                      0)
                << slices << " slices, plane " << plane << ", row " << y;
        }
      }
    }
}

}  // namespace
