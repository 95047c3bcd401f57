'use strict';
// The app beside a keyless local program that holds every socket it can: the app's polls
// and sends, each on a connection of its own as the host makes them, still get through.
// How long they wait meanwhile is a figure of bench/gateway.js.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { start, paired, oneShot, enc, until } = require('./helpers');
const { CONNECTION_LIMITS } = require('../src/http-server');

const REQUESTS = Number(process.env.ZELVO_HOSTILE_REQUESTS) || 300;

// A request with no answer in this long is starved, not slow; how long the app's requests
// wait against the host's time-outs is the bench's figure, not this machine's load.
const ANSWERED_WITHIN_MS = 60000;

// Polls and sends one after another, as the pipeline does; every outcome.
async function appLike(port, count) {
  const results = [];
  for (let i = 0; i < count; i++) {
    const poll = i % 2 === 0;
    const r = poll
      ? await oneShot(port, 'GET', `/messages/recent/Loja?since=${enc(new Date(Date.now() - 1000).toISOString())}`, undefined, { timeoutMs: ANSWERED_WITHIN_MS })
      : await oneShot(port, 'POST', '/message/sendText/Loja', { number: '5511988887777@s.whatsapp.net', text: `oi ${i}` }, { timeoutMs: ANSWERED_WITHIN_MS });
    results.push({ ok: r.status === (poll ? 200 : 201), why: `${poll ? 'poll' : 'send'} ${r.error || r.status}` });
    await new Promise((res) => setTimeout(res, 50));
  }
  return results;
}

test(`a keyless program holding every socket it can: ${REQUESTS} polls and sends of the app all go through`, { timeout: 600000 }, async (t) => {
  const g = await start();
  let attacker;
  try {
    await paired(g, 'Loja');
    const quiet = await appLike(g.port, 20);
    assert.deepEqual(quiet.filter((r) => !r.ok), [], 'quiet run');
    attacker = spawn(process.execPath, [path.join(__dirname, 'fixtures', 'hostile-sockets.js'), String(g.port), String(CONNECTION_LIMITS.maxConnections + 500), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    attacker.stdout.on('data', (c) => { report += c; });
    const exited = new Promise((resolve) => attacker.once('exit', resolve));
    // Until the program holds the gateway's whole bound, however long a loaded machine takes.
    await until(() => g.server.connectionGate.open >= CONNECTION_LIMITS.maxConnections, { timeout: 300000, interval: 50 });
    const loaded = await appLike(g.port, REQUESTS);
    const openAtEnd = g.server.connectionGate.open;
    attacker.kill('SIGTERM');
    await exited;
    const failures = loaded.filter((r) => !r.ok).map((r) => r.why);
    const figures = `${loaded.length - failures.length} of ${loaded.length} through; ${openAtEnd} connections open at the end; program ${report.trim()}`;
    t.diagnostic(figures);
    // The program still held its sockets at the end: the app got through a full gateway.
    assert.ok(JSON.parse(report).open >= CONNECTION_LIMITS.maxConnections, figures);
    assert.deepEqual(failures, [], figures);
  } finally {
    if (attacker && attacker.exitCode === null) attacker.kill('SIGKILL');
    await g.close();
  }
});
