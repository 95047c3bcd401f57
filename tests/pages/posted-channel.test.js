'use strict';
// The page API script over WebView2's posted-message channel, as the Windows window
// injects it (page_api.cpp with posted_channel.cpp's adapter), against a fake
// window.chrome.webview: one promise per call, answered by id in any order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const HOST = path.resolve(__dirname, '..', '..', 'native', 'src', 'host');
const ORIGIN = 'https://app.localhost';
const PAGE_KEY = '0123456789abcdef0123456789abcdef';

// The raw string literal R"JS(...)JS" of a host source file.
function literal(file) {
  const text = fs.readFileSync(path.join(HOST, file), 'utf8');
  const start = text.indexOf('R"JS(');
  const end = text.indexOf(')JS"', start);
  assert.ok(start >= 0 && end > start, `no script in ${file}`);
  return text.slice(start + 5, end);
}

// The markers filled as the host fills them.
function documentScript() {
  const channel = literal('posted_channel.cpp')
    .replaceAll('@ORIGIN@', JSON.stringify(ORIGIN))
    .replaceAll('@EVENT@', '__HOST_EVENT__');
  return literal('page_api.cpp')
    .replace('@CHANNEL@', channel)
    .replace('@GATEWAY_KEY@', JSON.stringify('GWKEY'))
    .replace('@PAGE_KEY@', JSON.stringify(PAGE_KEY))
    .replace('@CONFIG@', JSON.stringify({ erpWebUrl: 'https://erp.example', makerSiteUrl: 'https://maker.example' }));
}

// The answer texts of page_api.h.
const MARK = '\u0001';
const value = (v) => MARK + 'v' + JSON.stringify(v);
const error = (text) => MARK + 'e' + JSON.stringify(text);
// Values made in the page's realm, compared as data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const http = (ok, status, body) => MARK + 'h' + JSON.stringify({ ok, status }) + '\n' + body;

// A document of url with the script run at its start, as WebView2 runs it, and a
// fake chrome.webview: posted messages are kept; deliver() raises a message event.
function load(url = ORIGIN + '/dashboard.html', { iframe = false } = {}) {
  const posted = [];
  const listeners = [];
  const dom = new JSDOM('<!doctype html><body></body>', {
    url,
    runScripts: 'outside-only',
  });
  const { window } = dom;
  const webview = {
    postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))),
    addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
  };
  window.chrome = { webview };
  // A frame's script sees a window that is not the top one.
  const run = window.eval('(function (window) {\n' + documentScript() + '\n})');
  run(iframe ? new Proxy(window, { get: (t, k) => (k === 'top' ? {} : Reflect.get(t, k)) }) : window);
  const deliver = (data) => { for (const fn of listeners) fn({ data }); };
  // The host's side: the call's head and payload.
  const call = (i) => {
    const { id, text } = posted[i];
    assert.ok(text.startsWith(PAGE_KEY));
    const rest = text.slice(PAGE_KEY.length);
    const cut = rest.indexOf('\n');
    return { id, head: JSON.parse(rest.slice(0, cut)), payload: rest.slice(cut + 1) };
  };
  return { window, posted, deliver, call };
}

test('each call gets its own promise, answered by id whatever the order', async () => {
  const { window, deliver, call } = load();
  const host = window.__HOST__;
  assert.ok(host);
  const first = host.invoke('get_setting', { key: 'theme' });
  const second = host.invoke('get_token');
  const third = host.http.fetch('https://api.example/x', { method: 'POST', body: { a: 1 } });
  const a = call(0);
  const b = call(1);
  const c = call(2);
  assert.deepEqual(a.head, { kind: 'invoke', cmd: 'get_setting' });
  assert.equal(a.payload, '{"key":"theme"}');
  assert.deepEqual(b.head, { kind: 'invoke', cmd: 'get_token' });
  assert.equal(b.payload, '{}');
  assert.equal(c.head.kind, 'http');
  assert.equal(c.payload, '{"a":1}');
  assert.equal(new Set([a.id, b.id, c.id]).size, 3);

  deliver({ id: c.id, answer: http(false, 503, 'busy') });
  deliver({ id: b.id, answer: error('not signed in') });
  deliver({ id: a.id, answer: value({ value: 'dark' }) });
  deliver({ id: a.id, answer: value('late duplicate') });  // dropped: the call is answered
  deliver({ id: 999, answer: value('nobody asked') });     // dropped: no such call
  assert.deepEqual(plain(await first), { value: 'dark' });
  await assert.rejects(second, (e) => e === 'not signed in');
  assert.deepEqual(plain(await third), { ok: false, status: 503, data: 'busy' });
});

test('an answer meant for the previous document does not meet a call of the next one', async () => {
  const before = load();
  const after = load();
  before.window.__HOST__.invoke('login', {});
  const pending = after.window.__HOST__.invoke('get_token');
  const late = before.call(0);
  const mine = after.call(0);
  assert.notEqual(late.id, mine.id);
  assert.ok(Number.isSafeInteger(mine.id));
  after.deliver({ id: late.id, answer: value('the old page\'s answer') });
  after.deliver({ id: mine.id, answer: value('token') });
  assert.equal(await pending, 'token');
});

test('a child process\'s events reach its handlers; a failed post rejects the call', async () => {
  const { window, posted, deliver, call } = load();
  const lines = [];
  const spawned = window.__HOST__.sidecar.spawn('binaries/whatsapp-server', { onStdout: (l) => lines.push(l) });
  const s = call(0);
  assert.equal(s.head.kind, 'spawn');
  deliver({ event: [s.head.token, 'stdout', 'ready'] });
  deliver({ id: s.id, answer: value({ id: 3, pid: 77 }) });
  const child = await spawned;
  assert.equal(child.pid, 77);
  assert.deepEqual(lines, ['ready']);

  posted.length = 0;
  window.chrome.webview.postMessage = () => { throw new Error('closed'); };
  await assert.rejects(window.__HOST__.invoke('get_token'), (e) => e === 'page API failure: closed');
});

test('documents of other origins and frames get no page API', () => {
  for (const [url, options] of [
    ['https://www.example.com/', {}],
    ['https://app.localhost.example.com/login.html', {}],
    ['http://app.localhost/login.html', {}],
    [ORIGIN + '/login.html', { iframe: true }],
  ]) {
    const { window } = load(url, options);
    assert.equal(window.__HOST__, undefined, url);
  }
});
