'use strict';
// The HTTP API as the application calls it, against the simulated network.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { start, paired, enc, until, KEY } = require('./helpers');

const CUSTOMER = '5511988887777';
const CUSTOMER_JID = CUSTOMER + '@s.whatsapp.net';

describe('gateway HTTP API', () => {
  let g;
  before(async () => { g = await start(); });
  after(async () => { await g.close(); });

  test('every request needs the installation key in apikey', async () => {
    const routes = [
      ['GET', '/'],
      ['POST', '/instance/create', { instanceName: 'x' }],
      ['GET', '/instance/connectionState/x'],
      ['GET', '/messages/recent/x?since=2020-01-01T00:00:00.000Z'],
      ['GET', '/sim'],
      ['GET', '/no/such/route'],
    ];
    for (const [method, route, body] of routes) {
      for (const key of [null, '', 'WRONG', KEY.toLowerCase(), KEY.slice(1)]) {
        const r = await g.call(method, route, body, { key });
        assert.deepEqual([r.status, r.json], [401, { error: 'Unauthorized' }], `${method} ${route} with ${JSON.stringify(key)}`);
      }
    }
    assert.equal(g.gateway.has('x'), false, 'a refused create created nothing');
    const ok = await g.call('GET', '/');
    assert.equal(ok.status, 200);
    assert.match(ok.type, /^application\/json/);
    assert.equal(ok.json.status, 200);
  });

  test('without a key file nothing is accepted, not even an empty key', async () => {
    fs.renameSync(g.keyFile, g.keyFile + '.away');
    try {
      for (const key of [null, '', KEY]) assert.equal((await g.call('GET', '/', undefined, { key })).status, 401);
    } finally {
      fs.renameSync(g.keyFile + '.away', g.keyFile);
    }
    // A key written after the start is used from the next request on.
    fs.writeFileSync(g.keyFile, 'FEDCBA9876543210FEDCBA9876543210');
    try {
      assert.equal((await g.call('GET', '/', undefined, { key: 'FEDCBA9876543210FEDCBA9876543210' })).status, 200);
      assert.equal((await g.call('GET', '/')).status, 401);
    } finally {
      fs.writeFileSync(g.keyFile, KEY);
    }
  });

  test('create answers a QR text; a name that exists gets no payload, connect gives a fresh one', async () => {
    const first = await g.call('POST', '/instance/create', { instanceName: 'Loja', qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    assert.equal(first.status, 201);
    assert.equal(first.json.instance.state, 'connecting');
    assert.match(first.json.qrcode.base64, /^ZELVO-SIM:[0-9a-f]+$/);
    const again = await g.call('POST', '/instance/create', { instanceName: 'Loja', qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    assert.equal(again.status, 409);
    assert.equal(again.json.qrcode, undefined);
    assert.equal(again.json.error, 'Instance "Loja" already exists');
    const connect = await g.call('GET', '/instance/connect/Loja');
    assert.equal(connect.status, 200);
    assert.match(connect.json.base64, /^ZELVO-SIM:/);
    assert.notEqual(connect.json.base64, first.json.qrcode.base64);
    // Only the newest code can be scanned.
    const stale = await g.call('POST', '/sim/scan', { qr: first.json.qrcode.base64 });
    assert.equal(stale.status, 409);
    assert.equal((await g.call('POST', '/sim/scan', { qr: connect.json.base64 })).status, 200);
    const open = await g.call('GET', '/instance/connect/Loja');
    assert.deepEqual(open.json, { instance: { instanceName: 'Loja', state: 'open' } });
    assert.equal((await g.call('POST', '/instance/create', { instanceName: 'Loja' })).json.qrcode, undefined);
  });

  test('two creates of one name at the same moment make one instance', async () => {
    const answers = await Promise.all([1, 2, 3].map(() => g.call('POST', '/instance/create', { instanceName: 'Dupla' })));
    assert.deepEqual(answers.map((a) => a.status).sort(), [201, 409, 409]);
  });

  test('create refuses a missing, empty, non-text or overlong name', async () => {
    // A lone surrogate would hash to the folder of U+FFFD: an instance never reached again.
    for (const body of [{}, { instanceName: '' }, { instanceName: 7 }, { instanceName: 'n'.repeat(257) }, { instanceName: '..' }, { instanceName: '.' },
      { instanceName: 'Loja \ud800' }, { instanceName: '\udc00x' }, [], 'null']) {
      const r = await g.call('POST', '/instance/create', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(typeof r.json.error, 'string');
    }
  });

  test('names travel as one percent-encoded path segment', async () => {
    for (const name of ['a b/#', 'Loja São João ✓', '..x', '../../etc', '50%', 'x?y=1&z']) {
      assert.equal((await g.call('POST', '/instance/create', { instanceName: name })).status, 201, name);
      assert.deepEqual((await g.call('GET', `/instance/connectionState/${enc(name)}`)).json,
        { instance: { instanceName: name, state: 'connecting' } }, name);
      assert.equal((await g.call('POST', '/sim/scan', { instance: name })).status, 200, name);
      await g.call('POST', '/sim/messages', { instance: name, from: CUSTOMER, text: `para ${name}` });
      const recent = await g.call('GET', `/messages/recent/${enc(name)}?since=${enc('2000-01-01T00:00:00.000Z')}`);
      assert.deepEqual(recent.json.map((m) => m.message.conversation), [`para ${name}`], name);
    }
    // Unencoded, "a b/#" is not that instance.
    assert.equal((await g.call('GET', '/instance/connectionState/a b/#')).status, 404);
    assert.equal((await g.call('GET', '/instance/connectionState/%E0%A4%A')).status, 400);
  });

  test('an instance that does not exist: 404 with an error, and no state', async () => {
    const routes = [
      ['GET', '/instance/connect/ghost'],
      ['GET', '/instance/connectionState/ghost'],
      ['DELETE', '/instance/logout/ghost'],
      ['DELETE', '/instance/delete/ghost'],
      ['POST', '/message/sendText/ghost', { number: CUSTOMER_JID, text: 'oi' }],
      ['POST', '/message/sendMedia/ghost', { number: CUSTOMER_JID, mediatype: 'image', media: 'aGk=' }],
      ['POST', '/chat/checkNumber/ghost', { numbers: [CUSTOMER] }],
      ['GET', '/message/status/ghost/ABC'],
      ['GET', `/chat/profilePic/ghost?jid=${enc(CUSTOMER_JID)}`],
      ['GET', '/messages/recent/ghost?since=2020-01-01T00:00:00.000Z'],
    ];
    for (const [method, route, body] of routes) {
      const r = await g.call(method, route, body);
      assert.deepEqual([r.status, r.json], [404, { error: 'Instance "ghost" does not exist' }], route);
    }
  });

  test('state follows pairing, logout and delete; a logged-out number pairs again with a new scan', async () => {
    const state = async () => (await g.call('GET', '/instance/connectionState/Ciclo')).json;
    await g.call('POST', '/instance/create', { instanceName: 'Ciclo' });
    assert.equal((await state()).instance.state, 'connecting');
    await g.call('POST', '/sim/scan', { instance: 'Ciclo' });
    assert.equal((await state()).instance.state, 'open');
    const logout = await g.call('DELETE', '/instance/logout/Ciclo');
    assert.equal(logout.status, 200);
    assert.equal((await state()).instance.state, 'close');
    const qr = await g.call('GET', '/instance/connect/Ciclo');
    assert.match(qr.json.base64, /^ZELVO-SIM:/);
    assert.equal((await state()).instance.state, 'connecting');
    const del = await g.call('DELETE', '/instance/delete/Ciclo');
    assert.equal(del.status, 200);
    assert.equal((await g.call('GET', '/instance/connectionState/Ciclo')).status, 404);
    assert.equal((await g.call('POST', '/instance/create', { instanceName: 'Ciclo' })).status, 201);
  });

  describe('sending', () => {
    before(async () => {
      await paired(g, 'Envio');
      await g.call('PUT', '/sim/numbers/5511900000000', { whatsapp: false });
    });

    test('a text send answers key.id; its status moves 1, 2, 3, 4 and the customer has it', async () => {
      const sent = await g.call('POST', '/message/sendText/Envio', { number: CUSTOMER_JID, text: 'Olá! 😊' });
      assert.equal(sent.status, 201);
      assert.equal(sent.json.key.fromMe, true);
      assert.equal(sent.json.key.remoteJid, CUSTOMER_JID);
      assert.equal(sent.json.status, 'PENDING');
      const id = sent.json.key.id;
      const status = async () => (await g.call('GET', `/message/status/Envio/${enc(id)}`)).json;
      assert.deepEqual({ ...(await status()), updatedAt: 0 }, { messageId: id, status: 1, updatedAt: 0 });
      for (const code of [2, 3, 4]) {
        await g.call('POST', '/sim/instances/Envio/receipts', { id, status: code });
        const s = await status();
        assert.equal(s.status, code);
        assert.equal(typeof s.updatedAt, 'number');
      }
      const inbox = (await g.call('GET', `/sim/customers/${CUSTOMER}/inbox`)).json;
      assert.deepEqual(inbox.at(-1).message, { conversation: 'Olá! 😊' });
      assert.equal(inbox.at(-1).instance, 'Envio');
    });

    test('receipts advance by themselves; a number without WhatsApp ends at 0', async () => {
      await g.call('PUT', '/sim/settings', { receiptStepMs: 5 });
      try {
        const ok = (await g.call('POST', '/message/sendText/Envio', { number: CUSTOMER, text: 'a' })).json.key.id;
        const bad = (await g.call('POST', '/message/sendText/Envio', { number: '5511900000000', text: 'b' })).json.key.id;
        await until(async () => (await g.call('GET', `/message/status/Envio/${ok}`)).json.status === 4);
        await until(async () => (await g.call('GET', `/message/status/Envio/${bad}`)).json.status === 0);
      } finally {
        await g.call('PUT', '/sim/settings', { receiptStepMs: 0 });
      }
    });

    test('an id the gateway does not know has no status', async () => {
      assert.deepEqual((await g.call('GET', '/message/status/Envio/NOPE')).json, { messageId: 'NOPE', status: null, updatedAt: null });
    });

    test('media sends carry type, bytes, caption, file name and MIME type', async () => {
      const bytes = Buffer.from('%PDF-1.4 fake file ✓');
      const cases = [
        [{ mediatype: 'image', caption: 'foto', mimetype: 'image/png' }, { imageMessage: { mimetype: 'image/png', caption: 'foto' } }],
        [{ mediatype: 'video' }, { videoMessage: { mimetype: 'video/mp4' } }],
        [{ mediatype: 'audio', mimetype: 'audio/mp4' }, { audioMessage: { mimetype: 'audio/mp4' } }],
        [{ mediatype: 'document', fileName: 'pedido.pdf', mimetype: 'application/pdf', caption: 'seu pedido' },
          { documentMessage: { mimetype: 'application/pdf', fileName: 'pedido.pdf', caption: 'seu pedido' } }],
      ];
      for (const [fields, message] of cases) {
        const r = await g.call('POST', '/message/sendMedia/Envio', { number: CUSTOMER_JID, media: bytes.toString('base64'), ...fields });
        assert.equal(r.status, 201, r.text);
        assert.equal(typeof r.json.key.id, 'string');
        const got = (await g.call('GET', `/sim/customers/${CUSTOMER}/inbox`)).json.at(-1);
        assert.deepEqual(got.message, message);
        assert.deepEqual(Buffer.from(got.media, 'base64'), bytes);
      }
    });

    test('sends refuse bad input and an instance that is not connected', async () => {
      await g.call('POST', '/instance/create', { instanceName: 'Parado' });
      const cases = [
        ['/message/sendText/Envio', { text: 'sem número' }, 400, 'number is required'],
        ['/message/sendText/Envio', { number: CUSTOMER_JID }, 400, 'text is required'],
        ['/message/sendText/Envio', { number: 'abc', text: 'x' }, 400, 'number must be a phone number or a chat id'],
        ['/message/sendText/Parado', { number: CUSTOMER_JID, text: 'x' }, 409, 'Instance "Parado" is not connected'],
        ['/message/sendMedia/Envio', { number: CUSTOMER_JID, mediatype: 'image', media: 'não é base64!' }, 400, 'media must be base64'],
        ['/message/sendMedia/Envio', { number: CUSTOMER_JID, mediatype: 'image', media: 'abc' }, 400, 'media must be base64'],
        ['/message/sendMedia/Envio', { number: CUSTOMER_JID, mediatype: 'image', media: 'data:image/png;base64,aGk=' }, 400, 'media must be base64'],
        ['/message/sendMedia/Envio', { number: CUSTOMER_JID, mediatype: 'sticker', media: 'aGk=' }, 400, 'mediatype must be one of image, video, audio, document'],
        ['/message/sendMedia/Envio', { number: CUSTOMER_JID, mediatype: 'image' }, 400, 'media is required'],
      ];
      for (const [route, body, status, error] of cases) {
        assert.deepEqual(await g.call('POST', route, body).then((r) => [r.status, r.json]), [status, { error }], JSON.stringify(body));
      }
    });

    test('sends reach only what WhatsApp may receive: a private chat, a LID or a group, never the status', async () => {
      const sends = [
        // [number, answered remoteJid or the refusal]
        [CUSTOMER, CUSTOMER_JID],
        [` +${CUSTOMER} `, CUSTOMER_JID],
        [CUSTOMER_JID, CUSTOMER_JID],
        ['5511988887777@S.WhatsApp.Net', CUSTOMER_JID],
        ['123456789012345@lid', '123456789012345@lid'],
        ['120363000000000001@g.us', '120363000000000001@g.us'],
        ['5511988887777-1600000000@g.us', '5511988887777-1600000000@g.us'],
        ['status@broadcast', [400, 'number cannot be status@broadcast: that would post a Status']],
        [' STATUS@broadcast', [400, 'number cannot be status@broadcast: that would post a Status']],
        ['1'.repeat(21), [400, 'number has more than 20 digits']],
        ['1'.repeat(21) + '@s.whatsapp.net', [400, 'number must be a phone number or a chat id']],
        ['+55 (11) 98888-7777', [400, 'number must be a phone number or a chat id']],
        ['5511a88887777', [400, 'number must be a phone number or a chat id']],
        ['5511988887777@broadcast', [400, 'number must be a phone number or a chat id']],
        ['5511988887777@s.whatsapp.net.example', [400, 'number must be a phone number or a chat id']],
        ['5511988887777:3@s.whatsapp.net', [400, 'number must be a phone number or a chat id']],
        ['abc@g.us', [400, 'number must be a phone number or a chat id']],
        // WhatsApp's own server user, and numbers that begin with 0.
        ['0@s.whatsapp.net', [400, 'number must be a phone number or a chat id']],
        ['0', [400, 'number must be a phone number or a chat id']],
        ['+011988887777', [400, 'number must be a phone number or a chat id']],
        ['0@lid', [400, 'number must be a phone number or a chat id']],
        // A line break or other control character is part of no target.
        ['5511988887777\n', [400, 'number must be a phone number or a chat id']],
        ['5511988887777@s.whatsapp.net\r\n', [400, 'number must be a phone number or a chat id']],
        ['\t5511988887777', [400, 'number must be a phone number or a chat id']],
      ];
      for (const [number, want] of sends) {
        for (const [route, extra] of [['sendText', { text: 'oi' }], ['sendMedia', { mediatype: 'image', media: 'aGk=' }]]) {
          const r = await g.call('POST', `/message/${route}/Envio`, { number, ...extra });
          if (Array.isArray(want)) assert.deepEqual([r.status, r.json], [want[0], { error: want[1] }], `${route} ${number}`);
          else assert.deepEqual([r.status, r.json.key.remoteJid], [201, want], `${route} ${number}`);
        }
      }
      assert.equal((await g.call('GET', `/chat/profilePic/Envio?jid=${enc('status@broadcast')}`)).status, 400);
    });

    test('number checks answer exists and jid per number as asked', async () => {
      const r = await g.call('POST', '/chat/checkNumber/Envio', { numbers: [CUSTOMER, '5511900000000', '+55 (11) 98888-7777', ''] });
      assert.equal(r.status, 200);
      assert.deepEqual(r.json, [
        { number: CUSTOMER, exists: true, jid: CUSTOMER_JID },
        { number: '5511900000000', exists: false, jid: null },
        { number: CUSTOMER, exists: true, jid: CUSTOMER_JID },
        { number: '', exists: false, jid: null },
      ]);
      assert.deepEqual((await g.call('POST', '/chat/checkNumber/Envio', { numbers: ['5'.repeat(21)] })).json, [{ number: '5'.repeat(21), exists: false, jid: null }]);
      for (const body of [{}, { numbers: 'x' }, { numbers: [{}] }]) {
        assert.equal((await g.call('POST', '/chat/checkNumber/Envio', body)).status, 400, JSON.stringify(body));
      }
    });

    test('profile pictures: the URL, or null when the number has none', async () => {
      await g.call('PUT', `/sim/numbers/${CUSTOMER}`, { profilePicUrl: 'https://pps.example/p.jpg' });
      assert.deepEqual((await g.call('GET', `/chat/profilePic/Envio?jid=${enc(CUSTOMER_JID)}`)).json, { profilePicUrl: 'https://pps.example/p.jpg' });
      assert.deepEqual((await g.call('GET', `/chat/profilePic/Envio?jid=${enc('5511911112222@s.whatsapp.net')}`)).json, { profilePicUrl: null });
      assert.equal((await g.call('GET', '/chat/profilePic/Envio')).status, 400);
    });
  });

  describe('the poll of received messages', () => {
    before(async () => { await paired(g, 'Caixa'); });
    const poll = (since) => g.call('GET', `/messages/recent/Caixa?since=${enc(since)}`);
    const write = (text) => g.call('POST', '/sim/messages', { instance: 'Caixa', from: CUSTOMER, text });

    test('answers what no poll had, oldest first, with unique increasing receipt times', async () => {
      const start = new Date(Date.now() - 1).toISOString();
      for (const t of ['um', 'dois', 'três']) await write(t);
      const all = (await poll(start)).json;
      assert.deepEqual(all.map((m) => m.message.conversation), ['um', 'dois', 'três']);
      const times = all.map((m) => m.receivedAt);
      for (const t of times) assert.match(t, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(times[0] < times[1] && times[1] < times[2], times.join(' '));
      for (const m of all) {
        assert.deepEqual(Object.keys(m).sort(), ['key', 'message', 'messageTimestamp', 'pushName', 'receivedAt']);
        assert.equal(typeof m.messageTimestamp, 'number');
        assert.equal(m.key.fromMe, false);
      }
      assert.deepEqual((await poll(times[0])).json, []);
    });

    test('polling with the newest receipt time neither loses nor repeats what arrives between polls', async () => {
      let since = new Date().toISOString();
      const got = [];
      let n = 0;
      const writer = (async () => { for (; n < 60; n++) { await write(`m${n}`); if (n % 7 === 0) await new Promise((r) => setImmediate(r)); } })();
      while (got.length < 60) {
        const batch = (await poll(since)).json;
        if (batch.length) since = batch.at(-1).receivedAt;
        got.push(...batch.map((m) => m.message.conversation));
      }
      await writer;
      assert.deepEqual(got, Array.from({ length: 60 }, (_, i) => `m${i}`));
    });

    test('since is required and must be a time', async () => {
      assert.equal((await g.call('GET', '/messages/recent/Caixa')).status, 400);
      assert.equal((await poll('ontem')).status, 400);
    });
  });

  describe('bad requests', () => {
    test('malformed JSON, a body that is not an object, unknown routes', async () => {
      assert.deepEqual(await g.call('POST', '/instance/create', '{"instanceName": ').then((r) => [r.status, r.json]),
        [400, { error: 'Malformed JSON body' }]);
      assert.equal((await g.call('POST', '/instance/create', '[1]')).status, 400);
      for (const [method, route] of [['GET', '/instance'], ['POST', '/'], ['GET', '/instance/connect/'], ['PUT', '/instance/create'], ['GET', '/message/status/x']]) {
        const r = await g.call(method, route);
        assert.equal(r.status, 404, `${method} ${route}`);
        assert.equal(typeof r.json.error, 'string');
      }
    });

    test('a body over the limit gets 413 with the limit, declared or streamed', async () => {
      // Declared: refused before a byte of the body is read.
      const declared = await new Promise((resolve, reject) => {
        const req = http.request(`${g.url}/message/sendMedia/Envio`, {
          method: 'POST', headers: { apikey: KEY, 'content-type': 'application/json', 'content-length': 40 * 1024 * 1024 },
        }, (res) => {
          let text = '';
          res.on('data', (c) => { text += c; });
          res.on('end', () => resolve([res.statusCode, JSON.parse(text)]));
        });
        req.on('error', reject);
        req.write('{"number":');
      });
      assert.deepEqual(declared, [413, { error: 'Request body larger than 33554432 bytes' }]);
      const small = await start({ bodyLimit: 1024 });
      try {
        const r = await small.call('POST', '/instance/create', { instanceName: 'x'.repeat(2000) });
        assert.deepEqual([r.status, r.json], [413, { error: 'Request body larger than 1024 bytes' }]);
        assert.equal(small.gateway.has('x'.repeat(2000)), false);
      } finally {
        await small.close();
      }
    });
  });
});
