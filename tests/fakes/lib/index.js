'use strict';
// A small framework for loopback fakes (see tests/fakes/README.md): scripted answers
// per route, every request recorded, and switches to fail, answer slowly, answer
// HTML or garbage, or close the connection.
const http = require('node:http');

function compilePath(pattern) {
  if (pattern instanceof RegExp) return (p) => { const m = pattern.exec(p); return m ? { ...m.groups } : null; };
  if (pattern === '*') return () => ({});
  const names = [];
  const source = pattern.split('/').map((seg) => {
    if (seg.startsWith(':')) { names.push(seg.slice(1)); return '([^/]+)'; }
    if (seg === '*') return '.*';
    return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }).join('/');
  const re = new RegExp('^' + source + '$');
  return (p) => {
    const m = re.exec(p);
    if (!m) return null;
    const params = {};
    names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    return params;
  };
}

// "GET /path/:id", "* /x", "*" (everything).
function compileRoute(key) {
  if (key === '*') return { method: '*', match: () => ({}) };
  const space = key.indexOf(' ');
  if (space < 0) throw new Error(`route "${key}" must be "METHOD /path"`);
  return { method: key.slice(0, space).toUpperCase(), match: compilePath(key.slice(space + 1)) };
}

function matches(route, method, path) {
  if (route.method !== '*' && route.method !== method) return null;
  return route.match(path);
}

function send(res, answer) {
  const a = answer || {};
  const headers = { ...(a.headers || {}) };
  let body = '';
  if (a.json !== undefined) {
    body = JSON.stringify(a.json);
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json';
  } else if (a.html !== undefined) {
    body = a.html;
    headers['Content-Type'] = headers['Content-Type'] || 'text/html; charset=utf-8';
  } else if (a.text !== undefined) {
    body = a.text;
    headers['Content-Type'] = headers['Content-Type'] || 'text/plain; charset=utf-8';
  } else if (a.body !== undefined) {
    body = a.body;
  }
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  headers['Content-Length'] = buf.length;
  res.writeHead(a.status || 200, headers);
  res.end(buf);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Fake {
  constructor(name) {
    this.name = name || 'fake';
    this.requests = [];
    this._routes = [];
    this._switches = [];
    this._waiters = [];
    this._sockets = new Set();
    this.server = http.createServer((req, res) => this._handle(req, res));
    this.server.on('connection', (s) => { this._sockets.add(s); s.on('close', () => this._sockets.delete(s)); });
  }

  get url() { return `http://${this.host}:${this.port}`; }

  // answer: {status, headers, json | text | html | body} or (req) => answer (may be async).
  route(key, answer) {
    this._routes.unshift({ ...compileRoute(key), answer });
    return this;
  }

  fail(key, status = 500, answer = {}, opts) { return this._switch(key, { kind: 'fail', status, answer }, opts); }
  delay(key, ms, opts) { return this._switch(key, { kind: 'delay', ms }, opts); }
  html(key, html = '<!DOCTYPE html><html><body><h1>Hello</h1></body></html>', opts) {
    return this._switch(key, { kind: 'html', html }, opts);
  }
  garbage(key, opts) { return this._switch(key, { kind: 'garbage' }, opts); }
  hangUp(key, opts) { return this._switch(key, { kind: 'hangUp' }, opts); }
  // Clears every switch; routes stay.
  reset() { this._switches = []; return this; }
  clearRequests() { this.requests = []; return this; }

  requestsTo(method, path) {
    const route = compileRoute(`${method} ${path}`);
    return this.requests.filter((r) => matches(route, r.method, r.path));
  }

  // Resolves with the first recorded request (past or future) the predicate accepts.
  waitForRequest(predicate, timeoutMs = 5000) {
    const found = this.requests.find(predicate);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { predicate, resolve };
      waiter.timer = setTimeout(() => {
        this._waiters = this._waiters.filter((w) => w !== waiter);
        reject(new Error(`${this.name}: no matching request within ${timeoutMs} ms`));
      }, timeoutMs);
      this._waiters.push(waiter);
    });
  }

  _switch(key, action, opts = {}) {
    this._switches.unshift({ ...compileRoute(key), action, times: opts.times ?? Infinity });
    return this;
  }

  _takeSwitches(method, path) {
    const out = [];
    for (const s of this._switches) {
      if (s.times > 0 && matches(s, method, path)) { s.times -= 1; out.push(s.action); }
    }
    return out;
  }

  async _handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const u = new URL(req.url, 'http://fake.invalid');
    const body = Buffer.concat(chunks).toString('utf8');
    let json;
    try { json = body ? JSON.parse(body) : undefined; } catch { json = undefined; }
    const record = {
      method: req.method, path: u.pathname, query: Object.fromEntries(u.searchParams), rawUrl: req.url,
      headers: req.headers, body, json, time: Date.now(), params: {},
    };
    this.requests.push(record);
    for (const w of this._waiters.filter((w) => w.predicate(record))) {
      clearTimeout(w.timer);
      this._waiters = this._waiters.filter((x) => x !== w);
      w.resolve(record);
    }

    try {
      const actions = this._takeSwitches(req.method, u.pathname);
      for (const a of actions.filter((x) => x.kind === 'delay')) await sleep(a.ms);
      const final = actions.find((x) => x.kind !== 'delay');
      if (final) {
        if (final.kind === 'hangUp') { req.socket.destroy(); return; }
        if (final.kind === 'garbage') { req.socket.end('\x00\x01garbage, not HTTP\r\n\r\n'); return; }
        if (final.kind === 'html') return send(res, { status: 200, html: final.html });
        if (final.kind === 'fail') {
          const a = final.answer;
          const hasBody = ['json', 'text', 'html', 'body'].some((k) => a[k] !== undefined);
          return send(res, { ...(hasBody ? {} : { json: { error: `${this.name} failure` } }), ...a, status: final.status });
        }
      }
      for (const r of this._routes) {
        const params = matches(r, req.method, u.pathname);
        if (!params) continue;
        record.params = params;
        const answer = typeof r.answer === 'function' ? await r.answer(record) : r.answer;
        return send(res, answer);
      }
      send(res, { status: 404, json: { error: 'not found', method: req.method, path: u.pathname } });
    } catch (e) {
      if (!res.headersSent) send(res, { status: 500, json: { error: String(e && e.message || e) } });
    }
  }
}

// Starts a fake on host:port (port 0: a free port). Resolves once it listens.
async function startFake({ port = 0, host = '127.0.0.1', name } = {}) {
  const fake = new Fake(name);
  await new Promise((resolve, reject) => {
    fake.server.once('error', reject);
    fake.server.listen(port, host, () => { fake.server.off('error', reject); resolve(); });
  });
  fake.host = host;
  fake.port = fake.server.address().port;
  fake.close = () => new Promise((resolve) => {
    for (const s of fake._sockets) s.destroy();
    fake.server.close(() => resolve());
  });
  return fake;
}

module.exports = { startFake, Fake };
