// SPDX-License-Identifier: MIT
// The filter over a frame in horizontal bands, each band with a frame session of its own, on a
// small pool of threads: the filter is the same for every pixel on its own, so the bands give
// exactly the frames of one session over the whole frame. Every band gets the same settings, the
// same times and the same restarts, so their decisions (a start, a seek, a frame again) agree.
//
// The pool has one thread for each of the process's CPUs (its affinity mask, as a container or
// taskset gives it) up to kVornelObsMaxThreads, the caller's thread among them. A frame is cut
// into as many bands as the pool has threads, but no band is smaller than kVornelObsBandPixels
// pixels, so a small frame is one band on the caller's thread. Bands start on even rows, so a
// 4:2:0 frame's conversion can run band by band.
//
// Every band's session sees every frame: a band a frame has no rows for (a smaller frame in
// fewer bands) filters one pixel at the frame's time, so that its seek rule's clock is every
// other band's; and a new frame size is a new size for every band's session, though the band's
// own rows keep theirs (the session's start at a new size keeps its clock, a flush does not).
#ifndef VORNEL_OBS_BANDS_H
#define VORNEL_OBS_BANDS_H

#include <stddef.h>
#include <stdint.h>

#include "vornel_session.h"

#define kVornelObsMaxThreads 8
#define kVornelObsBandPixels 131072

struct VornelObsBands;

// The bands with the settings (null: the defaults), or an error (*bands null); `threads` 0 takes
// the process's CPUs, another number that many (capped as above).
int vornel_obs_bands_open(struct VornelObsBands** bands, const VornelSettings* settings, int threads);
void vornel_obs_bands_close(struct VornelObsBands** bands);
// The threads of the pool, the caller's included.
int vornel_obs_bands_threads(const struct VornelObsBands* bands);
// The bands a frame of this size is cut into, and the first row of band k (k = count: h).
int vornel_obs_bands_count(const struct VornelObsBands* bands, int w, int h);
int vornel_obs_bands_row(const struct VornelObsBands* bands, int w, int h, int k);

void vornel_obs_bands_set(struct VornelObsBands* bands, const VornelSettings* settings);
void vornel_obs_bands_flush(struct VornelObsBands* bands);

// Called on a band's thread before its rows are filtered, with the band's rows y0 up to y1: where
// a host converts those rows of its frame into the input.
typedef void (*VornelObsBandPrepare)(void* context, int y0, int y1);

// vornel_session_frame over the whole frame, band by band at once: the VORNEL_FRAME_* bits (of
// every band together), or a negative VORNEL_ERROR_*. A frame that fails in any band may have
// had other bands written; every band then starts afresh at the next frame, together.
int vornel_obs_bands_frame(struct VornelObsBands* bands, double time, const void* in, ptrdiff_t in_stride, void* out,
                           ptrdiff_t out_stride, int w, int h, VornelObsBandPrepare prepare, void* context);

#endif
