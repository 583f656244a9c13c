// SPDX-License-Identifier: MIT
// libFuzzer target: the filter driven with what the input chooses, in one of two ways.
//   - Through the engine's entry points: slots bound with setInput, rebound to other objects,
//     record numbers among them NaN, infinities and huge values.
//   - Through the core step that every other host calls: record flags, coefficient records,
//     and the restart, prime and undo operations between steps.
// The tail bytes choose the steps (frame sizes from 0 to 300 a side, coefficients on the
// widget grid, special or raw, now and then back to a first-order set); the body supplies
// the pixels.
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
#include "vornel/vornel_dispatch.h"
#include "vornel/vornel_kernel.h"
#include "vornel/vornel_kernel_integer.h"
#include "vornel/vornel_kernel_pieces.h"
#include "vornel/vornel_step.h"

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
  static const double specials[] = {0.0,
                                    -0.0,
                                    1.0,
                                    0.5,
                                    0.49999999999999994,
                                    -0.5,
                                    2.0,
                                    5e9,
                                    1e300,
                                    -1e300,
                                    1e-300,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    3.4e38,
                                    1e-45};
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

// Steps that computed pixels, and restarts and primes, reported at exit when VORNEL_FUZZ_STATS
// is set.
long g_computed_steps = 0, g_integer_steps = 0, g_restarts = 0, g_primes = 0, g_undos = 0;
long g_piece_steps[4] = {0, 0, 0, 0}, g_first_order_piece_steps = 0, g_threshold_piece_steps = 0;
struct Stats {
  ~Stats() {
    if (std::getenv("VORNEL_FUZZ_STATS"))
      std::fprintf(
          stderr,
          "vornel fuzz: %ld computed steps (%ld sixteen-bit integer steps, %ld/%ld/%ld piece steps with "
          "1/2/3 pieces, %ld of them first order and %ld by thresholds), %ld restarts, %ld primes, %ld undos\n",
          g_computed_steps, g_integer_steps, g_piece_steps[1], g_piece_steps[2], g_piece_steps[3],
          g_first_order_piece_steps, g_threshold_piece_steps, g_restarts, g_primes, g_undos);
  }
} g_stats;

int choose_side(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(0, 9) : in.ConsumeIntegralInRange<int>(0, 300);
}

// The filter as the model sees it: histories of four frames, oldest first.
struct Model {
  std::deque<Frame> x, y;

  // The output of one step on `frame` and, when recording, the histories advanced.
  std::vector<uint32_t> step(const FrameBufferType& frame, bool record, const VornelCoefficients& c) {
    const int w = frame.xsize, h = frame.ysize;
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (record) push(x, {w, h, std::vector<uint32_t>(frame.framebuffer, frame.framebuffer + n)});
    bool computed = x.size() == 4 && y.size() == 4;
    for (size_t i = 0; computed && i < 4; ++i) computed = x[i].w == w && x[i].h == h && y[i].w == w && y[i].h == h;
    std::vector<uint32_t> want(n, 0);
    if (computed && n > 0) {
      const VornelKernelCoefficients k = vornel_prepare_coefficients(&c);
      const VornelHistory hist = {x[0].px.data(), x[1].px.data(), x[2].px.data(), x[3].px.data(),
                                  y[1].px.data(), y[2].px.data(), y[3].px.data()};
      vornel_kernel_reference(want.data(), &hist, n, &k);
      ++g_computed_steps;
      VornelIntegerWeights w;
      VornelPieceWeights pw;
      VornelDispatch d;
      vornel_dispatch_init(&d);  // the table the module's filter states get
      switch (vornel_dispatch_step(&d, &k, &w, &pw)) {
        case VORNEL_STEP_SIXTEEN_BIT: ++g_integer_steps; break;     // the module's sixteen-bit integer step
        case VORNEL_STEP_PIECES:  // its piece step, with this many pieces, of two frames for first order,
                                  // and its last stage by thresholds
          ++g_piece_steps[pw.pieces];
          g_first_order_piece_steps += pw.first_order;
          g_threshold_piece_steps += pw.threshold;
          break;
        default: break;
      }
    }
    if (record) push(y, {w, h, want});
    return want;
  }
  void restart() { x.clear(), y.clear(); }
  void prime(const FrameBufferType& frame) {
    restart();
    const size_t n = static_cast<size_t>(frame.xsize) * static_cast<size_t>(frame.ysize);
    const Frame f = {frame.xsize, frame.ysize, std::vector<uint32_t>(frame.framebuffer, frame.framebuffer + n)};
    for (int i = 0; i < 4; ++i) x.push_back(f), y.push_back(f);
  }
  static void push(std::deque<Frame>& history, Frame f) {
    history.push_back(std::move(f));
    if (history.size() > 4) history.pop_front();
  }
};

// Gives the frame a size (mostly the last one) and pixels from the input's body.
void fill_frame(FuzzedDataProvider& in, FrameBufferType& frame, std::vector<uint32_t>& pixels, bool first,
                int other_width) {
  if (first || in.ConsumeIntegralInRange<int>(0, 3) == 0) {  // mostly the size stays
    frame.xsize = choose_side(in);
    frame.ysize = choose_side(in);
  } else {
    frame.xsize = other_width > 0 && in.ConsumeBool() ? other_width : frame.xsize;
  }
  const size_t n = static_cast<size_t>(frame.xsize) * static_cast<size_t>(frame.ysize);
  pixels.assign(n + 1, 0);
  const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(n * 4);
  if (!body.empty()) std::memcpy(pixels.data(), body.data(), body.size());
  for (size_t p = body.size() / 4; p < n; ++p) pixels[p] = static_cast<uint32_t>(p * 2654435761u);
  frame.framebuffer = pixels.data();
  frame.data = nullptr;
  frame.size = 0;
}

void check_output(const FrameBufferType& out, const FrameBufferType& frame, const std::vector<uint32_t>& want) {
  const size_t n = want.size();
  check(out.xsize == frame.xsize && out.ysize == frame.ysize, "the output frame did not take the input size");
  check(out.framebuffer == out.data && static_cast<int64_t>(out.xsize) * out.ysize <= out.size,
        "the output frame is inconsistent");
  check(n == 0 || std::memcmp(out.framebuffer, want.data(), n * 4) == 0,
        "the output differs from the reference kernel");
}

// The engine's way: slots, rebinding, record numbers.
void run_entry_points(FuzzedDataProvider& in, FrameBufferType& out) {
  initSO(nullptr);
  void* inst = newInstance();
  check(inst != nullptr, "newInstance failed");

  // Two sets of value objects; steps may rebind a slot to the other set's object.
  NumberType numbers[2][10] = {};
  for (auto& set : numbers) set[in_record].number = 1, set[in_a0].number = 1, set[in_b0].number = 1;
  FrameBufferType frames[2] = {};
  std::vector<uint32_t> pixels[2];
  int bound[11] = {};
  for (int i = 0; i < 10; ++i) setInput(inst, i, i == in_frame ? static_cast<void*>(&frames[0]) : &numbers[0][i]);
  setOutput(inst, 0, &out);

  Model model;
  const int steps = in.ConsumeIntegralInRange<int>(1, 24);
  for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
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
    fill_frame(in, frames[f], pixels[f], step == 0, frames[f ^ 1].xsize);
    const std::vector<uint32_t> input_before = pixels[f];

    update(inst);

    auto number = [&](Inputs i) { return numbers[bound[i]][i].number; };
    const VornelCoefficients c = {number(in_a0), number(in_a1), number(in_a2), number(in_a3),
                                  number(in_b0), number(in_b1), number(in_b2), number(in_b3)};
    const std::vector<uint32_t> want = model.step(frames[f], number(in_record) >= 0.5, c);
    check(pixels[f] == input_before, "the host's input frame was written");
    check_output(out, frames[f], want);
  }
  deleteInstance(inst);
}

// Every other host's way: the core step on plain values, with restarts, primes and (when the
// steps keep what they evict) undos of the last step.
void run_core_step(FuzzedDataProvider& in, FrameBufferType& out) {
  MyInstance* my = construct();
  check(my != nullptr, "construct failed");
  const bool keep = in.ConsumeBool();
  vornel_keep_undo(my, keep);
  Model before;           // the model before the last step
  bool can_undo = false;  // the last operation was a step that kept what it evicted
  VornelCoefficients c = vornel_coefficients_default();
  bool record = true;
  FrameBufferType frame = {};
  std::vector<uint32_t> pixels;
  Model model;
  const int steps = in.ConsumeIntegralInRange<int>(1, 24);
  for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
    const int changes = in.ConsumeIntegralInRange<int>(0, 4);
    for (int k = 0; k < changes; ++k) {
      const int which = in.ConsumeIntegralInRange<int>(0, VORNEL_COEFFICIENT_COUNT + 1);
      if (which == VORNEL_COEFFICIENT_COUNT) {
        record = !record;
      } else if (which == VORNEL_COEFFICIENT_COUNT + 1) {  // back to a first-order set: a0, b0 and b1 stay
        c.a1 = c.a2 = c.a3 = c.b2 = c.b3 = 0;
      } else {
        *vornel_coefficient_at(&c, which) = choose_number(in);
      }
    }
    fill_frame(in, frame, pixels, step == 0, 0);
    const std::vector<uint32_t> input_before = pixels;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        vornel_restart(my);
        model.restart();
        check(vornel_undo(my) == 0, "a restart left something to undo");
        ++g_restarts;
        break;
      case 1:
        check(vornel_prime(my, &frame) == 1, "priming failed with memory to spare");
        model.prime(frame);
        ++g_primes;
        check(pixels == input_before, "priming wrote the frame");
        fill_frame(in, frame, pixels, false, 0);
        break;
      case 2:
        check(vornel_undo(my) == (can_undo ? 1 : 0), "undo did not say whether it could undo");
        if (can_undo) model = before, ++g_undos;
        break;
      default: break;
    }
    const std::vector<uint32_t> step_input = pixels;
    before = model;
    can_undo = keep;
    vornel_step(my, &frame, &out, record, &c);
    const std::vector<uint32_t> want = model.step(frame, record, c);
    check(pixels == step_input, "the host's input frame was written");
    check_output(out, frame, want);
  }
  destruct(my);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FrameBufferType out = {static_cast<uint32_t*>(std::malloc(4)), 1, 1, nullptr, 1};
  out.data = out.framebuffer;
  if (in.ConsumeBool()) {
    run_core_step(in, out);
  } else {
    run_entry_points(in, out);
  }
  std::free(out.data);
  return 0;
}
