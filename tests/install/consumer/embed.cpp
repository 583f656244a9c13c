// SPDX-License-Identifier: MIT
// The embedding program as C++ (C++11 and later), through the same headers: a bottom-up frame
// (a negative stride) that a warm start gives back as it came, in place too; a cold start that
// begins from black with the alpha kept; and the events of a start, a seek and a new size.
#include <vornel/vornel_params.h>
#include <vornel/vornel_presets.h>
#include <vornel/vornel_session.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const int kWidth = 4, kHeight = 3;

int failures = 0;
void check(bool ok, int line) {
  if (!ok) {
    std::fprintf(stderr, "embed.cpp:%d: failed\n", line);
    ++failures;
  }
}
#define CHECK(cond) check((cond), __LINE__)

// A frame kept bottom-up: row 0 last in memory.
struct BottomUp {
  std::vector<uint32_t> words;
  int width, height;
  BottomUp(int w, int h, uint32_t seed) : words(static_cast<size_t>(w) * h), width(w), height(h) {
    for (size_t i = 0; i < words.size(); ++i) words[i] = (seed + 0x01030507u * static_cast<uint32_t>(i)) | 0x80000000u;
  }
  uint32_t* top() { return words.data() + static_cast<size_t>(height - 1) * width; }
  ptrdiff_t stride() const { return -static_cast<ptrdiff_t>(width) * 4; }
};

int frame(VornelSession* s, double t, BottomUp& in, BottomUp& out) {
  return vornel_session_frame(s, t, in.top(), in.stride(), out.top(), out.stride(), in.width, in.height);
}

}  // namespace

int main() {
  VornelSettings settings;
  vornel_settings_default(&settings);
  const VornelPreset* smooth = vornel_find_preset("smooth");
  if (smooth == nullptr) return 2;
  settings.coefficients = smooth->c;
  VornelSession* session = nullptr;
  if (vornel_session_open(&session, &settings) != VORNEL_OK) return 3;

  // Warm: the mean of four equal frames is the frame, and so it is in place.
  BottomUp still(kWidth, kHeight, 0x00102030u), out(kWidth, kHeight, 0);
  CHECK(frame(session, 0, still, out) == VORNEL_FRAME_START);
  CHECK(out.words == still.words);
  BottomUp in_place = still;
  CHECK(frame(session, 1, in_place, in_place) == 0);
  CHECK(in_place.words == still.words);

  // Time going backwards is a seek; another size a new start.
  CHECK(frame(session, 0.5, still, out) == (VORNEL_FRAME_START | VORNEL_FRAME_SEEK));
  BottomUp wide(kWidth + 2, kHeight, 0x00405060u), wide_out(kWidth + 2, kHeight, 0);
  CHECK(frame(session, 1.5, wide, wide_out) == (VORNEL_FRAME_START | VORNEL_FRAME_RESIZE));
  CHECK(wide_out.words == wide.words);

  // Cold after a flush: the colours start from black, the alpha is kept.
  CHECK(vornel_settings_set(&settings, VORNEL_PARAM_WARM_START, 0) == 1);
  CHECK(vornel_session_set(session, &settings) == VORNEL_OK);
  vornel_session_flush(session);
  CHECK(frame(session, 2, still, out) == VORNEL_FRAME_START);
  for (size_t i = 0; i < out.words.size(); ++i) CHECK(out.words[i] == (still.words[i] & 0xFF000000u));

  vornel_session_close(&session);
  CHECK(session == nullptr);
  if (failures != 0) return 1;
  std::printf("embedded vornel %s from C++: %d presets\n", vornel_version(), kVornelPresetCount);
  return 0;
}
