'use strict';
// The real back end's mapping, against a stand-in of the library's socket: events in,
// calls out. The library's own helpers (credentials, JSON of bytes) are the real ones;
// its socket factory is never called, so nothing connects to the outside.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Boom } = require('@hapi/boom');
const { start, enc, until, tempDir } = require('./helpers');
const { BaileysBackend } = require('../src/backends/baileys/backend');
const { folderName } = require('../src/pairing-folders');
const { reconnectDelay } = require('../src/backends/baileys/reconnect');

const PHONE_JID = '5511999990000:7@s.whatsapp.net';
const long = (n) => ({ low: n, high: 0, unsigned: true, toNumber: () => n });
const closed = (statusCode, text = 'Connection Closed') => ({ connection: 'close', lastDisconnect: { error: new Boom(text, { statusCode }), date: new Date() } });
const silent = { level: 'silent', child: () => silent, trace() {}, debug() {}, info() {}, warn() {}, error() {}, fatal() {} };

// The library's socket as far as the back end uses it: its real event buffer, its real
// LID mapping store over the instance's key store, and answers shaped as the library
// gives them. It never opens a connection.
class StandInSocket {
  constructor(config, realLib, LIDMappingStore) {
    this.config = config;
    this.lib = realLib;
    this.ev = realLib.makeEventBuffer(silent);
    this.signalRepository = { lidMapping: new LIDMappingStore(config.auth.keys, silent, async () => []) };
    this.sent = [];
    this.queries = [];
    this.numbers = {};
    this.pictures = {};
    this.ended = false;
    this.loggedOut = false;
  }

  emit(event, data) { this.ev.emit(event, data); }

  // The phone scanned: the library stores the account and asks for a restart.
  scanned() {
    this.config.auth.creds.me = { id: PHONE_JID, name: 'Loja' };
    this.emit('creds.update', { me: this.config.auth.creds.me });
    this.emit('connection.update', closed(515, 'Stream Errored (restart required)'));
  }

  // As the library: a proto message, status PENDING, and the own upsert right after.
  async sendMessage(jid, content) {
    this.sent.push({ jid, content });
    const kind = Object.keys(content)[0];
    const message = this.lib.proto.Message.fromObject(content.text !== undefined
      ? { conversation: content.text }
      : { [kind + 'Message']: { mimetype: content.mimetype, ...(content.ptt ? { ptt: true } : {}), ...(content.caption ? { caption: content.caption } : {}) } });
    const full = { key: { remoteJid: jid, fromMe: true, id: `3EB0${this.sent.length}` }, message, messageTimestamp: long(1700000000), status: 1 };
    process.nextTick(() => this.emit('messages.upsert', { messages: [{ ...full, key: { ...full.key } }], type: 'append' }));
    return full;
  }

  // Only the numbers WhatsApp has, each under the chat id WhatsApp keeps for it.
  async onWhatsApp(...numbers) {
    this.queries.push(numbers);
    return numbers.filter((n) => this.numbers[n]).map((n) => ({ jid: this.numbers[n], exists: true }));
  }

  async profilePictureUrl(jid, type) {
    if (type !== 'image') throw new Error('asked for the preview');
    const picture = this.pictures[jid];
    if (picture === undefined) throw new Boom('item-not-found', { data: 404 });
    if (picture === 'hidden') throw new Boom('not-authorized', { data: 401 });
    if (picture === 'closed') throw new Boom('Connection Closed', { statusCode: 428 });
    if (picture === 'timeout') throw new Boom('Timed Out', { statusCode: 408, data: { stack: 'at query' } });
    return picture;
  }

  async logout() {
    this.loggedOut = true;
    this.emit('connection.update', closed(401, 'Intentional Logout'));
  }

  end() { this.ended = true; }
}

function standInLibrary(realLib, LIDMappingStore) {
  const sockets = [];
  return {
    sockets,
    lib: {
      BufferJSON: realLib.BufferJSON,
      initAuthCreds: realLib.initAuthCreds,
      proto: realLib.proto,
      Browsers: realLib.Browsers,
      makeCacheableSignalKeyStore: realLib.makeCacheableSignalKeyStore,
      makeWASocket: (config) => { const s = new StandInSocket(config, realLib, LIDMappingStore); sockets.push(s); return s; },
    },
  };
}

function manualTimers() {
  const pending = [];
  return {
    pending,
    setTimeout: (fn, ms) => { const t = { fn, ms }; pending.push(t); return t; },
    clearTimeout: (t) => { const i = pending.indexOf(t); if (i >= 0) pending.splice(i, 1); },
    runAll: () => { for (const t of pending.splice(0)) t.fn(); },
  };
}

describe('real back end over a stand-in socket', () => {
  let realLib;
  let LIDMappingStore;
  before(async () => {
    realLib = await import('baileys');
    ({ LIDMappingStore } = await import('baileys/lib/Signal/lid-mapping.js'));
  });

  // options: ffmpeg (the voice-note converter, none by default), clock.
  async function gatewayWith(dir, { ffmpeg = null, clock = Date.now } = {}) {
    const library = standInLibrary(realLib, LIDMappingStore);
    const timers = manualTimers();
    const lines = [];
    const log = (line) => lines.push(line);
    const g = await start({
      dir,
      log,
      makeBackend: (pairingsDir) => new BaileysBackend({ pairingsDir, log, lib: library.lib, timers, random: () => 0, ffmpeg, clock }),
    });
    return { g, library, timers, lines, socket: () => library.sockets.at(-1) };
  }

  // Creates the instance, answers its QR and pairs it.
  async function pairedInstance(t, name) {
    const creating = t.g.call('POST', '/instance/create', { instanceName: name, qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    await until(() => t.socket() && t.g.gateway.has(name));
    t.socket().emit('connection.update', { qr: '2@QRTEXT,abc,def' });
    const created = await creating;
    t.socket().scanned();
    t.timers.runAll();
    await until(() => t.library.sockets.length >= 2);
    t.socket().emit('connection.update', { connection: 'open' });
    return created;
  }

  const stateOf = async (g, name) => (await g.call('GET', `/instance/connectionState/${enc(name)}`)).json.instance.state;

  test('pairing: the QR text is the payload, the pairing is stored privately and survives a restart', async () => {
    const dir = tempDir();
    const t = await gatewayWith(dir);
    const name = '../Loja/ 1';
    let folder;
    try {
      const created = await pairedInstance(t, name);
      assert.equal(created.status, 201);
      assert.deepEqual(created.json.qrcode, { base64: '2@QRTEXT,abc,def' });
      assert.equal(await stateOf(t.g, name), 'open');
      // The restart the library asked for happened at once, on the stored credentials.
      assert.equal(t.library.sockets.length, 2);
      assert.equal(t.library.sockets[1].config.auth.creds.me.id, PHONE_JID);
      folder = path.join(t.g.config.pairingsDir, folderName(name));
      await until(() => fs.existsSync(path.join(folder, 'creds.json')));
      assert.deepEqual(fs.readdirSync(t.g.config.pairingsDir), [folderName(name)]);
      assert.equal(fs.statSync(t.g.config.pairingsDir).mode & 0o777, 0o700);
      assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
      for (const f of fs.readdirSync(folder)) assert.equal(fs.statSync(path.join(folder, f)).mode & 0o777, 0o600, f);
      assert.equal(fs.existsSync(path.join(dir, 'Loja')), false);
      // Signal keys the library stores land in the folder, under names made of hex.
      await t.socket().config.auth.keys.set({ session: { '5511988887777.0': { a: Buffer.from([1, 2]) } }, 'pre-key': { '../../x': { b: 1 } } });
      assert.deepEqual((await t.socket().config.auth.keys.get('session', ['5511988887777.0']))['5511988887777.0'], { a: Buffer.from([1, 2]) });
      for (const f of fs.readdirSync(folder)) assert.match(f, /^(instance\.json|creds\.json|sent-messages\.jsonl|k-[0-9a-f]+-[0-9a-f]+\.json)$/, f);
    } finally {
      await t.g.close();
    }
    assert.equal(t.library.sockets.at(-1).ended, true, 'shutdown ends the connection');
    assert.equal(t.library.sockets.at(-1).loggedOut, false, 'shutdown keeps the pairing');

    const again = await gatewayWith(dir);
    try {
      await until(() => again.socket());
      assert.equal(again.socket().config.auth.creds.me.id, PHONE_JID);
      again.socket().emit('connection.update', { connection: 'open' });
      assert.equal(await stateOf(again.g, name), 'open');
      const connect = await again.g.call('GET', `/instance/connect/${enc(name)}`);
      assert.equal(connect.json.base64, undefined);

      const logout = await again.g.call('DELETE', `/instance/logout/${enc(name)}`);
      assert.equal(logout.status, 200);
      assert.equal(again.socket().loggedOut, true);
      assert.equal(await stateOf(again.g, name), 'close');
      assert.equal(fs.existsSync(folder), false, 'logout forgets the pairing');
    } finally {
      await again.g.close();
    }
    const third = await gatewayWith(dir);
    try {
      assert.equal(third.library.sockets.length, 0, 'nothing to restore after a logout');
      assert.equal(third.g.gateway.has(name), false);
    } finally {
      await third.g.close();
    }
  });

  test('connection updates: drops reconnect with back-off, a logout from the phone closes and forgets', async () => {
    const t = await gatewayWith(tempDir());
    try {
      await pairedInstance(t, 'Loja');
      const folder = path.join(t.g.config.pairingsDir, folderName('Loja'));
      t.socket().emit('connection.update', closed(428));
      assert.equal(await stateOf(t.g, 'Loja'), 'connecting');
      assert.deepEqual(t.timers.pending.map((p) => p.ms), [1000]);
      t.timers.runAll();
      await until(() => t.library.sockets.length === 3);
      t.socket().emit('connection.update', { connection: 'open' });
      assert.equal(await stateOf(t.g, 'Loja'), 'open');

      t.socket().emit('connection.update', closed(440));
      assert.equal(await stateOf(t.g, 'Loja'), 'close', 'replaced by another client: stop');
      assert.equal(t.timers.pending.length, 0);
      assert.equal(fs.existsSync(folder), true);

      const qrless = t.g.call('GET', '/instance/connect/Loja');
      await until(() => t.library.sockets.length === 4);
      t.socket().emit('connection.update', { connection: 'open' });
      assert.equal((await qrless).json.instance.state, 'open');
      t.socket().emit('connection.update', closed(401));
      await until(async () => !fs.existsSync(folder));
      assert.equal(await stateOf(t.g, 'Loja'), 'close');
    } finally {
      await t.g.close();
    }
  });

  test('an unscanned QR that runs out closes; connect starts over with a new code', async () => {
    const t = await gatewayWith(tempDir());
    try {
      const creating = t.g.call('POST', '/instance/create', { instanceName: 'Nova' });
      await until(() => t.socket());
      t.socket().emit('connection.update', { qr: 'QR-1' });
      assert.equal((await creating).json.qrcode.base64, 'QR-1');
      t.socket().emit('connection.update', { qr: 'QR-2' });
      assert.equal((await t.g.call('GET', '/instance/connect/Nova')).json.base64, 'QR-2', 'the code shown now');
      t.socket().emit('connection.update', closed(408));
      assert.equal(await stateOf(t.g, 'Nova'), 'close');
      assert.equal(t.timers.pending.length, 0);
      const connect = t.g.call('GET', '/instance/connect/Nova');
      await until(() => t.library.sockets.length === 2);
      t.socket().emit('connection.update', { qr: 'QR-3' });
      assert.equal((await connect).json.base64, 'QR-3');
    } finally {
      await t.g.close();
    }
  });

  describe('a paired instance', () => {
    let t;
    before(async () => {
      t = await gatewayWith(tempDir());
      await pairedInstance(t, 'Loja');
    });
    after(async () => { await t.g.close(); });

    test('message upserts reach the poll as the socket gives them, bytes and long numbers as JSON', async () => {
      const since = new Date(Date.now() - 1).toISOString();
      const messages = [
        { key: { remoteJid: '5511988887777@s.whatsapp.net', fromMe: false, id: 'A1' }, pushName: 'Ana', message: { conversation: 'oi' }, messageTimestamp: long(1700000001) },
        { key: { remoteJid: '120363000000000001@g.us', fromMe: false, id: 'A2', participant: '5511988887777@s.whatsapp.net' }, message: { extendedTextMessage: { text: 'grupo' } }, messageTimestamp: 1700000002 },
        { key: { remoteJid: 'status@broadcast', fromMe: false, id: 'A3', participant: '5511988887777@s.whatsapp.net' }, message: { imageMessage: { caption: 'status', jpegThumbnail: new Uint8Array([255, 216]) } }, messageTimestamp: long(1700000003) },
        { key: { remoteJid: '5511988887777@s.whatsapp.net', fromMe: true, id: 'A4' }, message: { conversation: 'minha' }, messageTimestamp: long(1700000004) },
        { key: { remoteJid: '123456789012345@lid', remoteJidAlt: '5511977776666@s.whatsapp.net', fromMe: false, id: 'A5', addressingMode: 'lid' }, pushName: 'Bia', message: { audioMessage: { seconds: 4, ptt: true } }, messageTimestamp: long(1700000005) },
      ];
      t.socket().emit('messages.upsert', { messages: messages.slice(0, 3), type: 'notify' });
      t.socket().emit('messages.upsert', { messages: messages.slice(3), type: 'append' });
      const got = (await t.g.call('GET', `/messages/recent/Loja?since=${enc(since)}`)).json;
      assert.deepEqual(got.map(({ receivedAt, ...m }) => m), [
        { key: { remoteJid: '5511988887777@s.whatsapp.net', fromMe: false, id: 'A1' }, pushName: 'Ana', message: { conversation: 'oi' }, messageTimestamp: 1700000001 },
        { key: { remoteJid: '120363000000000001@g.us', fromMe: false, id: 'A2', participant: '5511988887777@s.whatsapp.net' }, message: { extendedTextMessage: { text: 'grupo' } }, messageTimestamp: 1700000002 },
        { key: { remoteJid: 'status@broadcast', fromMe: false, id: 'A3', participant: '5511988887777@s.whatsapp.net' }, message: { imageMessage: { caption: 'status', jpegThumbnail: '/9g=' } }, messageTimestamp: 1700000003 },
        { key: { remoteJid: '5511988887777@s.whatsapp.net', fromMe: true, id: 'A4' }, message: { conversation: 'minha' }, messageTimestamp: 1700000004 },
        { key: { remoteJid: '5511977776666@s.whatsapp.net', remoteJidAlt: '123456789012345@lid', fromMe: false, id: 'A5', addressingMode: 'lid' }, pushName: 'Bia', message: { audioMessage: { seconds: 4, ptt: true } }, messageTimestamp: 1700000005 },
      ]);
    });

    test('sends: text and media go to the socket; message updates become status codes', async () => {
      const jid = '5511988887777@s.whatsapp.net';
      const sent = await t.g.call('POST', '/message/sendText/Loja', { number: jid, text: 'Olá' });
      assert.equal(sent.status, 201);
      assert.deepEqual(t.socket().sent.at(-1), { jid, content: { text: 'Olá' } });
      assert.equal(sent.json.key.id, '3EB01');
      assert.equal(sent.json.status, 'PENDING');
      assert.equal(sent.json.messageTimestamp, 1700000000);
      const bytes = Buffer.from('fake media ✓');
      const cases = [
        [{ mediatype: 'image', caption: 'foto', mimetype: 'image/png' }, { image: bytes, caption: 'foto', mimetype: 'image/png' }],
        [{ mediatype: 'video', caption: 'vídeo' }, { video: bytes, caption: 'vídeo' }],
        [{ mediatype: 'audio', mimetype: 'audio/mp4' }, { audio: bytes, mimetype: 'audio/mp4' }],
        [{ mediatype: 'audio' }, { audio: bytes, mimetype: 'audio/ogg; codecs=opus' }],
        [{ mediatype: 'document', fileName: 'pedido.pdf', mimetype: 'application/pdf', caption: 'seu pedido' },
          { document: bytes, mimetype: 'application/pdf', fileName: 'pedido.pdf', caption: 'seu pedido' }],
      ];
      for (const [fields, content] of cases) {
        const r = await t.g.call('POST', '/message/sendMedia/Loja', { number: '5511988887777', media: bytes.toString('base64'), ...fields });
        assert.equal(r.status, 201, r.text);
        assert.deepEqual(t.socket().sent.at(-1), { jid, content }, fields.mediatype);
      }
      const id = sent.json.key.id;
      const status = async () => (await t.g.call('GET', `/message/status/Loja/${id}`)).json.status;
      assert.equal(await status(), 1);
      for (const code of [2, 3, 4, 5]) {
        t.socket().emit('messages.update', [{ key: { remoteJid: jid, fromMe: true, id }, update: { status: code } }]);
        assert.equal(await status(), code);
      }
      // Updates of others' messages and updates without a status change nothing.
      t.socket().emit('messages.update', [{ key: { remoteJid: jid, fromMe: false, id }, update: { status: 0 } }, { key: { fromMe: true, id }, update: { starred: true } }]);
      assert.equal(await status(), 5);
    });

    test('number checks: one query for many numbers; an answer under another form of a number asks the rest alone', async () => {
      const sock = t.socket();
      Object.assign(sock.numbers, { 5511988887777: '5511988887777@s.whatsapp.net', 5511977776666: '5511977776666@s.whatsapp.net' });
      const twenty = Array.from({ length: 20 }, (_, i) => `55119000000${String(i).padStart(2, '0')}`);
      const before = sock.queries.length;
      let r = await t.g.call('POST', '/chat/checkNumber/Loja', { numbers: ['+55 11 98888-7777', ...twenty, '5511977776666', ''] });
      assert.equal(r.status, 200);
      assert.equal(r.json.length, 23);
      assert.deepEqual(r.json[0], { number: '5511988887777', exists: true, jid: '5511988887777@s.whatsapp.net' });
      assert.deepEqual(r.json[21], { number: '5511977776666', exists: true, jid: '5511977776666@s.whatsapp.net' });
      assert.deepEqual(r.json[22], { number: '', exists: false, jid: null });
      assert.ok(r.json.slice(1, 21).every((a) => a.exists === false && a.jid === null));
      assert.deepEqual(sock.queries.slice(before).map((q) => q.length), [22], 'one query');

      // WhatsApp keeps this number without its ninth digit: its answer matches no number asked.
      sock.numbers['5511999998888'] = '551199998888@s.whatsapp.net';
      const mark = sock.queries.length;
      r = await t.g.call('POST', '/chat/checkNumber/Loja', { numbers: ['5511988887777', '5511999998888', '5511900000000'] });
      assert.deepEqual(r.json, [
        { number: '5511988887777', exists: true, jid: '5511988887777@s.whatsapp.net' },
        { number: '5511999998888', exists: true, jid: '551199998888@s.whatsapp.net' },
        { number: '5511900000000', exists: false, jid: null },
      ]);
      assert.deepEqual(sock.queries.slice(mark), [['5511988887777', '5511999998888', '5511900000000'], ['5511999998888'], ['5511900000000']]);
    });

    test('profile pictures: null only when WhatsApp says there is none or it is hidden; other failures are errors', async () => {
      const sock = t.socket();
      Object.assign(sock.pictures, {
        '5511988887777@s.whatsapp.net': 'https://pps.whatsapp.net/v/p.jpg',
        '5511911113333@s.whatsapp.net': 'hidden',
        '5511911114444@s.whatsapp.net': 'closed',
        '5511911115555@s.whatsapp.net': 'timeout',
      });
      const pic = (jid) => t.g.call('GET', `/chat/profilePic/Loja?jid=${enc(jid)}`);
      const cases = [
        ['5511988887777@s.whatsapp.net', 200, { profilePicUrl: 'https://pps.whatsapp.net/v/p.jpg' }],
        ['5511911112222@s.whatsapp.net', 200, { profilePicUrl: null }],
        ['5511911113333@s.whatsapp.net', 200, { profilePicUrl: null }],
        ['5511911114444@s.whatsapp.net', 502, { error: 'Profile picture not available: Connection Closed' }],
        ['5511911115555@s.whatsapp.net', 502, { error: 'Profile picture not available: Timed Out' }],
      ];
      for (const [jid, status, json] of cases) {
        const r = await pic(jid);
        assert.equal(r.status, status, jid);
        assert.deepEqual(r.json, json, jid);
      }
    });

    test('delete logs out, forgets the pairing and the instance', async () => {
      const sock = t.socket();
      const folder = path.join(t.g.config.pairingsDir, folderName('Loja'));
      assert.equal(fs.existsSync(folder), true);
      assert.equal((await t.g.call('DELETE', '/instance/delete/Loja')).status, 200);
      assert.equal(sock.loggedOut, true);
      assert.equal(fs.existsSync(folder), false);
      assert.equal((await t.g.call('GET', '/instance/connectionState/Loja')).status, 404);
    });
  });

  test('the reconnect policy', () => {
    const cases = [
      [{ statusCode: 515, paired: true, attempt: 1 }, 0],
      [{ statusCode: 401, paired: true, attempt: 1 }, false],
      [{ statusCode: 403, paired: true, attempt: 1 }, false],
      [{ statusCode: 440, paired: true, attempt: 1 }, false],
      [{ statusCode: 411, paired: true, attempt: 1 }, false],
      [{ statusCode: 408, paired: false, attempt: 1 }, false],
      [{ statusCode: 428, paired: true, attempt: 1 }, 1000],
      [{ statusCode: 408, paired: true, attempt: 3 }, 4000],
      [{ statusCode: undefined, paired: true, attempt: 9 }, 30000],
    ];
    for (const [ctx, delay] of cases) assert.equal(reconnectDelay({ ...ctx, random: () => 0 }), delay, JSON.stringify(ctx));
    assert.equal(reconnectDelay({ statusCode: 428, paired: true, attempt: 1, random: () => 0.999 }), 1249);
  });
});
