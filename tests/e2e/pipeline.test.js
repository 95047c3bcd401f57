'use strict';
// The automatic answer in the real window: a connection paired through the connections
// page on the simulated WhatsApp network starts listening; customers write through the
// gateway's control API and the answers (OpenAI fake, ERP fake) reach their phones.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep } = require('./lib/app');
const { startPairedShop } = require('./lib/shop');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');
// Three times the page's poll pace (2 s): writes made one after another land in polls
// close enough to be one burst however loaded the machine.
const DELAY_S = 6;
const AGENT = {
  name: 'Ana', role: 'Atendente', context: 'Somos a Pizzaria Bella.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: true, response_delay: DELAY_S,
};
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const INTENTS = [{ name: 'Cardápio', triggers: ['menu'], responseText: '', attachments: [{ fileName: 'cardapio.png', type: 'image', mimeType: 'image/png', base64: PNG, size: 70 }] }];
const ORDER = '{"items":[{"id":6,"type":"product","quantity":2}],"order_type":"balcao","payment_method":"pix"}';
// One item the ERP does not know (its lookup answers 404).
const ORDER_UNKNOWN_ITEM = '{"items":[{"id":6,"type":"product","quantity":1},{"id":999,"type":"product","quantity":1}],"order_type":"balcao","payment_method":"pix"}';

// The vendor fake answers by what the customer wrote last.
function answerFor(body) {
  const last = body.messages.filter((m) => m.role === 'user').pop().content;
  // Answers of tags alone, and one cut off inside its order tag.
  if (/chama uma pessoa/.test(last)) return '[HANDOFF]';
  if (/só o cardápio/.test(last)) return '[INTENT:Cardápio]';
  if (/pedido cortado/.test(last)) return 'Pedido confirmado! ✅ [ORDER_CREATE:' + ORDER.slice(0, 50);
  if (/humano/.test(last)) return 'Vou chamar um atendente. [HANDOFF]';
  if (/item sumido/.test(last)) return 'Pedido anotado! [ORDER_CREATE:' + ORDER_UNKNOWN_ITEM + ']';
  if (/cardápio/.test(last)) return 'Claro! Aqui está. [INTENT:Cardápio]';
  if (/pedido/.test(last)) return 'Pedido anotado! [ORDER_CREATE:' + ORDER + ']';
  return 'Resposta para: ' + last;
}

describe('message pipeline', () => {
  let app;
  let erp;
  let openai;
  let gw;
  let connId;
  let shop;

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    ({ app, erp, openai, gw, connId } = shop = await startPairedShop({
      agent: AGENT,
      prepareAI: (ai) => { ai.reply = answerFor; },
      settings: { intents_agent_1: JSON.stringify(INTENTS) },
      ready: () => typeof allIntents !== 'undefined' && window._agentIntents,
    }));
  });
  after(async () => {
    if (shop) await shop.close();
  });

  const write = (from, text, extra = {}) => gw.write({ instance: 'loja', from, text, pushName: 'Cliente ' + from.slice(-2), ...extra });
  const texts = async (phone) => (await gw.inbox(phone)).map((e) => (e.media ? '📎 ' + (e.message.imageMessage ? 'image' : 'media') : e.message.conversation || (e.message.extendedTextMessage && e.message.extendedTextMessage.text)));
  const waitInbox = async (phone, n, timeout = 60000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const got = await texts(phone);
      if (got.length >= n || Date.now() > end) return got;
      await sleep(200);
    }
  };
  const contactOf = (phone) => app.execute(async (id, p) => (await morlaneAI.getContacts(id)).find((c) => c.phone === p) || null, connId, phone);
  const messagesOf = async (phone) => {
    const c = await contactOf(phone);
    if (!c) return [];
    const list = await app.execute((id) => morlaneAI.getMessages(id, 100), c.id);
    return list.map((m) => [m.direction, m.content, m.message_type, m.from_ai]);
  };
  const vendorCalls = () => openai.requests.filter((r) => r.path === '/v1/chat/completions');

  test('a burst of three gets exactly one answer, to the third, after the reply delay', async () => {
    const phone = '5511900000001';
    const before = vendorCalls().length;
    const burst = ['Oi', 'tudo bem?', 'qual o horário?'];
    for (const t of burst) await write(phone, t);
    // The three stored first, then the one answer.
    await app.waitFor(async (id, p) => {
      const c = (await morlaneAI.getContacts(id)).find((x) => x.phone === p);
      return c && (await morlaneAI.getMessages(c.id, 100)).filter((m) => m.direction === 'incoming').length === 3;
    }, { timeout: 60000 }, connId, phone);
    const got = await waitInbox(phone, 1);
    assert.deepEqual(got, ['Resposta para: qual o horário?']);
    await sleep(1500);
    assert.equal((await texts(phone)).length, 1, 'only one answer');
    assert.equal(vendorCalls().length - before, 1);
    assert.deepEqual(await messagesOf(phone), [
      ['incoming', 'Oi', 'text', false], ['incoming', 'tudo bem?', 'text', false], ['incoming', 'qual o horário?', 'text', false],
      ['outgoing', 'Resposta para: qual o horário?', 'text', true],
    ]);
    assert.equal((await contactOf(phone)).last_message, '🤖 Resposta para: qual o horário?');
  });

  test('test mode, the connection switch and the contact switch store without answering', async () => {
    const [tested, other, paused, contactOff] = ['5511900000002', '5511900000003', '5511900000004', '5511900000005'];
    await app.execute((id, n) => saveTestNumbers(id, true, n), connId, tested);
    await write(tested, 'sou de teste');
    await write(other, 'não sou de teste');
    assert.deepEqual(await waitInbox(tested, 1), ['Resposta para: sou de teste']);
    await app.execute((id) => saveTestNumbers(id, false, null), connId);

    await write(contactOff, 'primeira');
    await waitInbox(contactOff, 1);
    const c = await contactOf(contactOff);
    await app.execute((id) => morlaneAI.toggleContactAi(id, false), c.id);
    await write(contactOff, 'segunda');

    await app.execute((id) => toggleConnectionAI(id, false), connId);
    await write(paused, 'ninguém responde');
    await sleep(DELAY_S * 1000 + 2500);
    await app.execute((id) => toggleConnectionAI(id, true), connId);

    assert.deepEqual(await texts(other), []);
    assert.deepEqual(await texts(paused), []);
    assert.deepEqual(await texts(contactOff), ['Resposta para: primeira']);
    assert.deepEqual((await messagesOf(other)).map((m) => m[1]), ['não sou de teste']);
    assert.deepEqual((await messagesOf(paused)).map((m) => m[1]), ['ninguém responde']);
    assert.deepEqual((await messagesOf(contactOff)).map((m) => m[1]), ['primeira', 'Resposta para: primeira', 'segunda']);
  });

  test('[HANDOFF] pauses the contact and marks it waiting', async () => {
    const phone = '5511900000006';
    await write(phone, 'quero falar com um humano');
    assert.deepEqual(await waitInbox(phone, 1), ['Vou chamar um atendente.']);
    await app.waitFor(async (id, p) => { const c = (await morlaneAI.getContacts(id)).find((x) => x.phone === p); return c && c.waiting_human; }, { timeout: 30000 }, connId, phone);
    const c = await contactOf(phone);
    assert.deepEqual([c.ai_enabled, c.waiting_human], [false, true]);
    await write(phone, 'alô?');
    await sleep(DELAY_S * 1000 + 1500);
    assert.equal((await texts(phone)).length, 1, 'no answer after the handoff');
  });

  test('"[HANDOFF]" alone pauses the contact and marks it waiting; the customer receives nothing', async () => {
    const phone = '5511900000013';
    await write(phone, 'chama uma pessoa');
    await app.waitFor(async (id, p) => { const c = (await morlaneAI.getContacts(id)).find((x) => x.phone === p); return c && c.waiting_human; },
      { timeout: 30000, message: 'handed off' }, connId, phone);
    const c = await contactOf(phone);
    assert.deepEqual([c.ai_enabled, c.waiting_human, c.last_message], [false, true, 'chama uma pessoa']);
    await sleep(1500);
    assert.deepEqual(await gw.inbox(phone), [], 'not even an empty message');
    assert.deepEqual(await messagesOf(phone), [['incoming', 'chama uma pessoa', 'text', false]]);
  });

  test('a refused AI key sends nothing and hands nothing over; the next message is answered', async () => {
    const phone = '5511900000021';
    openai.next('unauthorized');
    await app.execute(() => {
      window.__e2eLines = [];
      for (const level of ['log', 'error']) {
        const original = console[level].bind(console);
        console[level] = (...args) => { window.__e2eLines.push(args.map(String).join(' ')); original(...args); };
      }
    });
    await write(phone, 'vocês abrem domingo?');
    try {
      await app.waitFor(() => window.__e2eLines.some((l) => l === '[MsgHandler] AI returned empty response for Cliente 21'),
        { timeout: 60000, message: 'the empty answer logged' });
    } catch (error) {
      throw new Error(error.message + '\n' + (await app.execute(() => window.__e2eLines.join('\n'))));
    }
    assert.ok(await app.execute(() => window.__e2eLines.some((l) => l.startsWith('OpenAI error:'))), 'the vendor\'s refusal is in the engine\'s log');
    const c = await contactOf(phone);
    assert.deepEqual([c.ai_enabled, c.waiting_human], [true, false], 'the switches are untouched');
    assert.deepEqual(await gw.inbox(phone), [], 'nothing sent to the customer');
    assert.deepEqual(await messagesOf(phone), [['incoming', 'vocês abrem domingo?', 'text', false]]);
    await app.execute(async () => { await loadContacts(); navigateTo('contacts'); });
    await app.execute((id) => selectContact(findContact(id)), c.id);
    await app.waitFor(() => document.getElementById('chatAiBadge').textContent === 'IA Ativa', { message: 'the header shows the AI answering' });
    assert.equal(await app.execute(() => document.getElementById('waitingHumanBanner').classList.contains('hidden')), true, 'no handoff banner');
    await app.screenshot(path.join(SHOTS, 'pipeline-refused-key-no-handoff.png'));
    // The vendor answers again: so does the shop, with nothing for a person to do.
    await write(phone, 'e sábado?');
    assert.deepEqual(await waitInbox(phone, 1, 60000), ['Resposta para: e sábado?']);
  });

  test('an intent tag alone sends only its attachment', async () => {
    const phone = '5511900000014';
    await write(phone, 'só o cardápio');
    assert.deepEqual(await waitInbox(phone, 1), ['📎 image']);
    await sleep(1000);
    assert.deepEqual(await texts(phone), ['📎 image']);
    assert.deepEqual((await messagesOf(phone)).slice(1), [['outgoing', '📎 cardapio.png', 'image', true]]);
  });

  test('an answer cut off inside its order tag shows none of it, creates no sale, apologises and hands off', async () => {
    const phone = '5511900000015';
    const salesBefore = erp.requestsTo('POST', '/api/v1/sales').length;
    await write(phone, 'fecha o pedido cortado');
    const got = await waitInbox(phone, 2);
    assert.equal(got[0], 'Pedido confirmado! ✅');
    assert.match(got[1], /^⚠️ Desculpe, houve um erro ao registrar seu pedido no sistema\. .* Por favor, aguarde um momento\.$/);
    await app.waitFor(async (id, p) => { const c = (await morlaneAI.getContacts(id)).find((x) => x.phone === p); return c && c.waiting_human && !c.ai_enabled; },
      { timeout: 30000, message: 'handed off' }, connId, phone);
    assert.equal(erp.requestsTo('POST', '/api/v1/sales').length, salesBefore);
    assert.deepEqual((await messagesOf(phone)).map((m) => m[1]).slice(1, 2), ['Pedido confirmado! ✅']);
  });

  test('an intent tag sends its attachment', async () => {
    const phone = '5511900000007';
    await write(phone, 'me manda o cardápio');
    const got = await waitInbox(phone, 2);
    assert.deepEqual(got, ['Claro! Aqui está.', '📎 image']);
    const [, media] = await gw.inbox(phone);
    assert.equal(media.media, PNG.split(',')[1]);
    assert.deepEqual((await messagesOf(phone)).slice(1), [['outgoing', 'Claro! Aqui está.', 'text', true], ['outgoing', '📎 cardapio.png', 'image', true]]);
  });

  test('an order tag creates the sale and confirms it; a refused one apologises and hands off', async () => {
    const phone = '5511900000008';
    await write(phone, 'fechar pedido');
    const got = await waitInbox(phone, 2);
    assert.equal(got[0], 'Pedido anotado!');
    assert.match(got[1], /^📋 \*Pedido PED-\d+ registrado com sucesso!\*\n💰 Total: R\$ 97,00\n📌 Status: Pendente\n\n\*Itens:\*\n- 2x Pizza Calabresa — R\$ 97,00\n/);
    const sales = erp.requestsTo('POST', '/api/v1/sales');
    assert.equal(sales.length, 1);
    assert.deepEqual(sales[0].json.items, [{ product_id: 6, service_id: null, quantity: 2, unit_price: 48.5, discount: 0 }]);

    const refused = '5511900000009';
    erp.fail('POST /api/v1/sales', 500, { json: { message: 'erro' } }, { times: 1 });
    await write(refused, 'outro pedido');
    const apology = await waitInbox(refused, 2);
    assert.match(apology[1], /^⚠️ Desculpe, houve um erro ao registrar seu pedido no sistema\. .* Por favor, aguarde um momento\.$/);
    await app.waitFor(async (id, p) => { const c = (await morlaneAI.getContacts(id)).find((x) => x.phone === p); return c && c.waiting_human && !c.ai_enabled; }, { timeout: 30000, message: 'handed off' }, connId, refused);
  });

  test('an order naming a product the ERP answers 404 for is still posted, that item at unit price 0, and confirmed', async () => {
    const phone = '5511900000022';
    const before = erp.requestsTo('POST', '/api/v1/sales').length;
    await write(phone, 'pedido com item sumido');
    const got = await waitInbox(phone, 2);
    assert.equal(got[0], 'Pedido anotado!');
    assert.match(got[1], /^📋 \*Pedido PED-\d+ registrado com sucesso!\*\n💰 Total: R\$ 48,50\n📌 Status: Pendente\n\n\*Itens:\*\n- 1x Pizza Calabresa — R\$ 48,50\n- 1x Item — R\$ 0,00\n/);
    const sales = erp.requestsTo('POST', '/api/v1/sales');
    assert.equal(sales.length, before + 1);
    assert.deepEqual(sales.at(-1).json.items, [
      { product_id: 6, service_id: null, quantity: 1, unit_price: 48.5, discount: 0 },
      { product_id: 999, service_id: null, quantity: 1, unit_price: 0, discount: 0 },
    ]);
    const c = await contactOf(phone);
    assert.deepEqual([c.ai_enabled, c.waiting_human], [true, false], 'a confirmed order hands nothing over');
  });

  test('a chat addressed by its LID is answered by its LID; no phone is shown, no ERP customer searched or created', async () => {
    const phone = '5511900000020';
    const searches = () => erp.requestsTo('GET', '/api/v1/customers').length + erp.requestsTo('POST', '/api/v1/customers').length;
    const before = searches();
    const sales = erp.requestsTo('POST', '/api/v1/sales').length;
    await write(phone, 'fechar pedido', { chat: 'lid', pushName: 'Cliente Lid' });
    const got = await waitInbox(phone, 2);
    assert.equal(got[0], 'Pedido anotado!', 'the customer behind the LID gets the answer');
    const contact = await app.execute(async (id) => (await morlaneAI.getContacts(id)).find((c) => c.remote_jid.endsWith('@lid')) || null, connId);
    assert.ok(contact, 'stored under its LID');
    assert.equal(contact.phone, '');
    assert.equal(contact.name, 'Cliente Lid');
    const sale = erp.requestsTo('POST', '/api/v1/sales').slice(sales);
    assert.equal(sale.length, 1);
    assert.equal(sale[0].json.customer_id, null, 'the order is filed under no customer');
    assert.equal(sale[0].json.delivery_phone, null);
    assert.doesNotMatch(sale[0].json.notes, /Tel:/);
    // The conversation's header and the customer panel take no phone from the LID.
    const page = await app.execute(() => currentPage);
    await app.execute((id) => { navigateTo('contacts'); return loadContacts().then(() => selectContact(allContacts.find((c) => c.id === id))); }, contact.id);
    await app.waitFor(() => document.getElementById('chatContactName').textContent === 'Cliente Lid', { message: 'conversation open' });
    assert.equal(await app.execute(() => document.getElementById('chatContactPhone').textContent), '');
    await app.execute(() => document.getElementById('openCrmBtn').click());
    await app.waitFor(() => !document.getElementById('crmForm').classList.contains('hidden'), { message: 'customer form' });
    assert.equal(await app.execute(() => document.getElementById('crmPhone').value), '');
    assert.equal(searches(), before, 'no ERP customer searched or created');
    await app.execute(() => closeModal('crmModal'));
    await app.execute((p) => navigateTo(p), page);
  });

  test('group, status, own and document-only messages are dropped; media without text gets the request to write', async () => {
    const phone = '5511900000010';
    await write(phone, 'no grupo', { chat: 'group', group: '120363000000000001@g.us' });
    await write(phone, 'meu status', { chat: 'status' });
    await write(phone, undefined, { type: 'document', fileName: 'nota.pdf', mimetype: 'application/pdf' });
    // The number's own send comes back in the poll as its own message.
    await app.execute(() => evolutionAPI.sendMessage('loja', '5511900000011@s.whatsapp.net', 'mensagem do operador'));
    await sleep(DELAY_S * 1000 + 2500);
    assert.equal(await contactOf(phone), null, 'nothing stored for the dropped kinds');
    assert.equal(await contactOf('5511900000011'), null, 'own messages are not stored as a customer');

    await write(phone, undefined, { type: 'image' });
    assert.deepEqual(await waitInbox(phone, 1), ['Desculpe, no momento não consigo interpretar imagem. 😅 Poderia enviar sua mensagem em texto, por favor? Assim consigo te ajudar melhor! 😊']);
    assert.deepEqual((await messagesOf(phone))[0], ['incoming', '[image]', 'image', false]);
  });

  test('a gateway that answers garbage, errors, hangs up or stalls on the poll never stops the loop', async () => {
    const phone = '5511900000012';
    const route = 'GET /messages/recent/*';
    for (const f of [{ kind: 'html' }, { kind: 'error', status: 500 }, { kind: 'drop' }, { kind: 'delay', ms: 6000 }]) {
      await gw.fault({ route, times: 1, ...f });
    }
    await write(phone, 'ainda funciona?');
    assert.equal(await app.execute(() => 1 + 1), 2, 'the window answers meanwhile');
    assert.deepEqual(await waitInbox(phone, 1, 60000), ['Resposta para: ainda funciona?']);
    await gw.clearFaults();

    await app.execute(() => navigateTo('contacts'));
    await app.waitFor(() => document.querySelectorAll('.contact-item').length > 0, { timeout: 30000, message: 'contacts listed' });
    // The list redraws every 5 s: the click happens in the page, never on a stale node.
    await app.execute(() => document.querySelector('.contact-item').click());
    await app.waitFor(() => document.querySelectorAll('.message').length > 0, { timeout: 30000, message: 'conversation shown' });
    await sleep(300);
    await app.screenshot(path.join(SHOTS, 'pipeline-contacts.png'));
  });
});
