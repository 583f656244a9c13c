/* SPDX-License-Identifier: MIT */
/* A C program that embeds the filter through the installed headers and library, with names of
 * its own that the core uses inside (construct, destruct, init, update, shutDown,
 * cbuffer_alloc, uint_32, FrameBufferType, MyInstance): they must neither clash with the
 * headers nor, linked against the static library, with the library's objects.
 *
 * Through the frame session: trails on a still frame gives the frame (a warm start, and
 * 0.25 x + 0.75 x is x exactly) with its alpha as it came; a new frame leaves a trail between
 * the old and the new; a frame asked for again after new settings gives what those settings
 * would have given in its place; padded rows give the packed rows' pixels and leave the padding
 * alone; a bad stride is refused and writes nothing; the settings follow the parameter table;
 * the running library's version is the headers'. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vornel/vornel_params.h>
#include <vornel/vornel_presets.h>
#include <vornel/vornel_session.h>
#include <vornel/vornel_version.h>

/* The program's own names. */
typedef int uint_32;
typedef struct { int id; } FrameBufferType;
typedef struct { int id; } MyInstance;
static int calls;
int construct(int n) { return calls += n; }
void destruct(void) { calls = 0; }
int init(void) { return ++calls; }
int update(void) { return ++calls; }
void shutDown(void) { --calls; }
void* cbuffer_alloc(size_t n) { return malloc(n); }

#define W 5
#define H 3
#define N (W * H)
/* A padded row: the pixels, then three words of padding. */
#define PADDED_WORDS (W + 3)
#define PAD 0x5A5A5A5Au

static int failures;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "embed.c:%d: failed: %s\n", __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Frame n: every pixel different, the alpha different in each. */
static void make_frame(int n, uint32_t* f) {
  int i;
  for (i = 0; i < N; ++i)
    f[i] = (uint32_t)((17 * i + 40 * n) & 0xFF) << 24 | (uint32_t)((30 + 11 * i + 90 * n) & 0xFF) << 16 |
           (uint32_t)((200 - 7 * i) & 0xFF) << 8 | (uint32_t)((5 * i + 60 * n) & 0xFF);
}

static unsigned channel(uint32_t px, int c) { return (px >> (8 * c)) & 0xFFu; }

/* Filters frame n at time t through the session, packed. */
static int frame(VornelSession* s, double t, const uint32_t* in, uint32_t* out) {
  return vornel_session_frame(s, t, in, W * 4, out, W * 4, W, H);
}

static void check_version(void) {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d", VORNEL_VERSION_MAJOR, VORNEL_VERSION_MINOR, VORNEL_VERSION_PATCH);
  CHECK(strcmp(vornel_version(), text) == 0);
  CHECK(vornel_version_api() == VORNEL_API_VERSION);
}

static void check_settings(void) {
  VornelSettings s;
  VornelCoefficients c = vornel_coefficients_default();
  vornel_settings_default(&s);
  CHECK(s.record == 1 && s.warm_start == 1 && s.seek_restart == 1 && s.alpha == VORNEL_ALPHA_KEEP);
  CHECK(memcmp(&s.coefficients, &c, sizeof c) == 0);
  CHECK(vornel_settings_set(&s, "a0", 0.5) == 1 && vornel_settings_get(&s, "a0") == 0.5 && s.coefficients.a0 == 0.5);
  CHECK(vornel_settings_set(&s, VORNEL_PARAM_RECORD, 0.49) == 1 && s.record == 0);
  CHECK(vornel_settings_set(&s, VORNEL_PARAM_ALPHA, VORNEL_ALPHA_FILTER) == 1 && s.alpha == VORNEL_ALPHA_FILTER);
  CHECK(vornel_settings_set(&s, "no_such_parameter", 1) == 0 && isnan(vornel_settings_get(&s, "no_such_parameter")));
  CHECK(vornel_setting_parse("trails", &c) == 1 && c.a0 == 0.25 && c.b1 == -0.75);
  CHECK(vornel_find_preset("trails") != NULL && memcmp(&vornel_find_preset("trails")->c, &c, sizeof c) == 0);
  CHECK(vornel_param_find("a0") != NULL && kVornelParamCount > VORNEL_COEFFICIENT_COUNT && kVornelPresetCount > 0);
}

/* Trails over A, A, B, then B asked for again: returns the session's output for the first B
 * in b_out and for B asked for again, after the settings became `again_with`, in again_out. */
static void trails_run(const VornelCoefficients* again_with, uint32_t* a_out, uint32_t* b_out, uint32_t* again_out) {
  uint32_t a[N], b[N], out[N];
  VornelSettings s;
  VornelSession* session = NULL;
  make_frame(0, a);
  make_frame(1, b);
  vornel_settings_default(&s);
  CHECK(vornel_setting_parse("trails", &s.coefficients));
  CHECK(vornel_session_open(&session, &s) == VORNEL_OK && session != NULL);
  if (session == NULL) return;
  CHECK(frame(session, 0, a, out) == VORNEL_FRAME_START);
  CHECK(frame(session, 1, a, a_out) == 0);
  CHECK(frame(session, 2, b, b_out) == 0);
  s.coefficients = *again_with;
  CHECK(vornel_session_set(session, &s) == VORNEL_OK);
  CHECK(frame(session, 2, b, again_out) == VORNEL_FRAME_AGAIN);
  vornel_session_close(&session);
  CHECK(session == NULL);
}

static void check_frames(void) {
  uint32_t a[N], b[N], a_out[N], b_out[N], again_out[N], other_b[N], other_again[N];
  int i, c;
  const VornelCoefficients trails = vornel_find_preset("trails")->c, longtrails = vornel_find_preset("longtrails")->c;
  make_frame(0, a);
  make_frame(1, b);
  trails_run(&trails, a_out, b_out, again_out);
  /* A still frame is itself, alpha and all. */
  CHECK(memcmp(a_out, a, sizeof a) == 0);
  /* The new frame leaves a trail: each colour between the old and the new, the new alpha. */
  for (i = 0; i < N; ++i) {
    CHECK(b_out[i] >> 24 == b[i] >> 24);
    for (c = 0; c < 3; ++c) {
      const unsigned lo = channel(a[i], c) < channel(b[i], c) ? channel(a[i], c) : channel(b[i], c);
      const unsigned hi = channel(a[i], c) < channel(b[i], c) ? channel(b[i], c) : channel(a[i], c);
      CHECK(channel(b_out[i], c) >= lo && channel(b_out[i], c) <= hi);
    }
  }
  CHECK(memcmp(b_out, b, sizeof b) != 0 && memcmp(b_out, a, sizeof a) != 0);
  /* Asked for again with the same settings: the same frame. */
  CHECK(memcmp(again_out, b_out, sizeof b_out) == 0);
  /* Asked for again with other settings: what they would have given in its place. */
  trails_run(&longtrails, a_out, other_b, other_again);
  {
    uint32_t out[N];
    VornelSettings s;
    VornelSession* session = NULL;
    vornel_settings_default(&s);
    s.coefficients = trails;
    CHECK(vornel_session_open(&session, &s) == VORNEL_OK);
    frame(session, 0, a, out);
    frame(session, 1, a, out);
    s.coefficients = longtrails;
    vornel_session_set(session, &s);
    CHECK(frame(session, 2, b, out) == 0);
    vornel_session_close(&session);
    CHECK(memcmp(other_again, out, sizeof out) == 0);
    CHECK(memcmp(other_again, again_out, sizeof out) != 0);
  }
}

/* Padded rows in and out give the packed rows' pixels and leave the output's padding alone; a
 * stride shorter than a row is refused and writes nothing. */
static void check_strides(void) {
  uint32_t in[N], packed_out[N], padded_in[H * PADDED_WORDS], padded_out[H * PADDED_WORDS];
  VornelSession *packed = NULL, *padded = NULL;
  VornelSettings s;
  int n, y, x;
  vornel_settings_default(&s);
  CHECK(vornel_setting_parse("smooth", &s.coefficients));
  CHECK(vornel_session_open(&packed, &s) == VORNEL_OK && vornel_session_open(&padded, &s) == VORNEL_OK);
  if (packed == NULL || padded == NULL) return;
  for (n = 0; n < 6; ++n) {
    make_frame(n, in);
    for (y = 0; y < H; ++y)
      for (x = 0; x < PADDED_WORDS; ++x) {
        padded_in[y * PADDED_WORDS + x] = x < W ? in[y * W + x] : ~PAD;
        padded_out[y * PADDED_WORDS + x] = PAD;
      }
    CHECK(frame(packed, n * 0.04, in, packed_out) >= 0);
    CHECK(vornel_session_frame(padded, n * 0.04, padded_in, PADDED_WORDS * 4, padded_out, PADDED_WORDS * 4, W, H) >=
          0);
    for (y = 0; y < H; ++y)
      for (x = 0; x < PADDED_WORDS; ++x)
        CHECK(padded_out[y * PADDED_WORDS + x] == (x < W ? packed_out[y * W + x] : PAD));
  }
  for (n = 0; n < N; ++n) packed_out[n] = PAD;
  CHECK(vornel_session_frame(packed, 1, in, W * 4 - 4, packed_out, W * 4, W, H) == VORNEL_ERROR_INVALID);
  for (n = 0; n < N; ++n) CHECK(packed_out[n] == PAD);
  vornel_session_close(&packed);
  vornel_session_close(&padded);
}

int main(void) {
  uint_32 own = construct(2) + init() + update();
  void* p = cbuffer_alloc(16);
  MyInstance my = {1};
  FrameBufferType fb = {2};
  shutDown();
  destruct();
  free(p);
  CHECK(own == 9 && my.id + fb.id == 3);
  check_version();
  check_settings();
  check_frames();
  check_strides();
  if (failures != 0) return 1;
  printf("embedded vornel %s (interface %u): %d parameters, %d presets\n", vornel_version(), vornel_version_api(),
         kVornelParamCount, kVornelPresetCount);
  return 0;
}
