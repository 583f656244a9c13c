// SPDX-License-Identifier: MIT
// The WebAssembly filter core's time per frame, scalar and SIMD builds in one run, under node:
//   node bench_core.js SCALAR_CORE.js SIMD_CORE.js [FRAMES [THREADS [SIZES]]]
// For each size (640x360, 1280x720, 1920x1080) and setting it steps the built-in clip FRAMES
// times (after 10 untimed frames) in five rounds, each round both builds one after the other,
// and prints the median of the rounds in ms per frame, and SIMD's time as a fraction of
// scalar's within each round (the median and the range of the rounds). The settings: trails (a first-order trail) and smooth
// (the mean of four frames), which take the sixteen-bit step; general (every coefficient in
// use, b0 = 1.2) and b0=1.2 (0.25 four times over 1.2, a small feedback), which take the piece
// step with its last stage in double precision, and general b0=1 (the same with b0 = 1), in
// single precision. The time is vw_step's alone (the clip's drawing is left out): the
// conversions of the frame into the module's words and back, and the step. Both builds must
// give the same output checksums; the last column says whether they did. Any two builds of the
// core can be compared so, the first as "scalar". A build with threads works in THREADS bands
// (vw_set_threads; 1 unless given). SIZES keeps only those sizes, e.g. "1920x1080". The last
// columns are the clip's drawing (vw_clip_next: the drawing and its copy into the RGBA input),
// timed on its own in the same rounds, in ms per frame.
'use strict';
const [scalarPath, simdPath, framesText] = process.argv.slice(2);
const frames = Number(framesText || 60);
const threads = Number(process.argv[5] || 1);
const SIZES = [[640, 360], [1280, 720], [1920, 1080]].filter(([w, h]) => !process.argv[6] ||
                                                               process.argv[6].split(',').includes(`${w}x${h}`));
const SETTINGS = {
  trails: [0.25, 0, 0, 0, 1, -0.75, 0, 0],
  smooth: [0.25, 0.25, 0.25, 0.25, 1, 0, 0, 0],
  general: [0.37, -0.21, 0.05, 0.02, 1.2, -0.53, 0.27, -0.09],
  'general b0=1': [0.37, -0.21, 0.05, 0.02, 1, -0.53, 0.27, -0.09],
  'b0=1.2': [0.25, 0.25, 0.25, 0.25, 1.2, -0.1, -0.05, 0.02],
};

const load = (path) => require(path)();

function round(m, w, h, c, n) {
  const f = m._vw_new();
  if (m._vw_set_threads) m._vw_set_threads(f, threads);
  for (let i = 0; i < 8; ++i) m._vw_set_coefficient(f, i, c[i]);
  const clip = m._vw_clip_new(w, h);
  let sum = 0;
  const step = () => {
    m._vw_clip_next(clip, f);
    m._vw_step(f);
    sum = (Math.imul(sum, 31) + m._vw_output_checksum(f)) >>> 0;
  };
  for (let i = 0; i < 10; ++i) step();
  let stepping = 0n, drawing = 0n;
  for (let i = 0; i < n; ++i) {
    const d0 = process.hrtime.bigint();
    m._vw_clip_next(clip, f);
    drawing += process.hrtime.bigint() - d0;
    const s0 = process.hrtime.bigint();
    m._vw_step(f);
    stepping += process.hrtime.bigint() - s0;
    sum = (Math.imul(sum, 31) + m._vw_output_checksum(f)) >>> 0;
  }
  m._vw_clip_free(clip);
  m._vw_free(f);
  return { ms: Number(stepping) / 1e6 / n, drawMs: Number(drawing) / 1e6 / n, sum };
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const cores = { scalar: await load(require('path').resolve(scalarPath)), simd: await load(require('path').resolve(simdPath)) };
  console.log('size        setting        scalar ms  simd ms  simd/scalar (range)  same frames  clip: scalar ms  simd ms');
  for (const [w, h] of SIZES) {
    for (const [name, c] of Object.entries(SETTINGS)) {
      const ms = { scalar: [], simd: [] }, draw = { scalar: [], simd: [] }, sums = {};
      for (let r = 0; r < 5; ++r) {
        for (const [kind, m] of Object.entries(cores)) {
          const { ms: t, drawMs, sum } = round(m, w, h, c, frames);
          ms[kind].push(t);
          draw[kind].push(drawMs);
          sums[kind] = sum;
        }
      }
      const ratios = ms.simd.map((t, r) => t / ms.scalar[r]);
      const range = `${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}`;
      console.log(`${`${w}x${h}`.padEnd(11)} ${name.padEnd(14)} ${median(ms.scalar).toFixed(2).padStart(9)} ` +
                  `${median(ms.simd).toFixed(2).padStart(8)} ${median(ratios).toFixed(2).padStart(11)} (${range})  ` +
                  `${sums.scalar === sums.simd ? 'yes' : 'NO '}         ` +
                  `${median(draw.scalar).toFixed(2).padStart(15)} ${median(draw.simd).toFixed(2).padStart(8)}`);
    }
  }
  process.exit(0);  // a core with threads keeps its workers, and node with them
})();
