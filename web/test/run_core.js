// Runs the WebAssembly filter core under node over the built-in clip and prints, per frame,
// the input and output checksums: "frame input output", in hex.
//   node run_core.js CORE.js '{"width":192,"height":108,"frames":40,"c":[a0..b3],
//                              "recordOff":[[from,to],...],"restartAt":[n,...],"size":[[n,w,h],...]}'
// recordOff: frames from..to-1 are stepped with record off; restartAt: the filter restarts
// before these frames; size: from frame n on, the clip is drawn at w x h.
'use strict';
const [corePath, json] = process.argv.slice(2);
const run = JSON.parse(json);
require(require('path').resolve(corePath))().then((m) => {
  const f = m._vw_new();
  for (let i = 0; i < 8; ++i) m._vw_set_coefficient(f, i, run.c[i]);
  let clip = m._vw_clip_new(run.width, run.height);
  const lines = [];
  for (let n = 0; n < run.frames; ++n) {
    for (const [at, w, h] of run.size || []) {
      if (at === n) {
        m._vw_clip_free(clip);
        clip = m._vw_clip_new(w, h);
      }
    }
    if ((run.restartAt || []).includes(n)) m._vw_restart(f);
    const off = (run.recordOff || []).some(([from, to]) => n >= from && n < to);
    m._vw_set_record(f, off ? 0 : 1);
    if (!m._vw_clip_next(clip, f) || !m._vw_step(f)) throw new Error(`frame ${n} could not be stepped`);
    lines.push(`${n} ${(m._vw_input_checksum(f) >>> 0).toString(16)} ${(m._vw_output_checksum(f) >>> 0).toString(16)}`);
  }
  process.stdout.write(lines.join('\n') + '\n');
});
