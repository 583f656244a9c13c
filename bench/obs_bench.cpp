// SPDX-License-Identifier: MIT
// What the OBS filter does per source frame on the graphics thread, one core, steady state:
//   ObsConvert/...   the conversion alone, YUV to the filter's words
//   ObsStep/...      the core step alone on packed words (as vornel_bench's reference point)
//   ObsFrame/FORMAT  the frame as OBS hands it: BGRA filtered in place (step and write back with
//                    the alpha kept); I420, NV12, YUY2 converted with the frame's matrix and range,
//                    stepped, and written into the BGRA frame the filter sends on
//   ObsBands/FORMAT/.../threads:N  the filter's own path: the frame sessions in bands on a pool of
//                    N threads (vornel_obs_bands.h), YUV converted band by band on them; BGRA is
//                    the async filter's in place and the video filter's staged frame alike
// at 1920x1080 and 3840x2160, trails and the low-pass at 0.2. The time per iteration is one
// frame (real time, for the pool); a 60 fps canvas leaves 16.7 ms a frame, 30 fps 33.3 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vornel/vornel_step.h"
#include "vornel_obs_bands.h"
#include "vornel_obs_convert.h"
#include "vornel_presets.h"

namespace {

const int kSizes[][2] = {{1920, 1080}, {3840, 2160}};
const int kInputs = 8;  // input frames taken in turn

struct Setting {
  const char* name;
  VornelCoefficients c;
};

std::vector<Setting> settings() {
  VornelCoefficients lowpass{};
  vornel_butterworth_lowpass(0.2, &lowpass);
  return {{"trails", vornel_find_preset("trails")->c}, {"lowpass", lowpass}};
}

// A smooth picture with a little noise, so that neighbouring pixels and frames resemble a video's.
uint8_t level(int x, int y, int n, std::mt19937& rng) {
  return static_cast<uint8_t>(((x + 3 * n) / 4 + (y + n) / 3) % 200 + 16 + static_cast<int>(rng() % 8));
}

struct Planes {
  std::vector<uint8_t> p[4];
  const uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t linesize[4] = {0, 0, 0, 0};
};

Planes make(enum video_format format, int w, int h, int n) {
  std::mt19937 rng(static_cast<unsigned>(n + 1));
  Planes f;
  auto plane = [&](int i, int pw, int ph, int bytes) {
    f.linesize[i] = static_cast<uint32_t>(pw * bytes);
    f.p[i].resize(static_cast<size_t>(f.linesize[i]) * ph);
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw * bytes; ++x) f.p[i][static_cast<size_t>(y) * f.linesize[i] + x] = level(x, y, n + i, rng);
    f.data[i] = f.p[i].data();
  };
  switch (format) {
    case VIDEO_FORMAT_BGRA: plane(0, w, h, 4); break;
    case VIDEO_FORMAT_I420: plane(0, w, h, 1), plane(1, w / 2, h / 2, 1), plane(2, w / 2, h / 2, 1); break;
    case VIDEO_FORMAT_NV12: plane(0, w, h, 1), plane(1, w / 2, h / 2, 2); break;
    case VIDEO_FORMAT_YUY2: plane(0, w, h, 2); break;
    default: break;
  }
  return f;
}

FrameBufferType words(uint32_t* pixels, int w, int h) { return FrameBufferType{pixels, w, h, nullptr, w * h}; }

void BM_ObsStep(benchmark::State& state, VornelCoefficients c, int w, int h) {
  std::vector<std::vector<uint32_t>> inputs;
  for (int n = 0; n < kInputs; ++n) {
    Planes p = make(VIDEO_FORMAT_BGRA, w, h, n);
    inputs.emplace_back(reinterpret_cast<const uint32_t*>(p.data[0]), reinterpret_cast<const uint32_t*>(p.data[0]) + w * h);
  }
  std::vector<uint32_t> out(static_cast<size_t>(w) * h);
  MyInstance* my = construct();
  FrameBufferType first = words(inputs[0].data(), w, h);
  vornel_prime(my, &first);
  size_t n = 0;
  for (auto _ : state) {
    const FrameBufferType in = words(inputs[n++ % kInputs].data(), w, h);
    FrameBufferType o = words(out.data(), w, h);
    vornel_step(my, &in, &o, true, &c);
    benchmark::DoNotOptimize(out.data());
  }
  destruct(my);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

// The conversion tables of BT.709, limited range, for a format.
VornelYuvTables bt709_limited(enum video_format format) {
  float matrix[16], lo[3], hi[3];
  video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, format, matrix, lo, hi);
  VornelYuvTables t;
  vornel_obs_yuv_tables(matrix, lo, hi, &t);
  return t;
}

void BM_ObsFrame(benchmark::State& state, enum video_format format, VornelCoefficients c, int w, int h) {
  std::vector<Planes> inputs;
  for (int n = 0; n < kInputs; ++n) inputs.push_back(make(format, w, h, n));
  const VornelYuvTables t = bt709_limited(format);
  const size_t n_px = static_cast<size_t>(w) * h;
  std::vector<uint32_t> packed(n_px), out(n_px), bgra(n_px);
  MyInstance* my = construct();
  size_t n = 0;
  bool primed = false;
  for (auto _ : state) {
    Planes& f = inputs[n++ % kInputs];
    uint32_t* in = packed.data();
    uint8_t* target = reinterpret_cast<uint8_t*>(bgra.data());
    if (format == VIDEO_FORMAT_BGRA) {
      in = reinterpret_cast<uint32_t*>(f.p[0].data());  // in place: read and written in the frame
      target = f.p[0].data();
    } else {
      vornel_obs_to_rgb(format, f.data, f.linesize, static_cast<uint32_t>(w), static_cast<uint32_t>(h), &t, packed.data());
    }
    const FrameBufferType in_frame = words(in, w, h);
    FrameBufferType o = words(out.data(), w, h);
    if (!primed) vornel_prime(my, &in_frame), primed = true;
    vornel_step(my, &in_frame, &o, true, &c);
    vornel_obs_write(out.data(), in, static_cast<uint32_t>(w), static_cast<uint32_t>(h), target,
                     static_cast<uint32_t>(4 * w));
    benchmark::DoNotOptimize(target);
  }
  destruct(my);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

void BM_ObsConvert(benchmark::State& state, enum video_format format, int w, int h) {
  std::vector<Planes> inputs;
  for (int n = 0; n < kInputs; ++n) inputs.push_back(make(format, w, h, n));
  const VornelYuvTables t = bt709_limited(format);
  std::vector<uint32_t> packed(static_cast<size_t>(w) * h);
  size_t n = 0;
  for (auto _ : state) {
    Planes& f = inputs[n++ % kInputs];
    vornel_obs_to_rgb(format, f.data, f.linesize, static_cast<uint32_t>(w), static_cast<uint32_t>(h), &t, packed.data());
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

struct BandConversion {
  enum video_format format;
  const Planes* frame;
  const VornelYuvTables* t;
  uint32_t* packed;
  int w, h;
};

void convert_band(void* context, int y0, int y1) {
  const BandConversion* c = static_cast<const BandConversion*>(context);
  vornel_obs_to_rgb_rows(c->format, c->frame->data, c->frame->linesize, static_cast<uint32_t>(c->w),
                         static_cast<uint32_t>(c->h), static_cast<uint32_t>(y0), static_cast<uint32_t>(y1), c->t,
                         c->packed + static_cast<size_t>(y0) * c->w);
}

// The filter's frame through the bands on `threads` threads: BGRA filtered in place (the async
// filter's) or from the staged rows into packed words (the video filter's: the same work);
// YUV converted band by band into packed words and filtered into the BGRA frame sent on.
void BM_ObsBands(benchmark::State& state, enum video_format format, VornelCoefficients c, int w, int h, int threads) {
  std::vector<Planes> inputs;
  for (int n = 0; n < kInputs; ++n) inputs.push_back(make(format, w, h, n));
  const VornelYuvTables t = bt709_limited(format);
  const size_t n_px = static_cast<size_t>(w) * h;
  std::vector<uint32_t> packed(n_px), bgra(n_px);
  VornelSettings s;
  vornel_settings_default(&s);
  s.coefficients = c;
  VornelObsBands* bands = nullptr;
  if (vornel_obs_bands_open(&bands, &s, threads) != VORNEL_OK) {
    state.SkipWithError("cannot open the bands");
    return;
  }
  state.counters["bands"] = vornel_obs_bands_count(bands, w, h);
  size_t n = 0;
  double time = 0;
  for (auto _ : state) {
    Planes& f = inputs[n++ % kInputs];
    BandConversion conversion = {format, &f, &t, packed.data(), w, h};
    const bool rgb = format == VIDEO_FORMAT_BGRA;
    const void* in = rgb ? static_cast<const void*>(f.p[0].data()) : packed.data();
    void* out = rgb ? static_cast<void*>(f.p[0].data()) : bgra.data();
    if (vornel_obs_bands_frame(bands, time, in, 4 * w, out, 4 * w, w, h, rgb ? nullptr : convert_band, &conversion) < 0) {
      state.SkipWithError("a frame failed");
      break;
    }
    time += 1;
    benchmark::DoNotOptimize(out);
  }
  vornel_obs_bands_close(&bands);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

const struct {
  const char* name;
  enum video_format format;
} kFormats[] = {{"BGRA", VIDEO_FORMAT_BGRA}, {"I420", VIDEO_FORMAT_I420}, {"NV12", VIDEO_FORMAT_NV12}, {"YUY2", VIDEO_FORMAT_YUY2}};

int register_all() {
  for (const auto& size : kSizes)
    for (const auto& f : kFormats)
      if (f.format != VIDEO_FORMAT_BGRA)
        benchmark::RegisterBenchmark(("ObsConvert/" + std::string(f.name) + "/" + std::to_string(size[0]) + "x" +
                                      std::to_string(size[1])).c_str(),
                                     BM_ObsConvert, f.format, size[0], size[1])
            ->Unit(benchmark::kMillisecond);
  for (const Setting& s : settings())
    for (const auto& size : kSizes) {
      const std::string dims = std::to_string(size[0]) + "x" + std::to_string(size[1]);
      benchmark::RegisterBenchmark(("ObsStep/" + std::string(s.name) + "/" + dims).c_str(), BM_ObsStep, s.c, size[0], size[1])
          ->Unit(benchmark::kMillisecond);
      for (const auto& f : kFormats) {
        benchmark::RegisterBenchmark(("ObsFrame/" + std::string(f.name) + "/" + s.name + "/" + dims).c_str(), BM_ObsFrame,
                                     f.format, s.c, size[0], size[1])
            ->Unit(benchmark::kMillisecond);
        for (const int threads : {1, 4, 8})
          benchmark::RegisterBenchmark(
              ("ObsBands/" + std::string(f.name) + "/" + s.name + "/" + dims + "/threads:" + std::to_string(threads)).c_str(),
              BM_ObsBands, f.format, s.c, size[0], size[1], threads)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
      }
    }
  return 0;
}
const int kRegistered = register_all();

}  // namespace

BENCHMARK_MAIN();
