// SPDX-License-Identifier: MIT
// The designer page: the filter core (WebAssembly) over a live picture, the eight coefficients,
// the record switch, the start policy, the restart on seeks, keep levels and the motion guard,
// the response, poles and warnings, what a switch changes on a noisy clip, and the commands
// that give the same setting to each host. The setting lives in the page's address
// (#a0=...&record=1&start=warm&seek_restart=1&size=640x360, with keep_levels=1 and
// motion_guard=T when they are on).
//
// The controls' names, bounds, steps and defaults are the common parameter table's, and the
// commands the common template's, both read from the core.
'use strict';

const STEP_PLOT_FRAMES = 60;
const VIDEO_WIDTH = 640;  // a file is filtered this wide, at its own aspect (the camera at its own size)
const CLIP_SIZE = { width: 640, height: 360, least: 16, most: 1920 };  // the built-in clip's sides
const MOST_HEIGHT = CLIP_SIZE.most;  // a file's filtered picture is at most this tall
// What a step did: the frame session's VORNEL_FRAME_* bits, as vw_last_events gives them.
const FRAME_SEEK = 2;  // it started afresh by a seek: time went backwards or jumped ahead
// The camera asked for: 1280x720 at 60 frames per second where it has them (it may give
// another size; the picture is filtered at the size it gives).
const CAMERA = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 60 } };

const $ = (id) => document.getElementById(id);

// The parameters from the core's table, filled in when it has loaded: the coefficients in
// their order (a0 .. b3) and the other parameters by id.
let COEFFICIENTS = [];
const PARAMS = {};

const state = {
  c: [],
  record: true,
  warm: true,
  seek: true,  // restart on seeks
  keep: false,  // keep levels
  guard: 0,  // the motion guard's threshold, 0 off
  guardLevel: 0,  // the threshold the guard's switch gives when it goes on: the table's suggestion, or the last set
  playing: true,
  source: 'clip',
  cutoff: null,  // the low-pass cut-off; the common default once the core is loaded
  width: CLIP_SIZE.width,
  height: CLIP_SIZE.height,
};

// What the tests and the curious can reach: window.vornelDesigner.
const api = {
  ready: false,
  frames: 0,            // frames filtered since the last start
  restarts: 0,          // starts by a seek (a file looping or seeking, with restart on seeks on)
  checksums: [],        // the output checksums since the last start, when collecting
  inputChecksums: [],   // and the input checksums
  collectChecksums: false,
  analysis: null,
  compare: null,        // the compare view's figures after its last frame (stepCompare)
  compareChecksums: [], // its checksums (noisy input, left, right, clean) since its start, when collecting
  errors: [],           // every error the page has shown, in order
  grabbed: null,        // how the last video or picture frame came in: 'copy' (VideoFrame) or 'canvas'
  parts: null,          // the mean time per frame of each part over the last second, in ms
  core: null,           // the build of the filter core: 'threads', 'simd' or 'scalar'
  threads: 1,           // the bands a frame's work is done in at once
};
window.vornelDesigner = api;

function readTable() {
  COEFFICIENTS = [];
  for (let i = 0; i < core._vw_param_count(); ++i) {
    const p = {
      id: core.UTF8ToString(core._vw_param_id(i)),
      label: core.UTF8ToString(core._vw_param_label(i)),
      help: core.UTF8ToString(core._vw_param_help(i)),
      kind: core._vw_param_kind(i),
      value: core._vw_param_default(i),
      lower: core._vw_param_lower(i),
      upper: core._vw_param_upper(i),
      step: core._vw_param_step(i),
      suggested: core._vw_param_suggested(i),
      coefficient: core._vw_param_coefficient(i),
    };
    PARAMS[p.id] = p;
    if (p.coefficient >= 0) COEFFICIENTS[p.coefficient] = p;
  }
  state.c = COEFFICIENTS.map((p) => p.value);
  if (PARAMS.record) state.record = PARAMS.record.value !== 0;
  if (PARAMS.warm_start) state.warm = PARAMS.warm_start.value !== 0;
  if (PARAMS.seek_restart) state.seek = PARAMS.seek_restart.value !== 0;
  if (PARAMS.keep_levels) state.keep = PARAMS.keep_levels.value !== 0;
  if (PARAMS.motion_guard) {
    state.guard = PARAMS.motion_guard.value;
    state.guardLevel = PARAMS.motion_guard.suggested;
  }
}

// A motion guard's threshold from text: a whole number in the table's bounds, or null.
function guardValue(s) {
  const p = PARAMS.motion_guard;
  if (!p || s === null || !/^\d+$/.test(s)) return null;
  const v = Number(s);
  return v >= p.lower && v <= p.upper ? v : null;
}

// ---- numbers and the address ----

// The shortest text that reads back as the same double: what the address carries.
const text = (v) => String(Number(v));

// A decimal number and nothing else (no blank, no hex, no empty text), or null.
function parseNumber(s) {
  if (typeof s !== 'string' || !/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(s)) return null;
  const v = Number(s);
  return Number.isFinite(v) ? v : null;
}

// A coefficient's value from a text, or null when it is malformed or outside the bounds.
function coefficientValue(p, s) {
  const v = parseNumber(s);
  return v !== null && v >= p.lower && v <= p.upper ? v : null;
}

// Applies every parameter the address names with a good value, whichever way it goes; an
// empty or malformed value is ignored. True when the clip's size changed.
function parseHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  COEFFICIENTS.forEach((p, i) => {
    const v = params.has(p.id) ? coefficientValue(p, params.get(p.id)) : null;
    if (v !== null) state.c[i] = v;
  });
  const record = params.get('record');
  if (record === '1' || record === '0') state.record = record === '1';
  const start = params.get('start');
  if (start === 'warm' || start === 'cold') state.warm = start === 'warm';
  const seek = params.get('seek_restart');
  if (seek === '1' || seek === '0') state.seek = seek === '1';
  const keep = params.get('keep_levels');
  if (keep === '1' || keep === '0') state.keep = keep === '1';
  const guard = guardValue(params.get('motion_guard'));
  if (guard !== null) {
    state.guard = guard;
    if (guard > 0) state.guardLevel = guard;
  }
  const cutoff = parseNumber(params.get('cutoff'));
  if (cutoff !== null && cutoff > 0 && cutoff < 1) state.cutoff = cutoff;
  const size = /^(\d+)x(\d+)$/.exec(params.get('size') || '');
  if (size) {
    const [w, h] = [Number(size[1]), Number(size[2])];
    const fits = (v) => v >= CLIP_SIZE.least && v <= CLIP_SIZE.most;
    if (fits(w) && fits(h) && (w !== state.width || h !== state.height)) {
      state.width = w, state.height = h;
      return true;
    }
  }
  return false;
}

function settingHash() {
  const params = new URLSearchParams();
  COEFFICIENTS.forEach((p, i) => params.set(p.id, text(state.c[i])));
  params.set('record', state.record ? '1' : '0');
  params.set('start', state.warm ? 'warm' : 'cold');
  params.set('seek_restart', state.seek ? '1' : '0');
  if (state.keep) params.set('keep_levels', '1');
  if (state.guard) params.set('motion_guard', String(state.guard));
  params.set('size', `${state.width}x${state.height}`);
  return '#' + params.toString();
}

// ---- hand-off ----

// The commands hold no width: run on the user's file, each keeps that file's own size.
function handoff(host) {
  const bytes = new TextEncoder().encode(host + '\0');
  const at = core._malloc(bytes.length);
  heap().set(bytes, at);
  const cmd = core.UTF8ToString(core._vw_handoff(filter, at));
  core._free(at);
  return cmd;
}

// The commands for a picked or dropped video are for that file: its name, and the pixel format
// and colours the browser decodes its frames to (WebCodecs' VideoFrame of the video element:
// its format, its colour space's matrix and range; a browser reads an untagged file by its
// size as vornel run does). Without a name (the clip, the camera, a still picture), or where
// the browser gives no frame, the commands are the defaults, for any file.
function describeInput(name) {
  if (!core || !filter) return;
  let format = '';
  let matrix = '';
  let full = 0;
  if (name && typeof VideoFrame === 'function') {
    try {
      const frame = new VideoFrame(video);
      format = frame.format || '';
      matrix = (frame.colorSpace && frame.colorSpace.matrix) || '';
      full = frame.colorSpace && frame.colorSpace.fullRange ? 1 : 0;
      frame.close();
    } catch (e) {
      // no frame yet, or none this browser gives: the file's name alone
    }
  }
  const texts = [name, format, matrix].map((t) => {
    const bytes = new TextEncoder().encode(t + '\0');
    const at = core._malloc(bytes.length);
    heap().set(bytes, at);
    return at;
  });
  core._vw_set_input(filter, texts[0], texts[1], texts[2], full);
  texts.forEach((at) => core._free(at));
}

// Every host's command, by the host's name in the core ("vornel", "ffmpeg", ...).
function commands() {
  const all = {};
  document.querySelectorAll('pre[data-host]').forEach((pre) => { all[pre.dataset.host] = handoff(pre.dataset.host); });
  return all;
}

function showCommands() {
  const cmd = commands();
  document.querySelectorAll('pre[data-host]').forEach((pre) => { pre.textContent = cmd[pre.dataset.host]; });
  const hash = settingHash();
  $('link').href = hash;
  history.replaceState(null, '', hash);
}

// ---- the plots ----

let plots = null;

// The plots' colours are the theme's (light or dark, as the system prefers).
function themeColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// A plot as wide as its figure (never narrower than 200 pixels, nor wider than `most`).
function plotWidth(id, most) {
  return Math.max(200, Math.min(most, Math.floor($(id).parentElement.clientWidth)));
}

function makePlots() {
  const ink = themeColour('--ink'), line = themeColour('--line');
  const axis = (label) => ({ label, stroke: ink, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 } });
  const common = { legend: { show: false }, cursor: { drag: { x: false, y: false } } };
  const magnitude = new uPlot({
    ...common, width: plotWidth('plot-magnitude', 420), height: 200,
    scales: { x: { time: false, range: [0, 1] }, y: { range: (u, lo, hi) => [0, Number.isFinite(hi) ? Math.max(1.1, hi * 1.05) : 1.1] } },
    axes: [axis('fraction of Nyquist'), axis()],
    series: [{ label: 'f' }, { label: '|H|', stroke: '#2f5bd3', width: 2 }],
  }, [[0, 1], [1, 1]], $('plot-magnitude'));
  const step = new uPlot({
    ...common, legend: { show: true, live: false }, width: plotWidth('plot-step', 420), height: 200,
    scales: { x: { time: false }, y: { range: [0, 255] } },
    axes: [axis('computed frame'), axis()],
    series: [
      { label: 'frame' },
      { label: 'ideal', stroke: '#2f5bd3', width: 2 },
      { label: 'module', stroke: '#e0701a', width: 2, paths: uPlot.paths.stepped({ align: 1 }) },
      { label: 'keep levels', stroke: '#2a9d55', width: 2, dash: [6, 4], paths: uPlot.paths.stepped({ align: 1 }) },
    ],
  }, [[1, 2], [0, 0], [0, 0], [0, 0]], $('plot-step'));
  const pointsOnly = { paths: () => null, points: { show: true, size: 11, width: 2 } };
  const poles = new uPlot({
    ...common, width: plotWidth('plot-poles', 240), height: plotWidth('plot-poles', 240),
    scales: { x: { time: false, range: (u) => [-poleScale, poleScale] }, y: { range: (u) => [-poleScale, poleScale] } },
    axes: [axis('re'), axis('im')],
    series: [
      { label: 're' },
      { label: 'unit circle', stroke: '#9aa0b4', width: 1 },
      { label: '', stroke: '#9aa0b4', width: 1 },
      { label: 'poles', stroke: '#c0392b', ...pointsOnly },
      { label: '', stroke: '#c0392b', ...pointsOnly },
    ],
  }, [[0], [0], [0], [null], [null]], $('plot-poles'));
  // The plots follow their figures' widths as the window changes.
  new ResizeObserver(() => {
    magnitude.setSize({ width: plotWidth('plot-magnitude', 420), height: 200 });
    step.setSize({ width: plotWidth('plot-step', 420), height: 200 });
    const side = plotWidth('plot-poles', 240);
    poles.setSize({ width: side, height: side });
  }).observe(document.querySelector('.plots'));
  return { magnitude, step, poles };
}

let poleScale = 1.25;

function poleData(poles) {
  poleScale = Math.max(1.25, ...poles.map(([re, im]) => Math.hypot(re, im) * 1.1));
  const xs = new Set();
  for (let i = 0; i <= 120; ++i) xs.add(-1 + i / 60);
  for (const [re] of poles) xs.add(re);
  const x = [...xs].sort((p, q) => p - q);
  const circle = (v) => (Math.abs(v) <= 1 ? Math.sqrt(Math.max(0, 1 - v * v)) : null);
  const upper = x.map(() => null), lower = x.map(() => null);
  for (const [re, im] of poles) {
    const at = x.indexOf(re);
    if (im >= 0 && upper[at] === null) upper[at] = im; else lower[at] = im;
  }
  return [x, x.map(circle), x.map((v) => (circle(v) === null ? null : -circle(v))), upper, lower];
}

const finiteOrNull = (v) => (v === null || !Number.isFinite(v) ? null : v);

function showAnalysis(a) {
  plots.magnitude.setData([a.frequency, a.magnitude.map(finiteOrNull)]);
  const n = Math.min(STEP_PLOT_FRAMES, a.module.length);
  const frames = Array.from({ length: n }, (_, i) => i + 1);
  plots.step.setData([frames, a.ideal.slice(0, n).map(finiteOrNull), a.module.slice(0, n), a.levels.slice(0, n)]);
  plots.poles.setData(poleData(a.poles));
  // Where a steady level settles in each form, named: what keep levels changes.
  const settles = (v) => (v >= 0 ? `settles at ${v}` : 'never settles');
  $('step-levels').textContent = `A steady ${a.stepInput} ${settles(a.settlesModule)} in the module's arithmetic; ` +
      `with ${levelsName()}, ${a.settlesKeepingLevels >= 0 ? `at ${a.settlesKeepingLevels}` : 'it never settles'}.`;
  // The legend's last two labels (module, keep levels) carry the levels too.
  const legend = $('plot-step').querySelectorAll('.u-legend .u-series .u-label');
  if (legend.length >= 3) {
    legend[legend.length - 2].textContent = `module: ${settles(a.settlesModule)}`;
    legend[legend.length - 1].textContent = `${levelsName()}: ${settles(a.settlesKeepingLevels)}`;
  }

  const verdict = $('verdict');
  verdict.className = 'verdict ' + (a.stable ? 'stable' : 'unstable');
  if (a.dividesByZero) verdict.textContent = 'b0 is 0: no division possible';
  else if (a.stable) verdict.textContent = `Stable: every pole inside the unit circle (largest |p| = ${a.largestPole.toPrecision(4)})`;
  else verdict.textContent = `Unstable: largest |p| = ${a.largestPole.toPrecision(4)}`;
  const list = $('warnings');
  list.replaceChildren(...a.warnings.map((w) => Object.assign(document.createElement('li'), { textContent: w })));
  if (a.warnings.length === 0 && a.settlesAt >= 0) {
    list.append(Object.assign(document.createElement('li'), {
      className: 'fine', textContent: `A steady ${a.stepInput} settles at ${a.settlesAt}.` }));
  }
}

// ---- the filter and the picture ----

let core = null, filter = 0, clip = 0;
let ctx = null, image = null;
let analysisPending = false;

function pushSetting() {
  state.c.forEach((v, i) => core._vw_set_coefficient(filter, i, v));
  core._vw_set_record(filter, state.record ? 1 : 0);
  core._vw_set_warm_start(filter, state.warm ? 1 : 0);
  core._vw_set_seek_restart(filter, state.seek ? 1 : 0);
  core._vw_set_keep_levels(filter, state.keep ? 1 : 0);
  core._vw_set_motion_guard(filter, state.guard);
}

function scheduleAnalysis() {
  if (analysisPending) return;
  analysisPending = true;
  requestAnimationFrame(() => {
    analysisPending = false;
    api.analysis = JSON.parse(core.UTF8ToString(core._vw_analyse(filter, STEP_PLOT_FRAMES)));
    showAnalysis(api.analysis);
  });
}

// The preset the coefficients are, if any (a link or typed numbers may give one).
function showPreset() {
  const select = $('preset');
  if (select.value === 'lowpass') return;
  const p = presets.find((q) => q.c.every((v, i) => v === state.c[i]));
  select.value = p ? p.name : 'custom';
  $('preset-summary').textContent = p ? p.summary : '';
}

function settingChanged() {
  if (compare.view) core._vw_compare_count_afresh(compare.view);
  showPreset();
  pushSetting();
  showCommands();
  scheduleAnalysis();
  showControls();
  showLook();
}

const video = $('video');
let still = null;        // a picked still picture (an image element), or null
let fileName = '';       // the picked file's name
const grab = document.createElement('canvas');
const grabCtx = grab.getContext('2d', { willReadFrequently: true });

// The size a picture of sourceWidth x sourceHeight is filtered at: the camera's own size (at
// most CLIP_SIZE.most wide, at its aspect); a file VIDEO_WIDTH wide at its own aspect
// (landscape or portrait); the height even; null when that is taller than MOST_HEIGHT. The
// width first:
function filteredWidth(sourceWidth) {
  return state.source === 'camera' ? Math.min(CLIP_SIZE.most, sourceWidth - sourceWidth % 2) : VIDEO_WIDTH;
}

function filteredSize(sourceWidth, sourceHeight) {
  const w = filteredWidth(sourceWidth), h = Math.max(2, Math.round(w * sourceHeight / sourceWidth / 2) * 2);
  return w < 2 || h > MOST_HEIGHT ? null : { w, h };
}

function tooLarge(sourceWidth, sourceHeight) {
  const w = filteredWidth(sourceWidth), h = Math.round(w * sourceHeight / sourceWidth);
  return `${fileName || 'the camera'}: its ${sourceWidth}×${sourceHeight} frame would be filtered ${w}×${h}, ` +
      `taller than the ${MOST_HEIGHT} pixels the page filters; back to the built-in clip`;
}

// The filter's input buffer for a w x h frame, or a PictureError when there is no memory for it.
function inputBuffer(w, h) {
  const at = core._vw_input(filter, w, h);
  if (!at) throw new PictureError(`${fileName || 'the camera'}: no memory for a ${w}×${h} frame; back to the built-in clip`);
  return at;
}

// Writes the next source frame into the filter's input; false when there is none yet. The grab
// canvas holds the picture at the filtered size; its pixels go into the filter's input.
// grabbed: the frame is in the input already (the camera's frames, at the filtered size, are
// copied there by grabVideoFrame).
function nextInput(grabbed) {
  if (state.source === 'clip') {
    if (core._vw_clip_next(clip, filter) !== 1) return false;
    inputAt = core._vw_input_rgba(filter);
    return true;
  }
  if (!grabbed) {
    const source = still || video;
    const sw = still ? still.naturalWidth : video.videoWidth, sh = still ? still.naturalHeight : video.videoHeight;
    if (!still && (video.readyState < 2 || sw === 0)) return false;
    const size = filteredSize(sw, sh);
    if (!size) throw new PictureError(tooLarge(sw, sh));
    const { w, h } = size;
    if (grab.width !== w || grab.height !== h) grab.width = w, grab.height = h;
    grabCtx.drawImage(source, 0, 0, w, h);
    const pixels = grabCtx.getImageData(0, 0, w, h).data;
    inputAt = inputBuffer(w, h);
    heap().set(pixels, inputAt);
    api.grabbed = 'canvas';
  }
  return true;
}

// The time a frame is filtered at, in seconds: a video file's (the shown frame's, or the
// element's current time), by which the filter starts afresh at a loop back or a seek and
// filters a paused frame shown again from the state before it; NaN for the clip, a still
// picture and the camera, whose frames simply follow each other.
function frameTime(time) {
  if (state.source !== 'file' || still) return NaN;
  return time === undefined ? video.currentTime : time;
}

// A camera frame straight into the filter's input (VideoFrame.copyTo, RGBA, no canvas and no
// copy of the pixels in between), then filtered and shown, where the browser has VideoFrame. A
// frame that comes while the last one is still being copied is left out; one that cannot be
// copied this way (not at the filtered size) goes through the grab canvas. The source must be
// the same when the copy ends as when it began, else the frame is dropped.
const copyFrames = typeof VideoFrame === 'function' && typeof VideoFrame.prototype.copyTo === 'function';
let copying = false, sourceGeneration = 0;
function grabVideoFrame(time) {
  if (copying) return;
  const size = video.videoWidth ? filteredSize(video.videoWidth, video.videoHeight) : null;
  if (!size || size.w !== video.videoWidth || size.h !== video.videoHeight) {
    guarded(() => stepOnce(time));
    return;
  }
  let frame;
  try {
    frame = new VideoFrame(video);
  } catch (e) {
    guarded(() => stepOnce(time));
    return;
  }
  const { w, h } = size, generation = sourceGeneration;
  if (frame.visibleRect.width !== w || frame.visibleRect.height !== h) {
    frame.close();
    guarded(() => stepOnce(time));
    return;
  }
  let at = 0;
  guarded(() => { at = inputBuffer(w, h); });
  if (!at) {
    frame.close();
    return;
  }
  copying = true;
  const began = performance.now();
  frame.copyTo(heap().subarray(at, at + w * h * 4), { format: 'RGBA' }).then(() => {
    frame.close();
    copying = false;
    if (generation !== sourceGeneration || !state.playing) return;
    if (core._vw_input(filter, w, h) !== at) return;  // the buffer moved meanwhile
    inputAt = at, grab.width = w, grab.height = h;
    grabbedMs = performance.now() - began;
    api.grabbed = 'copy';
    guarded(() => stepOnce(time, true));
  }, () => {
    frame.close();
    copying = false;
    if (generation === sourceGeneration) guarded(() => stepOnce(time));
  });
}

// An error of the picture's source, with the text the page shows for it.
class PictureError extends Error {}

const PARTS = ['grab', 'convertIn', 'step', 'convertOut', 'draw', 'frame', 'compare'];
const newTiming = (since) => ({ frames: 0, since, filter: 0, parts: Object.fromEntries(PARTS.map((p) => [p, 0])) });
let filterMs = 0, timing = newTiming(performance.now());
let inputAt = 0;     // the filter's RGBA input buffer, as the last frame filled it
let grabbedMs = 0;   // how long the last copied video frame took to copy

// Filters one frame and shows it; false when the source had no frame. grabbed: the video
// frame is already in the filter's input (grabVideoFrame).
function stepOnce(time, grabbed = false) {
  const t0 = performance.now();
  if (!nextInput(grabbed)) return false;
  const t1 = performance.now(), copied = grabbed ? grabbedMs : 0;
  const out = core._vw_step(filter, frameTime(time));
  const t2 = performance.now();
  if (!out) throw new PictureError(`${fileName || state.source}: the frame could not be filtered (no memory)`);
  if (core._vw_last_events(filter) & FRAME_SEEK) {
    api.restarts += 1;
    startCounting();
  }
  filterMs = core._vw_part_ms(filter, 1);
  const w = state.source === 'clip' ? state.width : grab.width, h = state.source === 'clip' ? state.height : grab.height;
  if (!image || image.width !== w || image.height !== h) {
    $('picture').width = w, $('picture').height = h;
    image = ctx.createImageData(w, h);
  }
  // The input buffer stays as it was through the step: the "before" of the split.
  shown = { input: inputAt, output: out, w, h };
  render();
  const t3 = performance.now();
  const parts = timing.parts;
  parts.grab += t1 - t0 + copied, parts.convertIn += core._vw_part_ms(filter, 0), parts.step += filterMs;
  parts.convertOut += core._vw_part_ms(filter, 2), parts.draw += t3 - t2, parts.frame += t3 - t0 + copied;
  api.frames += 1;
  if (api.collectChecksums) {
    api.checksums.push((core._vw_output_checksum(filter) >>> 0).toString(16));
    api.inputChecksums.push((core._vw_input_checksum(filter) >>> 0).toString(16));
  }
  timing.frames += 1, timing.filter += filterMs;
  $('frame').textContent = `frame ${api.frames}` + (state.source === 'clip' ? ` (clip ${core._vw_clip_frame(clip)})` : '');
  return true;
}

// ---- before | after ----

const split = { on: false, at: 0.5 };  // the divider's place, a fraction of the width from the left
let shown = null;                      // the last frame stepped: its input and output buffers

// Shows the last frame: filtered, or with the split, the source left of the divider.
function render() {
  if (!shown || !image || image.width !== shown.w || image.height !== shown.h) return;
  const { input, output, w, h } = shown;
  const bytes = heap(), row = w * 4;
  if (!split.on) {
    ctx.putImageData(outputImage(), 0, 0);
  } else {
    const cut = Math.round(split.at * w) * 4;
    for (let y = 0, o = 0; y < h; ++y, o += row) {
      image.data.set(bytes.subarray(input + o, input + o + cut), o);
      image.data.set(bytes.subarray(output + o + cut, output + o + row), o + cut);
    }
    ctx.putImageData(image, 0, 0);
  }
  if (split.on || splitShown) placeDivider();
  splitShown = split.on;
  showProjector();
}

// An ImageData of the w x h RGBA frame at `at` in the core's memory, and what it was made for,
// from `kept`, the last answer for the same picture: a view on the memory (no copy), made again
// only when the frame moves, the size changes or the memory grows (which detaches the old
// view). The memory of a core with threads is shared, which an ImageData cannot view: the
// frame is copied into an ImageData of the page's own then.
function frameImage(kept, at, w, h) {
  const bytes = heap(), buffer = bytes.buffer;
  if (!kept || kept.buffer !== buffer || kept.at !== at || kept.image.width !== w || kept.image.height !== h) {
    const shared = typeof SharedArrayBuffer === 'function' && buffer instanceof SharedArrayBuffer;
    const image = shared ? new ImageData(w, h) : new ImageData(new Uint8ClampedArray(buffer, at, w * h * 4), w, h);
    kept = { buffer, at, image, shared };
  }
  if (kept.shared) kept.image.data.set(bytes.subarray(at, at + w * h * 4));
  return kept;
}

// The last output as an ImageData.
let outputView = null, splitShown = false;
function outputImage() {
  const { output, w, h } = shown;
  outputView = frameImage(outputView, output, w, h);
  return outputView.image;
}

// The core's memory as bytes, made again when it has grown. A core with threads shares its
// memory with its workers: when a worker grows it, the core's own views stay on the old,
// shorter buffer, so the view is made from the memory itself.
let heapBytes = null;
function heap() {
  const buffer = core.wasmMemory ? core.wasmMemory.buffer : core.HEAPU8.buffer;
  if (!heapBytes || heapBytes.buffer !== buffer) heapBytes = new Uint8Array(buffer);
  return heapBytes;
}

function placeDivider() {
  const divider = $('divider'), picture = $('picture'), before = $('before-label'), after = $('after-label');
  for (const e of [divider, before, after]) e.hidden = !split.on;
  $('stage').classList.toggle('split', split.on);
  $('split').setAttribute('aria-pressed', String(split.on));
  if (!split.on) return;
  const left = picture.offsetLeft, top = picture.offsetTop, width = picture.offsetWidth;
  Object.assign(divider.style, { left: `${left + split.at * width}px`, top: `${top}px`, height: `${picture.offsetHeight}px` });
  Object.assign(before.style, { left: `${left + 6}px`, top: `${top + 6}px` });
  Object.assign(after.style, { left: `${left + width - after.offsetWidth - 6}px`, top: `${top + 6}px` });
  const percent = Math.round(split.at * 100);
  divider.setAttribute('aria-valuenow', String(percent));
  divider.setAttribute('aria-valuetext', `${percent}% of the width before`);
}

function setSplit(on, at = split.at) {
  split.on = on;
  split.at = Math.min(1, Math.max(0, at));
  render();
  placeDivider();
}

function makeSplit() {
  const stage = $('stage'), divider = $('divider');
  $('split').addEventListener('click', () => setSplit(!split.on));
  // Dragging anywhere on the split picture moves the divider there.
  const follow = (e) => {
    const r = $('picture').getBoundingClientRect();
    setSplit(true, (e.clientX - r.left) / r.width);
  };
  stage.addEventListener('pointerdown', (e) => {
    if (!split.on || e.button !== 0) return;
    e.preventDefault();
    stage.setPointerCapture(e.pointerId);
    follow(e);
  });
  stage.addEventListener('pointermove', (e) => {
    if (split.on && stage.hasPointerCapture(e.pointerId)) follow(e);
  });
  divider.addEventListener('keydown', (e) => {
    const by = e.shiftKey ? 0.1 : 0.01;
    const to = { ArrowLeft: split.at - by, ArrowDown: split.at - by, ArrowRight: split.at + by, ArrowUp: split.at + by,
                 Home: 0, End: 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    setSplit(true, Math.round(to * 100) / 100);
  });
  new ResizeObserver(placeDivider).observe(stage);
}

// ---- the timeline of a video file ----

function showTime() {
  const duration = video.duration;
  const file = state.source === 'file' && !still && !!video.getAttribute('src') && Number.isFinite(duration) &&
      duration > 0;
  $('timeline-box').hidden = !file;
  if (!file) return;
  const timeline = $('timeline');
  timeline.max = String(duration);
  if (document.activeElement !== timeline) timeline.value = String(video.currentTime);
  $('time-text').textContent = `${video.currentTime.toFixed(2)} / ${duration.toFixed(2)} s`;
}

function makeTimeline() {
  const timeline = $('timeline');
  // A seek reaches the filter as the frame's time: it starts afresh, with restart on seeks on.
  timeline.addEventListener('input', () => { video.currentTime = Number(timeline.value); });
  timeline.addEventListener('change', () => timeline.blur());
  $('loop').addEventListener('change', () => { video.loop = $('loop').checked; });
  for (const type of ['durationchange', 'timeupdate', 'seeked', 'emptied']) video.addEventListener(type, showTime);
  // The commands are for a file's own format and colours once its first frame is there.
  video.addEventListener('loadeddata', () => {
    if (state.source !== 'file' || still || video.srcObject) return;
    describeInput(fileName);
    showCommands();
  });
  // While paused, the first frame of a file and the frame a seek lands on are filtered and shown.
  for (const type of ['loadeddata', 'seeked']) {
    video.addEventListener(type, () => {
      if (!state.playing && state.source === 'file' && !still) guarded(() => stepOnce());
    });
  }
}

function setPlaying(on) {
  state.playing = on;
  $('play').textContent = on ? 'pause' : 'play';
  if (state.source === 'file' && !still && video.getAttribute('src')) {
    if (on) video.play().catch(() => {}); else video.pause();
  }
}

function showRate(now) {
  const elapsed = now - timing.since;
  if (elapsed < 1000) return;
  api.fps = timing.frames * 1000 / elapsed;
  api.filterMs = timing.frames ? timing.filter / timing.frames : 0;
  api.parts = Object.fromEntries(PARTS.map((p) => [p, timing.frames ? timing.parts[p] / timing.frames : 0]));
  $('fps').textContent = `${api.fps.toFixed(1)} fps · filter ${api.filterMs.toFixed(2)} ms per frame`;
  timing = newTiming(now);
}

// The clip is filtered once per display frame; a file or the camera once per new picture: each
// frame the video shows, with its time, where the browser tells them (requestVideoFrameCallback),
// else each change of the element's current time.
// A still picture is filtered once per display frame, as the clip is. Whatever goes wrong
// with a frame is shown, and the page goes on with the built-in clip.
const perVideoFrame = typeof video.requestVideoFrameCallback === 'function';
let lastVideoTime = -1;
function tick(now) {
  requestAnimationFrame(tick);
  const everyFrame = state.source === 'clip' || still;
  if (state.playing && (everyFrame || (!perVideoFrame && video.currentTime !== lastVideoTime))) {
    guarded(() => { if (stepOnce()) lastVideoTime = video.currentTime; });
  }
  if (state.playing) stepCompare();
  showRate(now);
}

function onVideoFrame(now, frame) {
  video.requestVideoFrameCallback(onVideoFrame);
  if (!state.playing || state.source === 'clip' || still) return;
  if (copyFrames && state.source === 'camera') grabVideoFrame(frame.mediaTime);
  else guarded(() => stepOnce(frame.mediaTime));
}

function guarded(run) {
  try {
    run();
  } catch (e) {
    const name = fileName || state.source;
    fallBack(e instanceof PictureError ? e.message : `${name}: ${e.message}; back to the built-in clip`);
  }
}

function showError(message) {
  $('picture-error').textContent = message;
  api.errors.push(message);
}

// Leaves the picked file or the camera for the built-in clip, with the error shown.
function fallBack(message) {
  showError(message);
  leaveSource();
  state.source = 'clip';
  document.querySelector('input[name=source][value=clip]').checked = true;
  $('source-note').textContent = '';
  restart();
  image = null;
  showCommands();
}

// Stops the camera and lets go of a picked file.
function leaveSource() {
  sourceGeneration += 1;
  describeInput('');
  if (video.srcObject) {
    video.srcObject.getTracks().forEach((t) => t.stop());
    video.srcObject = null;
  }
  if (video.getAttribute('src')) {
    URL.revokeObjectURL(video.src);
    video.pause();
    video.removeAttribute('src');
    video.load();
  }
  if (still) URL.revokeObjectURL(still.src);
  still = null;
}

const MEDIA_ERRORS = {
  1: 'loading it was stopped',
  2: 'it could not be read',
  3: 'it could not be decoded (damaged, or in a codec this browser lacks)',
  4: 'it is not in a format or codec this browser can decode',
};

// A picked or dropped file: a video, or a still picture (filtered with the start policy, each
// display frame the same picture).
async function openFile(file) {
  leaveSource();
  $('picture-error').textContent = '';
  fileName = file.name;
  state.source = 'file';
  document.querySelector('input[name=source][value=file]').checked = true;
  restart();
  image = null;
  $('source-note').textContent = file.name;
  const url = URL.createObjectURL(file);
  if (file.type.startsWith('image/')) {
    const picture = new Image();
    picture.src = url;
    try {
      await picture.decode();
    } catch (e) {
      URL.revokeObjectURL(url);
      if (fileName === file.name && state.source === 'file') {
        fallBack(`cannot show ${file.name}: it is not a picture this browser can decode; back to the built-in clip`);
      }
      return;
    }
    if (fileName !== file.name || state.source !== 'file') return;  // another source came first
    if (!filteredSize(picture.naturalWidth, picture.naturalHeight)) {
      URL.revokeObjectURL(url);
      fallBack(tooLarge(picture.naturalWidth, picture.naturalHeight));
      return;
    }
    still = picture;
    restart();
    showCommands();
    return;
  }
  video.src = url;
  video.loop = $('loop').checked;
  if (!state.playing) return;
  video.play().catch((e) => {
    if (!video.error && video.getAttribute('src') === url) fallBack(`cannot play ${file.name}: ${e.message}; back to the built-in clip`);
  });
}

// The counts since a start.
function startCounting() {
  api.frames = 0;
  api.checksums = [];
  api.inputChecksums = [];
}

function restart() {
  core._vw_restart(filter);
  core._vw_clip_rewind(clip);
  startCounting();
  restartCompare();
}

// The built-in clip at the state's size, from its first frame.
function makeClip() {
  if (clip) core._vw_clip_free(clip);
  clip = core._vw_clip_new(state.width, state.height);
}

// ---- controls ----

const fields = [];

// A number field's entry: applied when it is a number within the coefficient's bounds; else
// marked invalid with the bounds named, and nothing changes. Leaving the field shows the
// filter's value again.
function makeCoefficients() {
  const box = $('coefficients');
  const message = $('coefficient-message');
  COEFFICIENTS.forEach((p, i) => {
    const label = Object.assign(document.createElement('label'), { textContent: p.label, htmlFor: `n-${p.id}`, title: p.help });
    const bounds = { min: p.lower, max: p.upper, step: p.step };
    const range = Object.assign(document.createElement('input'),
      { type: 'range', ...bounds, id: `r-${p.id}`, title: `${p.label}: ${p.help}` });
    range.setAttribute('aria-label', `${p.label} slider`);
    range.setAttribute('aria-description', p.help);
    const number = Object.assign(document.createElement('input'), { type: 'number', ...bounds, id: `n-${p.id}`, title: p.help });
    const field = { range, number, invalid: false };
    const markInvalid = (bad) => {
      field.invalid = bad;
      if (bad) {
        number.setAttribute('aria-invalid', 'true');
        number.setAttribute('aria-describedby', 'coefficient-message');
        message.textContent = `${p.label} takes a number from ${text(p.lower)} to ${text(p.upper)}; ` +
            `the filter keeps ${text(core._vw_coefficient(filter, i))}`;
      } else {
        number.removeAttribute('aria-invalid');
        number.removeAttribute('aria-describedby');
        if (!fields.some((f) => f.invalid)) message.textContent = '';
      }
    };
    field.markInvalid = markInvalid;
    // Shift with an arrow: a tenth of a step (the slider shows the nearest step; the number
    // field the value).
    range.addEventListener('keydown', (e) => {
      const sign = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[e.key];
      if (!e.shiftKey || !sign) return;
      e.preventDefault();
      const v = Number((state.c[i] + sign * p.step / 10).toFixed(12));
      if (v < p.lower || v > p.upper) return;
      state.c[i] = v;
      $('preset').value = 'custom';
      settingChanged();
    });
    range.addEventListener('input', () => {
      state.c[i] = Number(range.value);
      $('preset').value = 'custom';
      settingChanged();
    });
    number.addEventListener('input', () => {
      // A field of type number gives "" for what it cannot read ("1e", "-").
      const v = coefficientValue(p, number.value);
      markInvalid(v === null);
      if (v === null) return;
      state.c[i] = v;
      $('preset').value = 'custom';
      settingChanged();
    });
    const settle = () => {
      markInvalid(false);
      number.value = text(core._vw_coefficient(filter, i));
    };
    number.addEventListener('change', settle);
    number.addEventListener('blur', settle);
    box.append(label, range, number);
    fields.push(field);
  });
}

function showControls() {
  fields.forEach(({ range, number, markInvalid }, i) => {
    const v = core._vw_coefficient(filter, i);
    if (document.activeElement !== range) range.value = v;
    if (document.activeElement !== number) {
      markInvalid(false);
      number.value = text(v);
    }
  });
  const rec = $('record');
  rec.className = 'record ' + (state.record ? 'on' : 'off');
  rec.textContent = state.record ? '● recording' : '❚❚ frozen (record off)';
  document.querySelectorAll('input[name=start]').forEach((r) => { r.checked = r.value === (state.warm ? 'warm' : 'cold'); });
  $('seek-restart').checked = state.seek;
  $('keep-levels').checked = state.keep;
  $('motion-guard').checked = state.guard > 0;
  const level = $('guard-level');
  if (document.activeElement !== level) level.value = String(state.guardLevel);
}

// The names the page gives the two switches in its sentences ("with keep levels, ..."): the
// table's labels.
const lowerFirst = (t) => t.charAt(0).toLowerCase() + t.slice(1);
const levelsName = () => lowerFirst(PARAMS.keep_levels ? PARAMS.keep_levels.label : 'keep levels');
const guardLabel = () => (PARAMS.motion_guard ? PARAMS.motion_guard.label : 'motion guard');
const guardName = () => lowerFirst(guardLabel());

// ---- what a switch changes ----
//
// The compare view: the built-in clip under temporal noise (made in the core), filtered by two
// frame sessions of the core with the page's setting, the chosen switch off on the left and on
// at the right (the motion guard at the field's threshold, or keep levels), each side with its
// RGB PSNR against the clean clip, measured in the core: the mean since the view or the setting
// last changed, and the last frame's. It steps with the page (play, step, restart).
const compare = { on: false, which: 'guard', view: 0, width: 0, height: 0, images: [null, null] };

function compareThreshold() {
  return state.guard > 0 ? state.guard : state.guardLevel;
}

// The view at the clip's size, from its first frame; false when there is no memory for it.
function compareAtSize() {
  if (compare.view && compare.width === state.width && compare.height === state.height) return true;
  if (compare.view) core._vw_compare_free(compare.view);
  compare.view = core._vw_compare_new(state.width, state.height);
  compare.width = state.width, compare.height = state.height, compare.images = [null, null];
  for (const id of ['compare-left', 'compare-right']) $(id).width = state.width, $(id).height = state.height;
  return !!compare.view;
}

function restartCompare() {
  if (!compare.view) return;
  core._vw_compare_restart(compare.view);
  api.compare = null;
  api.compareChecksums = [];
  showCompareText();
}

// The view's side k as an ImageData.
function compareImage(k) {
  compare.images[k] = frameImage(compare.images[k], core._vw_compare_rgba(compare.view, k), compare.width, compare.height);
  return compare.images[k].image;
}

function stepCompare() {
  if (!compare.on) return;
  if (!compareAtSize()) {
    showError(`no memory for the compare view at ${state.width}×${state.height}`);
    return setCompare(false);
  }
  const t0 = performance.now();
  if (!core._vw_compare_step(compare.view, filter, compare.which === 'guard' ? 0 : 1, compareThreshold())) {
    showError('the compare view could not filter its frame (no memory)');
    return setCompare(false);
  }
  $('compare-left').getContext('2d').putImageData(compareImage(0), 0, 0);
  $('compare-right').getContext('2d').putImageData(compareImage(1), 0, 0);
  const v = compare.view, psnr = (k, last) => core._vw_compare_psnr(v, k, last);
  api.compare = {
    which: compare.which,
    threshold: compare.which === 'guard' ? compareThreshold() : 0,
    frames: core._vw_compare_frames(v),
    psnr: [0, 1, 2].map((k) => psnr(k, 0)),
    lastPsnr: [0, 1, 2].map((k) => psnr(k, 1)),
    error: [0, 1, 2].map((k) => core._vw_compare_error(v, k, 0)),
    lastError: [0, 1, 2].map((k) => core._vw_compare_error(v, k, 1)),
    coreMs: core._vw_compare_ms(v),
  };
  if (api.collectChecksums) api.compareChecksums.push([0, 1, 2, 3].map((k) => (core._vw_compare_checksum(v, k) >>> 0).toString(16)));
  showCompareText();
  api.compare.ms = performance.now() - t0;
  timing.parts.compare += api.compare.ms;
}

const decibels = (v) => (v === Infinity ? '∞ dB' : `${v.toFixed(2)} dB`);

function showCompareText() {
  const guard = compare.which === 'guard';
  const name = guard ? guardName() : levelsName();
  $('compare-left-label').textContent = guard ? `without the ${name}` : 'the module\'s arithmetic';
  $('compare-right-label').textContent = guard ? `${name} at ${compareThreshold()} levels` : `with ${name}`;
  const a = api.compare;
  if (!a || !a.frames) {
    $('compare-input').textContent = 'The built-in clip under temporal noise, filtered with the setting.';
    $('compare-left-psnr').textContent = $('compare-right-psnr').textContent = '';
    return;
  }
  const frames = `${a.frames} frame${a.frames === 1 ? '' : 's'}`;
  $('compare-input').textContent = `The built-in clip under temporal noise of up to ±${core._vw_compare_noise()} levels ` +
      `a channel: ${decibels(a.psnr[0])} against the clean clip over ${frames}. Both sides filter it with the setting, ` +
      `the ${name} off on the left and on at the right.`;
  const side = (k) => `PSNR ${decibels(a.psnr[k])} over ${frames} (this frame ${decibels(a.lastPsnr[k])})`;
  $('compare-left-psnr').textContent = side(1);
  $('compare-right-psnr').textContent = side(2);
}

function setCompare(on) {
  compare.on = on;
  $('compare').setAttribute('aria-pressed', String(on));
  $('compare-view').hidden = !on;
  if (on && compareAtSize()) {
    restartCompare();
    stepCompare();
  }
}

function makeCompare() {
  $('compare-guard').textContent = guardLabel();
  $('compare-levels').textContent = PARAMS.keep_levels ? PARAMS.keep_levels.label : 'keep levels';
  $('compare').addEventListener('click', () => setCompare(!compare.on));
  $('compare-switch').addEventListener('change', () => {
    compare.which = $('compare-switch').value;
    restartCompare();
  });
  showCompareText();
}

// ---- the looks ----
//
// The looks people name (a trail, an echo, a denoise, motion detection) and their controls come
// from the core's table of looks, and so do their mappings onto the eight coefficients and the
// inverse: the look a setting is, or none. A logarithmic control's slider (the trail's
// half-life) steps by a fixed ratio, so the short values people use most get most of its pixels.
const LOOK_POSITIONS = 1000;
let LOOKS = [];  // [{ id, label, help, controls: [{ id, label, help, value, lower, upper, step, log }] }]
const look = { index: 0 };  // the look chosen, or -1 for none

function readLooks() {
  LOOKS = [];
  for (let i = 0; i < core._vw_look_count(); ++i) {
    const controls = [];
    for (let k = 0; k < core._vw_look_control_count(i); ++k) {
      const at = (which) => core._vw_look_control(i, k, which);
      controls.push({ id: core.UTF8ToString(core._vw_look_control_id(i, k)),
                      label: core.UTF8ToString(core._vw_look_control_label(i, k)),
                      help: core.UTF8ToString(core._vw_look_control_help(i, k)),
                      value: at(0), lower: at(1), upper: at(2), step: at(3), log: at(4) === 1 });
    }
    LOOKS.push({ id: core.UTF8ToString(core._vw_look_id(i)), label: core.UTF8ToString(core._vw_look_label(i)),
                 help: core.UTF8ToString(core._vw_look_help(i)), gain: core._vw_look_gain(i), controls });
  }
}

// The coefficients of look i at its controls' values, from the core, or null when refused.
function lookCoefficients(i, values) {
  const saved = COEFFICIENTS.map((_, k) => core._vw_coefficient(filter, k));
  const ok = core._vw_look_set(filter, i, values[0], values.length > 1 ? values[1] : 0);
  const c = COEFFICIENTS.map((_, k) => core._vw_coefficient(filter, k));
  saved.forEach((v, k) => core._vw_set_coefficient(filter, k, v));
  return ok ? c : null;
}

const sliderPosition = (p, v) => p.log
  ? Math.round(LOOK_POSITIONS * Math.log(v / p.lower) / Math.log(p.upper / p.lower)) : v;
const sliderValue = (p, u) => p.log ? p.lower * Math.pow(p.upper / p.lower, u / LOOK_POSITIONS) : u;

function setLook(i, values) {
  const c = i >= 0 ? lookCoefficients(i, values) : null;
  if (i >= 0 && !c) return;
  look.index = i;
  if (i >= 0) {
    LOOKS[i].controls.forEach((p, k) => { p.value = values[k]; });
    state.c = c;
  }
  $('preset').value = 'custom';
  settingChanged();
}

function showLookControls() {
  LOOKS.forEach((l, i) => { $(`look-controls-${l.id}`).hidden = i !== look.index; });
}

function showLook() {
  const found = core._vw_look_of(filter);
  if (found >= 0) {
    look.index = found;
    LOOKS[found].controls.forEach((p, k) => { p.value = core._vw_look_found(k); });
  } else if (look.index >= 0 && !lookCoefficients(look.index, LOOKS[look.index].controls.map((p) => p.value))
             .every((v, k) => v === state.c[k])) {
    look.index = -1;
  }
  if (document.activeElement !== $('look')) $('look').value = look.index >= 0 ? LOOKS[look.index].id : 'none';
  showLookControls();
  for (const l of LOOKS) {
    for (const p of l.controls) {
      const range = $(`look-${p.id}-range`), number = $(`look-${p.id}`);
      if (document.activeElement !== range) range.value = String(sliderPosition(p, p.value));
      if (document.activeElement !== number) number.value = String(Number(p.value.toFixed(p.step < 1 ? 2 : 0)));
    }
  }
  const [a0, a1, , , , b1] = state.c;
  $('look-coefficients').textContent = found >= 0
    ? `${LOOKS[found].label}: a0 = ${a0.toPrecision(6)}, a1 = ${a1.toPrecision(6)}, b1 = ${b1.toPrecision(6)}, ` +
      `gain at DC ${LOOKS[found].gain}` +
      (LOOKS[found].id === 'trail' ? `, a trail halving every ${LOOKS[found].controls[0].value.toPrecision(3)} frames` : '')
    : 'The coefficients are no look; choosing one sets them.';
}

function makeLook() {
  const select = $('look');
  select.append(new Option(core.UTF8ToString(core._vw_look_none_label()), 'none'));
  for (const l of LOOKS) select.append(new Option(l.label, l.id));
  select.addEventListener('change', () => {
    const i = LOOKS.findIndex((l) => l.id === select.value);
    if (i < 0) {
      look.index = -1;
      showLook();
      return;
    }
    setLook(i, LOOKS[i].controls.map((p) => p.value));
  });
  const box = $('look-controls');
  LOOKS.forEach((l, i) => {
    const grid = Object.assign(document.createElement('div'), { id: `look-controls-${l.id}`, className: 'look-grid' });
    grid.title = l.help;
    l.controls.forEach((p, k) => {
      const label = Object.assign(document.createElement('label'), { htmlFor: `look-${p.id}`, textContent: p.label });
      const range = Object.assign(document.createElement('input'), { type: 'range', id: `look-${p.id}-range` });
      Object.assign(range, p.log ? { min: 0, max: LOOK_POSITIONS, step: 1 } : { min: p.lower, max: p.upper, step: p.step });
      range.setAttribute('aria-label', `${p.label} slider${p.log ? ', on a log scale' : ''}`);
      const number = Object.assign(document.createElement('input'),
                                   { type: 'number', id: `look-${p.id}`, min: p.lower, max: p.upper, step: p.step, title: p.help });
      const values = () => l.controls.map((q) => q.value);
      range.addEventListener('input', () => {
        const v = values();
        v[k] = sliderValue(p, Number(range.value));
        setLook(i, v);
      });
      number.addEventListener('input', () => {
        const v = values(), typed = parseNumber(number.value);
        if (typed === null) return;
        v[k] = typed;
        setLook(i, v);
      });
      number.addEventListener('change', showLook);
      grid.append(label, range, number);
    });
    box.append(grid);
  });
}

// The page opens on the first look (a trail) at its controls' defaults, unless its address names
// coefficients: those then stand, over the table's defaults.
function openOnTheFirstLook() {
  const params = new URLSearchParams(location.hash.slice(1));
  if (COEFFICIENTS.some((p) => params.has(p.id))) return;
  const c = lookCoefficients(0, LOOKS[0].controls.map((p) => p.value));
  if (c) state.c = c;
}

// ---- keeping work: preset files and recordings ----
//
// A preset file is JSON: {"vornel_preset": 1, "setting": "a0:0.25 a1:0 ...", "record": 1,
// "warm_start": 1, "keep_levels": 0, "motion_guard": 0}. "setting" is the common setting text
// (what the plug-in's string takes, read by the core's vornel_setting_parse); the switches and
// the guard's threshold (0 off) go by their ids in the parameter table. What a file leaves out
// stays as it is.
const PRESET_FORMAT = 1;
const PRESET_SWITCHES = ['record', 'warm_start', 'keep_levels'];
const PRESET_GUARD = 'motion_guard';

function presetText() {
  const preset = { vornel_preset: PRESET_FORMAT, setting: core.UTF8ToString(core._vw_setting_text(filter)) };
  preset.record = state.record ? 1 : 0;
  preset.warm_start = state.warm ? 1 : 0;
  preset.keep_levels = state.keep ? 1 : 0;
  preset[PRESET_GUARD] = state.guard;
  return JSON.stringify(preset, null, 2) + '\n';
}

function download(blob, name) {
  const a = Object.assign(document.createElement('a'), { href: URL.createObjectURL(blob), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function keepingMessage(text, bad) {
  const p = $('keeping-message');
  p.textContent = text;
  p.classList.toggle('bad', !!bad);
  if (bad) api.errors.push(text);
}

// Applies a preset file's text; an error names what is wrong, and nothing changes.
function importPreset(name, text) {
  let preset;
  try {
    preset = JSON.parse(text);
  } catch (e) {
    return keepingMessage(`${name} is not a preset file: not JSON (${e.message}); nothing changed`, true);
  }
  const fail = (why) => keepingMessage(`${name} is not a preset file: ${why}; nothing changed`, true);
  if (typeof preset !== 'object' || preset === null || Array.isArray(preset)) return fail('not a JSON object');
  if (preset.vornel_preset !== PRESET_FORMAT) return fail(`"vornel_preset" is not ${PRESET_FORMAT}`);
  const unknown = Object.keys(preset).filter((k) => k !== 'vornel_preset' && k !== 'setting' && k !== PRESET_GUARD &&
                                                    !PRESET_SWITCHES.includes(k));
  if (unknown.length) return fail(`it has ${unknown.map((k) => `"${k}"`).join(', ')}, which the page does not know`);
  if (typeof preset.setting !== 'string') return fail('"setting" is not a text');
  const switches = {};
  for (const id of PRESET_SWITCHES) {
    if (!(id in preset)) continue;
    const v = preset[id];
    if (v !== 0 && v !== 1 && v !== true && v !== false) return fail(`"${id}" is not 0, 1, true or false`);
    switches[id] = v === 1 || v === true;
  }
  const guard = preset[PRESET_GUARD];
  if (PRESET_GUARD in preset && guard !== 0 && (typeof guard !== 'number' || guardValue(String(guard)) === null)) {
    return fail(`"${PRESET_GUARD}" is not 0 (off) or a whole number of levels up to ${PARAMS.motion_guard.upper}`);
  }
  const bytes = new TextEncoder().encode(preset.setting + '\0');
  const at = core._malloc(bytes.length);
  heap().set(bytes, at);
  const good = core._vw_setting_parse(filter, at) === 1;
  core._free(at);
  if (!good) return fail(`its setting "${preset.setting}" is not a setting (words, presets or NAME:VALUE within the bounds)`);
  state.c = COEFFICIENTS.map((_, i) => core._vw_coefficient(filter, i));
  if ('record' in switches) state.record = switches.record;
  if ('keep_levels' in switches) state.keep = switches.keep_levels;
  if (PRESET_GUARD in preset) {
    state.guard = guard;
    if (guard > 0) state.guardLevel = guard;
  }
  const warm = 'warm_start' in switches ? switches.warm_start : state.warm;
  $('preset').value = 'custom';
  settingChanged();
  if (warm !== state.warm) setWarm(warm);
  keepingMessage(`${name}: applied`);
}

// The filtered picture as shown (with the split, if it is on), recorded to WebM.
let recorder = null;
function toggleCapture() {
  const button = $('capture');
  if (recorder) {
    recorder.stop();
    return;
  }
  if (typeof MediaRecorder === 'undefined' || !$('picture').captureStream) {
    return keepingMessage('this browser cannot record the picture (no MediaRecorder)', true);
  }
  const type = ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'].find((t) => MediaRecorder.isTypeSupported(t));
  if (!type) return keepingMessage('this browser cannot record WebM', true);
  const chunks = [];
  const began = performance.now();
  recorder = new MediaRecorder($('picture').captureStream(60), { mimeType: type, videoBitsPerSecond: 8e6 });
  recorder.addEventListener('dataavailable', (e) => { if (e.data.size) chunks.push(e.data); });
  recorder.addEventListener('stop', () => {
    recorder.stream.getTracks().forEach((t) => t.stop());
    recorder = null;
    button.setAttribute('aria-pressed', 'false');
    button.textContent = 'save WebM';
    const seconds = ((performance.now() - began) / 1000).toFixed(1);
    download(new Blob(chunks, { type: 'video/webm' }), 'vornel-filtered.webm');
    keepingMessage(`recorded ${seconds} s to vornel-filtered.webm`);
  });
  recorder.start(250);
  button.setAttribute('aria-pressed', 'true');
  button.textContent = '■ stop and save';
  keepingMessage(`recording the filtered picture (${type})`);
}

function makeKeeping() {
  $('export').addEventListener('click', () => {
    const name = $('preset').value === 'custom' ? 'custom' : $('preset').value;
    download(new Blob([presetText()], { type: 'application/json' }), `vornel-${name}.json`);
    keepingMessage(`exported vornel-${name}.json`);
  });
  $('import').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', async () => {
    const file = $('import-file').files[0];
    if (!file) return;
    importPreset(file.name, await file.text());
    $('import-file').value = '';
  });
  $('capture').addEventListener('click', toggleCapture);
}

// ---- live: the performer view and MIDI ----

// A second window with the filtered picture alone (for a projector); each frame shown here is
// copied there.
let projector = null;
function openProjector() {
  if (projector && !projector.closed) return projector.focus();
  projector = window.open('', 'vornel-projector', 'popup,width=960,height=540');
  if (!projector) return keepingMessage('the browser did not open the projector window (a pop-up blocker?)', true);
  const d = projector.document;
  d.title = 'vornel: projector';
  d.body.style.cssText = 'margin:0;background:#000;display:flex;align-items:center;justify-content:center;height:100vh';
  const canvas = d.createElement('canvas');
  canvas.style.cssText = 'max-width:100vw;max-height:100vh;width:100vw;height:100vh;object-fit:contain';
  canvas.setAttribute('aria-label', 'filtered picture');
  d.body.append(canvas);
  d.addEventListener('dblclick', () => canvas.requestFullscreen().catch(() => {}));
  api.projector = projector;
  showProjector();
}

// The filtered picture (never the split) in the projector window.
function showProjector() {
  if (!projector || projector.closed || !shown) return;
  const canvas = projector.document.querySelector('canvas');
  const { w, h } = shown;
  if (canvas.width !== w || canvas.height !== h) canvas.width = w, canvas.height = h;
  canvas.getContext('2d').putImageData(outputImage(), 0, 0);
}

// MIDI learn: with learning on, the control last moved (a slider, or the record or restart
// button) is taken by the next control change (a slider) or note (a button) that comes in. The
// mapping is kept in the browser (localStorage).
const MIDI_KEY = 'vornel-midi-mapping';
const midi = { learning: false, target: null, map: { cc: {}, note: {} }, inputs: 0 };

function loadMidiMap() {
  try {
    const kept = JSON.parse(localStorage.getItem(MIDI_KEY) || 'null');
    if (kept && typeof kept.cc === 'object' && typeof kept.note === 'object') midi.map = { cc: kept.cc, note: kept.note };
  } catch (e) {
    midi.map = { cc: {}, note: {} };
  }
}

function saveMidiMap() {
  try {
    localStorage.setItem(MIDI_KEY, JSON.stringify(midi.map));
  } catch (e) { /* private windows may refuse; the mapping lasts as long as the page */ }
  showMidiMap();
}

function controlName(id) {
  const e = $(id);
  return e ? (e.getAttribute('aria-label') || e.textContent.trim() || id) : id;
}

function showMidiMap() {
  const items = [];
  for (const kind of ['cc', 'note']) {
    for (const [key, id] of Object.entries(midi.map[kind])) {
      const [channel, number] = key.split(':');
      const forget = Object.assign(document.createElement('button'), { textContent: 'forget' });
      forget.setAttribute('aria-label', `forget ${kind === 'cc' ? 'CC' : 'note'} ${number} on channel ${Number(channel) + 1}`);
      forget.addEventListener('click', () => { delete midi.map[kind][key]; saveMidiMap(); });
      const li = document.createElement('li');
      li.append(`${kind === 'cc' ? 'CC' : 'note'} ${number} (channel ${Number(channel) + 1}) → ${controlName(id)}`, forget);
      items.push(li);
    }
  }
  $('midi-map').replaceChildren(...items);
}

function midiStatus(text) {
  $('midi-status').textContent = text;
}

// One MIDI message (status, data 1, data 2).
function midiMessage(data) {
  if (!data || data.length < 3) return;
  const kind = data[0] & 0xf0, channel = data[0] & 0x0f, number = data[1], value = data[2];
  const key = `${channel}:${number}`;
  if (kind === 0xb0) {
    if (midi.learning && midi.target && $(midi.target).type === 'range') {
      for (const [k, id] of Object.entries(midi.map.cc)) if (id === midi.target) delete midi.map.cc[k];
      midi.map.cc[key] = midi.target;
      midiStatus(`CC ${number} (channel ${channel + 1}) drives ${controlName(midi.target)}`);
      saveMidiMap();
    }
    const id = midi.map.cc[key];
    const range = id && $(id);
    if (!range) return;
    const lo = Number(range.min), hi = Number(range.max), step = Number(range.step) || 1;
    range.value = String(lo + Math.round((hi - lo) * value / 127 / step) * step);
    range.dispatchEvent(new Event('input', { bubbles: true }));
  } else if (kind === 0x90 && value > 0) {
    if (midi.learning && midi.target && $(midi.target).tagName === 'BUTTON') {
      for (const [k, id] of Object.entries(midi.map.note)) if (id === midi.target) delete midi.map.note[k];
      midi.map.note[key] = midi.target;
      midiStatus(`note ${number} (channel ${channel + 1}) presses ${controlName(midi.target)}`);
      saveMidiMap();
      return;
    }
    const id = midi.map.note[key];
    if (id && $(id)) $(id).click();
  }
}

async function startMidi() {
  if (!navigator.requestMIDIAccess) return midiStatus('this browser has no Web MIDI');
  try {
    const access = await navigator.requestMIDIAccess();
    const listen = () => {
      midi.inputs = 0;
      for (const input of access.inputs.values()) {
        input.onmidimessage = (e) => midiMessage(e.data);
        midi.inputs += 1;
      }
      midiStatus(midi.inputs ? `MIDI: ${midi.inputs} input${midi.inputs > 1 ? 's' : ''}` : 'MIDI: no input connected');
    };
    listen();
    access.onstatechange = listen;
  } catch (e) {
    midiStatus(`no MIDI: ${e.message}`);
  }
}

function makeLive() {
  $('fullscreen').addEventListener('click', () => {
    $('stage').requestFullscreen().catch((e) => keepingMessage(`no full screen: ${e.message}`, true));
  });
  $('projector').addEventListener('click', openProjector);
  loadMidiMap();
  showMidiMap();
  $('midi-learn').addEventListener('click', () => {
    midi.learning = !midi.learning;
    $('midi-learn').setAttribute('aria-pressed', String(midi.learning));
    if (midi.learning) startMidi();
    midiStatus(midi.learning ? 'MIDI learn: move a control, then a knob or pad' : $('midi-status').textContent);
  });
  // The control last moved or pressed is what learning maps.
  const note = (e) => {
    const t = e.target;
    if (t.id && (t.type === 'range' || t.id === 'record' || t.id === 'restart')) midi.target = t.id;
  };
  document.addEventListener('input', (e) => { if (e.isTrusted) note(e); }, true);
  document.addEventListener('click', (e) => { if (e.isTrusted) note(e); }, true);
  document.addEventListener('focusin', note, true);
  if (Object.keys(midi.map.cc).length || Object.keys(midi.map.note).length) startMidi();
}

const presets = [];

function makePresets() {
  const select = $('preset');
  select.append(new Option('custom', 'custom'));
  for (let i = 0; i < core._vw_preset_count(); ++i) {
    const name = core.UTF8ToString(core._vw_preset_name(i));
    const c = COEFFICIENTS.map((_, k) => core._vw_preset_coefficient(i, k));
    presets.push({ name, summary: core.UTF8ToString(core._vw_preset_summary(i)), c });
    select.append(new Option(name, name));
  }
  select.append(new Option('lowpass (Butterworth, at the cut-off)', 'lowpass'));
  select.addEventListener('change', () => {
    const p = presets.find((q) => q.name === select.value);
    if (p) {
      state.c = p.c.slice();
      $('preset-summary').textContent = p.summary;
      settingChanged();
    } else if (select.value === 'lowpass') {
      design();
    }
  });
}

function design() {
  if (!core._vw_butterworth(filter, state.cutoff)) {
    $('preset-summary').textContent = `no low-pass design at a cut-off of ${state.cutoff}`;
    return;
  }
  state.c = COEFFICIENTS.map((_, i) => core._vw_coefficient(filter, i));
  $('preset').value = 'lowpass';
  $('preset-summary').textContent = `third-order Butterworth low-pass, cut-off ${state.cutoff} of Nyquist`;
  settingChanged();
}

function makeCutoff() {
  const range = $('cutoff-range'), number = $('cutoff');
  for (const input of [range, number]) {  // the bounds the common table gives a control
    input.min = core._vw_lowpass_control(0);
    input.max = core._vw_lowpass_control(1);
    input.step = core._vw_lowpass_control(2);
  }
  if (state.cutoff === null) state.cutoff = core._vw_lowpass_control(3);
  range.value = number.value = state.cutoff;
  const set = (v) => {
    if (!(v > 0 && v < 1)) return;
    state.cutoff = v;
    range.value = number.value = v;
    if ($('preset').value === 'lowpass') design();
  };
  range.addEventListener('input', () => set(Number(range.value)));
  number.addEventListener('input', () => set(Number(number.value)));
  $('design').addEventListener('click', design);
}

function toggleRecord() {
  state.record = !state.record;
  settingChanged();
}

// The start policy takes effect at a start: the picture starts over with it.
function setWarm(warm) {
  if (warm === state.warm) return;
  state.warm = warm;
  settingChanged();
  restart();
}

async function useSource(source) {
  state.source = source;
  $('source-note').textContent = '';
  $('picture-error').textContent = '';
  leaveSource();
  fileName = '';
  restart();
  image = null;
  showCommands();
  if (source === 'clip') {
    video.pause();
  } else if (source === 'file') {
    $('file').click();
  } else if (source === 'camera') {
    try {
      video.srcObject = await navigator.mediaDevices.getUserMedia({ video: CAMERA, audio: false });
      await video.play();
      $('source-note').textContent = 'camera';
    } catch (e) {
      fallBack(`no camera: ${e.message}; back to the built-in clip`);
    }
  }
}

function openHelp() {
  if (!$('help').open) $('help').showModal();
}

function makeControls() {
  $('record').addEventListener('click', toggleRecord);
  if (PARAMS.record) $('record').title = `${PARAMS.record.help} (space bar)`;
  if (PARAMS.warm_start) $('start').title = PARAMS.warm_start.help;
  document.querySelectorAll('input[name=start]').forEach((r) => r.addEventListener('change', () => {
    if (r.checked) setWarm(r.value === 'warm');
  }));
  if (PARAMS.seek_restart) {
    $('seek-label').textContent = PARAMS.seek_restart.label;
    $('seek').title = PARAMS.seek_restart.help;
  }
  $('seek-restart').addEventListener('change', () => {
    state.seek = $('seek-restart').checked;
    settingChanged();
  });
  if (PARAMS.keep_levels) {
    $('levels-label').textContent = PARAMS.keep_levels.label;
    $('levels').title = PARAMS.keep_levels.help;
  }
  $('keep-levels').addEventListener('change', () => {
    state.keep = $('keep-levels').checked;
    settingChanged();
  });
  // The motion guard: its switch gives the level beside it (the table's suggestion at first),
  // and a level typed while it is on takes effect at once; 0, the table's off, turns it off and
  // leaves the switch the last level it had.
  const guard = PARAMS.motion_guard, level = $('guard-level');
  if (guard) {
    $('guard-label').textContent = guard.label;
    $('guard').title = guard.help;
    level.title = guard.help;
    level.min = String(guard.lower);
    level.max = String(guard.upper);
    level.step = String(guard.step);
  }
  $('motion-guard').addEventListener('change', () => {
    state.guard = $('motion-guard').checked ? state.guardLevel : 0;
    settingChanged();
  });
  level.addEventListener('input', () => {
    const v = guardValue(level.value);
    level.setAttribute('aria-invalid', v === null ? 'true' : 'false');
    if (v === null) return;
    if (v === 0) {
      if (state.guard) {
        state.guard = 0;
        settingChanged();
      }
      return;
    }
    state.guardLevel = v;
    if (state.guard) {
      state.guard = v;
      settingChanged();
    }
  });
  document.addEventListener('keydown', (e) => {
    if ($('help').open || e.ctrlKey || e.metaKey || e.altKey) return;
    const typing = e.target.matches('input[type=number], input[type=text], select');
    if (e.code === 'Space') {
      if (typing || e.target.matches('input[type=radio], button')) return;
      e.preventDefault();
      toggleRecord();
      return;
    }
    const keys = { '?': openHelp, k: () => $('play').click(), '.': () => $('step').click(), r: restart,
                   b: () => setSplit(!split.on) };
    if (typing || !keys[e.key]) return;
    e.preventDefault();
    keys[e.key]();
  });
  $('help-open').addEventListener('click', openHelp);
  $('play').addEventListener('click', () => setPlaying(!state.playing));
  $('step').addEventListener('click', () => {
    stepOnce();
    stepCompare();
  });
  $('restart').addEventListener('click', restart);
  document.querySelectorAll('input[name=source]').forEach((r) => r.addEventListener('change', () => useSource(r.value)));
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    if (file) openFile(file);
  });
  // A file dropped on the picture.
  const stage = $('stage');
  stage.addEventListener('dragover', (e) => {
    e.preventDefault();
    stage.classList.add('dropping');
  });
  stage.addEventListener('dragleave', () => stage.classList.remove('dropping'));
  stage.addEventListener('drop', (e) => {
    e.preventDefault();
    stage.classList.remove('dropping');
    const file = e.dataTransfer && e.dataTransfer.files[0];
    if (file) openFile(file);
  });
  // The commands are for the video's own width, known once it has loaded; a file without a
  // picture, or with one too large, goes back to the clip at once.
  video.addEventListener('loadedmetadata', () => {
    if (state.source !== 'file' || still || video.srcObject) return showCommands();
    if (video.videoWidth === 0) {
      fallBack(`${fileName} has no picture this browser can show; back to the built-in clip`);
    } else if (!filteredSize(video.videoWidth, video.videoHeight)) {
      fallBack(tooLarge(video.videoWidth, video.videoHeight));
    } else {
      showCommands();
    }
  });
  video.addEventListener('error', () => {
    if (state.source !== 'file' || !video.getAttribute('src') || !video.error) return;
    const detail = video.error.message ? ` (${video.error.message})` : '';
    fallBack(`cannot play ${fileName}: ${MEDIA_ERRORS[video.error.code] || 'it failed'}${detail}; back to the built-in clip`);
  });
  document.querySelectorAll('button[data-copy]').forEach((b) => b.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($(b.dataset.copy).textContent);
      b.textContent = 'copied';
    } catch (e) {
      getSelection().selectAllChildren($(b.dataset.copy));
      b.textContent = 'selected';
    }
    setTimeout(() => { b.textContent = 'copy'; }, 1200);
  }));
  window.addEventListener('hashchange', () => {
    if (location.hash === settingHash()) return;
    const warm = state.warm;
    const resized = parseHash();
    if (resized) makeClip();
    settingChanged();
    if (resized || warm !== state.warm) {
      image = null;
      restart();
    }
  });
}

// The filter core: the SIMD build where the browser runs WebAssembly SIMD, with threads where
// the page is also cross-origin isolated (shared memory needs that: vornel studio sends the
// headers); every build gives the same bytes. The address may ask for the plain one
// (?core=scalar) or the SIMD one without threads (?core=simd), and for the bands a frame is
// worked in (?threads=N; by default one per processor the browser reports, at most the
// core's most).
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0,
                                   253, 15, 253, 98, 11]);
function loadCore() {
  const asked = new URLSearchParams(location.search).get('core');
  const simd = asked !== 'scalar' && WebAssembly.validate(SIMD_PROBE);
  const threads = simd && asked !== 'simd' && self.crossOriginIsolated === true;
  api.core = threads ? 'threads' : simd ? 'simd' : 'scalar';
  const src = { threads: 'vornel_core_threads.js', simd: 'vornel_core_simd.js', scalar: 'vornel_core.js' }[api.core];
  return new Promise((resolve, reject) => {
    const script = Object.assign(document.createElement('script'), { src });
    script.addEventListener('load', () => resolve(VornelCore()));
    script.addEventListener('error', () => reject(new Error(`cannot load ${script.src}`)));
    document.head.append(script);
  });
}

loadCore().then((m) => {
  core = m;
  filter = core._vw_new();
  const bands = Number(new URLSearchParams(location.search).get('threads')) || navigator.hardwareConcurrency || 1;
  api.threads = core._vw_set_threads(filter, Math.min(bands, core._vw_most_threads()));
  readTable();
  readLooks();
  document.querySelector('.tagline').textContent = core.UTF8ToString(core._vw_title());
  openOnTheFirstLook();
  parseHash();
  makeClip();
  ctx = $('picture').getContext('2d');
  makeCoefficients();
  makePresets();
  makeCutoff();
  makeControls();
  makeSplit();
  makeLook();
  makeKeeping();
  makeLive();
  makeTimeline();
  makeCompare();
  plots = makePlots();
  settingChanged();
  api.ready = true;
  api.pause = () => setPlaying(false);
  api.split = split;
  api.presetText = presetText;
  api.restart = restart;
  api.step = (n) => { for (let i = 0; i < n; ++i) stepOnce(); return api.checksums.slice(); };
  api.state = state;
  api.commands = commands;
  api.handoff = handoff;
  api.coefficient = (i) => core._vw_coefficient(filter, i);
  api.setCompare = setCompare;
  requestAnimationFrame(tick);
  if (perVideoFrame) video.requestVideoFrameCallback(onVideoFrame);
});
