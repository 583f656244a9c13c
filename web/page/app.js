// The designer page: the filter core (WebAssembly) over a live picture, the eight coefficients,
// the record switch and the start policy, the response, poles and warnings, and the commands
// that give the same setting to each host. The setting lives in the page's address
// (#a0=...&record=1&start=warm&size=640x360).
//
// The controls' names, bounds, steps and defaults are the common parameter table's, and the
// commands the common template's, both read from the core.
'use strict';

const STEP_PLOT_FRAMES = 60;
const VIDEO_WIDTH = 640;  // a file or the camera is filtered this wide, at its own aspect
const CLIP_SIZE = { width: 640, height: 360, least: 16, most: 1920 };  // the built-in clip's sides

const $ = (id) => document.getElementById(id);

// The parameters from the core's table, filled in when it has loaded: the coefficients in
// their order (a0 .. b3) and the other parameters by id.
let COEFFICIENTS = [];
const PARAMS = {};

const state = {
  c: [],
  record: true,
  warm: true,
  playing: true,
  source: 'clip',
  cutoff: 0.2,
  width: CLIP_SIZE.width,
  height: CLIP_SIZE.height,
};

// What the tests and the curious can reach: window.vornelDesigner.
const api = {
  ready: false,
  frames: 0,            // frames filtered since the last start
  restarts: 0,          // starts by the seek rule (a file looping or seeking)
  checksums: [],        // the output checksums since the last start, when collecting
  inputChecksums: [],   // and the input checksums
  collectChecksums: false,
  analysis: null,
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
      coefficient: core._vw_param_coefficient(i),
    };
    PARAMS[p.id] = p;
    if (p.coefficient >= 0) COEFFICIENTS[p.coefficient] = p;
  }
  state.c = COEFFICIENTS.map((p) => p.value);
  if (PARAMS.record) state.record = PARAMS.record.value !== 0;
  if (PARAMS.warm_start) state.warm = PARAMS.warm_start.value !== 0;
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
  params.set('size', `${state.width}x${state.height}`);
  return '#' + params.toString();
}

// ---- hand-off ----

// The width of the picture the commands are for: the clip's, or the video's own (0 while it
// is not known: the commands then say WIDTH).
function pictureWidth() {
  if (state.source === 'clip') return state.width;
  return video.videoWidth || 0;
}

function handoff(host) {
  const bytes = new TextEncoder().encode(host + '\0');
  const at = core._malloc(bytes.length);
  core.HEAPU8.set(bytes, at);
  const cmd = core.UTF8ToString(core._vw_handoff(filter, at, pictureWidth()));
  core._free(at);
  return cmd;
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

function makePlots() {
  const common = { legend: { show: false }, cursor: { drag: { x: false, y: false } } };
  const magnitude = new uPlot({
    ...common, width: 330, height: 200,
    scales: { x: { time: false, range: [0, 1] }, y: { range: (u, lo, hi) => [0, Number.isFinite(hi) ? Math.max(1.1, hi * 1.05) : 1.1] } },
    axes: [{ label: 'fraction of Nyquist' }, {}],
    series: [{ label: 'f' }, { label: '|H|', stroke: '#2f5bd3', width: 2 }],
  }, [[0, 1], [1, 1]], $('plot-magnitude'));
  const step = new uPlot({
    ...common, legend: { show: true, live: false }, width: 330, height: 200,
    scales: { x: { time: false }, y: { range: [0, 255] } },
    axes: [{ label: 'computed frame' }, {}],
    series: [
      { label: 'frame' },
      { label: 'ideal', stroke: '#2f5bd3', width: 2 },
      { label: 'module', stroke: '#e0701a', width: 2, paths: uPlot.paths.stepped({ align: 1 }) },
    ],
  }, [[1, 2], [0, 0], [0, 0]], $('plot-step'));
  const pointsOnly = { paths: () => null, points: { show: true, size: 11, width: 2 } };
  const poles = new uPlot({
    ...common, width: 240, height: 240,
    scales: { x: { time: false, range: (u) => [-poleScale, poleScale] }, y: { range: (u) => [-poleScale, poleScale] } },
    axes: [{ label: 're' }, { label: 'im' }],
    series: [
      { label: 're' },
      { label: 'unit circle', stroke: '#9aa0b4', width: 1 },
      { label: '', stroke: '#9aa0b4', width: 1 },
      { label: 'poles', stroke: '#c0392b', ...pointsOnly },
      { label: '', stroke: '#c0392b', ...pointsOnly },
    ],
  }, [[0], [0], [0], [null], [null]], $('plot-poles'));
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
  plots.step.setData([frames, a.ideal.slice(0, n).map(finiteOrNull), a.module.slice(0, n)]);
  plots.poles.setData(poleData(a.poles));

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
  showPreset();
  pushSetting();
  showCommands();
  scheduleAnalysis();
  showControls();
}

const video = $('video');
const grab = document.createElement('canvas');
const grabCtx = grab.getContext('2d', { willReadFrequently: true });

// Writes the next source frame into the filter's input; false when there is none yet. A file's
// time (the shown frame's, or the element's current time) goes to the seek rule first: a loop
// back or a seek starts the filter afresh.
function nextInput(time) {
  if (state.source === 'clip') return core._vw_clip_next(clip, filter) === 1;
  if (video.readyState < 2 || video.videoWidth === 0) return false;
  // The picture is VIDEO_WIDTH wide at the source's aspect (even height).
  const w = VIDEO_WIDTH, h = Math.max(2, Math.round(w * video.videoHeight / video.videoWidth / 2) * 2);
  if (grab.width !== w || grab.height !== h) grab.width = w, grab.height = h;
  grabCtx.drawImage(video, 0, 0, w, h);
  const pixels = grabCtx.getImageData(0, 0, w, h).data;
  const at = core._vw_input(filter, w, h);
  if (!at) return false;
  core.HEAPU8.set(pixels, at);
  if (state.source === 'file' && core._vw_note_time(filter, time === undefined ? video.currentTime : time) === 1) {
    api.restarts += 1;
    startCounting();
  }
  return true;
}

let filterMs = 0, timing = { frames: 0, since: performance.now(), filter: 0 };

// Filters one frame and shows it; false when the source had no frame.
function stepOnce(time) {
  if (!nextInput(time)) return false;
  const t0 = performance.now();
  const out = core._vw_step(filter);
  filterMs = performance.now() - t0;
  const w = state.source === 'clip' ? state.width : grab.width, h = state.source === 'clip' ? state.height : grab.height;
  if (!image || image.width !== w || image.height !== h) {
    $('picture').width = w, $('picture').height = h;
    image = ctx.createImageData(w, h);
  }
  image.data.set(core.HEAPU8.subarray(out, out + w * h * 4));
  ctx.putImageData(image, 0, 0);
  api.frames += 1;
  if (api.collectChecksums) {
    api.checksums.push((core._vw_output_checksum(filter) >>> 0).toString(16));
    api.inputChecksums.push((core._vw_input_checksum(filter) >>> 0).toString(16));
  }
  timing.frames += 1, timing.filter += filterMs;
  $('frame').textContent = `frame ${api.frames}` + (state.source === 'clip' ? ` (clip ${core._vw_clip_frame(clip)})` : '');
  return true;
}

function showRate(now) {
  const elapsed = now - timing.since;
  if (elapsed < 1000) return;
  api.fps = timing.frames * 1000 / elapsed;
  api.filterMs = timing.frames ? timing.filter / timing.frames : 0;
  $('fps').textContent = `${api.fps.toFixed(1)} fps · filter ${api.filterMs.toFixed(2)} ms per frame`;
  timing = { frames: 0, since: now, filter: 0 };
}

// The clip is filtered once per display frame; a file or the camera once per new picture: each
// frame the video shows, with its time, where the browser tells them (requestVideoFrameCallback),
// else each change of the element's current time.
const perVideoFrame = typeof video.requestVideoFrameCallback === 'function';
let lastVideoTime = -1;
function tick(now) {
  if (state.playing && (state.source === 'clip' || (!perVideoFrame && video.currentTime !== lastVideoTime))) {
    if (stepOnce()) lastVideoTime = video.currentTime;
  }
  showRate(now);
  requestAnimationFrame(tick);
}

function onVideoFrame(now, frame) {
  if (state.playing && state.source !== 'clip') stepOnce(frame.mediaTime);
  video.requestVideoFrameCallback(onVideoFrame);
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
  if (video.srcObject) {
    video.srcObject.getTracks().forEach((t) => t.stop());
    video.srcObject = null;
  }
  restart();
  image = null;
  showCommands();
  if (source === 'clip') {
    video.pause();
  } else if (source === 'file') {
    $('file').click();
  } else if (source === 'camera') {
    try {
      video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360 }, audio: false });
      await video.play();
      $('source-note').textContent = 'camera';
    } catch (e) {
      $('source-note').textContent = `no camera: ${e.message}`;
    }
  }
}

function makeControls() {
  $('record').addEventListener('click', toggleRecord);
  if (PARAMS.record) $('record').title = `${PARAMS.record.help} (space bar)`;
  if (PARAMS.warm_start) $('start').title = PARAMS.warm_start.help;
  document.querySelectorAll('input[name=start]').forEach((r) => r.addEventListener('change', () => {
    if (r.checked) setWarm(r.value === 'warm');
  }));
  document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || e.target.matches('input[type=number], input[type=text], input[type=radio], select, button')) {
      return;
    }
    e.preventDefault();
    toggleRecord();
  });
  $('play').addEventListener('click', () => {
    state.playing = !state.playing;
    $('play').textContent = state.playing ? 'pause' : 'play';
  });
  $('step').addEventListener('click', () => stepOnce());
  $('restart').addEventListener('click', restart);
  document.querySelectorAll('input[name=source]').forEach((r) => r.addEventListener('change', () => useSource(r.value)));
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    if (!file) return;
    video.src = URL.createObjectURL(file);
    video.play().catch((e) => { $('source-note').textContent = `cannot play ${file.name}: ${e.message}`; });
    $('source-note').textContent = file.name;
  });
  // The commands are for the video's own width, known once it has loaded.
  video.addEventListener('loadedmetadata', showCommands);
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

VornelCore().then((m) => {
  core = m;
  filter = core._vw_new();
  readTable();
  parseHash();
  makeClip();
  ctx = $('picture').getContext('2d');
  makeCoefficients();
  makePresets();
  makeCutoff();
  makeControls();
  plots = makePlots();
  settingChanged();
  api.ready = true;
  api.pause = () => { state.playing = false; $('play').textContent = 'play'; };
  api.restart = restart;
  api.step = (n) => { for (let i = 0; i < n; ++i) stepOnce(); return api.checksums.slice(); };
  api.state = state;
  api.commands = commands;
  api.handoff = handoff;
  api.coefficient = (i) => core._vw_coefficient(filter, i);
  requestAnimationFrame(tick);
  if (perVideoFrame) video.requestVideoFrameCallback(onVideoFrame);
});
