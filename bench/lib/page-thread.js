'use strict';
// The page thread of the app's web process, seen from outside: its schedstat (ns on a
// CPU, ns waiting for one), sampled every 2 ms, so that a stall on a loaded machine can
// be split into the page's own work and its wait for a CPU.
const fs = require('node:fs');

// The schedstat file of the main thread of the (last) web process under the app.
function pageThreadStats(appPid) {
  const children = (pid) => fs.readdirSync(`/proc/${pid}/task`).flatMap((t) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
    } catch (_) {
      return [];
    }
  });
  const found = [];
  const walk = (pid) => {
    for (const child of children(pid)) {
      try {
        if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces')) found.push(child);
      } catch (_) { /* gone */ }
      walk(child);
    }
  };
  walk(appPid);
  return found.length ? `/proc/${found[found.length - 1]}/task/${found[found.length - 1]}/schedstat` : null;
}

// Samples [wall-clock ms, ns on CPU, ns waiting for a CPU] every 2 ms until stopped.
function sampleThread(file) {
  const samples = [];
  const read = () => {
    try {
      const [run, wait] = fs.readFileSync(file, 'utf8').split(' ').map(Number);
      samples.push([performance.timeOrigin + performance.now(), run, wait]);
    } catch (_) { /* the process ended */ }
  };
  const timer = file ? setInterval(read, 2) : null;
  return { samples, stop: () => timer && clearInterval(timer) };
}

// What the samples say about the window [start, end] (epoch ms): ms on CPU and ms waiting.
function threadShare(samples, start, end) {
  let first = null;
  let last = null;
  for (const s of samples) {
    if (s[0] < start - 3 || s[0] > end + 3) continue;
    if (!first) first = s;
    last = s;
  }
  if (!first || first === last) return null;
  return { run: (last[1] - first[1]) / 1e6, wait: (last[2] - first[2]) / 1e6 };
}

function quantile(values, q) {
  const sorted = values.filter((v) => typeof v === 'number' && Number.isFinite(v)).sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

module.exports = { pageThreadStats, sampleThread, threadShare, quantile };
