/* SPDX-License-Identifier: MIT */
/* vornel's frame session: the temporal recursive filter over a stream of frames, with every
 * rule a host needs (start warm or cold, restart on seeks, a new size, the same frame asked for
 * again, alpha, record), for programs that embed the filter. Every host of the project (the
 * frei0r plug-in, the OBS filter, the designer page, the vornel command) filters through it.
 *
 *   VornelSettings s;
 *   VornelSession* session = NULL;
 *   vornel_settings_default(&s);
 *   vornel_setting_parse("trails", &s.coefficients);
 *   if (vornel_session_open(&session, &s) != VORNEL_OK) ...;
 *   for each frame:
 *     if (vornel_session_frame(session, seconds, in, in_stride, out, out_stride, w, h) < 0) ...;
 *   vornel_session_close(&session);
 *
 * Pixels. A pixel is a 32-bit word 0xAARRGGBB in the machine's byte order (on a little-endian
 * machine the bytes B, G, R, A: the layout of BGRA, BGRX or ARGB32 images). Red, green and blue
 * (bits 16-23, 8-15, 0-7) go through the filter, each on its own with the same coefficients;
 * bits 24-31 are the alpha: kept as they came, or filtered like the colours
 * (VornelSettings.alpha). Since the colours share one set of coefficients, RGBA bytes may be
 * given as they are: the output has the same order.
 *
 * Frames. A frame is `height` rows of `width` pixels; row y starts `stride` bytes after row
 * y - 1 (a stride may be negative for a bottom-up image, and must be at least 4 * width in
 * magnitude). The input and the output may be one buffer with one stride; otherwise they must
 * not overlap.
 *
 * Buffers. The session reads the input and writes the output's width x height pixels only,
 * during the call. It never frees, replaces or keeps a pointer to a caller's buffer.
 *
 * Threads. A session is used by one thread at a time; it may move between threads between
 * calls. Different sessions are independent and may run at once on any threads. The library
 * has no global state.
 *
 * Errors are negative VORNEL_ERROR_* values; a call that fails writes no pixel of the output.
 * The header compiles as C99 and later and as C++. */
#ifndef VORNEL_SESSION_H
#define VORNEL_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "vornel/vornel_coefficients.h"
#include "vornel_params.h"
#include "vornel_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version as text ("0.2.0"), and VORNEL_API_VERSION, of the library that runs. */
const char* vornel_version(void);
unsigned vornel_version_api(void);

#define VORNEL_OK 0
#define VORNEL_ERROR_INVALID (-1) /* a null pointer, a size or stride that is not a frame's */
#define VORNEL_ERROR_MEMORY (-2)  /* out of memory */
#define VORNEL_ERROR_SIZE (-3)    /* a frame of 2^30 pixels or more */

/* The alpha choice's positions, as the parameter table's "alpha" words are listed; and, for a
 * host whose frames have no alpha (its output ignores bits 24-31), VORNEL_ALPHA_NONE: the
 * output's bits 24-31 are then 0, as the filter writes them, and no pass over the frame puts
 * anything there. */
#define VORNEL_ALPHA_KEEP 0
#define VORNEL_ALPHA_FILTER 1
#define VORNEL_ALPHA_NONE (-1)

/* Everything that decides the frames. */
typedef struct VornelSettings {
  VornelCoefficients coefficients;
  int record;       /* 1: each frame enters the histories; 0: they are kept as they are (a freeze) */
  int warm_start;   /* 1: a start fills the histories with its first frame; 0: four black frames, then
                       a fade from black, as in the engine's module */
  int seek_restart; /* 1: start afresh when time goes backwards or jumps ahead (a seek, a cut) */
  int alpha;        /* VORNEL_ALPHA_KEEP, VORNEL_ALPHA_FILTER or VORNEL_ALPHA_NONE */
  int keep_levels;  /* 1: the output history keeps 1/128 of a level and the output is rounded, so that under a
                       setting whose gain at DC is 1 a steady level stays that level and a trail fades to the
                       background exactly; 0: the engine module's arithmetic (its 8-bit, truncated history).
                       Switching it starts afresh at the next frame. */
  int motion_guard; /* the motion guard's threshold in levels, 1..255 (vornel_guard.h): where a colour channel of
                       the input is more than this away from the filter's output, the output is the input's; the
                       filter's histories are the same either way. 0 (the default) or below: off. */
} VornelSettings;

/* The parameter table's defaults: the identity filter, record, warm start, seek restart, keep, the engine's
 * arithmetic, no motion guard. */
void vornel_settings_default(VornelSettings* s);

/* Sets one parameter by its id in the table (vornel_params.h): a coefficient in real units,
 * brought into its bounds; a switch on for 0.5 or more (the engine module's rule for its record
 * input); a choice by its position, rounded; a level (the motion guard) rounded to the nearest
 * whole number, a half up, and brought into its bounds. Returns 1, or 0, changing nothing, for an id the
 * table does not have or a value that is not a number. */
int vornel_settings_set(VornelSettings* s, const char* id, double value);
/* The value of one parameter as vornel_settings_set takes it; NaN for an id the table lacks. */
double vornel_settings_get(const VornelSettings* s, const char* id);

typedef struct VornelSession VornelSession;

/* A new session with the settings (null: the defaults) in *session. VORNEL_OK, or an error
 * with *session null. */
int vornel_session_open(VornelSession** session, const VornelSettings* settings);
/* Releases the session and sets *session to null; a null session is ignored. */
void vornel_session_close(VornelSession** session);

/* New settings for the frames from the next on. Switching the alpha to filtering starts the
 * alpha afresh at the next frame; nothing else restarts. */
int vornel_session_set(VornelSession* session, const VornelSettings* settings);
void vornel_session_get(const VornelSession* session, VornelSettings* settings);

/* Starts afresh at the next frame (warm or cold as the settings say): for a host's own restart
 * (a restart button, a new start of the media). */
void vornel_session_flush(VornelSession* session);

/* What vornel_session_frame did, as bits of its non-negative result. */
#define VORNEL_FRAME_START 1  /* it started afresh: the first frame, a flush, a seek or a new size */
#define VORNEL_FRAME_SEEK 2   /* the start was a seek: time went backwards or jumped ahead */
#define VORNEL_FRAME_RESIZE 4 /* the start was a new size */
#define VORNEL_FRAME_AGAIN 8  /* the frame came at the time of the last: filtered again from before it */

/* Filters one frame. `time` is the frame's time in any unit that the host keeps for the whole
 * session (seconds, milliseconds, nanoseconds, a frame number); NaN says the frame has no time,
 * and it is then simply the next frame.
 *
 * The rules, in this order:
 * - A frame at the time of the last one (an editor showing a paused frame again after an edit)
 *   is filtered again from the state before the last one, with the current settings: it gives
 *   exactly the frame that the current settings would have given in its place, and the next
 *   frame goes on from it as if the frame had come once. That is so when the settings changed
 *   since the last frame or the frame's pixels are the last one's; a new picture at the same
 *   time with the same settings is the next frame (a host that gives frames without a time one
 *   constant time).
 * - A start (the first frame, after a flush, or when seek_restart is on and time goes backwards
 *   or jumps ahead by more than VORNEL_SEEK_JUMP_INTERVALS of the shortest step between frames
 *   since the start, or a frame of another size than the last) empties the histories; when
 *   warm_start is on the histories are then filled with this frame.
 * - The frame is filtered; with record on it enters the histories.
 * Returns the VORNEL_FRAME_* bits of what happened, or a negative VORNEL_ERROR_*: nothing is
 * written to the output then, and the session starts afresh at its next frame. */
int vornel_session_frame(VornelSession* session, double time, const void* in, ptrdiff_t in_stride, void* out,
                         ptrdiff_t out_stride, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
