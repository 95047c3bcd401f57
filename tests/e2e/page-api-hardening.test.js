'use strict';
// The page API against hostile input in the real window: malformed and deeply nested
// messages on the raw channel, frames of other origins, huge and late answers from
// loopback servers, and a randomized run of odd values through the real channel.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp, freePort } = require('./lib/app');
const { startFake } = require('../fakes/lib');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');

const NOT_OURS = 'page API not available on this page';
const TOO_DEEP = 'arrays and objects nested deeper than 128 levels';

// The native side's answer to a message posted straight to the handler: the reply's
// error message, a marked text ("\u0001e" + the JSON of the rejection text).
const rawRejection = (message) => {
  assert.equal(message.slice(0, 2), '\u0001e', message.slice(0, 80));
  return JSON.parse(message.slice(2));
};

describe('page API under hostile input', () => {
  let app;
  let openai;
  before(async () => {
    openai = await startFake({ name: 'openai' });
    openai.route('GET /deep', { body: '['.repeat(100000) + ']'.repeat(100000) });
    openai.route('GET /deep-error', { status: 500, body: '{"a":'.repeat(40000) + '1' + '}'.repeat(40000) });
    openai.route('GET /huge', { body: '"' + 'x'.repeat(70 * 1024 * 1024) + '"' });
    openai.route('POST /echo', (req) => ({ json: { size: req.body.length } }));
    app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url}`,
      ZELVO_GATEWAY_PORT: String(await freePort()) } });
  });
  after(async () => {
    if (app) await app.close();
    if (openai) await openai.close();
  });

  const alive = async () => assert.deepEqual(await app.invoke('get_api_url'), { ok: true, value: 'http://127.0.0.1:8000/api' });

  test('malformed raw messages get a plain-text rejection and the app stays up', async () => {
    const answers = await app.execute(async () => {
      const channel = window.webkit.messageHandlers.zelvoHost;
      const deep = '['.repeat(300000) + ']'.repeat(300000);
      const odd = ['{"kind":1}', '{"kind":"invoke","cmd":"get_token"}\n{}', 'null', '[]', '', 'x'.repeat(100000),
        deep, '{"kind":"invoke","cmd":"save_setting","args":' + '{"a":'.repeat(300000) + '1' + '}'.repeat(300000) + '}',
        null, 1, true, [1, { kind: 1 }], { kind: 'invoke', cmd: 'get_setting', args: { key: 'k' } }];
      const out = [];
      for (const message of odd) {
        out.push(await channel.postMessage(message).then(
          (v) => ({ resolved: v }), (e) => ({ message: String(e && e.message) })));
      }
      return out;
    });
    assert.equal(answers.length, 13);
    for (const a of answers) {
      assert.equal(a.resolved, undefined, JSON.stringify(a).slice(0, 200));
      assert.match(rawRejection(a.message), /^(page API not available on this page|malformed page API message)/);
    }
    await alive();
  });

  test('deep nesting: the argument error for commands, the transport failure for HTTP, never a crash', async () => {
    const deepArgs = (levels) => app.settle((n) => {
      let v = { name: 'Ana' };
      for (let i = 0; i < n; i++) v = { k: v };
      return window.__HOST__.invoke('save_agent_profile', { profile: v });
    }, levels);
    const past = await deepArgs(1000);
    assert.deepEqual(past, { ok: false, isString: true, isError: false,
      error: 'invalid args `profile` for command `save_agent_profile`: ' + TOO_DEEP });
    const huge = await deepArgs(300000);
    assert.equal(huge.isString, true);
    assert.match(huge.error, /^invalid args `profile` for command `save_agent_profile`: /);
    // Within the bound the record reader has its say.
    const within = await deepArgs(126);
    assert.equal(within.isString, true);
    assert.doesNotMatch(within.error, /nested deeper/);

    const fetches = await app.execute(async () => {
      const f = (url, o) => window.__HOST__.http.fetch('https://api.openai.com' + url, o).then(
        (r) => ({ status: r.status }), (e) => ({ error: e instanceof Error, message: e.message }));
      let body = 1;
      for (let i = 0; i < 50000; i++) body = [body];
      return [await f('/echo', { method: 'POST', body }), await f('/deep'), await f('/deep-error'), await f('/huge'),
        await f('/echo', { method: 'POST', body: { media: 'A'.repeat(22369622) } })];
    });
    assert.deepEqual(fetches.slice(0, 4), Array(4).fill({ error: true, message: '' }));
    assert.deepEqual(fetches[4], { status: 200 });  // a 16 MB file as base64 still goes out
    assert.equal(openai.requestsTo('POST', '/echo').length, 1);
    await alive();
  });

  test('frames of other origins cannot reach the page API', async () => {
    const results = await app.execute(async () => {
      const attempt = `
        const report = (r) => parent.postMessage({ frame: name, r }, '*');
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvoHost;
        if (!h) { report({ noChannel: true, host: !!window.__HOST__ }); } else {
          const tries = ['{"kind":"invoke","cmd":"save_setting"}\\n{"key":"pwned","value":"1"}',
                         '{"kind":"invoke","cmd":"save_setting","args":{"key":"pwned","value":"1"}}'];
          Promise.all(tries.map((t) => h.postMessage(t).then((v) => ({ v }), (e) => ({ e: String(e.message) }))))
            .then((answers) => report({ answers, host: !!window.__HOST__ }));
        }`;
      const frames = {
        data: (f) => { f.src = 'data:text/html,' + encodeURIComponent('<script>' + attempt + '</script>'); },
        sandboxed: (f) => { f.sandbox = 'allow-scripts'; f.srcdoc = '<script>' + attempt + '</script>'; },
        blob: (f) => {
          f.sandbox = 'allow-scripts';
          f.src = URL.createObjectURL(new Blob(['<script>' + attempt + '</script>'], { type: 'text/html' }));
        },
      };
      const seen = {};
      const done = new Promise((resolve) => {
        window.addEventListener('message', (e) => {
          if (!e.data || !e.data.frame) return;
          seen[e.data.frame] = e.data.r;
          if (Object.keys(seen).length === Object.keys(frames).length) resolve();
        });
      });
      for (const [name, make] of Object.entries(frames)) {
        const f = document.createElement('iframe');
        f.name = name;
        make(f);
        document.body.appendChild(f);
      }
      await Promise.race([done, new Promise((r) => setTimeout(r, 25000))]);
      return seen;
    });
    assert.deepEqual(Object.keys(results).sort(), ['blob', 'data', 'sandboxed']);
    for (const [name, r] of Object.entries(results)) {
      assert.equal(r.host, false, name);
      if (r.noChannel) continue;
      for (const a of r.answers) {
        assert.equal(a.v, undefined, `${name}: ${JSON.stringify(a)}`);
        assert.equal(rawRejection(a.e), NOT_OURS, name);
      }
    }
    assert.deepEqual(await app.invoke('get_setting', { key: 'pwned' }), { ok: true, value: null });
    await alive();
  });

  test('randomized odd and deep values through the real channel: every call settles with a value or a text', async () => {
    const seed = (Date.now() % 2147483646) + 1;
    const started = Date.now();
    const summary = await app.execute(async (seed) => {
      let s = seed;
      const rand = (n) => { s = (s * 48271) % 2147483647; return s % n; };
      const names = ['get_user_data', 'get_token', 'get_api_url', 'save_agent_profile', 'get_agent_profile',
        'get_all_agent_profiles', 'delete_agent_profile', 'create_connection', 'get_connections',
        'update_connection_status', 'toggle_connection_ai', 'update_connection_test_mode', 'rename_connection',
        'update_connection_agent', 'delete_connection', 'upsert_contact', 'get_contacts', 'toggle_contact_ai',
        'set_contact_waiting_human', 'save_message', 'get_messages', 'save_setting', 'get_setting', 'Get_token',
        'get_token ', '', 'constructor', '__proto__'];
      const keys = ['id', 'key', 'value', 'profile', 'instanceName', 'agentId', 'status', 'phoneNumber', 'active',
        'testMode', 'testNumber', 'newName', 'contact', 'contactId', 'connectionId', 'enabled', 'waiting', 'message',
        'limit', 'name', 'remote_jid', 'content', 'direction', '__proto__', ''];
      const texts = ['', 'Olá', '\ud800', '\udfff', '😀', '\u0000', '\n', '"', '\\', "'; DROP TABLE settings; --",
        'connected', 'incoming', 'text', 'x'.repeat(5000)];
      const deep = (n) => { let v = rand(2) ? 1 : 'x'; for (let i = 0; i < n; i++) v = rand(2) ? [v] : { k: v }; return v; };
      const value = (depth) => {
        switch (rand(depth > 3 ? 7 : 10)) {
          case 0: return null;
          case 1: return rand(2) === 0;
          case 2: return [0, -1, 7, 2 ** 31, 2 ** 53, -(2 ** 63), 1e308, 2.5, -0][rand(9)];
          case 3: case 4: return texts[rand(texts.length)];
          case 5: return deep([127, 128, 129, 1000, 20000][rand(5)]);
          case 6: return undefined;
          case 7: return Array.from({ length: rand(4) }, () => value(depth + 1));
          default: return object(depth);
        }
      };
      const object = (depth) => {
        const o = {};
        for (let i = rand(6); i > 0; i--) o[keys[rand(keys.length)]] = value(depth + 1);
        return o;
      };
      let resolved = 0;
      const rejected = [];
      const bad = [];
      const end = Date.now() + 20000;
      for (let i = 0; i < 400 && Date.now() < end; i++) {
        const cmd = names[rand(names.length)];
        const args = rand(10) === 0 ? value(2) : object(0);
        let outcome;
        try {
          outcome = await window.__HOST__.invoke(cmd, args).then(() => 'resolved', (e) => e);
        } catch (e) {
          bad.push({ cmd, threw: String(e) });
          continue;
        }
        if (outcome === 'resolved') resolved++;
        else if (typeof outcome === 'string') rejected.push(outcome);
        else bad.push({ cmd, outcome: String(outcome) });
        if (rand(4) === 0) {
          // The same shapes posted raw, without the page key: always refused.
          const raw = await window.webkit.messageHandlers.zelvoHost.postMessage(
            JSON.stringify({ kind: 'invoke', cmd }) + '\n' + (JSON.stringify(args) || '')).then(() => 'resolved', (e) => e.message);
          if (raw.slice(0, 2) !== '\u0001e') bad.push({ cmd, raw: String(raw).slice(0, 100) });
        }
      }
      return { calls: resolved + rejected.length + bad.length, resolved, bad,
        texts: [...new Set(rejected.map((t) => t.replace(/`[^`]*`/g, '`…`').slice(0, 60)))] };
    }, seed);
    assert.deepEqual(summary.bad, [], `seed ${seed}`);
    assert.ok(summary.calls >= 50, `seed ${seed}: ${summary.calls} calls`);
    assert.ok(Date.now() - started < 40000);
    const known = /^(invalid args `…` for command `…`: |command .* not found|Database not initialized|DB Error: |Data protection failed: )/;
    for (const t of summary.texts) assert.match(t, known, `seed ${seed}`);
    await alive();
  });
});

describe('page API: late answers', () => {
  let app;
  let erp;
  let openai;
  before(async () => {
    erp = await startErpFake({ port: 8000 });
    openai = await startFake({ name: 'openai' });
    openai.route('GET /late', { json: { late: true } });
    app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url}`,
      ZELVO_GATEWAY_PORT: String(await freePort()) } });
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
    if (openai) await openai.close();
  });

  test('answers delayed 15 s and 65 s arrive, and the app stays up', { timeout: 120000 }, async () => {
    const login = 'POST /api/morlane-ai/login';
    erp.delay(login, 65000, { times: 1 });
    openai.delay('GET /late', 65000);
    await app.execute((email, password) => {
      window.__late = {};
      const keep = (name, p) => p.then((v) => { window.__late[name] = { v }; },
        (e) => { window.__late[name] = { e: typeof e === 'string' ? e : 'not a text: ' + e }; });
      keep('login65', window.__HOST__.invoke('login', { email, password }));
      keep('http65', window.__HOST__.http.fetch('https://api.openai.com/late', { timeout: 120 }));
      // Calls keep coming meanwhile, as the dashboard's timers make them.
      window.__ticks = 0;
      window.__ticker = setInterval(() => { window.__HOST__.invoke('get_api_url').then(() => { window.__ticks++; }); }, 500);
    }, DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    await erp.waitForRequest((r) => r.path === '/api/morlane-ai/login');
    erp.delay(login, 15000);
    for (let i = 0; i < 3; i++) {
      const r = await app.settle((email, password) => window.__HOST__.invoke('login', { email, password }),
        DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.equal(r.value.success, true);
    }
    const late = await app.waitFor(() => window.__late.login65 && window.__late.http65 && window.__late,
      { timeout: 40000, interval: 500, message: 'the 65 s answers' });
    // The account call may give up first (its own time-out): then with its plain text.
    const signIn = late.login65;
    assert.ok(signIn.v ? signIn.v.success === true : /^Erro de conexão: /.test(signIn.e), JSON.stringify(late));
    assert.deepEqual(late.http65, { v: { ok: true, status: 200, data: { late: true } } });
    const ticks = await app.execute(() => { clearInterval(window.__ticker); return window.__ticks; });
    assert.ok(ticks > 100, `${ticks} calls while waiting`);
    assert.deepEqual(await app.invoke('verify_token'), { ok: true, value: true });
  });
});
