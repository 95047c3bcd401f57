'use strict';
// The simulated WhatsApp network through its control API: what customers can write,
// dropped connections, a phone that unlinks, pairings across a restart, faults.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { start, paired, enc, until, tempDir } = require('./helpers');
const { folderName } = require('../src/pairing-folders');

const CUSTOMER = '5511988887777';
const JID = CUSTOMER + '@s.whatsapp.net';
const EPOCH = '2000-01-01T00:00:00.000Z';

describe('simulated WhatsApp network', () => {
  let g;
  before(async () => {
    g = await start();
    await paired(g, 'Loja');
  });
  after(async () => { await g.close(); });

  // A poll hands on what no poll had: what earlier tests left unpolled is passed over.
  const recent = async (name = 'Loja', since = EPOCH) => (await g.call('GET', `/messages/recent/${enc(name)}?since=${enc(since)}`)).json.filter((m) => m.receivedAt > since);

  test('customers write every kind of message, in private, in groups and to the status', async () => {
    const since = new Date().toISOString();
    const cases = [
      [{ text: 'oi' }, { remoteJid: JID }, { conversation: 'oi' }],
      [{ type: 'extendedText', text: 'veja https://x.test' }, { remoteJid: JID }, { extendedTextMessage: { text: 'veja https://x.test' } }],
      [{ type: 'image', caption: 'foto' }, { remoteJid: JID }, { imageMessage: { mimetype: 'image/jpeg', caption: 'foto' } }],
      [{ type: 'image' }, { remoteJid: JID }, { imageMessage: { mimetype: 'image/jpeg' } }],
      [{ type: 'video', caption: 'vídeo' }, { remoteJid: JID }, { videoMessage: { mimetype: 'video/mp4', seconds: 5, caption: 'vídeo' } }],
      [{ type: 'audio' }, { remoteJid: JID }, { audioMessage: { mimetype: 'audio/ogg; codecs=opus', seconds: 3, ptt: true } }],
      [{ type: 'sticker' }, { remoteJid: JID }, { stickerMessage: { mimetype: 'image/webp' } }],
      [{ type: 'document', fileName: 'nota.pdf' }, { remoteJid: JID }, { documentMessage: { mimetype: 'application/pdf', fileName: 'nota.pdf' } }],
      [{ chat: 'group', text: 'no grupo' }, { remoteJid: '120363000000000001@g.us', participant: JID }, { conversation: 'no grupo' }],
      [{ chat: 'status', type: 'image', caption: 'story' }, { remoteJid: 'status@broadcast', participant: JID }, { imageMessage: { mimetype: 'image/jpeg', caption: 'story' } }],
    ];
    for (const [fields] of cases) {
      const r = await g.call('POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, pushName: 'Ana', ...fields });
      assert.equal(r.status, 201, r.text);
    }
    const got = await recent('Loja', since);
    assert.equal(got.length, cases.length);
    cases.forEach(([fields, key, message], i) => {
      const { id, ...rest } = got[i].key;
      assert.match(id, /^SIM[0-9A-F]{20}$/);
      assert.deepEqual(rest, { ...key, fromMe: false }, JSON.stringify(fields));
      assert.deepEqual(got[i].message, message, JSON.stringify(fields));
      assert.equal(got[i].pushName, 'Ana');
    });
  });

  test('a phone\'s wrappers (disappearing, view once, captioned document, edit) reach the poll as the plain content', async () => {
    const since = new Date().toISOString();
    const cases = [
      [{ wrap: 'ephemeral', type: 'extendedText', text: 'sumindo' }, { extendedTextMessage: { text: 'sumindo' } }],
      [{ wrap: 'ephemeral', text: 'oi' }, { conversation: 'oi' }],
      [{ wrap: 'viewOnce', type: 'image', caption: 'foto' }, { imageMessage: { mimetype: 'image/jpeg', caption: 'foto' } }],
      [{ wrap: 'viewOnceV2', type: 'video' }, { videoMessage: { mimetype: 'video/mp4', seconds: 5 } }],
      [{ wrap: 'viewOnceV2Extension', type: 'audio' }, { audioMessage: { mimetype: 'audio/ogg; codecs=opus', seconds: 3, ptt: true } }],
      [{ wrap: ['ephemeral', 'viewOnceV2'], type: 'image' }, { imageMessage: { mimetype: 'image/jpeg' } }],
      [{ wrap: 'documentWithCaption', type: 'document', caption: 'segue' }, { documentMessage: { mimetype: 'application/pdf', fileName: 'documento.pdf', caption: 'segue' } }],
      [{ wrap: 'edit', edits: 'SIMORIGINAL', text: 'corrigido' }, { conversation: 'corrigido' }],
      [{ wrap: ['ephemeral', 'edit'], text: 'sumindo e corrigido' }, { conversation: 'sumindo e corrigido' }],
    ];
    for (const [fields, message] of cases) {
      const r = await g.call('POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, ...fields });
      assert.equal(r.status, 201, r.text);
      assert.deepEqual(r.json.message, message, JSON.stringify(fields));
    }
    const got = await recent('Loja', since);
    assert.deepEqual(got.map((m) => m.message), cases.map(([, m]) => m));
    for (const wrap of ['disappearing', ['ephemeral', 'ephemeral', 'ephemeral', 'ephemeral', 'ephemeral'], 3]) {
      const r = await g.call('POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, text: 'x', wrap });
      assert.equal(r.status, 400, JSON.stringify(wrap));
    }
  });

  test('what the number sends is in the poll as its own message', async () => {
    const since = new Date().toISOString();
    const sent = await g.call('POST', '/message/sendText/Loja', { number: JID, text: 'resposta' });
    const own = (await recent('Loja', since)).filter((m) => m.key.fromMe);
    assert.deepEqual(own.map((m) => [m.key.id, m.message.conversation]), [[sent.json.key.id, 'resposta']]);
  });

  test('audio with a text reaches the customer as the audio and then the text; its type is read from its bytes', async () => {
    const customer = '5511977770001';
    const opus = Buffer.concat([Buffer.from('OggS'), Buffer.alloc(24), Buffer.from('OpusHead')]).toString('base64');
    const mp3 = Buffer.concat([Buffer.from('ID3'), Buffer.alloc(20)]).toString('base64');
    const a = await g.call('POST', '/message/sendMedia/Loja', { number: customer, mediatype: 'audio', media: opus, caption: 'ouça' });
    assert.equal(a.status, 201, a.text);
    assert.equal((await g.call('POST', '/message/sendMedia/Loja', { number: customer, mediatype: 'audio', media: mp3 })).status, 201);
    const inbox = (await g.call('GET', `/sim/customers/${customer}/inbox`)).json;
    assert.deepEqual(inbox.map((e) => e.message), [
      { audioMessage: { mimetype: 'audio/ogg; codecs=opus' } }, { conversation: 'ouça' }, { audioMessage: { mimetype: 'audio/mpeg' } },
    ]);
    assert.equal(inbox[0].id, a.json.key.id);
  });

  test('a customer WhatsApp addresses by its LID: no phone in the poll, replies to the LID reach the customer', async () => {
    const since = new Date().toISOString();
    const w = await g.call('POST', '/sim/messages', { instance: 'Loja', from: '5511966665555', chat: 'lid', text: 'oi pelo lid' });
    assert.equal(w.status, 201, w.text);
    const [m] = await recent('Loja', since);
    assert.match(m.key.remoteJid, /^\d{15}@lid$/);
    assert.equal(m.key.remoteJidAlt, undefined);
    assert.ok(!m.key.remoteJid.includes('66665555'));
    const again = await g.call('POST', '/sim/messages', { instance: 'Loja', from: '5511966665555', chat: 'lid', text: 'de novo' });
    assert.equal(again.json.key.remoteJid, m.key.remoteJid, 'the same LID for the same customer');
    assert.equal((await g.call('POST', '/message/sendText/Loja', { number: m.key.remoteJid, text: 'olá' })).status, 201);
    const inbox = (await g.call('GET', '/sim/customers/5511966665555/inbox')).json;
    assert.deepEqual(inbox.map((e) => e.message), [{ conversation: 'olá' }]);
  });

  test('control calls refuse what cannot happen', async () => {
    await g.call('POST', '/instance/create', { instanceName: 'SemQR' });
    await g.call('POST', '/instance/create', { instanceName: 'OutroQR' });
    const cases = [
      ['POST', '/sim/scan', {}, 409, 'Several QR codes are shown: name the instance'],
      ['POST', '/sim/scan', { instance: 'Loja' }, 409, 'That QR code is not shown (expired or already scanned)'],
      ['POST', '/sim/scan', { instance: 'ghost' }, 404, 'Instance "ghost" does not exist'],
      ['POST', '/sim/messages', { instance: 'SemQR', from: CUSTOMER, text: 'x' }, 409, 'Instance "SemQR" is not paired'],
      ['POST', '/sim/messages', { instance: 'Loja', text: 'x' }, 400, 'from must be the customer\'s phone number'],
      ['POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, type: 'poll' }, 400, 'type must be one of text, extendedText, image, video, audio, sticker, document'],
      ['POST', '/sim/faults', { route: 'GET /', kind: 'explode' }, 400, 'kind must be one of delay, html, error, message, empty, drop'],
      ['POST', '/sim/faults', { route: '/x', kind: 'drop' }, 400, 'route must be "METHOD /path", e.g. "POST /message/sendText/*"'],
    ];
    for (const [method, route, body, status, error] of cases) {
      assert.deepEqual(await g.call(method, route, body).then((r) => [r.status, r.json]), [status, { error }], JSON.stringify(body));
    }
    await g.call('DELETE', '/instance/delete/OutroQR');
    assert.equal((await g.call('POST', '/sim/scan', {})).json.instanceName, 'SemQR', 'the only QR shown');
  });

  test('a dropped connection reconnects by itself and delivers what was written meanwhile', async () => {
    const since = new Date().toISOString();
    await g.call('POST', '/sim/instances/Loja/drop', { reconnectMs: 800 });
    assert.equal((await g.call('GET', '/instance/connectionState/Loja')).json.instance.state, 'connecting');
    await g.call('POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, text: 'enquanto caiu' });
    assert.deepEqual(await recent('Loja', since), []);
    await until(async () => (await g.call('GET', '/instance/connectionState/Loja')).json.instance.state === 'open');
    assert.deepEqual((await recent('Loja', since)).map((m) => m.message.conversation), ['enquanto caiu']);
  });

  test('faults on demand: slow, HTML at the root, refusals, an empty body, a dropped connection', async () => {
    try {
      await g.call('POST', '/sim/faults', { route: 'GET /', kind: 'delay', ms: 150, times: 1 });
      const t0 = Date.now();
      assert.equal((await g.call('GET', '/')).status, 200);
      assert.ok(Date.now() - t0 >= 140);

      await g.call('POST', '/sim/faults', { route: 'GET /', kind: 'html', times: 1 });
      const html = await g.call('GET', '/');
      assert.deepEqual([html.status, html.type.split(';')[0], html.json], [200, 'text/html', undefined]);

      const refusals = [
        [{ kind: 'error', status: 500, text: 'falhou' }, 500, { error: 'falhou' }],
        [{ kind: 'message', status: 400, text: 'número inválido' }, 400, { message: 'número inválido' }],
        [{ kind: 'empty', status: 500 }, 500, undefined],
      ];
      for (const [fault, status, json] of refusals) {
        await g.call('POST', '/sim/faults', { route: 'POST /message/sendText/*', times: 1, ...fault });
        const r = await g.call('POST', '/message/sendText/Loja', { number: JID, text: 'x' });
        assert.deepEqual([r.status, r.json, r.text === '' || json !== undefined], [status, json, true], fault.kind);
      }

      await g.call('POST', '/sim/faults', { route: '* /instance/connectionState/*', kind: 'drop' });
      await assert.rejects(g.call('GET', '/instance/connectionState/Loja'));
      // The key check and control calls stand in front of every fault.
      assert.equal((await g.call('GET', '/instance/connectionState/Loja', undefined, { key: 'x' })).status, 401);
      assert.equal((await g.call('GET', '/sim')).status, 200);
    } finally {
      await g.call('DELETE', '/sim/faults');
    }
    assert.equal((await g.call('GET', '/instance/connectionState/Loja')).status, 200);
  });

  test('every control field is checked; nothing malformed is stored for a later poll', async () => {
    const deep = `{"instance":"Loja","from":"${CUSTOMER}","text":${'{"text":'.repeat(20000)}"fundo"${'}'.repeat(20000)}}`;
    const write = (fields) => ['POST', '/sim/messages', { instance: 'Loja', from: CUSTOMER, ...fields }];
    const cases = [
      [['POST', '/sim/messages', deep], 'JSON body nested deeper than 64 levels'],
      [write({ text: ['a'] }), 'text must be a text'],
      [write({ text: 'x'.repeat(65537) }), 'text is longer than 65536 characters'],
      [write({ type: 'image', caption: { a: 1 } }), 'caption must be a text'],
      [write({ pushName: { name: 'Ana' } }), 'pushName must be a text'],
      [write({ chat: 'group', group: { id: 1 } }), 'group must be a text'],
      [write({ chat: 'group', group: 'status@broadcast' }), 'group must be a group chat id (digits@g.us)'],
      [write({ chat: ['private'] }), 'chat must be private, group, status or lid'],
      [write({ type: { t: 'text' } }), 'type must be one of text, extendedText, image, video, audio, sticker, document'],
      [write({ from: { n: CUSTOMER } }), 'from must be a phone number of 1 to 20 digits'],
      [write({ from: '1'.repeat(21) }), 'from must be a phone number of 1 to 20 digits'],
      [['POST', '/sim/messages', { instance: { name: 'Loja' }, from: CUSTOMER, text: 'x' }], 'instance must be an instance name'],
      [['POST', '/sim/scan', { phone: { n: 1 } }], 'phone must be a phone number of 1 to 20 digits'],
      [['POST', '/sim/scan', { instance: ['Loja'] }], 'instance must be a text'],
      [['PUT', `/sim/numbers/${CUSTOMER}`, { whatsapp: 'yes' }], 'whatsapp must be true or false'],
      [['PUT', `/sim/numbers/${CUSTOMER}`, { profilePicUrl: 7 }], 'profilePicUrl must be a text'],
      [['PUT', '/sim/numbers/abc', { whatsapp: true }], 'phone must be a phone number of 1 to 20 digits'],
      [['POST', '/sim/instances/Loja/drop', { reconnectMs: 'logo' }], 'reconnectMs must be a number of milliseconds from 0 to 600000'],
      [['PUT', '/sim/settings', { receiptStepMs: -1 }], 'receiptStepMs must be a number of milliseconds from 0 to 600000'],
      [['POST', '/sim/faults', { route: 'GET /', kind: 'error', status: 99 }], 'status must be an HTTP status from 200 to 599'],
      [['POST', '/sim/faults', { route: 'GET /', kind: 'error', status: '500' }], 'status must be an HTTP status from 200 to 599'],
      [['POST', '/sim/faults', { route: 'GET /', kind: 'delay', ms: 1e12 }], 'ms must be a number of milliseconds from 0 to 600000'],
      [['POST', '/sim/faults', { route: 'GET /', kind: 'drop', times: 0 }], 'times must be a whole number from 1'],
      [['POST', '/sim/faults', { route: 'GET /', kind: 'error', text: { t: 1 } }], 'text must be a text'],
      [['POST', '/sim/faults', { route: ['GET /'], kind: 'drop' }], 'route must be "METHOD /path", e.g. "POST /message/sendText/*"'],
    ];
    const since = new Date().toISOString();
    for (const [[method, route, body], error] of cases) {
      assert.deepEqual(await g.call(method, route, body).then((r) => [r.status, r.json]), [400, { error }], `${method} ${route} ${JSON.stringify(body).slice(0, 80)}`);
    }
    const polled = await g.call('GET', `/messages/recent/Loja?since=${enc(since)}`);
    assert.deepEqual([polled.status, polled.json], [200, []]);
    assert.equal((await g.call('GET', '/')).status, 200, 'no fault was set');
  });

  test('what customers received is bounded: oldest sends dropped first, the newest kept', async () => {
    const { INBOX_MAX_ENTRIES } = require('../src/backends/simulated/network');
    const session = g.backend.session('Loja');
    for (let i = 0; i < INBOX_MAX_ENTRIES + 5; i++) await session.sendText('5511977770000@s.whatsapp.net', `n${i}`);
    const inbox = (await g.call('GET', '/sim/customers/5511977770000/inbox')).json;
    assert.equal(inbox.length, INBOX_MAX_ENTRIES);
    assert.deepEqual([inbox[0].message.conversation, inbox.at(-1).message.conversation], ['n5', `n${INBOX_MAX_ENTRIES + 4}`]);
  });

  test('LID chats are bounded: the customer who wrote by LID longest ago is forgotten first', async () => {
    const { LID_MAX_ENTRIES } = require('../src/backends/simulated/network');
    const { lidOf } = require('../src/backends/simulated/messages');
    await paired(g, 'Lids');
    const customer = (i) => '5511' + String(900000000 + i);
    const write = (i) => g.backend.write({ instance: 'Lids', from: customer(i), chat: 'lid', text: 'oi' });
    // 0 writes again after 1, so 1 is the oldest when one more than the bound have written.
    await write(0);
    await write(1);
    await write(0);
    for (let i = 2; i <= LID_MAX_ENTRIES; i++) await write(i);
    assert.equal(g.backend.lids.size, LID_MAX_ENTRIES);
    for (const [i, reached] of [[0, true], [1, false], [2, true], [LID_MAX_ENTRIES, true]]) {
      const sent = await g.call('POST', '/message/sendText/Lids', { number: lidOf(customer(i)), text: 'olá ' + i });
      assert.equal(sent.status, 201, sent.text);
      const inbox = (await g.call('GET', `/sim/customers/${customer(i)}/inbox`)).json;
      assert.deepEqual(inbox.map((e) => e.message), reached ? [{ conversation: 'olá ' + i }] : [], `customer ${i}`);
    }
  });

  test('a phone that unlinks the device leaves the instance closed and unpaired', async () => {
    await paired(g, 'Unlink');
    const folder = path.join(g.config.pairingsDir, folderName('Unlink'));
    assert.equal(fs.existsSync(folder), true);
    await g.call('POST', '/sim/instances/Unlink/unlink');
    assert.equal((await g.call('GET', '/instance/connectionState/Unlink')).json.instance.state, 'close');
    assert.equal(fs.existsSync(folder), false);
    assert.equal((await g.call('POST', '/sim/messages', { instance: 'Unlink', from: CUSTOMER, text: 'x' })).status, 409);
  });
});

describe('simulated pairings across a restart', () => {
  test('a paired instance is open again without a scan; an unpaired or logged-out one is gone', async () => {
    const dir = tempDir();
    const first = await start({ dir });
    try {
      await paired(first, 'Loja', '5521977776666');
      await paired(first, 'Saiu');
      await first.call('DELETE', '/instance/logout/Saiu');
      await first.call('POST', '/instance/create', { instanceName: 'Nunca' });
    } finally {
      await first.close();
    }
    const second = await start({ dir });
    try {
      assert.deepEqual(second.gateway.list(), [{ instanceName: 'Loja', state: 'open' }]);
      assert.equal((await second.call('GET', '/sim')).json.instances[0].phone, '5521977776666');
      for (const name of ['Saiu', 'Nunca']) assert.equal((await second.call('GET', `/instance/connectionState/${name}`)).status, 404);
    } finally {
      await second.close();
    }
  });
});

describe('damaged files at start', () => {
  test('each pairing is read on its own: a damaged one is logged and skipped, the others start', async () => {
    const dir = tempDir();
    const first = await start({ dir });
    try {
      for (const name of ['Boa', 'Truncada', 'Objeto', 'Funda']) await paired(first, name);
    } finally {
      await first.close();
    }
    const file = (name) => path.join(first.config.pairingsDir, folderName(name), 'pairing.json');
    fs.writeFileSync(file('Truncada'), '{"phone":"5511');
    fs.writeFileSync(file('Objeto'), JSON.stringify({ phone: { digits: '5511' }, pushName: 'x' }));
    fs.writeFileSync(file('Funda'), '['.repeat(100000) + ']'.repeat(100000));
    fs.writeFileSync(path.join(dir, 'gateway', 'receipt-times.json'), '{"after":');
    const lines = [];
    const second = await start({ dir, log: (l) => lines.push(l) });
    try {
      assert.deepEqual(second.gateway.list(), [{ instanceName: 'Boa', state: 'open' }]);
      for (const name of ['Truncada', 'Objeto', 'Funda']) {
        assert.ok(lines.some((l) => l.startsWith(`instance ${name}: simulated pairing skipped`)), `${name}: ${lines.join(' | ')}`);
      }
      assert.ok(lines.some((l) => /receipt-times\.json is unreadable/.test(l)), lines.join(' | '));
      await second.call('POST', '/sim/messages', { instance: 'Boa', from: CUSTOMER, text: 'ainda aqui' });
      assert.deepEqual((await second.call('GET', `/messages/recent/Boa?since=${enc(EPOCH)}`)).json.map((m) => m.message.conversation), ['ainda aqui']);
    } finally {
      await second.close();
    }
  });
});

describe('the gateway program', () => {
  test('prints where it listens, serves on loopback only, and exits 1 when its port is taken', async () => {
    const { startSimulatedGateway } = require('../../tests/fakes/gateway');
    const running = await startSimulatedGateway({ dataHome: tempDir() });
    try {
      assert.match(running.url, /^http:\/\/127\.0\.0\.1:\d+$/);
      assert.equal((await running.sim.call('GET', '/')).status, 200);
      assert.match(running.log(), /simulated WhatsApp network/);
      assert.doesNotMatch(running.log(), /0123456789ABCDEF/, 'the key is never logged');
      const other = await new Promise((resolve) => {
        const s = net.connect(running.port, '127.0.0.2');
        s.once('connect', () => { s.destroy(); resolve('connected'); });
        s.once('error', (e) => resolve(e.code));
      });
      assert.equal(other, 'ECONNREFUSED');
      await assert.rejects(startSimulatedGateway({ port: running.port, dataHome: tempDir() }), /exited with 1: .*could not start/s);
      // A name with line breaks stays inside its own log line.
      const forged = 'x\n[gateway] instance Forjada: open\r\u2028y';
      assert.equal((await running.sim.call('POST', '/instance/create', { instanceName: forged })).status, 201);
      await running.sim.scan({ instance: forged });
      await until(async () => running.log().includes('y: open'));
      const lines = running.log().split('\n');
      assert.ok(lines.some((l) => l.includes('instance x\\n[gateway] instance Forjada: open\\r\\u2028y: open')), running.log());
      assert.equal(lines.some((l) => l.startsWith('[gateway] instance Forjada')), false);

      // The demo's command says what it found, also when nothing has arrived yet.
      const { execFileSync, spawnSync } = require('node:child_process');
      const sim = path.join(__dirname, '..', 'sim');
      const env = { ...process.env, XDG_DATA_HOME: running.dataHome, ZELVO_GATEWAY_PORT: String(running.port) };
      assert.equal(execFileSync(sim, ['inbox', '5511900001111'], { env, encoding: 'utf8' }),
        'nothing has arrived for 5511900001111 yet (the agent answers after its reply delay)\n');
      await running.close();
      const down = spawnSync(sim, ['status'], { env, encoding: 'utf8' });
      assert.equal(down.status, 1);
      assert.match(down.stderr, /the app starts it when you press "Conectar" on the Connections page, or at sign-in when a number is already paired/);
    } finally {
      await running.close();
    }
  });
});
