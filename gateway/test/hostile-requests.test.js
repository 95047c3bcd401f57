'use strict';
// Requests a hostile or careless local program can make, and files it can leave: a
// receipt mark out of range, texts and number checks past their bounds, bursts of large
// bodies beside a poll, a client still writing when it is refused.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { start, paired, enc, until, tempDir, oneShot, KEY } = require('./helpers');
const { oneLine } = require('../src/log-text');
const { MAX_TEXT_CHARS, MAX_NUMBERS_PER_CHECK } = require('../src/api');

const CUSTOMER = '5511988887777@s.whatsapp.net';
const EPOCH = enc(new Date(0).toISOString());

describe('whatever receipt-times.json holds, the gateway works', () => {
  const cases = [
    // [file content, logged as not valid]
    ['{"after":8640000000000000}', true],
    ['{"after":9007199254740991}', true],
    ['{"after":-5}', true],
    ['{"after":1.5}', true],
    ['{"after":"1"}', true],
    ['[]', true],
    ['', true],
    ['\u0000\u00ff{', true],
    [`{"after":${Date.now() + 30000}}`, false],
  ];
  for (const [content, invalid] of cases) {
    test(`file ${JSON.stringify(content)}`, async () => {
      const dir = tempDir();
      fs.mkdirSync(path.join(dir, 'gateway'), { recursive: true });
      const file = path.join(dir, 'gateway', 'receipt-times.json');
      fs.writeFileSync(file, content);
      const lines = [];
      const g = await start({ dir, log: (l) => lines.push(l) });
      try {
        await paired(g, 'Loja');
        // The send reaches the customer once and is answered 201, never 500.
        const sent = await g.call('POST', '/message/sendText/Loja', { number: CUSTOMER, text: 'oi' });
        assert.equal(sent.status, 201, sent.text);
        assert.equal((await g.call('GET', '/sim/customers/5511988887777/inbox')).json.length, 1);
        assert.equal((await g.call('POST', '/sim/messages', { instance: 'Loja', from: '5511988887777', text: 'olá' })).status, 201);
        const got = await g.call('GET', `/messages/recent/Loja?since=${EPOCH}`);
        assert.equal(got.status, 200, got.text);
        const texts = got.json.filter((m) => !m.key.fromMe).map((m) => m.message.conversation);
        assert.deepEqual(texts, ['olá']);
        const at = Date.parse(got.json.at(-1).receivedAt);
        assert.ok(Math.abs(at - Date.now()) < 120000, `receipt time ${got.json.at(-1).receivedAt} near the clock`);
        assert.equal(lines.some((l) => /receipt times: .* holds no valid time/.test(l)), invalid, lines.join(' | '));
        // What the gateway wrote back is a valid mark.
        const after = JSON.parse(fs.readFileSync(file, 'utf8')).after;
        assert.ok(Number.isSafeInteger(after) && after > at && after - at <= 60000 + 1000, `${after}`);
      } finally {
        await g.close();
      }
    });
  }
});

describe('bounds of one request', () => {
  test(`texts of up to ${MAX_TEXT_CHARS} characters are sent, longer ones refused with 400, on both back ends`, async () => {
    // The simulated network, and a back end of the test's own that takes anything.
    const taken = [];
    const anything = () => ({
      storedInstances: async () => ['Loja'],
      openSession: (name, events) => ({
        start: async () => { events.state('open'); return null; },
        sendText: async (jid, text) => {
          taken.push(text);
          return { key: { remoteJid: jid, fromMe: true, id: `T${taken.length}` }, message: { conversation: text }, messageTimestamp: 1 };
        },
        stop: async () => {},
      }),
    });
    const sim = await start();
    const own = await start({ makeBackend: anything });
    try {
      await paired(sim, 'Loja');
      const smile = '😀';
      const cases = [
        // [text, status]
        ['a'.repeat(MAX_TEXT_CHARS), 201],
        [smile.repeat(MAX_TEXT_CHARS), 201], // characters, not UTF-16 units
        ['a'.repeat(MAX_TEXT_CHARS + 1), 400],
        [smile.repeat(MAX_TEXT_CHARS) + 'a', 400],
        ['a'.repeat(600 * 1024), 400],
        ['a'.repeat(30 * 1024 * 1024), 413], // not even read
      ];
      for (const g of [sim, own]) {
        for (const [text, status] of cases) {
          const r = await oneShot(g.port, 'POST', '/message/sendText/Loja', { number: CUSTOMER, text }, { timeoutMs: 120000 });
          assert.equal(r.status, status, `${text.length} units: ${r.error || r.text.slice(0, 100)}`);
          if (status === 400) assert.deepEqual(JSON.parse(r.text), { error: `text is longer than ${MAX_TEXT_CHARS} characters` });
        }
      }
      assert.equal((await sim.call('GET', '/sim/customers/5511988887777/inbox')).json.length, 2);
      assert.deepEqual(taken.map((t) => t.length), [MAX_TEXT_CHARS, 2 * MAX_TEXT_CHARS]);
    } finally {
      await sim.close();
      await own.close();
    }
  });

  test(`a number check asks at most ${MAX_NUMBERS_PER_CHECK} numbers; more is 400, a huge body 413, and polls go on meanwhile`, { timeout: 300000 }, async () => {
    const g = await start();
    try {
      await paired(g, 'Loja');
      const numbers = (n) => Array.from({ length: n }, (_, i) => String(5511900000000 + i));
      const ok = await g.call('POST', '/chat/checkNumber/Loja', { numbers: numbers(MAX_NUMBERS_PER_CHECK) });
      assert.equal(ok.status, 200);
      assert.equal(ok.json.length, MAX_NUMBERS_PER_CHECK);
      const more = await g.call('POST', '/chat/checkNumber/Loja', { numbers: numbers(MAX_NUMBERS_PER_CHECK + 1) });
      assert.deepEqual([more.status, more.json], [400, { error: `numbers holds more than ${MAX_NUMBERS_PER_CHECK} numbers; ask at most ${MAX_NUMBERS_PER_CHECK} at a time` }]);
      // Refused from its declared size; the client, still writing, reads the answer.
      const huge = await oneShot(g.port, 'POST', '/chat/checkNumber/Loja', { numbers: numbers(2000000) }, { timeoutMs: 120000 });
      assert.deepEqual([huge.status, huge.text], [413, JSON.stringify({ error: 'Request body larger than 1048576 bytes' })]);
    } finally {
      await g.close();
    }
  });

  test('twenty 16 MiB sends at once: bodies past the bytes in flight are refused with 503, the rest sent, polls answered meanwhile', { timeout: 600000 }, async (t) => {
    const g = await start();
    let senders = null;
    try {
      await paired(g, 'Loja');
      // The senders are another program, so their own work takes nothing from the gateway's thread.
      // Every other one waits for the go-ahead before its body, as the host's curl does with
      // a large body; the others write their bodies at once (fetch reads its answer only
      // once the whole body went out), so a refusal meets a client still writing.
      senders = spawn(process.execPath, ['-e', `
        const http = require('node:http');
        const media = require('node:crypto').randomBytes(16 * 1024 * 1024).toString('base64');
        const body = (i) => JSON.stringify({ number: '55119000000' + String(i).padStart(2, '0'), mediatype: 'document', media, fileName: 'f.pdf' });
        const bodies = Array.from({ length: 20 }, (_, i) => body(i));
        const [url, apikey] = process.argv.slice(1);
        const failed = (e) => e.message + (e.cause ? ': ' + (e.cause.code || e.cause.message) : '');
        const streamed = (b) => fetch(url, { method: 'POST', headers: { apikey, 'content-type': 'application/json' }, body: b }).then((r) => r.status, failed);
        const continued = (b) => new Promise((resolve) => {
          const req = http.request(url, { method: 'POST', agent: false, headers: { apikey, 'content-type': 'application/json', 'content-length': Buffer.byteLength(b), expect: '100-continue' } });
          req.on('continue', () => req.end(b));
          req.on('response', (res) => { res.resume(); res.on('end', () => { resolve(res.statusCode); req.destroy(); }); });
          req.on('error', (e) => resolve(failed(e)));
        });
        process.stdout.write('ready\\n');
        process.stdin.once('data', async () => {
          const sends = await Promise.all(bodies.map((b, i) => (i % 2 ? continued(b) : streamed(b))));
          process.stdout.write(JSON.stringify(sends) + '\\n');
          process.exit(0);
        });`, `${g.url}/message/sendMedia/Loja`, KEY], { stdio: ['pipe', 'pipe', 'inherit'] });
      let out = '';
      senders.stdout.on('data', (c) => { out += c; });
      await until(() => out.includes('ready'), { timeout: 300000, interval: 50 });
      let polling = true;
      const waits = [];
      const poller = (async () => {
        while (polling) {
          const t0 = Date.now();
          const r = await g.call('GET', `/messages/recent/Loja?since=${EPOCH}`);
          assert.equal(r.status, 200);
          waits.push(Date.now() - t0);
          await new Promise((res) => setTimeout(res, 20));
        }
      })();
      senders.stdin.write('go\n');
      await until(() => out.includes(']'), { timeout: 300000, interval: 50 });
      const sends = JSON.parse(out.slice(out.indexOf('[')));
      polling = false;
      await poller;
      const statuses = [...new Set(sends)].sort();
      t.diagnostic(`statuses ${sends.join(' ')}; longest poll ${Math.max(...waits)} ms of ${waits.length}`);
      assert.deepEqual(statuses, [201, 503]);
      const delivered = [];
      for (let i = 0; i < 20; i++) delivered.push((await g.call('GET', `/sim/customers/55119000000${String(i).padStart(2, '0')}/inbox`)).json.length);
      assert.deepEqual(delivered, sends.map((s) => (s === 201 ? 1 : 0)));
      // How long the polls waited meanwhile is a figure of bench/gateway.js.
      assert.ok(process.memoryUsage().rss < 1024 * 1024 * 1024, `${process.memoryUsage().rss} bytes`);
    } finally {
      if (senders && senders.exitCode === null) senders.kill('SIGKILL');
      await g.close();
    }
  });

  test('a client still writing its body reads the refusal before the connection ends', { timeout: 60000 }, async () => {
    const g = await start();
    try {
      await paired(g, 'Loja');
      const cases = [
        // [head, status]
        [`POST /message/sendMedia/Loja HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nContent-Type: application/json\r\nContent-Length: ${40 * 1024 * 1024}\r\n\r\n`, 413],
        [`POST /message/sendText/Loja HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nContent-Type: application/json\r\nContent-Length: ${4 * 1024 * 1024}\r\n\r\n`, 413],
        ['POST /message/sendText/Loja HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n', 401],
        // As curl sends a large body: the refusal comes instead of the go-ahead.
        [`POST /message/sendMedia/Loja HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nExpect: 100-continue\r\nContent-Length: ${40 * 1024 * 1024}\r\n\r\n`, 413],
        // An instance that does not exist is said as such, whatever the body's size.
        [`POST /message/sendMedia/Fantasma HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nContent-Type: application/json\r\nContent-Length: ${40 * 1024 * 1024}\r\n\r\n`, 404],
        [`POST /chat/checkNumber/Fantasma HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nExpect: 100-continue\r\nContent-Length: ${4 * 1024 * 1024}\r\n\r\n`, 404],
      ];
      for (const [head, status] of cases) {
        for (let round = 0; round < 5; round++) {
          const answer = await new Promise((resolve) => {
            const socket = net.connect(g.port, '127.0.0.1');
            let got = '';
            socket.on('data', (c) => { got += c.toString('latin1'); });
            socket.on('error', () => {});
            socket.on('close', () => resolve(got));
            socket.on('connect', () => {
              socket.write(head);
              const chunk = Buffer.alloc(256 * 1024, 0x61);
              let sent = 0;
              const pump = () => {
                while (!socket.destroyed && sent < 64 * 1024 * 1024) {
                  sent += chunk.length;
                  if (!socket.write(chunk)) return;
                }
              };
              socket.on('drain', pump);
              pump();
            });
          });
          assert.match(answer.split('\r\n')[0], new RegExp(`^HTTP/1\\.1 ${status} `), `${head.split('\r\n')[0]} round ${round}: ${JSON.stringify(answer.slice(0, 80))}`);
        }
      }
    } finally {
      await g.close();
    }
  });
});

test('a keyed client writing its refused body slowly reads the refusal and a clean end, never a reset', { timeout: 60000 }, async () => {
  // Its body comes slower than a keyless client's moment to linger, as on a busy machine.
  const g = await start({ limits: { lingerMs: 50 } });
  try {
    await paired(g, 'Loja');
    const size = 4 * 1024 * 1024;
    const result = await new Promise((resolve) => {
      const socket = net.connect(g.port, '127.0.0.1');
      const state = { got: '', sent: 0, error: null, ended: false };
      socket.on('data', (c) => { state.got += c.toString('latin1'); });
      socket.on('error', (e) => { state.error = e.code || e.message; });
      socket.on('end', () => { state.ended = true; });
      socket.on('close', () => resolve(state));
      socket.on('connect', async () => {
        socket.write(`POST /message/sendText/Loja HTTP/1.1\r\nHost: x\r\napikey: ${KEY}\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`);
        // The answer first, then the rest of the body in pieces, each after the gateway
        // took the last one.
        await until(() => state.got.includes('\r\n\r\n') || socket.destroyed, { timeout: 30000 });
        const piece = Buffer.alloc(size / 16, 0x61);
        for (let i = 0; i < 16 && !socket.destroyed; i++) {
          await new Promise((r) => socket.write(piece, r));
          state.sent += piece.length;
          await new Promise((r) => setTimeout(r, 20));
        }
      });
    });
    assert.match(result.got.split('\r\n')[0], /^HTTP\/1\.1 413 /, JSON.stringify(result.got.slice(0, 80)));
    assert.deepEqual([result.error, result.ended, result.sent], [null, true, size]);
  } finally {
    await g.close();
  }
});

test('log lines: bidirectional controls are escaped like line breaks', () => {
  const cases = [
    ['Loja\u202eanm', 'Loja\\u202eanm'],
    ['a\u2066b\u2067c\u2068d\u2069e', 'a\\u2066b\\u2067c\\u2068d\\u2069e'],
    ['\u200e\u200f\u061c\u202a\u202b\u202c\u202d', '\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d'],
    ['linha\nnova\u2028', 'linha\\nnova\\u2028'],
    ['Açaí 😀', 'Açaí 😀'],
  ];
  for (const [given, logged] of cases) assert.equal(oneLine(given), logged);
});
