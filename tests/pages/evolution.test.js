// The gateway client: _fetch over the host's HTTP client, the readiness check, the
// sidecar process, the start-up wait and every gateway request, against a fake page API.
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

test('a readiness check that finds no gateway is an answer, not an error; whenAnswering waits for the first yes', async () => {
  let up = false;
  const c = load({ fetchImpl: async () => (up ? { status: 200, data: {} } : Promise.reject(new Error('Connection refused'))) });
  let settled = false;
  c.api.whenAnswering().then(() => { settled = true; });
  assert.equal(await c.api.isRunning(), false);
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false);
  assert.deepEqual(c.lines.filter((l) => l[0] === 'error'), []);
  assert.ok(c.lines.some((l) => l[0] === 'log' && String(l[1]).startsWith('[WA] isRunning = false (Connection refused)')));
  up = true;
  assert.equal(await c.api.isRunning(), true);
  await c.api.whenAnswering();
  assert.equal(settled, true);
  // Other requests still report their failures as errors.
  up = false;
  await c.api.getProfilePic('loja', '5511@s.whatsapp.net');
  assert.ok(c.lines.some((l) => l[0] === 'error' && l[1] === '[WA _fetch] Error:'));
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

const BASE = 'http://127.0.0.1:8080';
const JSON_HEADERS = { apikey: KEY, 'Content-Type': 'application/json' };
const NAME = 'a b/#';
const ENC = 'a%20b%2F%23';

// One row per member: the call, the request it must send, the answer the gateway gives
// and what the caller then gets.
const REQUESTS = [
  ['createInstance with a code', (a) => a.createInstance(NAME),
    { method: 'POST', url: '/instance/create', timeout: 10,
      body: { instanceName: NAME, qrcode: true, integration: 'WHATSAPP-BAILEYS' } },
    { status: 201, data: { qrcode: { base64: 'data:image/png;base64,QQ==' } } }, 'data:image/png;base64,QQ=='],
  ['createInstance with a pairing code', (a) => a.createInstance(NAME), null,
    { status: 201, data: { qrcode: { pairingCode: 'ABCD-1234' } } }, 'ABCD-1234'],
  ['getQRCode', (a) => a.getQRCode(NAME),
    { method: 'GET', url: '/instance/connect/' + ENC, timeout: 10 }, { status: 200, data: { base64: '2@xyz' } }, '2@xyz'],
  ['getQRCode from qrcode', (a) => a.getQRCode(NAME), null, { status: 200, data: { qrcode: 'q-text' } }, 'q-text'],
  ['getQRCode of a paired instance', (a) => a.getQRCode(NAME), null, { status: 200, data: { count: 0 } }, null],
  ['getQRCode refused', (a) => a.getQRCode(NAME), null, { status: 404, data: { error: 'Not Found' } }, null],
  ['getInstanceStatus', (a) => a.getInstanceStatus(NAME),
    { method: 'GET', url: '/instance/connectionState/' + ENC, timeout: 10 },
    { status: 200, data: { instance: { instanceName: NAME, state: 'open' } } }, 'open'],
  ['getInstanceStatus of an unknown instance', (a) => a.getInstanceStatus(NAME), null,
    { status: 404, data: { error: 'instance not found' } }, 'close'],
  ['getInstanceStatus with an empty state', (a) => a.getInstanceStatus(NAME), null,
    { status: 200, data: { instance: { state: '' } } }, 'close'],
  ['getInstanceStatus with a text body', (a) => a.getInstanceStatus(NAME), null, { status: 502, data: 'Bad Gateway' }, 'close'],
  ['disconnectInstance', (a) => a.disconnectInstance(NAME),
    { method: 'DELETE', url: '/instance/logout/' + ENC, timeout: 10 }, { status: 200, data: {} }, true],
  ['disconnectInstance answered 404', (a) => a.disconnectInstance(NAME), null, { status: 404, data: { error: 'x' } }, true],
  ['deleteInstance', (a) => a.deleteInstance(NAME),
    { method: 'DELETE', url: '/instance/delete/' + ENC, timeout: 10 }, { status: 500, data: '' }, true],
  ['sendMessage', (a) => a.sendMessage(NAME, '5511999998888@s.whatsapp.net', 'Olá'),
    { method: 'POST', url: '/message/sendText/' + ENC, timeout: 10,
      body: { number: '5511999998888@s.whatsapp.net', text: 'Olá' } },
    { status: 201, data: { key: { id: 'M1' }, status: 'PENDING' } }, { key: { id: 'M1' }, status: 'PENDING' }],
  ['sendMessage refused with error', (a) => a.sendMessage(NAME, 'j', 't'), null,
    { status: 400, data: { error: 'number not on WhatsApp', message: 'other' } }, new Error('number not on WhatsApp')],
  ['sendMessage 500 with only message', (a) => a.sendMessage(NAME, 'j', 't'), null,
    { status: 500, data: { message: 'internal failure' } }, new Error('internal failure')],
  ['sendMessage 500 with an empty body', (a) => a.sendMessage(NAME, 'j', 't'), null,
    { status: 500, data: '' }, new Error('HTTP 500')],
  ['checkNumbers', (a) => a.checkNumbers(NAME, ['5511999998888']),
    { method: 'POST', url: '/chat/checkNumber/' + ENC, timeout: 30, body: { numbers: ['5511999998888'] } },
    { status: 200, data: [{ number: '5511999998888', exists: true, jid: '5511999998888@s.whatsapp.net' }] },
    [{ number: '5511999998888', exists: true, jid: '5511999998888@s.whatsapp.net' }]],
  ['checkNumbers without a message fallback', (a) => a.checkNumbers(NAME, []), null,
    { status: 500, data: { message: 'only a message' } }, new Error('HTTP 500')],
  ['checkNumbers refused with error', (a) => a.checkNumbers(NAME, []), null,
    { status: 400, data: { error: 'instance closed' } }, new Error('instance closed')],
  ['getMessageStatus', (a) => a.getMessageStatus(NAME, 'ID/1 #'),
    { method: 'GET', url: '/message/status/' + ENC + '/ID%2F1%20%23', timeout: 10 },
    { status: 200, data: { messageId: 'ID/1 #', status: 3, updatedAt: 1700000000 } },
    { messageId: 'ID/1 #', status: 3, updatedAt: 1700000000 }],
  ['getMessageStatus refused', (a) => a.getMessageStatus(NAME, 'x'), null, { status: 404, data: 'nope' }, new Error('HTTP 404')],
  ['getProfilePic', (a) => a.getProfilePic(NAME, '55 11@s.whatsapp.net'),
    { method: 'GET', url: '/chat/profilePic/' + ENC + '?jid=55%2011%40s.whatsapp.net', timeout: 5 },
    { status: 200, data: { profilePicUrl: 'https://pps.example/p.jpg' } }, 'https://pps.example/p.jpg'],
  ['getProfilePic without a picture', (a) => a.getProfilePic(NAME, 'j'), null, { status: 200, data: { profilePicUrl: null } }, null],
];

test('each gateway request: method, encoded path, key, body, time-out, answer read', async () => {
  for (const [name, call, expected, answer, result] of REQUESTS) {
    const c = load({ fetchImpl: async () => answer });
    const settled = await call(c.api).then((value) => ({ value }), (error) => ({ error }));
    if (result instanceof Error) {
      assert.ok(settled.error, name + ' must reject');
      assert.equal(settled.error.message, result.message, name);
    } else {
      assert.deepEqual(plain(settled.value), result, name);
    }
    if (!expected) continue;
    const req = c.requests[0];
    assert.equal(req.url, BASE + expected.url, name);
    const options = { method: expected.method, headers: expected.method === 'POST' ? JSON_HEADERS : { apikey: KEY },
      responseType: 'json', timeout: expected.timeout };
    if (expected.body) options.body = expected.body;
    assert.deepEqual(plain(req.options), options, name);
    assert.equal(keyLeaked(c.lines), false, name);
  }
});

test('createInstance of an existing instance asks /instance/connect/ for the code', async () => {
  const c = load({
    fetchImpl: async (url) => (url.endsWith('/instance/create')
      ? { status: 403, data: { error: 'already in use' } }
      : { status: 200, data: { base64: 'fresh-code' } }),
  });
  assert.equal(await c.api.createInstance('Loja'), 'fresh-code');
  assert.deepEqual(c.requests.map((r) => r.url), [BASE + '/instance/create', BASE + '/instance/connect/Loja']);
});

test('members that answer by value never reject on a transport failure', async () => {
  const calls = [
    ['createInstance', (a) => a.createInstance('x'), null, 'Create instance error:'],
    ['getQRCode', (a) => a.getQRCode('x'), null, 'Get QR code error:'],
    ['getInstanceStatus', (a) => a.getInstanceStatus('x'), 'close', null],
    ['disconnectInstance', (a) => a.disconnectInstance('x'), false, 'Disconnect error:'],
    ['deleteInstance', (a) => a.deleteInstance('x'), false, 'Delete instance error:'],
    ['getProfilePic', (a) => a.getProfilePic('x', 'j'), null, null],
  ];
  for (const [name, call, expected, line] of calls) {
    const c = load({ fetchImpl: async () => Promise.reject(new Error('')) });
    assert.equal(await call(c.api), expected, name);
    const own = c.lines.filter((l) => l[0] === 'error' && !String(l[1]).startsWith('[WA _fetch]'));
    assert.deepEqual(own.map((l) => l[1]), line ? [line] : [], name);
  }
});

test('senders pass a transport failure through unchanged', async () => {
  const failure = new Error('');
  for (const call of [
    (a) => a.sendMessage('x', 'j', 't'),
    (a) => a.sendMedia('x', 'j', 'QQ==', 'image'),
    (a) => a.checkNumbers('x', ['1']),
    (a) => a.getMessageStatus('x', 'm'),
  ]) {
    const c = load({ fetchImpl: async () => Promise.reject(failure) });
    await assert.rejects(call(c.api), (e) => e === failure);
  }
});

test('sendMedia: data URLs give their type and bare base64; optional fields only when known', async () => {
  const cases = [
    ['a PDF data URL without a type', ['data:application/pdf;base64,JVBERi0=', 'document', '', 'nota.pdf'],
      { media: 'JVBERi0=', fileName: 'nota.pdf', mimetype: 'application/pdf' }],
    ['bare base64 without a type', ['JVBERi0=', 'document', undefined, 'nota.pdf'],
      { media: 'JVBERi0=', fileName: 'nota.pdf' }],
    ['a type with parameters', ['data:audio/webm;codecs=opus;base64,T2dn', 'audio'],
      { media: 'T2dn', mimetype: 'audio/webm' }],
    ['a given type wins', ['data:image/png;base64,iVBO', 'image', 'Foto', '', 'image/x-custom'],
      { media: 'iVBO', caption: 'Foto', mimetype: 'image/x-custom' }],
    ['bare base64 with a type', ['iVBO', 'image', 'Legenda', 'a.png', 'image/png'],
      { media: 'iVBO', fileName: 'a.png', caption: 'Legenda', mimetype: 'image/png' }],
  ];
  for (const [name, args, fields] of cases) {
    const c = load({ fetchImpl: async () => ({ status: 201, data: { key: { id: 'M2' } } }) });
    const [media, type, caption, fileName, mime] = args;
    assert.deepEqual(plain(await c.api.sendMedia('Loja 1', 'j@s.whatsapp.net', media, type, caption, fileName, mime)),
      { key: { id: 'M2' } }, name);
    const req = c.requests[0];
    assert.equal(req.url, BASE + '/message/sendMedia/Loja%201', name);
    assert.equal(req.options.timeout, 30, name);
    assert.deepEqual(plain(req.options.headers), JSON_HEADERS, name);
    assert.deepEqual(plain(req.options.body), { number: 'j@s.whatsapp.net', mediatype: type, ...fields }, name);
    assert.deepEqual(Object.keys(req.options.body),
      ['number', 'mediatype', 'media', 'fileName', 'caption', 'mimetype'].filter((k) => k in req.options.body), name);
    assert.ok(c.lines.some((l) => l[1] === `[WA sendMedia] type=${type}, mime=${fields.mimetype || ''}, file=${fileName || ''}, ` +
      `base64len=${fields.media.length}`), name);
  }

  const refused = load({ fetchImpl: async () => ({ status: 500, data: { message: 'too large' } }) });
  await assert.rejects(refused.api.sendMedia('x', 'j', 'QQ==', 'image'), /^Error: too large$/);
  assert.ok(refused.lines.some((l) => l[1] === '[WA sendMedia] API error:' && l[2] === 500));
  assert.ok(refused.lines.some((l) => l[1] === 'Send media error:'));
});

test('two starts at once launch one sidecar, whose handle stays', async () => {
  let finish;
  const c = load({ spawnImpl: () => new Promise((r) => { finish = () => r({ pid: 77, kill: async () => {} }); }) });
  const first = c.api.startSidecar();
  const second = c.api.startSidecar();
  await new Promise((r) => setImmediate(r));
  finish();
  assert.deepEqual(await Promise.all([first, second]), [true, true]);
  assert.equal(c.spawns.length, 1);
  assert.equal(c.api._sidecarProcess.pid, 77);
  // Once it is over, a start after the process ended launches again.
  c.spawns[0].handlers.onClose({ code: 0, signal: null });
  const third = c.api.startSidecar();
  await new Promise((r) => setImmediate(r));
  finish();
  assert.equal(await third, true);
  assert.equal(c.spawns.length, 2);
});
