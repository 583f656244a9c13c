// libFuzzer target: the module driven through its entry points with what the input chooses.
// The tail bytes choose the steps (frame sizes from 0 to 300 a side, record numbers among
// them NaN, infinities and huge values, coefficients on the widget grid, special or raw, and
// the rebinding of slots to other objects); the body supplies the pixels.
//
// Each step's output must equal a model of the filter: histories of four frames kept here,
// the reference kernel where every stored frame has the input size, a cleared frame
// elsewhere; the host's input frame must be unchanged, and the output frame consistent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "vornel/vornel.h"
#include "vornel/vornel_kernel.h"

namespace {

struct Frame {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vornel fuzz: %s\n", what);
    std::abort();
  }
}

double choose_number(FuzzedDataProvider& in) {
  static const double specials[] = {0.0,  -0.0, 1.0, 0.5, 0.49999999999999994, -0.5, 2.0, 5e9, 1e300, -1e300,
                                    1e-300, std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                    3.4e38, 1e-45};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<int>(-1000, 1000) / 100.0;  // the widget grid
    case 1: return specials[in.ConsumeIntegralInRange<size_t>(0, std::size(specials) - 1)];
    case 2: return in.ConsumeFloatingPointInRange<double>(-10.0, 10.0);
    default: {
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

// Steps that computed pixels, reported at exit when VORNEL_FUZZ_STATS is set.
long g_computed_steps = 0;
struct Stats {
  ~Stats() {
    if (std::getenv("VORNEL_FUZZ_STATS")) std::fprintf(stderr, "vornel fuzz: %ld computed steps\n", g_computed_steps);
  }
} g_stats;

int choose_side(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 9) : in.ConsumeIntegralInRange<int>(0, 300);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  initSO(nullptr);
  void* inst = newInstance();
  check(inst != nullptr, "newInstance failed");

  // Two sets of value objects; steps may rebind a slot to the other set's object.
  NumberType numbers[2][10] = {};
  for (auto& set : numbers) set[in_record].number = 1, set[in_a0].number = 1, set[in_b0].number = 1;
  FrameBufferType frames[2] = {};
  std::vector<uint32_t> pixels[2];
  FrameBufferType out = {static_cast<uint32_t*>(std::malloc(4)), 1, 1, nullptr, 1};
  out.data = out.framebuffer;
  int bound[11] = {};
  for (int i = 0; i < 10; ++i) setInput(inst, i, i == in_frame ? static_cast<void*>(&frames[0]) : &numbers[0][i]);
  setOutput(inst, 0, &out);

  std::deque<Frame> x, y;  // the model's histories, oldest first
  const int steps = in.ConsumeIntegralInRange<int>(1, 24);
  for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
    // What this step changes.
    const int changes = in.ConsumeIntegralInRange<int>(0, 4);
    for (int c = 0; c < changes; ++c) {
      const int slot = in.ConsumeIntegralInRange<int>(0, 10);
      if (in.ConsumeBool() && slot < 10) {  // rebind the slot to the other object
        bound[slot] ^= 1;
        setInput(inst, slot, slot == in_frame ? static_cast<void*>(&frames[bound[slot]]) : &numbers[bound[slot]][slot]);
      } else if (slot != in_frame && slot < 10) {
        numbers[bound[slot]][slot].number = choose_number(in);
      }
    }
    const int f = bound[in_frame];
    FrameBufferType& frame = frames[f];
    if (step == 0 || in.ConsumeIntegralInRange<int>(0, 3) == 0) {  // mostly the size stays
      frame.xsize = choose_side(in);
      frame.ysize = choose_side(in);
    } else {
      frame.xsize = frames[f ^ 1].xsize > 0 && in.ConsumeBool() ? frames[f ^ 1].xsize : frame.xsize;
    }
    const size_t n = static_cast<size_t>(frame.xsize) * static_cast<size_t>(frame.ysize);
    pixels[f].assign(n + 1, 0);
    const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(n * 4);
    if (!body.empty()) std::memcpy(pixels[f].data(), body.data(), body.size());
    for (size_t p = body.size() / 4; p < n; ++p) pixels[f][p] = static_cast<uint32_t>(p * 2654435761u);
    frame.framebuffer = pixels[f].data();
    frame.data = nullptr;
    frame.size = 0;
    const std::vector<uint32_t> input_before = pixels[f];

    update(inst);

    // The model.
    const double r = numbers[bound[in_record]][in_record].number;
    const bool record = r >= 0.5;
    const int w = frame.xsize, h = frame.ysize;
    if (record) {
      x.push_back({w, h, std::vector<uint32_t>(frame.framebuffer, frame.framebuffer + n)});
      if (x.size() > 4) x.pop_front();
    }
    bool computed = x.size() == 4 && y.size() == 4;
    for (size_t i = 0; computed && i < 4; ++i)
      computed = x[i].w == w && x[i].h == h && y[i].w == w && y[i].h == h;
    std::vector<uint32_t> want(n, 0);
    if (computed && n > 0) {
      auto number = [&](Inputs i) { return numbers[bound[i]][i].number; };
      const VornelCoefficients k = vornel_prepare_coefficients(number(in_a0), number(in_a1), number(in_a2), number(in_a3),
                                                               number(in_b0), number(in_b1), number(in_b2), number(in_b3));
      const VornelHistory hist = {x[0].px.data(), x[1].px.data(), x[2].px.data(), x[3].px.data(),
                                  y[1].px.data(), y[2].px.data(), y[3].px.data()};
      vornel_kernel_reference(want.data(), &hist, n, &k);
    }
    if (record) {
      y.push_back({w, h, want});
      if (y.size() > 4) y.pop_front();
    }

    if (computed && n > 0) ++g_computed_steps;
    check(pixels[f] == input_before, "the host's input frame was written");
    check(out.xsize == w && out.ysize == h, "the output frame did not take the input size");
    check(out.framebuffer == out.data && static_cast<int64_t>(out.xsize) * out.ysize <= out.size,
          "the output frame is inconsistent");
    check(n == 0 || std::memcmp(out.framebuffer, want.data(), n * 4) == 0, "the output differs from the reference kernel");
  }
  deleteInstance(inst);
  std::free(out.data);
  return 0;
}
