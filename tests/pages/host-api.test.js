'use strict';
// The page bridge, loaded as the real login page loads it, against fake host page
// APIs (present, late, never, nested only, raw channel only) on a fake clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SRC = path.resolve(__dirname, '..', '..', 'src');
const BANNER = 'Erro: API do host não encontrada. Reinicie o aplicativo.';

// One-shot timers and Date.now on a clock that moves only when told to.
function fakeClock(window) {
  const clock = { now: 0, timers: [], seq: 0 };
  window.Date.now = () => clock.now;
  window.setTimeout = (fn, ms = 0) => {
    const id = ++clock.seq;
    clock.timers.push({ id, at: clock.now + Math.max(0, ms), fn });
    return id;
  };
  window.clearTimeout = (id) => { clock.timers = clock.timers.filter((t) => t.id !== id); };
  clock.tick = (ms) => {
    const end = clock.now + ms;
    for (;;) {
      clock.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = clock.timers[0];
      if (!next || next.at > end) break;
      clock.timers.shift();
      clock.now = next.at;
      next.fn();
    }
    clock.now = end;
  };
  return clock;
}

// Loads a page with its scripts inlined in place, so they run during parsing as in
// the window. setup(window) runs before any of them.
async function loadPage(file, setup = () => {}) {
  const html = fs.readFileSync(path.join(SRC, file), 'utf8').replace(
    /<script src="([^"]+)"><\/script>/g,
    (_, src) => `<script>${fs.readFileSync(path.join(SRC, src), 'utf8')}\n//# sourceURL=${src}</script>`);
  let clock;
  let loaded;
  const logs = [];
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    url: 'app://localhost/' + file,
    beforeParse(window) {
      clock = fakeClock(window);
      for (const level of ['log', 'error', 'warn']) window.console[level] = (...args) => logs.push({ level, args });
      loaded = new Promise((r) => window.document.addEventListener('DOMContentLoaded', r));
      setup(window);
    },
  });
  await loaded;
  return { window: dom.window, clock, logs };
}

function fakeHost(answer = () => Promise.resolve(null)) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    return answer(cmd, args);
  };
  return { calls, invoke };
}

const banners = (window) => [...window.document.body.querySelectorAll('div')].filter((d) => d.textContent === BANNER);

test('host API present at start: the bridge exists before the page script and the page starts on DOMContentLoaded', async () => {
  const host = fakeHost();
  let seenAtReady = null;
  const { window, logs } = await loadPage('login.html', (w) => {
    w.__HOST__ = { invoke: host.invoke };
    w.addEventListener('morlaneAI:ready', (e) => { seenAtReady = { bridge: !!w.morlaneAI, detail: e.detail }; });
  });
  assert.deepEqual(seenAtReady, { bridge: true, detail: null });
  assert.equal(typeof window.morlaneAI, 'object');
  const lines = logs.map((l) => l.args.join(' '));
  assert.ok(lines.includes('[Login] Initializing...'));
  assert.ok(!lines.some((l) => l.includes('Waiting for morlaneAI:ready')));
  assert.equal(banners(window).length, 0);
});

test('bridge members in order, each sending its command and argument keys', async () => {
  const host = fakeHost((cmd) => Promise.resolve('answer:' + cmd));
  const { window } = await loadPage('login.html', (w) => { w.__HOST__ = { invoke: host.invoke }; });
  const m = window.morlaneAI;
  assert.deepEqual(Object.keys(m), [
    'login', 'logout', 'getUserData', 'getToken', 'getApiUrl', 'verifyToken',
    'saveAgentProfile', 'getAgentProfile', 'getAllAgentProfiles', 'deleteAgentProfile',
    'createConnection', 'getConnections', 'updateConnectionStatus', 'toggleConnectionAi',
    'updateConnectionTestMode', 'renameConnection', 'updateConnectionAgent', 'deleteConnection',
    'upsertContact', 'getContacts', 'toggleContactAi', 'setContactWaitingHuman', 'saveMessage', 'getMessages',
    'saveSetting', 'getSetting', 'navigate', 'openExternal', 'platform']);
  assert.equal(m.platform, window.navigator.platform);

  const profile = { name: 'Ana', ai_engine: 'openai' };
  const contact = { remote_jid: '5511@s.whatsapp.net' };
  const message = { content: 'oi' };
  const cases = [
    ['login', ['a@b.c', ' pw '], 'login', { email: 'a@b.c', password: ' pw ' }],
    ['logout', [], 'logout', {}],
    ['getUserData', [], 'get_user_data', {}],
    ['getToken', [], 'get_token', {}],
    ['getApiUrl', [], 'get_api_url', {}],
    ['verifyToken', [], 'verify_token', {}],
    ['saveAgentProfile', [profile], 'save_agent_profile', { profile }],
    ['getAgentProfile', [], 'get_agent_profile', {}],
    ['getAllAgentProfiles', [], 'get_all_agent_profiles', {}],
    ['deleteAgentProfile', [3], 'delete_agent_profile', { id: 3 }],
    ['createConnection', ['loja', 4], 'create_connection', { instanceName: 'loja', agentId: 4 }],
    ['createConnection', ['loja', 0], 'create_connection', { instanceName: 'loja', agentId: null }],
    ['createConnection', ['loja'], 'create_connection', { instanceName: 'loja', agentId: null }],
    ['createConnection', ['loja', NaN], 'create_connection', { instanceName: 'loja', agentId: null }],
    ['createConnection', ['loja', ''], 'create_connection', { instanceName: 'loja', agentId: null }],
    ['getConnections', [], 'get_connections', {}],
    ['updateConnectionStatus', [1, 'connected', '5511'], 'update_connection_status',
      { id: 1, status: 'connected', phoneNumber: '5511' }],
    ['updateConnectionStatus', [1, 'connecting'], 'update_connection_status', { id: 1, status: 'connecting' }],
    ['toggleConnectionAi', [1, false], 'toggle_connection_ai', { id: 1, active: false }],
    ['updateConnectionTestMode', [1, true, '5511,5521'], 'update_connection_test_mode',
      { id: 1, testMode: true, testNumber: '5511,5521' }],
    ['updateConnectionTestMode', [1, false], 'update_connection_test_mode', { id: 1, testMode: false }],
    ['renameConnection', [1, 'nova'], 'rename_connection', { id: 1, newName: 'nova' }],
    ['updateConnectionAgent', [1, 2], 'update_connection_agent', { id: 1, agentId: 2 }],
    ['updateConnectionAgent', [1, 0], 'update_connection_agent', { id: 1, agentId: null }],
    ['deleteConnection', [1], 'delete_connection', { id: 1 }],
    ['upsertContact', [contact], 'upsert_contact', { contact }],
    ['getContacts', [2], 'get_contacts', { connectionId: 2 }],
    ['getContacts', [2, { changedSince: 0, compact: true, limit: 1000, after: [0, 1, null, 7] }], 'get_contacts',
      { connectionId: 2, changedSince: 0, compact: true, limit: 1000, after: [0, 1, null, 7] }],
    ['toggleContactAi', [5, true], 'toggle_contact_ai', { contactId: 5, enabled: true }],
    ['setContactWaitingHuman', [5, false], 'set_contact_waiting_human', { contactId: 5, waiting: false }],
    ['saveMessage', [message], 'save_message', { message }],
    ['getMessages', [7], 'get_messages', { contactId: 7 }],
    ['getMessages', [7, 50], 'get_messages', { contactId: 7, limit: 50 }],
    ['getMessages', [7, 200, { mediaUpTo: 0 }], 'get_messages', { contactId: 7, limit: 200, mediaUpTo: 0 }],
    ['getMessages', [7, 1, { messageId: 9 }], 'get_messages', { contactId: 7, limit: 1, messageId: 9 }],
    ['saveSetting', ['k', 'v'], 'save_setting', { key: 'k', value: 'v' }],
    ['saveSetting', ['k'], 'save_setting', { key: 'k' }],
    ['getSetting', ['k'], 'get_setting', { key: 'k' }],
  ];
  for (const [member, args, cmd, sent] of cases) {
    host.calls.length = 0;
    const result = await m[member](...args);
    assert.equal(result, 'answer:' + cmd, member);
    assert.deepEqual(host.calls, [{ cmd, args: sent }], `${member}(${args.map(String).join(', ')})`);
  }
});

test('a rejection reaches the caller unchanged; the bridge itself never rejects', async () => {
  const { window } = await loadPage('login.html', (w) => {
    w.__HOST__ = { invoke: (cmd, args) => ('value' in args ? Promise.resolve(true)
      : Promise.reject('invalid args `value` for command `save_setting`: command save_setting missing required key value')) };
  });
  await assert.rejects(window.morlaneAI.saveSetting('k'),
    (e) => e === 'invalid args `value` for command `save_setting`: command save_setting missing required key value');
  assert.equal(await window.morlaneAI.saveSetting('k', 'v'), true);
});

test('host API injected 200 ms late: the bridge appears on the next 30 ms look and the page starts on the event', async () => {
  const host = fakeHost();
  let readyAt = null;
  const { window, clock, logs } = await loadPage('login.html', (w) => {
    w.addEventListener('morlaneAI:ready', () => { readyAt = w.Date.now(); });
  });
  const lines = () => logs.map((l) => l.args.join(' '));
  assert.equal(window.morlaneAI, undefined);
  assert.ok(lines().includes('[Login] Waiting for morlaneAI:ready event...'));
  clock.tick(200);
  assert.equal(window.morlaneAI, undefined);
  window.__HOST__ = { invoke: host.invoke };
  clock.tick(9);
  assert.equal(window.morlaneAI, undefined);
  clock.tick(1);
  assert.equal(readyAt, 210);
  assert.equal(typeof window.morlaneAI.login, 'function');
  assert.ok(lines().includes('[Login] morlaneAI:ready received'));
  assert.ok(lines().includes('[Login] Initializing...'));
  assert.equal(clock.timers.length, 0, 'no more looks once ready');
});

test('host API never injected: one red banner at the first look at or past 5000 ms, and no page start', async () => {
  let ready = false;
  const { window, clock, logs } = await loadPage('login.html', (w) => {
    w.addEventListener('morlaneAI:ready', () => { ready = true; });
  });
  clock.tick(4980);
  assert.equal(banners(window).length, 0);
  clock.tick(29);
  assert.equal(banners(window).length, 0);
  clock.tick(1); // the look at 5010 ms
  const shown = banners(window);
  assert.equal(shown.length, 1);
  const s = shown[0].style;
  assert.equal(s.position, 'fixed');
  assert.equal(s.zIndex, '99999');
  assert.equal(s.background, 'rgb(239, 68, 68)');
  assert.equal(s.color, 'rgb(255, 255, 255)');
  assert.equal(clock.timers.length, 0, 'nothing re-arms');
  clock.tick(60000);
  assert.equal(banners(window).length, 1);
  assert.equal(window.morlaneAI, undefined);
  assert.equal(ready, false);
  assert.ok(!logs.some((l) => l.args.join(' ').includes('[Login] Initializing')));
  assert.ok(logs.some((l) => l.level === 'error'));
});

test('banner text is text, and waits for the body when shown before it exists', async () => {
  // A page API without any command call fails at once, while the head is still parsing.
  const html = '<!DOCTYPE html><html><head><script>' +
    fs.readFileSync(path.join(SRC, 'host-api.js'), 'utf8') + '</script></head><body><p>x</p></body></html>';
  let loaded;
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    beforeParse(w) {
      w.__HOST__ = { shell: {} };
      w.console.error = () => {};
      loaded = new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
    },
  });
  await loaded;
  await new Promise((r) => setImmediate(r));
  const divs = [...dom.window.document.body.querySelectorAll('div')];
  assert.equal(divs.length, 1);
  assert.equal(divs[0].textContent, BANNER);
  assert.equal(divs[0].children.length, 0);
});

test('only a nested module: commands go through __HOST__.core.invoke', async () => {
  const host = fakeHost(() => Promise.resolve('nested'));
  const { window } = await loadPage('login.html', (w) => { w.__HOST__ = { core: { invoke: host.invoke } }; });
  assert.equal(await window.morlaneAI.getSetting('k'), 'nested');
  assert.deepEqual(host.calls, [{ cmd: 'get_setting', args: { key: 'k' } }]);
});

test('only the raw channel: one message per call, answered through a pair of one-shot window functions', async () => {
  const messages = [];
  const { window } = await loadPage('login.html', (w) => {
    w.__HOST__ = {};
    w.__HOST_IPC__ = (msg) => messages.push(msg);
  });
  const ok = window.morlaneAI.getMessages(7, 20);
  const bad = window.morlaneAI.logout();
  assert.equal(messages.length, 2);
  const [m1, m2] = messages;
  assert.deepEqual(Object.keys(m1), ['cmd', 'callback', 'error', 'contactId', 'limit']);
  assert.equal(m1.cmd, 'get_messages');
  assert.equal(m1.contactId, 7);
  assert.equal(m1.limit, 20);
  for (const id of [m1.callback, m1.error, m2.callback, m2.error]) {
    assert.ok(Number.isInteger(id) && id >= 0 && id <= 2147483646);
  }
  assert.deepEqual(Object.keys(m2), ['cmd', 'callback', 'error']);
  const d = Object.getOwnPropertyDescriptor(window, '_' + m1.callback);
  assert.equal(d.writable, false);
  assert.equal(d.configurable, true);

  window['_' + m1.callback]([{ id: 1 }]);
  assert.deepEqual(await ok, [{ id: 1 }]);
  assert.equal('_' + m1.callback in window, false);
  assert.equal('_' + m1.error in window, false);

  window['_' + m2.error]('boom');
  await assert.rejects(bad, (e) => e === 'boom');
  assert.equal('_' + m2.callback in window, false);
});

test('openExternal uses the shell facility when there is one, else a new window', async () => {
  const opened = [];
  const withShell = await loadPage('login.html', (w) => {
    w.__HOST__ = { invoke: () => Promise.resolve(), shell: { open: (url) => { opened.push(url); return Promise.resolve('done'); } } };
  });
  assert.equal(await withShell.window.morlaneAI.openExternal('https://example.com/a'), 'done');
  assert.deepEqual(opened, ['https://example.com/a']);

  const windows = [];
  const without = await loadPage('login.html', (w) => {
    w.__HOST__ = { invoke: () => Promise.resolve(), shell: { open: 'not a function' } };
    w.open = (...args) => { windows.push(args); return null; };
  });
  assert.equal(without.window.morlaneAI.openExternal('https://example.com/b'), undefined);
  assert.deepEqual(windows, [['https://example.com/b', '_blank']]);
});

test('the bridge leaves nothing global but itself', async () => {
  const before = new Set(Object.keys(new JSDOM('', { runScripts: 'dangerously' }).window));
  const { window } = await loadPage('login.html', (w) => { w.__HOST__ = { invoke: () => Promise.resolve() }; });
  const added = Object.keys(window)
    .filter((k) => !before.has(k) && !k.startsWith('__HOST') && !window.document.getElementById(k));
  assert.deepEqual(added.sort(), ['initLogin', 'morlaneAI']);
});

// The host's own page API script (injected by the native side at document start),
// read from its source, over a fake message handler that speaks the native side's
// texts: key, JSON head, line break, payload in; marked answers back as the reply's
// error message.
const PAGE_KEY = '0123456789abcdef0123456789abcdef';
function pageApiScript() {
  const source = fs.readFileSync(path.resolve(__dirname, '..', '..', 'native', 'src', 'host', 'page_api.cpp'), 'utf8');
  const script = source.slice(source.indexOf('R"JS(') + 5, source.indexOf(')JS"'));
  // The Linux window's channel, WebKit's reply handler (kWebKitChannel in page_api.h).
  const header = fs.readFileSync(path.resolve(__dirname, '..', '..', 'native', 'src', 'host', 'page_api.h'), 'utf8');
  const channel = JSON.parse(/kWebKitChannel =\s*("[^"]*")/.exec(header)[1]);
  return script.replace('@CHANNEL@', channel).replace('@GATEWAY_KEY@', '"GW"').replace('@PAGE_KEY@', JSON.stringify(PAGE_KEY))
    .replace('@CONFIG@', '{"erpWebUrl":"https://erp.example","makerSiteUrl":"https://maker.example"}');
}

function fakeHandler(answer) {
  const posted = [];
  const zelvoHost = {
    postMessage(text) {
      assert.equal(typeof text, 'string');
      assert.ok(text.startsWith(PAGE_KEY), 'every message carries the page key');
      const rest = text.slice(PAGE_KEY.length);
      const cut = rest.indexOf('\n');
      const message = { head: JSON.parse(rest.slice(0, cut)), payload: rest.slice(cut + 1) };
      posted.push(message);
      return Promise.reject(new Error('\u0001' + answer(message)));
    },
  };
  return { posted, install: (w) => { w.webkit = { messageHandlers: { zelvoHost } }; } };
}

async function loadWithPageApi(answer) {
  const handler = fakeHandler(answer);
  const { window } = await loadPage('login.html', (w) => {
    handler.install(w);
    w.eval(pageApiScript());
  });
  return { window, posted: handler.posted };
}

const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));

test('page API: arguments that cannot become JSON reject with a plain text and post nothing; nothing throws', async () => {
  const { window, posted } = await loadWithPageApi((m) => 'v' + JSON.stringify({ got: JSON.parse(m.payload) }));
  const cyclic = {};
  cyclic.self = cyclic;
  const inner = { a: 1 };
  inner.back = { again: inner };
  let deep = {};
  for (let i = 0; i < 200000; i++) deep = { k: deep };
  const throwing = { get value() { throw new Error('no value'); } };
  const cases = [
    ['a BigInt member', { key: 'k', value: 10n }, 'value'],
    ['a BigInt deep inside', { profile: { name: 'Ana', limits: [1, 2n] } }, 'profile'],
    ['a cycle at the top', cyclic, 'self'],
    ['a cycle inside a member', { message: inner }, 'message'],
    ['nesting past the stack', { contact: deep }, 'contact'],
    ['a getter that throws', throwing, 'value'],
  ];
  for (const [name, args, key] of cases) {
    let p;
    assert.doesNotThrow(() => { p = window.__HOST__.invoke('save_setting', args); }, name);
    const r = await settle(p);
    assert.equal(typeof r.error, 'string', `${name}: ${r.error}`);
    assert.match(r.error, new RegExp('^invalid args `' + key + '` for command `save_setting`: .+'), name);
  }
  const top = await settle(window.__HOST__.invoke('get_token', 10n));
  assert.match(top.error, /^invalid args for command `get_token`: .+/);
  assert.equal(posted.length, 0);

  // Through the bridge the same texts arrive; through the raw channel the error callback gets them.
  const bridge = await settle(window.morlaneAI.saveSetting('k', 10n));
  assert.match(bridge.error, /^invalid args `value` for command `save_setting`: /);
  const seen = await new Promise((resolve) => {
    Object.defineProperty(window, '_1', { value: () => resolve('resolved'), configurable: true });
    Object.defineProperty(window, '_2', { value: (text) => resolve(text), configurable: true });
    assert.doesNotThrow(() => window.__HOST_IPC__({ cmd: 'save_setting', callback: 1, error: 2, key: 'k', value: cyclic }));
  });
  assert.match(seen, /^invalid args `value` for command `save_setting`: /);
  for (const odd of [null, undefined, 5, 'text', [1, 2], Object.create(null)]) {
    assert.doesNotThrow(() => window.__HOST_IPC__(odd));
  }
  await new Promise((r) => setImmediate(r));

  // A sound call goes out as one message: the head, then the arguments as JSON text.
  const ok = await settle(window.__HOST__.invoke('save_setting', { key: 'k', value: 'v', skip: undefined }));
  assert.deepEqual(JSON.parse(JSON.stringify(ok)), { value: { got: { key: 'k', value: 'v' } } });
  const last = posted[posted.length - 1];
  assert.deepEqual(last.head, { kind: 'invoke', cmd: 'save_setting' });
  assert.equal(last.payload, '{"key":"k","value":"v"}');
});

test('page API: answers become values, plain-text rejections and HTTP results', async () => {
  const answers = {
    '/json': 'h{"ok":true,"status":200}\n{"b":1,"a":[2]}',
    '/empty': 'h{"ok":true,"status":204}\n',
    '/html': 'h{"ok":true,"status":200}\n<html></html>',
    '/err-text': 'h{"ok":false,"status":500}\nInternal Server Error',
    '/err-json': 'h{"ok":false,"status":401}\n{"error":"bad key"}',
    '/text': 'h{"ok":true,"status":200,"text":true}\n{"a":1}',
    '/nul': 'h{"ok":true,"status":200,"text":true,"quoted":true}\n"a\\u0000b"',
    '/down': 'b',
  };
  const { window, posted } = await loadWithPageApi((m) => {
    if (m.head.kind === 'http') return answers[new URL(m.head.request.url).pathname];
    return m.head.cmd === 'get_token' ? 'v"tok"' : 'e' + JSON.stringify('DB Error: locked');
  });
  assert.deepEqual(await settle(window.__HOST__.invoke('get_token')), { value: 'tok' });
  assert.deepEqual(await settle(window.__HOST__.invoke('get_setting', { key: 'k' })), { error: 'DB Error: locked' });

  const fetch = (p, o) => settle(window.__HOST__.http.fetch('https://api.openai.com' + p, o));
  const results = [
    ['/json', { value: { ok: true, status: 200, data: { b: 1, a: [2] } } }],
    ['/empty', { value: { ok: true, status: 204, data: {} } }],
    ['/err-text', { value: { ok: false, status: 500, data: 'Internal Server Error' } }],
    ['/err-json', { value: { ok: false, status: 401, data: { error: 'bad key' } } }],
    ['/text', { value: { ok: true, status: 200, data: '{"a":1}' } }],
    ['/nul', { value: { ok: true, status: 200, data: 'a\u0000b' } }],
  ];
  for (const [p, expected] of results) assert.deepEqual(JSON.parse(JSON.stringify(await fetch(p))), expected, p);
  for (const p of ['/html', '/down']) {
    const r = await fetch(p);
    assert.ok(r.error instanceof window.Error, p);
    assert.equal(r.error.message, '', p);
  }
  // A body that cannot become JSON is the client's transport failure too, and is never sent.
  const before = posted.length;
  const r = await fetch('/json', { method: 'POST', body: { n: 1n } });
  assert.ok(r.error instanceof window.Error);
  assert.equal(r.error.message, '');
  assert.equal(posted.length, before);
  await fetch('/json', { method: 'POST', body: { n: 1 } });
  assert.equal(posted[posted.length - 1].payload, '{"n":1}');
});
