// SPDX-License-Identifier: MIT
#include "vornel_obs_bands.h"

#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

namespace {

struct Worker {
  struct VornelObsBands* bands;
  pthread_t thread;
  int index;  // the band this thread filters (band 0 is the caller's)
};

}  // namespace

struct VornelObsBands {
  int threads;
  VornelSession* sessions[kVornelObsMaxThreads];
  Worker workers[kVornelObsMaxThreads];
  int started;  // worker threads running

  pthread_mutex_t lock;
  pthread_cond_t go, done;
  unsigned long generation;  // one more for each frame handed to the workers
  bool quit;
  int pending;  // bands of the frame in hand not yet finished by the workers

  // The frame in hand (written before the generation moves on, read by the workers after).
  double time;
  const uint8_t* in;
  uint8_t* out;
  ptrdiff_t in_stride, out_stride;
  int w, h, count;
  VornelObsBandPrepare prepare;
  void* context;
  int results[kVornelObsMaxThreads];

  int last_w, last_h;  // the size of the last frame, whose change starts every band afresh
  bool resized;        // the frame in hand has another size than the last
  bool flushed;        // started afresh since the last frame (a new size then is no VORNEL_FRAME_RESIZE)
};

namespace {

int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// A frame of one pixel (two, where the band is itself one pixel) that a session filters
// beside the real ones: it makes a band see a new size, or keeps an idle band's clock.
int one_pixel(VornelSession* session, double time, int w, int h) {
  const uint32_t in[2] = {0, 0};
  uint32_t out[2];
  const int width = w == 1 && h == 1 ? 2 : 1;
  return vornel_session_frame(session, time, in, 4 * width, out, 4 * width, width, 1);
}

void filter_band(VornelObsBands* b, int k) {
  const int y0 = vornel_obs_bands_row(b, b->w, b->h, k), y1 = vornel_obs_bands_row(b, b->w, b->h, k + 1);
  if (b->prepare != NULL) b->prepare(b->context, y0, y1);
  // A new frame size is a new size for every band, though a band's own rows may keep theirs:
  // a frame of another size first, with no time (so the seek rule's clock notes nothing), makes
  // the band's session start afresh at its rows as one session does at a new size.
  if (b->resized) one_pixel(b->sessions[k], NAN, b->w, y1 - y0);
  b->results[k] = vornel_session_frame(b->sessions[k], b->time, b->in + y0 * b->in_stride, b->in_stride,
                                       b->out + y0 * b->out_stride, b->out_stride, b->w, y1 - y0);
}

void* work(void* data) {
  Worker* me = static_cast<Worker*>(data);
  VornelObsBands* b = me->bands;
  unsigned long seen = 0;
  pthread_mutex_lock(&b->lock);
  for (;;) {
    while (!b->quit && b->generation == seen) pthread_cond_wait(&b->go, &b->lock);
    if (b->quit) break;
    seen = b->generation;
    const bool mine = me->index < b->count;
    pthread_mutex_unlock(&b->lock);
    if (mine) filter_band(b, me->index);
    pthread_mutex_lock(&b->lock);
    if (mine && --b->pending == 0) pthread_cond_signal(&b->done);
  }
  pthread_mutex_unlock(&b->lock);
  return NULL;
}

void stop(VornelObsBands* b) {
  pthread_mutex_lock(&b->lock);
  b->quit = true;
  pthread_cond_broadcast(&b->go);
  pthread_mutex_unlock(&b->lock);
  for (int i = 0; i < b->started; ++i) pthread_join(b->workers[i].thread, NULL);
  b->started = 0;
}

}  // namespace

int vornel_obs_bands_open(VornelObsBands** bands, const VornelSettings* settings, int threads) {
  if (bands == NULL) return VORNEL_ERROR_INVALID;
  *bands = NULL;
  VornelObsBands* b = static_cast<VornelObsBands*>(calloc(1, sizeof(VornelObsBands)));
  if (b == NULL) return VORNEL_ERROR_MEMORY;
  int n = threads > 0 ? threads : cpu_count();
  if (n > kVornelObsMaxThreads) n = kVornelObsMaxThreads;
  if (pthread_mutex_init(&b->lock, NULL) != 0) {
    free(b);
    return VORNEL_ERROR_MEMORY;
  }
  pthread_cond_init(&b->go, NULL);
  pthread_cond_init(&b->done, NULL);
  int status = VORNEL_OK;
  for (int k = 0; k < n && status == VORNEL_OK; ++k) status = vornel_session_open(&b->sessions[k], settings);
  b->threads = n;
  // The workers, band 1 on; a thread that cannot start leaves fewer bands.
  for (int k = 1; k < n && status == VORNEL_OK; ++k) {
    Worker* w = &b->workers[b->started];
    w->bands = b;
    w->index = k;
    if (pthread_create(&w->thread, NULL, work, w) != 0) break;
    ++b->started;
  }
  b->threads = b->started + 1;
  if (status != VORNEL_OK) {
    vornel_obs_bands_close(&b);
    return status;
  }
  *bands = b;
  return VORNEL_OK;
}

void vornel_obs_bands_close(VornelObsBands** bands) {
  if (bands == NULL || *bands == NULL) return;
  VornelObsBands* b = *bands;
  stop(b);
  for (int k = 0; k < kVornelObsMaxThreads; ++k) vornel_session_close(&b->sessions[k]);
  pthread_cond_destroy(&b->go);
  pthread_cond_destroy(&b->done);
  pthread_mutex_destroy(&b->lock);
  free(b);
  *bands = NULL;
}

int vornel_obs_bands_threads(const VornelObsBands* b) { return b->threads; }

int vornel_obs_bands_count(const VornelObsBands* b, int w, int h) {
  if (w <= 0 || h <= 0) return 1;
  const long long by_pixels = (long long)w * h / kVornelObsBandPixels;
  long long n = by_pixels < b->threads ? by_pixels : b->threads;
  if (n > h / 2) n = h / 2;
  if (n < 1) n = 1;
  // Rows per band, even; the bands that cover the frame with them.
  const int rows = (int)(((h + n - 1) / n + 1) & ~1LL);
  return (h + rows - 1) / rows;
}

int vornel_obs_bands_row(const VornelObsBands* b, int w, int h, int k) {
  const int n = vornel_obs_bands_count(b, w, h);
  if (k >= n) return h;
  const int rows = ((h + n - 1) / n + 1) & ~1;
  const int y = k * rows;
  return y < h ? y : h;
}

void vornel_obs_bands_set(VornelObsBands* b, const VornelSettings* settings) {
  for (int k = 0; k < b->threads; ++k) vornel_session_set(b->sessions[k], settings);
}

void vornel_obs_bands_flush(VornelObsBands* b) {
  for (int k = 0; k < b->threads; ++k) vornel_session_flush(b->sessions[k]);
  b->flushed = true;
}

int vornel_obs_bands_frame(VornelObsBands* b, double time, const void* in, ptrdiff_t in_stride, void* out,
                           ptrdiff_t out_stride, int w, int h, VornelObsBandPrepare prepare, void* context) {
  if (b == NULL || in == NULL || out == NULL || w <= 0 || h <= 0) return VORNEL_ERROR_INVALID;
  const bool resized = b->last_w != 0 && (w != b->last_w || h != b->last_h);
  const bool flushed = b->flushed || b->last_w == 0;
  b->last_w = w;
  b->last_h = h;
  b->flushed = false;
  const int count = vornel_obs_bands_count(b, w, h);
  // The frame in hand, under the lock: a worker that wakes late reads the count of this frame.
  pthread_mutex_lock(&b->lock);
  b->time = time;
  b->in = static_cast<const uint8_t*>(in);
  b->out = static_cast<uint8_t*>(out);
  b->in_stride = in_stride;
  b->out_stride = out_stride;
  b->w = w;
  b->h = h;
  b->count = count;
  b->resized = resized;
  b->prepare = prepare;
  b->context = context;
  if (count > 1) {
    b->pending = count - 1;
    ++b->generation;
    pthread_cond_broadcast(&b->go);
  }
  pthread_mutex_unlock(&b->lock);
  filter_band(b, 0);
  if (count > 1) {
    pthread_mutex_lock(&b->lock);
    while (b->pending > 0) pthread_cond_wait(&b->done, &b->lock);
    pthread_mutex_unlock(&b->lock);
  }
  // The bands past this frame's count filter one pixel at its time: their clocks keep the
  // times every band has seen, and a frame that gives them rows again is a new size for them.
  for (int k = count; k < b->threads; ++k) b->results[k] = one_pixel(b->sessions[k], time, 1, 1);
  // The bits of band 0, which sees every frame; a new size is one when one session would say so
  // (not just after a start of the host's own, which a band's frame of one pixel hides).
  int result = b->results[0] >= 0 ? (b->results[0] & ~VORNEL_FRAME_RESIZE) | (resized && !flushed ? VORNEL_FRAME_RESIZE : 0) : 0;
  bool failed = false;
  for (int k = 0; k < b->threads; ++k)
    if (b->results[k] < 0 && !failed) {
      result = b->results[k];
      failed = true;
    }
  if (failed) {
    vornel_obs_bands_flush(b);
    return result;
  }
  return result;
}
