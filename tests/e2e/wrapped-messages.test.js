'use strict';
// Customers whose phones wrap what they send (disappearing messages on, view once, an
// edit) are answered in the real window like any other: the simulated network sends each
// wrapper as a phone does, the gateway hands on the plain content, the page stores and
// answers it. And what WhatsApp has no field for: an audio sent with a text (as a bulk
// run sends one) reaches the customer as the audio and then the text.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { sleep } = require('./lib/app');
const { startPairedShop } = require('./lib/shop');

const DELAY_S = 2;
const AGENT = {
  name: 'Ana', role: 'Atendente', context: 'Somos a Pizzaria Bella.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: false, response_delay: DELAY_S, media_recognition: false,
};

describe('wrapped messages', () => {
  let app;
  let gw;
  let connId;
  let shop;

  before(async () => {
    ({ app, gw, connId } = shop = await startPairedShop({
      agent: AGENT,
      prepareAI: (ai) => { ai.reply = (body) => 'Resposta para: ' + body.messages.filter((m) => m.role === 'user').pop().content; },
    }));
  });
  after(async () => {
    if (shop) await shop.close();
  });

  const write = (from, fields) => gw.write({ instance: 'loja', from, pushName: 'Cliente ' + from.slice(-2), ...fields });
  const texts = async (phone) => (await gw.inbox(phone)).map((e) => e.message.conversation || (e.message.extendedTextMessage && e.message.extendedTextMessage.text));
  const waitInbox = async (phone, n, timeout = 60000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const got = await texts(phone);
      if (got.length >= n || Date.now() > end) return got;
      await sleep(200);
    }
  };
  const messagesOf = async (phone) => {
    const c = await app.execute(async (id, p) => (await morlaneAI.getContacts(id)).find((x) => x.phone === p) || null, connId, phone);
    if (!c) return [];
    const list = await app.execute((id) => morlaneAI.getMessages(id, 100), c.id);
    return list.map((m) => [m.direction, m.content, m.message_type]);
  };

  test('a customer with disappearing messages on gets the agent\'s answer', async () => {
    const phone = '5511900000101';
    await write(phone, { wrap: 'ephemeral', type: 'extendedText', text: 'Vocês abrem hoje?' });
    assert.deepEqual(await waitInbox(phone, 1), ['Resposta para: Vocês abrem hoje?']);
    assert.deepEqual(await messagesOf(phone), [['incoming', 'Vocês abrem hoje?', 'text'], ['outgoing', 'Resposta para: Vocês abrem hoje?', 'text']]);
  });

  test('a view-once photo with a caption in a disappearing chat is stored as an image and its caption answered', async () => {
    const phone = '5511900000102';
    await write(phone, { wrap: ['ephemeral', 'viewOnceV2'], type: 'image', caption: 'Quanto custa esta?' });
    assert.deepEqual(await waitInbox(phone, 1), ['Resposta para: Quanto custa esta?']);
    assert.deepEqual(await messagesOf(phone), [['incoming', 'Quanto custa esta?', 'image'], ['outgoing', 'Resposta para: Quanto custa esta?', 'text']]);
  });

  test('an audio sent with a text, as a bulk run sends it, reaches the customer as the audio and then the text', async () => {
    const phone = '5511900000104';
    const mp3 = 'data:audio/mpeg;base64,' + Buffer.concat([Buffer.from('ID3'), Buffer.alloc(61)]).toString('base64');
    const sent = await app.execute((p, media) => window.evolutionAPI.sendMedia('loja', p + '@s.whatsapp.net', media, 'audio', 'Olá Ana, ouça a oferta', 'oferta.mp3', 'audio/mpeg'), phone, mp3);
    assert.ok(sent && sent.key && sent.key.id, JSON.stringify(sent));
    const inbox = await gw.inbox(phone);
    assert.deepEqual(inbox.map((e) => e.message), [{ audioMessage: { mimetype: 'audio/mpeg' } }, { conversation: 'Olá Ana, ouça a oferta' }]);
    assert.equal(inbox[0].id, sent.key.id, 'the answer is the audio\'s');
  });

  test('an edit within the reply delay is answered by its edited text, once', async () => {
    const phone = '5511900000103';
    const first = await write(phone, { wrap: 'ephemeral', text: 'Quero uma pizza de calabresa' });
    await write(phone, { wrap: ['ephemeral', 'edit'], edits: first.key.id, text: 'Quero uma pizza de mussarela' });
    assert.deepEqual(await waitInbox(phone, 1), ['Resposta para: Quero uma pizza de mussarela']);
    await sleep(DELAY_S * 1000 + 1000);
    assert.equal((await texts(phone)).length, 1, 'one answer');
    assert.deepEqual((await messagesOf(phone)).map(([d, c]) => [d, c]), [
      ['incoming', 'Quero uma pizza de calabresa'], ['incoming', 'Quero uma pizza de mussarela'], ['outgoing', 'Resposta para: Quero uma pizza de mussarela'],
    ]);
  });
});
