// SPDX-License-Identifier: MIT
// The compare view's time per frame in the WebAssembly filter core, under node:
//   node bench_compare.js CORE.js [FRAMES]
// For each size (640x360, 1280x720, 1920x1080) and case it runs, in five rounds, FRAMES frames
// (after 5 untimed ones) of the page's own work for a frame of the built-in clip (vw_clip_next
// and vw_step) and then FRAMES frames of the compare view (vw_compare_step: the clip and its
// noise, both sides' steps, the squared errors, both sides into RGBA), and prints the medians
// of the rounds in ms per frame and the view's time as a multiple of the page's frame within
// each round (the median and the range). The cases: the motion guard at 24 under smooth and
// under trails, and keep levels under trails.
'use strict';
const [corePath, framesText] = process.argv.slice(2);
const frames = Number(framesText || 30);
const SIZES = [[640, 360], [1280, 720], [1920, 1080]];
const SMOOTH = [0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0], TRAILS = [0.25, 0, 0, 0, 1, -0.75, 0, 0];
const CASES = [['guard, smooth', SMOOTH, 0], ['guard, trails', TRAILS, 0], ['levels, trails', TRAILS, 1]];
const THRESHOLD = 24;

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const timed = (run) => {
  const t0 = process.hrtime.bigint();
  run();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

require(require('path').resolve(corePath))().then((m) => {
  console.log('size        case            page ms  view ms  view/page (range)');
  for (const [w, h] of SIZES) {
    for (const [name, c, which] of CASES) {
      const f = m._vw_new();
      for (let i = 0; i < 8; ++i) m._vw_set_coefficient(f, i, c[i]);
      const clip = m._vw_clip_new(w, h), view = m._vw_compare_new(w, h);
      const page = () => { m._vw_clip_next(clip, f); m._vw_step(f, NaN); };
      const compare = () => { if (!m._vw_compare_step(view, f, which, THRESHOLD)) throw new Error('no frame'); };
      for (let i = 0; i < 5; ++i) page(), compare();
      const ms = { page: [], view: [] };
      for (let r = 0; r < 5; ++r) {
        ms.page.push(timed(() => { for (let i = 0; i < frames; ++i) page(); }) / frames);
        ms.view.push(timed(() => { for (let i = 0; i < frames; ++i) compare(); }) / frames);
      }
      const ratios = ms.view.map((t, r) => t / ms.page[r]);
      console.log(`${`${w}x${h}`.padEnd(11)} ${name.padEnd(15)} ${median(ms.page).toFixed(2).padStart(7)} ` +
                  `${median(ms.view).toFixed(2).padStart(8)} ${median(ratios).toFixed(2).padStart(10)} ` +
                  `(${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})`);
      m._vw_compare_free(view);
      m._vw_clip_free(clip);
      m._vw_free(f);
    }
  }
});
