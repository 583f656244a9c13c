// Several instances stepped on several threads at once, as a host may run separate instances
// in parallel: each thread's outputs equal a run of the same frames on one thread. Built with
// ThreadSanitizer, this shows that instances share no mutable state.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "filter_rig.h"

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

}  // namespace
