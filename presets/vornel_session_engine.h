// SPDX-License-Identifier: MIT
// The filter a frame session drives, for a host that runs the filter its own way: the vornel
// command steps the engine's module through its entry points, in bands on several threads.
// The session makes every decision (start, prime, re-render, record, alpha); the engine only
// does what it is told. Sessions opened with vornel_session_open drive the core's own filter.
#ifndef VORNEL_SESSION_ENGINE_H
#define VORNEL_SESSION_ENGINE_H

#include <stdint.h>

#include "vornel_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VornelSessionEngine {
  void* context;
  // Filters width x height packed words (rows without padding) into out, after filling the
  // histories with `in` when prime is set (a warm start); in and out may be one buffer. 1 when
  // out holds the filter's frame, 0 when it could not be made.
  int (*step)(void* context, const uint32_t* in, uint32_t* out, int width, int height, int record,
              const VornelCoefficients* c, int prime);
  // Empties the histories; 1, or 0 when that failed.
  int (*restart)(void* context);
  // Puts the histories back as they were before the last step; 1, or 0 when it cannot. May be
  // null: a frame asked for again then starts afresh.
  int (*undo)(void* context);
  // The keep-levels form (vornel_levels.h) as the host runs it, for the frames with
  // keep_levels on: its own context, step, restart and undo as above (its levels field
  // unused). May be null: the session then filters that form itself, on the calling thread.
  const struct VornelSessionEngine* levels;
  // 1 when the newest frame the histories hold is the width x height packed words at `words`,
  // for a frame at the time of the last one (vornel_session_frame's rule for a frame asked for
  // again); 0 otherwise. May be null: such a frame is then asked for again only when the
  // settings changed since the last one. The keep-levels form's own answers for its frames.
  int (*same_input)(void* context, const uint32_t* words, int width, int height);
};
typedef struct VornelSessionEngine VornelSessionEngine;

// vornel_session_open with the engine in place of the core's own filter; the engine must
// outlive the session.
int vornel_session_open_engine(VornelSession** session, const VornelSettings* settings,
                               const VornelSessionEngine* engine);

#ifdef __cplusplus
}
#endif

#endif
