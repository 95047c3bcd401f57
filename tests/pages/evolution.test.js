// The gateway client's start and stop half: _fetch over the host's HTTP client, the
// readiness check, the sidecar process and the start-up wait, against a fake page API.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SCRIPT = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'evolution.js'), 'utf8');
const KEY = '0123456789ABCDEF0123456789ABCDEF';

// `fetchImpl(url, options)` answers the host's HTTP client; `spawnImpl(program,
// handlers)` its sidecar facility. Timers resolve at once and record their delays.
function load({ fetchImpl, spawnImpl, host = {} } = {}) {
  const requests = [];
  const spawns = [];
  const delays = [];
  const lines = [];
  const dom = new JSDOM('<!DOCTYPE html><body></body>', { runScripts: 'outside-only' });
  const w = dom.window;
  for (const level of ['log', 'warn', 'error']) w.console[level] = (...args) => lines.push([level, ...args]);
  w.setTimeout = (fn, ms) => {
    delays.push(ms);
    queueMicrotask(fn);
    return delays.length;
  };
  w.__HOST__ = {
    gateway: { apiKey: KEY },
    http: {
      fetch: async (url, options) => {
        requests.push({ url, options });
        if (!fetchImpl) return { status: 200, data: {} };
        return fetchImpl(url, options);
      },
    },
    sidecar: {
      spawn: async (program, handlers) => {
        spawns.push({ program, handlers });
        if (spawnImpl) return spawnImpl(program, handlers);
        return { pid: 4321, kill: async () => lines.push(['killed']) };
      },
    },
    ...host,
  };
  w.eval(SCRIPT);
  return { api: w.evolutionAPI, w, requests, spawns, delays, lines };
}

// Objects of the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const keyLeaked = (lines) => lines.some((l) => l.some((part) => JSON.stringify(String(part)).includes(KEY)));

test('address and key', () => {
  const { api } = load();
  assert.equal(api.baseUrl, 'http://127.0.0.1:8080');
  assert.equal(api.apiKey, KEY);
  assert.equal(api._sidecarProcess, null);
  const bare = load({ host: { gateway: undefined } });
  assert.equal(bare.api.apiKey, '');
});

test('_fetch hands the request to the host client and reports ok by status', async () => {
  const cases = [
    [200, true],
    [204, true],
    [299, true],
    [300, false],
    [404, false],
    [500, false],
  ];
  for (const [status, ok] of cases) {
    const c = load({ fetchImpl: async () => ({ status, data: { s: status } }) });
    const r = await c.api._fetch('http://127.0.0.1:8080/x', { headers: { apikey: KEY } });
    assert.deepEqual(plain(r), { ok, status, data: { s: status } });
    assert.deepEqual(plain(c.requests[0].options), {
      method: 'GET',
      headers: { apikey: KEY },
      responseType: 'json',
      timeout: 10,
    });
    assert.equal(keyLeaked(c.lines), false);
  }

  const c = load();
  await c.api._fetch('http://127.0.0.1:8080/p', { method: 'POST', body: { a: 1 }, timeout: 30 });
  await c.api._fetch('http://127.0.0.1:8080/q', { body: null, timeout: 0 });
  assert.deepEqual(plain(c.requests[0].options), {
    method: 'POST',
    headers: {},
    responseType: 'json',
    timeout: 30,
    body: { a: 1 },
  });
  assert.equal('body' in c.requests[1].options, false);
  assert.equal(c.requests[1].options.timeout, 10);
  assert.deepEqual(c.lines[0], ['log', '[WA _fetch]', 'POST', 'http://127.0.0.1:8080/p']);
});

test('_fetch rethrows the host client failure and refuses without a client', async () => {
  const failure = new Error('');
  const c = load({ fetchImpl: async () => Promise.reject(failure) });
  await assert.rejects(c.api._fetch('http://127.0.0.1:8080/'), (e) => e === failure);
  assert.ok(c.lines.some((l) => l[1] === '[WA _fetch] Error:'));

  const none = load({ host: { http: undefined } });
  await assert.rejects(none.api._fetch('http://127.0.0.1:8080/'), /HTTP/);
});

test('isRunning asks the root with the key and a 3 s time-out', async () => {
  const cases = [
    [async () => ({ status: 200, data: {} }), true],
    [async () => ({ status: 503, data: 'starting' }), false],
    [async () => Promise.reject(new Error('')), false],
  ];
  for (const [fetchImpl, expected] of cases) {
    const c = load({ fetchImpl });
    assert.equal(await c.api.isRunning(), expected);
    assert.equal(c.requests[0].url, 'http://127.0.0.1:8080/');
    assert.equal(c.requests[0].options.headers.apikey, KEY);
    assert.equal(c.requests[0].options.timeout, 3);
    assert.equal(keyLeaked(c.lines), false);
  }
});

test('the sidecar: launched once, its lines logged, its handle dropped when it ends', async () => {
  const c = load();
  assert.equal(await c.api.startSidecar(), true);
  assert.equal(await c.api.startSidecar(), true);
  assert.equal(c.spawns.length, 1);
  assert.equal(c.spawns[0].program, 'binaries/whatsapp-server');
  assert.equal(c.api._sidecarProcess.pid, 4321);

  const { handlers } = c.spawns[0];
  handlers.onStdout('listening on 8080');
  handlers.onStderr('warn x');
  assert.ok(c.lines.some((l) => l[0] === 'log' && l[1] === '[WA Sidecar]' && l[2] === 'listening on 8080'));
  assert.ok(c.lines.some((l) => l[0] === 'warn' && l[1] === '[WA Sidecar ERR]' && l[2] === 'warn x'));
  handlers.onClose({ code: 1, signal: null });
  assert.equal(c.api._sidecarProcess, null);
  assert.ok(c.lines.some((l) => l[1] === '[WA Sidecar] Process exited with code:' && l[2] === 1));

  // A new launch; the old process's late error must not drop the new handle.
  assert.equal(await c.api.startSidecar(), true);
  assert.equal(c.spawns.length, 2);
  handlers.onError('late');
  assert.notEqual(c.api._sidecarProcess, null);
  c.spawns[1].handlers.onError('spawn failed');
  assert.equal(c.api._sidecarProcess, null);
});

test('a process that ends before its launch is answered keeps no handle', async () => {
  const c = load({
    spawnImpl: async (program, handlers) => {
      handlers.onClose({ code: 127, signal: null });
      return { pid: 9, kill: async () => {} };
    },
  });
  assert.equal(await c.api.startSidecar(), true);
  assert.equal(c.api._sidecarProcess, null);
});

test('a refused launch answers false', async () => {
  const refused = load({ spawnImpl: async () => Promise.reject('program not allowed') });
  assert.equal(await refused.api.startSidecar(), false);
  assert.equal(refused.api._sidecarProcess, null);
  assert.ok(refused.lines.some((l) => l[1] === '[WA] Failed to start sidecar:'));

  const none = load({ host: { sidecar: undefined } });
  assert.equal(await none.api.startSidecar(), false);
});

test('stopSidecar kills the launched process once and never throws', async () => {
  const c = load();
  await c.api.stopSidecar();
  assert.equal(c.lines.some((l) => l[0] === 'killed'), false);
  await c.api.startSidecar();
  await c.api.stopSidecar();
  assert.ok(c.lines.some((l) => l[0] === 'killed'));
  assert.equal(c.api._sidecarProcess, null);

  const failing = load({ spawnImpl: async () => ({ pid: 1, kill: async () => Promise.reject(new Error('gone')) }) });
  await failing.api.startSidecar();
  await failing.api.stopSidecar();
  assert.equal(failing.api._sidecarProcess, null);
  assert.ok(failing.lines.some((l) => l[0] === 'warn' && l[1] === '[WA] Error stopping sidecar:'));
});

test('ensureRunning: already up, launch refused, up after a few checks, never up', async () => {
  const up = load();
  const progress = [];
  assert.deepEqual(plain(await up.api.ensureRunning((t) => progress.push(t))), { success: true });
  assert.deepEqual(progress, ['Servidor WhatsApp online ✓']);
  assert.equal(up.spawns.length, 0);

  const refused = load({
    fetchImpl: async () => Promise.reject(new Error('')),
    spawnImpl: async () => Promise.reject(new Error('not found')),
  });
  const p2 = [];
  assert.deepEqual(
    plain(await refused.api.ensureRunning((t) => p2.push(t))),
    { success: false, error: 'Erro ao iniciar o servidor WhatsApp. Tente reiniciar o aplicativo.' },
  );
  assert.deepEqual(p2, ['Iniciando servidor WhatsApp...']);
  assert.equal(refused.requests.length, 1);

  let answers = 0;
  const later = load({
    fetchImpl: async () => (++answers >= 4 ? { status: 200, data: {} } : Promise.reject(new Error(''))),
  });
  const p3 = [];
  assert.deepEqual(plain(await later.api.ensureRunning((t) => p3.push(t))), { success: true });
  assert.deepEqual(p3, ['Iniciando servidor WhatsApp...', 'Aguardando servidor iniciar...', 'Servidor WhatsApp online ✓']);
  assert.deepEqual(later.delays, [1000, 1000, 1000]);

  const never = load({ fetchImpl: async () => ({ status: 502, data: 'bad gateway' }) });
  assert.deepEqual(
    plain(await never.api.ensureRunning()),
    { success: false, error: 'Servidor WhatsApp não respondeu a tempo. Tente novamente.' },
  );
  assert.equal(never.requests.length, 21);
  assert.equal(never.delays.length, 20);
  assert.ok(never.delays.every((d) => d === 1000));
  // The process is kept: a second wait launches nothing.
  await never.api.ensureRunning();
  assert.equal(never.spawns.length, 1);
  assert.equal(keyLeaked(never.lines), false);
});
