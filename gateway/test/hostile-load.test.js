'use strict';
// The app beside a keyless local program that holds every socket it can: the app's polls
// and sends, each on a connection of its own as the host makes them, still get through.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { start, paired, oneShot, enc } = require('./helpers');
const { CONNECTION_LIMITS } = require('../src/http-server');

const SECONDS = Number(process.env.ZELVO_HOSTILE_SECONDS) || 60;

const p95 = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
};

// Polls and sends one after another, as the pipeline does, for a time; every outcome.
async function appLike(port, ms) {
  const results = [];
  const end = Date.now() + ms;
  for (let i = 0; Date.now() < end; i++) {
    const poll = i % 2 === 0;
    const t0 = process.hrtime.bigint();
    const r = poll
      ? await oneShot(port, 'GET', `/messages/recent/Loja?since=${enc(new Date(Date.now() - 1000).toISOString())}`, undefined, { timeoutMs: 5000 })
      : await oneShot(port, 'POST', '/message/sendText/Loja', { number: '5511988887777@s.whatsapp.net', text: `oi ${i}` });
    results.push({ ok: r.status === (poll ? 200 : 201), ms: Number(process.hrtime.bigint() - t0) / 1e6, why: r.error || r.status });
    await new Promise((res) => setTimeout(res, 50));
  }
  return results;
}

test(`a keyless program holding every socket it can for ${SECONDS} s: the app's polls and sends go through`, { timeout: (SECONDS + 60) * 1000 }, async (t) => {
  const g = await start();
  let attacker;
  try {
    await paired(g, 'Loja');
    const quiet = await appLike(g.port, 3000);
    assert.ok(quiet.every((r) => r.ok), 'quiet run');
    attacker = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'hostile-sockets.js'), String(g.port), String(CONNECTION_LIMITS.maxConnections + 500), String(SECONDS + 5)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    attacker.stdout.on('data', (c) => { report += c; });
    const exited = new Promise((resolve) => attacker.once('exit', resolve));
    // Until the program holds the gateway's whole bound.
    for (let i = 0; i < 100 && g.server.connectionGate.open < CONNECTION_LIMITS.maxConnections; i++) await new Promise((r) => setTimeout(r, 50));
    const held = g.server.connectionGate.open;
    const loaded = await appLike(g.port, SECONDS * 1000);
    await exited;
    const ok = loaded.filter((r) => r.ok);
    const failures = loaded.filter((r) => !r.ok).map((r) => r.why);
    const figures = `held ${held}; ${ok.length} of ${loaded.length} through; p95 ${p95(ok.map((r) => r.ms)).toFixed(1)} ms against ${p95(quiet.map((r) => r.ms)).toFixed(1)} ms quiet; program ${report.trim()}`;
    t.diagnostic(figures);
    assert.ok(held >= CONNECTION_LIMITS.maxConnections - 1, figures);
    assert.ok(ok.length >= loaded.length * 0.99, `${figures}; failures: ${[...new Set(failures)].join(', ')}`);
    // Three times the quiet figure, counted from at least 50 ms against a loaded machine;
    // a starved app waits seconds or fails.
    assert.ok(p95(ok.map((r) => r.ms)) <= 3 * Math.max(p95(quiet.map((r) => r.ms)), 50), figures);
  } finally {
    if (attacker && attacker.exitCode === null) attacker.kill('SIGKILL');
    await g.close();
  }
});
