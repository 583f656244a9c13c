// SPDX-License-Identifier: MIT
// Runs the WebAssembly filter core under node and prints what it gives.
//   node run_core.js CORE.js JSON
//
// {"mode":"run", "width":192,"height":108,"frames":40,"c":[a0..b3], "warm":true, "seek":true,
//  "recordOff":[[from,to],...],"restartAt":[n,...],"size":[[n,w,h],...],"times":[t0,t1,...],
//  "events":true}
//   The built-in clip through the filter; per frame "frame input output" (checksums in hex),
//   and with events, the step's vw_last_events after a blank.
//   warm, seek: the start policy and the restart on seeks (absent: the core's defaults);
//   recordOff: frames from..to-1 are stepped with record off; restartAt: the filter restarts
//   before these frames; size: from frame n on, the clip is drawn at w x h; times: frame n's
//   time in seconds, given to its step (null or absent: no time); again: these frames are the
//   last frame's pixels once more (the clip not drawn on); keepLevels: the keep-levels form.
//   "mode" may be left out.
// Any mode: "threads", the bands a frame's work is done in (vw_set_threads; absent: the core's
// default).
// {"mode":"table"}
//   The parameter table, one parameter a line, fields separated by tabs: id, kind, default,
//   lower, upper, step, coefficient index, label, help, suggested; then the same for the index one past
//   the end; then "filter RECORD WARM SEEK c0 .. c7", a new filter's record switch, start
//   policy, restart on seeks and coefficients.
// {"mode":"coefficients","c":[a0..b3],"set":[[i,v],...],"read":[i,...]}
//   Sets the eight coefficients, then each (i, v) of "set" whatever i is, and prints
//   vw_coefficient of 0..7 and then of each index in "read", one a line.
// {"mode":"handoff","c":[a0..b3],"record":true,"warm":true,"seek":true,"keep":false,"guard":0,"width":640,
//  "hosts":["vornel",...],
//  "input":["clip.mp4","I420","bt709",0]}
//   vw_handoff of each host, the texts separated by NUL characters (seek, keep levels, the
//   motion guard absent: the core's defaults; input, vw_set_input's name, format, matrix and range, absent: none).
// {"mode":"compare","width":101,"height":77,"frames":12,"c":[a0..b3],"which":0,"threshold":24,"keep":false,
//  "guard":0,"warm":true}
//   The compare view (vw_compare_step, 0 the motion guard at threshold, 1 keep levels) over the
//   frames, the filter's own keep levels, guard and start as given; per frame the checksums of
//   the noisy input, the left, the right and the clean frame in hex, then the squared errors of
//   the noisy input, the left and the right against the clean frame.
// {"mode":"rgba","width":7,"height":3,"c":[a0..b3]}
//   Writes width x height RGBA pixels into the input (byte i is (7 i + 3) mod 256, the fourth
//   byte of each pixel too), steps once and prints the input checksum, then the output RGBA
//   bytes in hex, one line each.
// {"mode":"setting","c":[a0..b3],"texts":["trails",...]}
//   vw_setting_text of c, then for each text: vw_setting_parse's answer on a filter set to c,
//   and vw_setting_text after it, separated by a blank; one a line.
'use strict';
const [corePath, json] = process.argv.slice(2);
const run = JSON.parse(json);

function setCoefficients(m, f, c) {
  for (let i = 0; i < 8; ++i) m._vw_set_coefficient(f, i, c[i]);
}

// A NUL-terminated text in the core's memory.
function withText(m, s, use) {
  const bytes = Buffer.from(s + '\0', 'utf8');
  const at = m._malloc(bytes.length);
  m.HEAPU8.set(bytes, at);
  try {
    return use(at);
  } finally {
    m._free(at);
  }
}

const modes = {
  run(m, f) {
    if (run.c) setCoefficients(m, f, run.c);
    if (run.warm !== undefined) m._vw_set_warm_start(f, run.warm ? 1 : 0);
    if (run.seek !== undefined) m._vw_set_seek_restart(f, run.seek ? 1 : 0);
    if (run.keepLevels) m._vw_set_keep_levels(f, 1);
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
      const t = (run.times || [])[n];
      const off = (run.recordOff || []).some(([from, to]) => n >= from && n < to);
      m._vw_set_record(f, off ? 0 : 1);
      const again = (run.again || []).includes(n);
      if ((!again && !m._vw_clip_next(clip, f)) || !m._vw_step(f, t === undefined || t === null ? NaN : t)) {
        throw new Error(`frame ${n} could not be stepped`);
      }
      lines.push(`${n} ${(m._vw_input_checksum(f) >>> 0).toString(16)} ${(m._vw_output_checksum(f) >>> 0).toString(16)}` +
                 (run.events ? ` ${m._vw_last_events(f)}` : ''));
    }
    return lines.join('\n') + '\n';
  },
  table(m, f) {
    const lines = [];
    for (let i = 0; i <= m._vw_param_count(); ++i) {
      lines.push([m.UTF8ToString(m._vw_param_id(i)), m._vw_param_kind(i), m._vw_param_default(i), m._vw_param_lower(i),
                  m._vw_param_upper(i), m._vw_param_step(i), m._vw_param_coefficient(i),
                  m.UTF8ToString(m._vw_param_label(i)), m.UTF8ToString(m._vw_param_help(i)),
                  m._vw_param_suggested(i)].join('\t'));
    }
    const c = Array.from({ length: 8 }, (_, i) => m._vw_coefficient(f, i));
    lines.push(['filter', m._vw_record(f), m._vw_warm_start(f), m._vw_seek_restart(f), ...c].join(' '));
    return lines.join('\n') + '\n';
  },
  coefficients(m, f) {
    setCoefficients(m, f, run.c);
    for (const [i, v] of run.set || []) m._vw_set_coefficient(f, i, v);
    const read = [0, 1, 2, 3, 4, 5, 6, 7, ...(run.read || [])];
    return read.map((i) => String(m._vw_coefficient(f, i))).join('\n') + '\n';
  },
  compare(m, f) {
    // The compare view over run.frames frames of the noisy clip at width x height, with the
    // filter at c, keep levels `keep`, the guard at `guard` and the start `warm`, comparing
    // `which` (0 the guard at `threshold`, 1 keep levels); per frame the checksums of the noisy
    // input, the left, the right and the clean frame (hex), then the three squared errors.
    setCoefficients(m, f, run.c);
    m._vw_set_keep_levels(f, run.keep ? 1 : 0);
    m._vw_set_motion_guard(f, run.guard);
    m._vw_set_warm_start(f, run.warm ? 1 : 0);
    const view = m._vw_compare_new(run.width, run.height);
    const lines = [];
    for (let n = 0; n < run.frames; ++n) {
      if (!m._vw_compare_step(view, f, run.which, run.threshold)) throw new Error(`frame ${n} could not be stepped`);
      lines.push([0, 1, 2, 3].map((k) => (m._vw_compare_checksum(view, k) >>> 0).toString(16))
        .concat([0, 1, 2].map((k) => String(m._vw_compare_error(view, k, 1)))).join(' '));
    }
    m._vw_compare_free(view);
    return lines.join('\n') + '\n';
  },
  rgba(m, f) {
    setCoefficients(m, f, run.c);
    const bytes = run.width * run.height * 4;
    const at = m._vw_input(f, run.width, run.height);
    for (let i = 0; i < bytes; ++i) m.HEAPU8[at + i] = (7 * i + 3) & 255;
    const out = m._vw_step(f, NaN);
    if (!out) throw new Error('the frame could not be stepped');
    const hex = Buffer.from(m.HEAPU8.subarray(out, out + bytes)).toString('hex');
    return `${(m._vw_input_checksum(f) >>> 0).toString(16)}\n${hex}\n`;
  },
  looks(m, f) {
    // Each look with its controls, then each of run.set ([look, v0, v1]) into the filter: whether
    // it was taken, the coefficients, and the look found from them with its values.
    const lines = [];
    for (let i = 0; i <= m._vw_look_count(); ++i) {
      const controls = [];
      for (let k = 0; k <= m._vw_look_control_count(i); ++k) {
        controls.push([m.UTF8ToString(m._vw_look_control_id(i, k)), m.UTF8ToString(m._vw_look_control_label(i, k)),
                       ...[0, 1, 2, 3, 4].map((w) => m._vw_look_control(i, k, w))].join(','));
      }
      lines.push([m.UTF8ToString(m._vw_look_id(i)), m.UTF8ToString(m._vw_look_label(i)), m._vw_look_gain(i),
                  m._vw_look_control_count(i), ...controls].join('\t'));
    }
    for (const [i, v0, v1] of run.set) {
      const taken = m._vw_look_set(f, i, v0, v1);
      const c = Array.from({ length: 8 }, (_, k) => m._vw_coefficient(f, k));
      const found = m._vw_look_of(f);
      lines.push([taken, ...c, found, m._vw_look_found(0), m._vw_look_found(1)].join(' '));
    }
    return lines.join('\n') + '\n';
  },
  setting(m, f) {
    const lines = [];
    setCoefficients(m, f, run.c);
    lines.push(m.UTF8ToString(m._vw_setting_text(f)));
    for (const text of run.texts) {
      setCoefficients(m, f, run.c);
      const good = withText(m, text, (at) => m._vw_setting_parse(f, at));
      lines.push(`${good} ${m.UTF8ToString(m._vw_setting_text(f))}`);
    }
    return lines.join('\n');
  },
  handoff(m, f) {
    setCoefficients(m, f, run.c);
    m._vw_set_record(f, run.record ? 1 : 0);
    m._vw_set_warm_start(f, run.warm ? 1 : 0);
    if (run.seek !== undefined) m._vw_set_seek_restart(f, run.seek ? 1 : 0);
    if (run.keep !== undefined) m._vw_set_keep_levels(f, run.keep ? 1 : 0);
    if (run.guard !== undefined) m._vw_set_motion_guard(f, run.guard);
    if (run.input) {
      const [name, format, matrix, full] = run.input;
      withText(m, name, (n) => withText(m, format, (fm) => withText(m, matrix, (mx) => m._vw_set_input(f, n, fm, mx, full))));
    }
    return run.hosts.map((h) => withText(m, h, (at) => m.UTF8ToString(m._vw_handoff(f, at, run.width)))).join('\0');
  },
};

require(require('path').resolve(corePath))().then((m) => {
  const mode = modes[run.mode || 'run'];
  if (!mode) throw new Error(`no mode ${run.mode}`);
  const f = m._vw_new();
  if (run.threads !== undefined && m._vw_set_threads(f, run.threads) !== run.threads) {
    throw new Error(`the core cannot work in ${run.threads} bands`);
  }
  const text = mode(m, f);
  m._vw_free(f);
  // A core with threads keeps its workers, and node with them: it ends once the text is out.
  process.stdout.write(text, () => process.exit(0));
});
