// The designer page: the filter core (WebAssembly) over a live picture, the eight coefficients
// and the record switch, the response, poles and warnings, and the commands that give the same
// setting to each host. The setting lives in the page's address (#a0=...&record=1).
'use strict';

const NAMES = ['a0', 'a1', 'a2', 'a3', 'b0', 'b1', 'b2', 'b3'];
const DEFAULT = [1, 0, 0, 0, 1, 0, 0, 0];
const WIDTH = 640, HEIGHT = 360;  // the live picture
const STEP_PLOT_FRAMES = 60;

const $ = (id) => document.getElementById(id);

const state = {
  c: DEFAULT.slice(),
  record: true,
  playing: true,
  source: 'clip',
  cutoff: 0.2,
};

// What the tests and the curious can reach: window.vornelDesigner.
const api = {
  ready: false,
  frames: 0,            // frames filtered since the last restart
  checksums: [],        // the output checksums since the last restart, when collecting
  collectChecksums: false,
  analysis: null,
};
window.vornelDesigner = api;

// ---- numbers and the address ----

// The shortest text that reads back as the same double: what the commands carry.
const text = (v) => String(Number(v));

function parseHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  NAMES.forEach((name, i) => {
    const v = Number(params.get(name));
    if (params.has(name) && Number.isFinite(v) && v >= -10 && v <= 10) state.c[i] = v;
  });
  if (params.get('record') === '0') state.record = false;
  const cutoff = Number(params.get('cutoff'));
  if (params.has('cutoff') && cutoff > 0 && cutoff < 1) state.cutoff = cutoff;
}

function settingHash() {
  const params = new URLSearchParams();
  NAMES.forEach((name, i) => params.set(name, text(state.c[i])));
  params.set('record', state.record ? '1' : '0');
  return '#' + params.toString();
}

// ---- hand-off ----

function commands() {
  const c = state.c;
  const pairs = NAMES.map((name, i) => `${name}=${text(c[i])}`).join(' ');
  const sets = NAMES.map((name, i) => `--set ${name}=${text(c[i])}`).join(' ');
  const plugin = c.map((v) => text(Number(Math.min(1, Math.max(0, (v + 10) / 20)).toPrecision(9)))).join('|');
  const rec = state.record;
  return {
    vornel: `vornel run ${sets}${rec ? '' : ' --set record=0'} input.mp4 output.mp4`,
    ffmpeg: `ffmpeg -i input.mp4 -vf "frei0r=filter_name=quivelle:filter_params=${rec ? 'y' : 'n'}|${plugin}|` +
        `${pairs}|y|y" -pix_fmt yuv420p output.mp4`,
    melt: `melt input.mp4 -filter frei0r.quivelle 0=${rec ? 1 : 0} 9="${pairs}" ` +
        `-consumer avformat:output.mp4 real_time=-1`,
    gst: `gst-launch-1.0 filesrc location=input.mp4 ! decodebin ! videoconvert ! frei0r-filter-quivelle ` +
        `record=${rec} coefficients="${pairs}" ! videoconvert ! x264enc ! mp4mux ! filesink location=output.mp4`,
  };
}

function showCommands() {
  const cmd = commands();
  $('cmd-vornel').textContent = cmd.vornel;
  $('cmd-ffmpeg').textContent = cmd.ffmpeg;
  $('cmd-melt').textContent = cmd.melt;
  $('cmd-gst').textContent = cmd.gst;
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

function pushCoefficients() {
  state.c.forEach((v, i) => core._vw_set_coefficient(filter, i, v));
  core._vw_set_record(filter, state.record ? 1 : 0);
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
  pushCoefficients();
  showCommands();
  scheduleAnalysis();
  showSliders();
}

const video = $('video');
const grab = document.createElement('canvas');
const grabCtx = grab.getContext('2d', { willReadFrequently: true });

// Writes the next source frame into the filter's input; false when there is none yet.
function nextInput() {
  if (state.source === 'clip') return core._vw_clip_next(clip, filter) === 1;
  if (video.readyState < 2 || video.videoWidth === 0) return false;
  // The picture is WIDTH wide at the source's aspect (even height).
  const h = Math.max(2, Math.round(WIDTH * video.videoHeight / video.videoWidth / 2) * 2);
  if (grab.width !== WIDTH || grab.height !== h) grab.width = WIDTH, grab.height = h;
  grabCtx.drawImage(video, 0, 0, WIDTH, h);
  const pixels = grabCtx.getImageData(0, 0, WIDTH, h).data;
  const at = core._vw_input(filter, WIDTH, h);
  if (!at) return false;
  core.HEAPU8.set(pixels, at);
  return true;
}

let filterMs = 0, timing = { frames: 0, since: performance.now(), filter: 0 };

// Filters one frame and shows it; false when the source had no frame.
function stepOnce() {
  if (!nextInput()) return false;
  const t0 = performance.now();
  const out = core._vw_step(filter);
  filterMs = performance.now() - t0;
  const w = state.source === 'clip' ? WIDTH : grab.width, h = state.source === 'clip' ? HEIGHT : grab.height;
  if (!image || image.width !== w || image.height !== h) {
    $('picture').width = w, $('picture').height = h;
    image = ctx.createImageData(w, h);
  }
  image.data.set(core.HEAPU8.subarray(out, out + w * h * 4));
  ctx.putImageData(image, 0, 0);
  api.frames += 1;
  if (api.collectChecksums) api.checksums.push((core._vw_output_checksum(filter) >>> 0).toString(16));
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

let lastVideoTime = -1;
function tick(now) {
  if (state.playing) {
    // A file or the camera is filtered once per new picture; the clip once per display frame.
    const fresh = state.source === 'clip' || video.currentTime !== lastVideoTime;
    if (fresh && stepOnce()) lastVideoTime = video.currentTime;
  }
  showRate(now);
  requestAnimationFrame(tick);
}

function restart() {
  core._vw_restart(filter);
  core._vw_clip_rewind(clip);
  api.frames = 0;
  api.checksums = [];
}

// ---- controls ----

const sliders = [];

function makeSliders() {
  const box = $('coefficients');
  NAMES.forEach((name, i) => {
    const label = Object.assign(document.createElement('label'), { textContent: name, htmlFor: `n-${name}` });
    const range = Object.assign(document.createElement('input'),
      { type: 'range', min: -10, max: 10, step: 0.01, id: `r-${name}`, title: name });
    const number = Object.assign(document.createElement('input'),
      { type: 'number', min: -10, max: 10, step: 0.01, id: `n-${name}` });
    range.addEventListener('input', () => { state.c[i] = Number(range.value); $('preset').value = 'custom'; settingChanged(); });
    number.addEventListener('input', () => {
      const v = Number(number.value);
      if (number.value === '' || !Number.isFinite(v) || v < -10 || v > 10) return;
      state.c[i] = v;
      $('preset').value = 'custom';
      settingChanged();
    });
    box.append(label, range, number);
    sliders.push({ range, number });
  });
}

function showSliders() {
  sliders.forEach(({ range, number }, i) => {
    if (document.activeElement !== range) range.value = state.c[i];
    if (document.activeElement !== number) number.value = text(Number(state.c[i].toPrecision(9)));
  });
  const rec = $('record');
  rec.className = 'record ' + (state.record ? 'on' : 'off');
  rec.textContent = state.record ? '● recording' : '❚❚ frozen (record off)';
}

const presets = [];

function makePresets() {
  const select = $('preset');
  select.append(new Option('custom', 'custom'));
  for (let i = 0; i < core._vw_preset_count(); ++i) {
    const name = core.UTF8ToString(core._vw_preset_name(i));
    const c = NAMES.map((_, k) => core._vw_preset_coefficient(i, k));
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
  state.c = NAMES.map((_, i) => core._vw_coefficient(filter, i));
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

async function useSource(source) {
  state.source = source;
  $('source-note').textContent = '';
  if (video.srcObject) {
    video.srcObject.getTracks().forEach((t) => t.stop());
    video.srcObject = null;
  }
  restart();
  image = null;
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
  document.addEventListener('keydown', (e) => {
    if (e.code !== 'Space' || e.target.matches('input[type=number], input[type=text], select, button')) return;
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
    parseHash();
    settingChanged();
  });
}

VornelCore().then((m) => {
  core = m;
  filter = core._vw_new();
  clip = core._vw_clip_new(WIDTH, HEIGHT);
  ctx = $('picture').getContext('2d');
  parseHash();
  makeSliders();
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
  requestAnimationFrame(tick);
});
