'use strict';
// Reply actions: the model's raw answer → the text sent, the text stored and the
// actions taken (attachments, ERP order, handoff), with the fallbacks of the tags; the
// order confirmation and apology; and the failures that end or do not end a reply.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { loadHandler, customer, AGENT } = require('./message-handler-harness');
const { AMOUNTS } = require('./amount-cases');

const CARDAPIO = {
  name: 'Cardápio',
  triggers: ['cardapio', 'menu'],
  responseText: '',
  attachments: [
    { fileName: 'menu.pdf', type: 'document', mimeType: 'application/pdf', base64: 'data:application/pdf;base64,JVBERi0=' },
    { fileName: 'pizza.jpg', type: 'image', mimeType: 'image/jpeg', base64: 'data:image/jpeg;base64,/9j/' },
  ],
};
const FRETE = { name: 'Frete', triggers: ['entrega'], attachments: [{ fileName: 'mapa.png', type: 'image', mimeType: 'image/png', base64: 'data:image/png;base64,iVBO' }] };
const ORDER = { items: [{ id: 3, type: 'product', quantity: 2 }], order_type: 'balcao', payment_method: 'pix' };

const APOLOGY = '⚠️ Desculpe, houve um erro ao registrar seu pedido no sistema. ' +
  'Vou transferir você para um atendente humano para finalizar o atendimento. Por favor, aguarde um momento.';
// The confirmation of the harness's default sale.
const CONFIRMED = '📋 *Pedido PED-0007 registrado com sucesso!*\n💰 Total: R$ 10,00\n📌 Status: Pendente\n' +
  '\n\nVocê pode acompanhar o status do seu pedido. Obrigado pela preferência! 😊';

// One reply for a customer named João who wrote `customerText`; returns the harness
// after the reply ended, with what the gateway program accepted (what the customer
// receives), what was stored and the actions taken.
async function reply(raw, { contact: name = 'João', customerText = 'Oi', agent = {}, setup } = {}) {
  const h = loadHandler({ agents: [{ ...AGENT, ...agent }], intents: { 1: [CARDAPIO, FRETE] } });
  if (setup) setup(h);
  h.engine.answer = raw;
  await h.handle(customer('5511988887777', customerText, { pushName: name }));
  await h.clock.advance(3000 + 10000);
  const out = h.bridge.messages.filter((m) => m.direction === 'outgoing');
  return {
    h,
    sent: h.gateway.sent.map((s) => (s.kind === 'text' ? s.text : '📎 ' + s.fileName)),
    received: h.gateway.delivered.map((d) => (d.kind === 'text' ? d.text : '📎 ' + d.fileName)),
    stored: out.map((m) => m.content),
    orders: h.engine.orders.map((o) => o.orderData),
    handoff: h.bridge.calls.filter((c) => c.name === 'toggleContactAi' || c.name === 'setContactWaitingHuman').map((c) => c.name + ' ' + c.args[1]),
    contact: h.bridge.contacts[0],
  };
}

const HANDOFF = ['toggleContactAi false', 'setContactWaitingHuman true'];
const ERP = { erp_connected: true };
const TAG = '[ORDER_CREATE:' + JSON.stringify(ORDER) + ']';
const MENU = ['📎 menu.pdf', '📎 pizza.jpg'];

// received: what the customer gets; stored defaults to it; handoff: the contact paused
// and waiting; last: the contact's last message, by default the first text received.
describe('raw answer → received, stored, actions', () => {
  const cases = [
    // Tags with text around them.
    { name: 'an intent tag sends its attachments after the text', raw: 'Claro! Aqui está o nosso cardápio. 📋 [INTENT:Cardápio]', received: ['Claro! Aqui está o nosso cardápio. 📋', ...MENU] },
    { name: 'an intent name is matched without accents and case', raw: 'Segue [INTENT:cardapio]', received: ['Segue', ...MENU] },
    { name: 'a space after the colon names no intent', raw: 'Segue. [INTENT: Cardápio]', received: ['Segue.'] },
    { name: 'an unknown intent sends nothing more', raw: 'Segue [INTENT:Nada]', received: ['Segue'] },
    { name: 'a name given twice is sent twice', raw: '[INTENT:Frete] Ok [INTENT:Frete]', received: ['Ok', '📎 mapa.png', '📎 mapa.png'] },
    { name: 'without tags, a trigger in capitals with accents matches', raw: 'Vou te mostrar!', customerText: 'Qual o CARDÁPIO e a ENTREGA?', received: ['Vou te mostrar!', ...MENU, '📎 mapa.png'] },
    { name: 'a trigger inside a longer word matches', raw: 'Ok', customerText: 'menus?', received: ['Ok', ...MENU] },
    { name: 'a named tag turns the keyword fallback off', raw: 'Ok [INTENT:Frete]', customerText: 'cardápio', received: ['Ok', '📎 mapa.png'] },
    { name: 'the handoff tag joins the words around it', raw: 'Vou chamar [HANDOFF] alguém', received: ['Vou chamaralguém'], handoff: true },
    { name: 'the contact name as prefix is removed', raw: 'João: Bom dia!', received: ['Bom dia!'] },
    { name: 'the contact name between asterisks, other case', raw: '*joão*:Bom dia!', received: ['Bom dia!'] },
    { name: 'any capitalised word and a colon is removed', raw: 'Atendente: Bom dia!', received: ['Bom dia!'] },
    { name: 'a name with special characters is matched literally', raw: 'J.(o)+: Oi', contact: 'J.(o)+', received: ['Oi'] },
    { name: 'only one prefix is removed', raw: 'João: Maria: Oi', received: ['Maria: Oi'] },
    { name: 'a lower-case word is kept', raw: 'obs: Oi', received: ['obs: Oi'] },
    { name: 'the name prefix is sent, not stored', raw: 'Bom dia!', agent: { name_prefix_enabled: true }, received: ['*João*: Bom dia!'], stored: ['Bom dia!'], last: '🤖 Bom dia!' },
    { name: 'an order tag with the ERP creates the order; the tag is cut', raw: 'Pedido anotado! ' + TAG + ' Obrigado', agent: ERP, received: ['Pedido anotado!  Obrigado', CONFIRMED], orders: [ORDER] },
    { name: 'an order tag without the ERP is cut and creates nothing', raw: 'Pedido anotado! [ORDER_CREATE: ' + JSON.stringify(ORDER) + ']', received: ['Pedido anotado!'] },
    { name: 'a balanced order tag that misses its "]" at the very end is read', raw: 'Feito! ' + TAG.slice(0, -1), agent: ERP, received: ['Feito!', CONFIRMED], orders: [ORDER] },
    {
      name: 'a "}" in the notes ends the count early: the fallback reads the order',
      raw: 'Ok! [ORDER_CREATE:{"items":[{"id":3,"type":"product","quantity":1}],"notes":"sem }","order_type":"balcao"}]',
      agent: ERP, received: ['Ok!', CONFIRMED], orders: [{ items: [{ id: 3, type: 'product', quantity: 1 }], notes: 'sem }', order_type: 'balcao' }],
    },
    // Tags alone: nothing empty is sent or stored, and the tags are acted on.
    { name: 'the handoff tag alone hands off and sends nothing', raw: '[HANDOFF]', received: [], handoff: true },
    { name: 'the handoff tag alone with blanks around it', raw: ' \n[HANDOFF] \n', received: [], handoff: true },
    { name: 'the handoff tag alone with the name prefix on sends no bare prefix', raw: '[HANDOFF]', agent: { name_prefix_enabled: true }, received: [], handoff: true },
    { name: 'an intent tag alone sends its attachments only', raw: '[INTENT:Cardápio]', received: MENU },
    { name: 'intent and handoff tags alone', raw: '[INTENT:Frete] [HANDOFF]', received: ['📎 mapa.png'], handoff: true },
    { name: 'an order tag alone creates and confirms the order', raw: TAG, agent: ERP, received: [CONFIRMED], orders: [ORDER] },
    { name: 'an order tag alone without the ERP does nothing', raw: TAG, received: [] },
    { name: 'a refused order of a tag-only answer is apologised for and handed off', raw: TAG, agent: ERP, setup: (h) => { h.engine.sale = null; }, received: [APOLOGY], orders: [ORDER], handoff: true },
    // Cut-off tags: nothing of them reaches the customer; an order begun is a refused one.
    ...[
      ['inside a key', TAG.slice(0, TAG.indexOf('order_type') + 8)],
      ['inside the items', TAG.slice(0, 30)],
      ['right after the colon', '[ORDER_CREATE:'],
      ['before the colon', '[ORDER_CREATE'],
      ['in the tag name', '[ORD'],
      ['after the first letter', '[O'],
    ].map(([where, piece]) => ({
      name: `an order tag cut ${where} is an order refused`,
      raw: 'Pedido confirmado! ✅ ' + piece, agent: ERP, received: ['Pedido confirmado! ✅', APOLOGY], handoff: true,
    })),
    { name: 'a closed order tag that is no JSON, with no fallback, is an order refused', raw: 'Fechado! [ORDER_CREATE:{items: [3]}]', agent: ERP, received: ['Fechado!', APOLOGY], handoff: true },
    { name: 'a cut-off order tag alone is apologised for', raw: '[ORDER_CREATE:{"items":[', agent: ERP, received: [APOLOGY], handoff: true },
    { name: 'a cut-off order tag without the ERP is only cut', raw: 'Pedido confirmado! ✅ ' + TAG.slice(0, 40), received: ['Pedido confirmado! ✅'] },
    { name: 'a bare "[" at the end is cut and is no order', raw: 'Pedido confirmado! ✅ [', agent: ERP, received: ['Pedido confirmado! ✅'] },
    { name: 'a cut-off intent tag is cut and sends nothing', raw: 'Segue o cardápio [INTENT:Card', received: ['Segue o cardápio'] },
    { name: 'a cut-off handoff tag is cut; it is no handoff', raw: 'Vou chamar um atendente. [HANDOF', received: ['Vou chamar um atendente.'] },
    { name: 'an empty intent tag is cut like a tag', raw: 'Segue [INTENT:] o material', received: ['Segueo material'] },
    {
      name: 'a second order tag is cut with all after it; the first is the order',
      raw: 'A ' + TAG + ' B ' + TAG.replace('"quantity":2', '"quantity":9') + ' C', agent: ERP, received: ['A  B', CONFIRMED], orders: [ORDER],
    },
    // Leaked order data: cut with its opening brace.
    {
      name: 'an order without the tag, at the end of the answer',
      raw: 'Anotei, "order_type": "delivery", {"items":[{"id":1,"type":"service","quantity":1}],"delivery_fee":5}',
      agent: ERP, received: ['Anotei', CONFIRMED], orders: [{ items: [{ id: 1, type: 'service', quantity: 1 }], delivery_fee: 5 }],
    },
    {
      name: 'a bare order object opening with items leaves no brace',
      raw: 'Feito {"items":[{"id":2,"type":"product","quantity":3}],"order_type":"mesa"}',
      agent: ERP, received: ['Feito', CONFIRMED], orders: [{ items: [{ id: 2, type: 'product', quantity: 3 }], order_type: 'mesa' }],
    },
    { name: 'leaked data in a list leaves no bracket', raw: 'Anotado [{"items": 2}', received: ['Anotado'] },
    { name: 'a quoted "notes" key cuts to the end', raw: 'Tudo certo, "notes": "x"\nmais', received: ['Tudo certo'] },
    { name: 'leaked data alone sends nothing', raw: '{"items":[{"id":2', received: [] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await reply(c.raw, c);
      assert.deepEqual(r.received, c.received);
      assert.deepEqual(r.sent, r.received, 'the gateway program accepted every send');
      assert.equal(r.h.logged(/Error sending delayed response/), false);
      assert.deepEqual(r.stored, c.stored || c.received);
      assert.deepEqual(r.orders, c.orders || []);
      assert.deepEqual(r.handoff, c.handoff ? HANDOFF : []);
      assert.deepEqual([r.contact.ai_enabled, r.contact.waiting_human], c.handoff ? [false, true] : [true, false]);
      const firstText = c.received.find((t) => !t.startsWith('📎') && t !== CONFIRMED && t !== APOLOGY);
      assert.equal(r.contact.last_message, c.last || (firstText === undefined ? c.customerText || 'Oi' : '🤖 ' + firstText));
    });
  }
});

describe('after the answer', () => {
  test('attachments go 1.5 s apart, the first 1.5 s after the text, as the intent stores them', async () => {
    const r = await reply('Segue [INTENT:Cardápio]');
    const [text, ...media] = r.h.gateway.sent;
    assert.deepEqual(media.map((m) => m.at - text.at), [1500, 3000]);
    assert.deepEqual(media.map((m) => [m.media, m.mediaType, m.caption, m.fileName, m.mimeType]),
      CARDAPIO.attachments.map((a) => [a.base64, a.type, null, a.fileName, a.mimeType]));
    const stored = r.h.bridge.messages.filter((m) => m.direction === 'outgoing').map((m) => [m.content, m.message_type, m.from_ai]);
    assert.deepEqual(stored, [['Segue', 'text', true], ['📎 menu.pdf', 'document', true], ['📎 pizza.jpg', 'image', true]]);
  });

  test('an intent stored with "]" in its name is triggered by its whole tag and leaves no stray "]"', async () => {
    const ODD = { name: 'Promo [Natal]', triggers: ['natal'], attachments: [{ fileName: 'natal.png', type: 'image', mimeType: 'image/png', base64: 'data:image/png;base64,iVBO' }] };
    const h = loadHandler({ agents: [AGENT], intents: { 1: [CARDAPIO, ODD] } });
    h.engine.answer = 'Olha só [INTENT:Promo [Natal]] e o menu [INTENT:Cardápio]';
    await h.handle(customer('5511988887777', 'Oi', { pushName: 'João' }));
    await h.clock.advance(3000 + 10000);
    const sent = h.gateway.delivered.map((d) => (d.kind === 'text' ? d.text : '📎 ' + d.fileName));
    assert.deepEqual(sent, ['Olha só e o menu', '📎 natal.png', '📎 menu.pdf', '📎 pizza.jpg']);
  });

  test('a failed attachment is logged and the next one still goes', async () => {
    const r = await reply('Segue [INTENT:Cardápio]', {
      setup: (h) => {
        let n = 0;
        h.gateway.mediaResult = () => { if (n++ === 0) throw new Error('HTTP 400'); return { key: { id: 'M' } }; };
      },
    });
    assert.deepEqual(r.stored, ['Segue', '📎 pizza.jpg']);
    assert.ok(r.h.logged(/^\[MsgHandler\] Error sending attachment menu\.pdf HTTP 400$/));
    assert.equal(r.h.bridge.contacts[0].last_message, '🤖 Segue', 'the reply went on');
  });

  test('the contact keeps the timer record, with the reply as last message, cut at 100 units', async () => {
    const raw = 'b'.repeat(99) + '😀 resto';
    const r = await reply(raw);
    const last = r.h.bridge.calls.filter((c) => c.name === 'upsertContact').pop().args[0];
    assert.equal(last.last_message, '🤖 ' + 'b'.repeat(99));
    assert.deepEqual([last.id, last.remote_jid, last.name, last.ai_enabled, last.waiting_human, last.profile_pic],
      [1, '5511988887777@s.whatsapp.net', 'João', true, false, null]);
    assert.ok(r.h.logged(/^\[MsgHandler\] ✓ AI replied to João$/));
  });

  test('a send that throws saves nothing and takes no action, even with a handoff tag', async () => {
    const r = await reply('Vou chamar [HANDOFF] [INTENT:Frete]', { setup: (h) => { h.gateway.sendResult = () => { throw new Error('HTTP 500'); }; } });
    assert.deepEqual(r.stored, []);
    assert.deepEqual(r.handoff, []);
    assert.equal(r.h.gateway.sent.length, 1);
    assert.ok(r.h.logged(/^\[MsgHandler\] Error sending delayed response: HTTP 500$/));
    assert.deepEqual({ ...r.h.handler._processing }, {});
  });

  test('tag-only answers twice, the second one late: each sends its attachment, nothing empty, nothing lost', async () => {
    const h = loadHandler({ intents: { 1: [CARDAPIO, FRETE] } });
    let release;
    h.engine.answer = '[INTENT:Frete]';
    await h.handle(customer('5511988887777', 'frete?'));
    await h.clock.advance(3000 + 1500);
    h.engine.answer = () => new Promise((r) => { release = () => r('[INTENT:Frete] [HANDOFF]'); });
    await h.handle(customer('5511988887777', 'e o frete de novo?'));
    await h.clock.advance(3000);
    await h.handle(customer('5511988887777', 'alô?'));
    await h.clock.advance(3000);
    assert.ok(h.logged(/^\[MsgHandler\] Already processing for/), 'the burst that came meanwhile waits for nothing');
    release();
    await h.clock.advance(1500);
    assert.deepEqual(h.gateway.delivered.map((d) => d.kind + ' ' + (d.fileName || d.text)), ['media mapa.png', 'media mapa.png']);
    assert.deepEqual(h.gateway.sent.length, 2);
    assert.deepEqual(h.bridge.messages.filter((m) => m.direction === 'outgoing').map((m) => m.content), ['📎 mapa.png', '📎 mapa.png']);
    assert.deepEqual([h.bridge.contacts[0].ai_enabled, h.bridge.contacts[0].waiting_human, h.bridge.contacts[0].last_message], [false, true, 'alô?']);
  });

  test('the gateway refuses an empty text as the program does: a reply that sent one would end there', async () => {
    const h = loadHandler();
    await assert.rejects(h.gateway.api.sendMessage('loja', '5511988887777@s.whatsapp.net', ''), /^Error: text is required$/);
    assert.deepEqual(h.gateway.delivered, []);
  });

  test('a send without a result ends the reply', async () => {
    const r = await reply('Oi [HANDOFF]', { setup: (h) => { h.gateway.sendResult = () => null; } });
    assert.deepEqual(r.stored, []);
    assert.deepEqual(r.handoff, []);
    assert.ok(r.h.logged(/^\[MsgHandler\] Failed to send message to João$/));
  });

  test('a handoff the customer was told about happens even when storing the reply fails', async () => {
    const r = await reply('Vou chamar um atendente. [HANDOFF]', {
      setup: (h) => {
        const save = h.bridge.api.saveMessage;
        h.bridge.api.saveMessage = async (m) => { if (m.from_ai) throw 'DB Error: database is locked'; return save(m); };
      },
    });
    assert.deepEqual(r.h.gateway.sent.map((s) => s.text), ['Vou chamar um atendente.']);
    assert.deepEqual(r.handoff, HANDOFF);
    assert.deepEqual([r.h.bridge.contacts[0].ai_enabled, r.h.bridge.contacts[0].waiting_human], [false, true]);
    assert.ok(r.h.logged(/^\[MsgHandler\] Error sending delayed response: DB Error: database is locked$/));
  });
});

describe('order confirmation and apology', () => {
  const tagged = 'Perfeito! [ORDER_CREATE:' + JSON.stringify(ORDER) + ']';
  const erp = { erp_connected: true };

  test('a sale is confirmed 2 s later with its number, total, items, fee and address', async () => {
    const sale = {
      id: 9, sale_number: 'PED-0009', total: '1234.5', delivery_fee: 7, delivery_address: 'Rua A, 10',
      items: [
        { quantity: 2, product: { name: 'Pizza' }, subtotal: 80 },
        { quantity: 0, service: { name: 'Embalagem' }, unit_price: 2.499 },
        { product_name: 'Refri', unit_price: '6', quantity: 3, subtotal: 0 },
        {},
      ],
    };
    const r = await reply(tagged, { agent: erp, setup: (h) => { h.engine.sale = sale; } });
    const [answer, confirmation] = r.h.gateway.sent;
    assert.equal(confirmation.at - answer.at, 2000);
    assert.equal(confirmation.text,
      '📋 *Pedido PED-0009 registrado com sucesso!*\n💰 Total: R$ 1234,50\n📌 Status: Pendente\n' +
      '\n*Itens:*\n- 2x Pizza — R$ 80,00\n- 1x Embalagem — R$ 2,50\n- 3x Refri — R$ 18,00\n- 1x Item — R$ 0,00\n' +
      '\n🚚 Frete: R$ 7,00\n📍 Entrega: Rua A, 10' +
      '\n\nVocê pode acompanhar o status do seu pedido. Obrigado pela preferência! 😊');
    assert.deepEqual(r.stored, ['Perfeito!', confirmation.text]);
    assert.deepEqual(r.h.engine.orders[0].phone, '5511988887777');
    assert.deepEqual(r.h.engine.orders[0].name, 'João');
    assert.deepEqual(r.handoff, []);
  });

  test('a sale without number is #id; a bare total and no items, fee or address', async () => {
    const r = await reply(tagged, { agent: erp, setup: (h) => { h.engine.sale = { id: 42, total: 55, items: [], delivery_fee: 0, delivery_address: '' }; } });
    assert.equal(r.sent[1], '📋 *Pedido #42 registrado com sucesso!*\n💰 Total: R$ 55,00\n📌 Status: Pendente\n' +
      '\n\nVocê pode acompanhar o status do seu pedido. Obrigado pela preferência! 😊');
  });

  test('the sale\'s amounts are read as the catalogue reads them and written "R$ " with a decimal comma', async () => {
    for (const [written, value] of AMOUNTS) {
      const sale = { id: 1, sale_number: 'PED-1', total: written, delivery_fee: written, items: [{ product_name: 'Pizza', quantity: 1, subtotal: written, unit_price: written }] };
      const r = await reply(tagged, { agent: erp, setup: (h) => { h.engine.sale = sale; } });
      const shown = (value ?? 0).toFixed(2).replace('.', ',');
      assert.equal(r.received[1], '📋 *Pedido PED-1 registrado com sucesso!*\n💰 Total: R$ ' + shown + '\n📌 Status: Pendente\n' +
        '\n*Itens:*\n- 1x Pizza — R$ ' + shown + '\n' + (value > 0 ? '\n🚚 Frete: R$ ' + shown : '') +
        '\n\nVocê pode acompanhar o status do seu pedido. Obrigado pela preferência! 😊', JSON.stringify(written));
    }
  });

  // sale_number → the number shown: a non-empty text or a number, else "#" + id.
  const numbers = [[1007, '1007'], ['PED-0042', 'PED-0042'], [0, '0'], ['', '#42'], [null, '#42'], [undefined, '#42'], [{}, '#42']];
  for (const [given, shown] of numbers) {
    test(`sale_number ${JSON.stringify(given)} is confirmed as ${shown}`, async () => {
      const r = await reply(tagged, { agent: erp, setup: (h) => { h.engine.sale = { id: 42, sale_number: given, total: 1 }; } });
      assert.ok(r.received[1].startsWith('📋 *Pedido ' + shown + ' registrado com sucesso!*\n'), r.received[1]);
    });
  }

  test('a refused order is apologised for 1.5 s later and handed off', async () => {
    const r = await reply(tagged, { agent: erp, setup: (h) => { h.engine.sale = null; } });
    const [answer, apology] = r.h.gateway.sent;
    assert.equal(apology.at - answer.at, 1500);
    assert.equal(apology.text, APOLOGY);
    assert.deepEqual(r.stored, ['Perfeito!', APOLOGY]);
    assert.deepEqual(r.handoff, HANDOFF);
    assert.ok(r.h.logged(/^\[MsgHandler\] ⚠️ Order failed, handed off to human$/));
  });

  const failures = [
    { name: 'an apology not sent hands nothing off', result: () => null, stored: ['Perfeito!'], handoff: [] },
    { name: 'an apology send that throws hands nothing off; the reply goes on', result: (s) => { if (s.text === APOLOGY) throw new Error('HTTP 409'); return {}; }, stored: ['Perfeito!'], handoff: [], log: /^\[MsgHandler\] Error processing order: HTTP 409$/ },
    { name: 'an apology sent but not stored still hands off', fail: true, stored: ['Perfeito!'], handoff: HANDOFF, log: /^\[MsgHandler\] Error processing order: DB Error/ },
  ];
  for (const f of failures) {
    test(f.name, async () => {
      const r = await reply(tagged, {
        agent: erp,
        setup: (h) => {
          h.engine.sale = null;
          if (f.result) {
            const first = h.gateway.sendResult;
            h.gateway.sendResult = (s) => (s.text === APOLOGY ? f.result(s) : first(s));
          }
          if (f.fail) {
            const save = h.bridge.api.saveMessage;
            h.bridge.api.saveMessage = async (m) => { if (m.content === APOLOGY) throw 'DB Error: disk full'; return save(m); };
          }
        },
      });
      assert.deepEqual(r.stored, f.stored);
      assert.deepEqual(r.handoff, f.handoff);
      if (f.log) assert.ok(r.h.logged(f.log));
      assert.equal(r.h.bridge.contacts[0].last_message, '🤖 Perfeito!', 'the reply still records its last message');
    });
  }
});
