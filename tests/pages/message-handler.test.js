'use strict';
// The message pipeline: which gateway messages are stored and how, the debounce and its
// delay, the switches that keep a reply back, the reply configuration per connection,
// the media refusal, the busy mark, and the poll loop's mark under messages that arrive
// between polls.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { loadHandler, customer, AGENT, CONNECTION, PAGE_START } = require('./message-handler-harness');
const { startOpenAIFake, startGeminiFake } = require('../fakes/ai');

const JID = (phone) => phone + '@s.whatsapp.net';

// Waits, on the real clock, until the state holds (the vendor fakes answer over loopback).
async function until(holds) {
  while (!holds()) await new Promise((resolve) => setTimeout(resolve, 5));
}

describe('incoming messages: what is stored', () => {
  const long = 'a'.repeat(99) + '😀 fim';
  const cases = [
    { name: 'plain text', message: { conversation: 'Oi' }, content: 'Oi', type: 'text' },
    { name: 'extended text', message: { extendedTextMessage: { text: 'Veja o link' } }, content: 'Veja o link', type: 'text' },
    { name: 'image with caption', message: { imageMessage: { caption: 'Essa pizza' } }, content: 'Essa pizza', type: 'image' },
    { name: 'video with caption', message: { videoMessage: { caption: 'Olha' } }, content: 'Olha', type: 'video' },
    { name: 'image without caption', message: { imageMessage: {} }, content: '[image]', type: 'image' },
    { name: 'audio', message: { audioMessage: { seconds: 3 } }, content: '[audio]', type: 'audio' },
    { name: 'sticker', message: { stickerMessage: {} }, content: '[sticker]', type: 'sticker' },
    { name: 'empty conversation falls to the caption', message: { conversation: '', imageMessage: { caption: 'c' } }, content: 'c', type: 'image' },
    { name: 'document without text', message: { documentMessage: { fileName: 'a.pdf', caption: 'nota' } }, dropped: true },
    { name: 'reaction', message: { reactionMessage: { text: '👍' } }, dropped: true },
    { name: 'no message at all', message: null, dropped: true },
    { name: 'group chat', message: 'Oi grupo', key: { remoteJid: '120363000000000001@g.us' }, dropped: true },
    { name: 'status update', message: 'status', key: { remoteJid: 'status@broadcast' }, dropped: true },
    { name: 'own message', message: 'eu mesmo', key: { fromMe: true }, dropped: true },
    { name: 'no chat id', message: 'Oi', key: { remoteJid: '' }, dropped: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = loadHandler();
      await h.handle(customer('5511988887777', c.message, { key: c.key }));
      if (c.dropped) {
        assert.equal(h.bridge.calls.length, 0);
        assert.equal(h.clock.pending(), 0);
        return;
      }
      assert.equal(h.bridge.messages.length, 1);
      const [m] = h.bridge.messages;
      assert.deepEqual(
        { content: m.content, type: m.message_type, direction: m.direction, from_ai: m.from_ai, contact: m.contact_id, conn: m.connection_id },
        { content: c.content, type: c.type, direction: 'incoming', from_ai: false, contact: 1, conn: CONNECTION.id });
      assert.equal(h.clock.pending(), 1, 'a reply is pending');
    });
  }

  test('a chat addressed by its LID has no phone: none stored, none given to the model or to the order', async () => {
    const h = loadHandler({ agents: [{ ...AGENT, erp_connected: true }] });
    h.engine.answer = 'Pedido anotado! [ORDER_CREATE:{"items":[{"id":5,"type":"product","quantity":1}],"order_type":"balcao","payment_method":"pix","customer_name":"Bia"}]';
    const lid = '123456789012345@lid';
    await h.handle(customer('x', 'Quero uma pizza', { key: { remoteJid: lid }, pushName: 'Bia' }));
    const upsert = h.bridge.calls.find((c) => c.name === 'upsertContact').args[0];
    assert.deepEqual([upsert.remote_jid, upsert.phone, upsert.name], [lid, '', 'Bia']);
    await h.clock.advance(3000);
    await h.clock.flush();
    assert.deepEqual(h.engine.calls.map((c) => c.phone), ['']);
    assert.deepEqual(h.gateway.sent.map((m) => m.remoteJid), [lid], 'answered by its LID');
    assert.deepEqual(h.engine.orders.map((o) => o.phone), ['']);

    // Without a push name the contact is still named.
    await h.handle(customer('x', 'oi', { key: { remoteJid: '998877665544@lid' }, pushName: '' }));
    const nameless = h.bridge.calls.filter((c) => c.name === 'upsertContact').pop().args[0];
    assert.deepEqual([nameless.phone, nameless.name], ['', 'Contato 5544']);
  });

  test('the contact is written with the chat phone, the push name or the phone, and a 100-unit last message', async () => {
    const h = loadHandler();
    await h.handle(customer('5511988887777', long, { pushName: '' }));
    const upsert = h.bridge.calls.find((c) => c.name === 'upsertContact').args[0];
    assert.equal(upsert.name, '5511988887777');
    assert.equal(upsert.phone, '5511988887777');
    assert.equal(upsert.remote_jid, JID('5511988887777'));
    // The emoji's pair would be split at 100: the cut keeps 99 units.
    assert.equal(upsert.last_message, 'a'.repeat(99));
    assert.deepEqual([upsert.profile_pic, upsert.ai_enabled, upsert.is_chatting, upsert.waiting_human], [null, true, true, false]);
    assert.match(upsert.last_message_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(h.bridge.messages[0].content, long, 'the message itself is stored whole');
  });

  test('a failed save ends that message only; the next one is handled', async () => {
    const h = loadHandler();
    h.bridge.fail('saveMessage');
    await h.handle(customer('5511988887777', 'primeira'));
    await h.handle(customer('5511977776666', 'segunda'));
    assert.ok(h.logged(/^\[MsgHandler\] Error handling message:/));
    assert.deepEqual(h.bridge.messages.map((m) => m.content), ['segunda']);
    assert.equal(h.clock.pending(), 1);
  });
});

describe('debounce and reply delay', () => {
  test('three messages within the delay give one reply, to the third, after the agent delay', async () => {
    const h = loadHandler();
    for (const text of ['Oi', 'Quero pizza', 'De calabresa']) {
      await h.handle(customer('5511988887777', text));
      await h.clock.advance(1000);
    }
    assert.equal(h.bridge.messages.length, 3);
    await h.clock.advance(1999);
    assert.equal(h.engine.calls.length, 0, 'not before 3 s of quiet');
    await h.clock.advance(1);
    assert.equal(h.engine.calls.length, 1);
    assert.equal(h.engine.calls[0].text, 'De calabresa');
    assert.equal(h.engine.calls[0].at, 5000);
    assert.equal(h.gateway.sent.length, 1);
    assert.ok(h.logged(/^\[MsgHandler\] Timer reset for Cliente 7777/));
  });

  const delays = [
    { name: 'agent delay', agent: { response_delay: 7 }, ms: 7000 },
    { name: 'agent delay 0 counts as 15', agent: { response_delay: 0 }, ms: 15000 },
    { name: 'agent delay absent', agent: { response_delay: undefined }, ms: 15000 },
    { name: 'no agent: the handler default', noAgent: true, handlerDelay: 4, ms: 4000 },
    { name: 'no agent, default 0', noAgent: true, handlerDelay: 0, ms: 15000 },
  ];
  for (const d of delays) {
    test(d.name, async () => {
      const agent = { ...AGENT, ...d.agent };
      const h = loadHandler({ agents: [agent], connections: [{ ...CONNECTION, agent_id: d.noAgent ? null : 1 }] });
      if (d.handlerDelay !== undefined) h.handler.responseDelay = d.handlerDelay;
      await h.handle(customer('5511988887777', 'Oi'));
      await h.clock.advance(d.ms - 1);
      assert.equal(h.engine.calls.length, 0);
      await h.clock.advance(1);
      assert.equal(h.engine.calls.length, 1);
    });
  }

  test('the same chat on two connections is answered once, through the newer one', async () => {
    const second = { ...CONNECTION, id: 11, instance_name: 'filial' };
    const h = loadHandler({ connections: [CONNECTION, second] });
    await h.handle(customer('5511988887777', 'pela loja'), 10, 'loja');
    await h.handle(customer('5511988887777', 'pela filial'), 11, 'filial');
    await h.clock.advance(3000);
    assert.equal(h.engine.calls.length, 1);
    assert.equal(h.engine.calls[0].text, 'pela filial');
    assert.deepEqual(h.gateway.sent.map((s) => s.instanceName), ['filial']);
  });

  test('a burst whose timer fires while the chat is still busy is answered once the first answer is out', async () => {
    const h = loadHandler();
    let release;
    h.engine.answer = () => new Promise((r) => { release = () => r('Primeira resposta'); });
    await h.handle(customer('5511988887777', 'Oi'));
    await h.clock.advance(3000);
    assert.equal(h.engine.calls.length, 1);
    await h.handle(customer('5511988887777', 'Ainda aí?'));
    await h.clock.advance(3000);
    assert.ok(h.logged(/^\[MsgHandler\] Already processing for 5511988887777@s\.whatsapp\.net$/));
    h.engine.answer = 'Segunda resposta';
    release();
    await h.clock.flush();
    assert.equal(h.engine.calls.length, 2);
    assert.deepEqual(h.gateway.sent.map((s) => s.text), ['Primeira resposta', 'Segunda resposta']);
    assert.equal(h.bridge.messages.filter((m) => m.direction === 'incoming').length, 2);
    assert.deepEqual({ ...h.handler._processing }, {}, 'the mark is cleared');
    // The next burst is answered again.
    h.engine.answer = 'De novo';
    await h.handle(customer('5511988887777', 'Oi?'));
    await h.clock.advance(3000);
    assert.equal(h.engine.calls.length, 3);
  });

  test('a burst held behind the same chat id on another connection goes out through its own connection and contact', async () => {
    const second = { ...CONNECTION, id: 11, instance_name: 'filial' };
    const h = loadHandler({ connections: [CONNECTION, second] });
    let release;
    h.engine.answer = () => new Promise((r) => { release = () => r('Primeira resposta'); });
    await h.handle(customer('5511988887777', 'pela loja', { pushName: 'Ana' }), 10, 'loja');
    await h.clock.advance(3000);
    await h.handle(customer('5511988887777', 'pela filial', { pushName: 'Ana F' }), 11, 'filial');
    await h.clock.advance(3000);
    assert.ok(h.logged(/^\[MsgHandler\] Already processing for 5511988887777@s\.whatsapp\.net$/));
    h.engine.answer = 'Segunda resposta';
    release();
    await h.clock.flush();
    const [atLoja, atFilial] = [10, 11].map((id) => h.bridge.contacts.find((c) => c.connection_id === id));
    assert.deepEqual(h.engine.calls.map((c) => [c.contactId, c.text, c.name]),
      [[atLoja.id, 'pela loja', 'Ana'], [atFilial.id, 'pela filial', 'Ana F']]);
    assert.deepEqual(h.gateway.delivered.map((d) => [d.instanceName, d.text]),
      [['loja', 'Primeira resposta'], ['filial', 'Segunda resposta']]);
    assert.deepEqual(h.bridge.messages.filter((m) => m.direction === 'outgoing').map((m) => [m.contact_id, m.connection_id, m.content]),
      [[atLoja.id, 10, 'Primeira resposta'], [atFilial.id, 11, 'Segunda resposta']]);
    assert.deepEqual([atLoja.last_message, atFilial.last_message], ['🤖 Primeira resposta', '🤖 Segunda resposta']);
    assert.equal(atFilial.name, 'Ana F');
  });

  test('a burst held behind a slow answer is not answered once the operator took the chat', async () => {
    const h = loadHandler();
    let release;
    h.engine.answer = () => new Promise((r) => { release = () => r('Primeira resposta'); });
    await h.handle(customer('5511988887777', 'Oi'));
    await h.clock.advance(3000);
    await h.handle(customer('5511988887777', 'Ainda aí?'));
    await h.clock.advance(3000);
    const contact = h.bridge.contacts[0];
    contact.ai_enabled = false;
    release();
    await h.clock.flush();
    assert.equal(h.engine.calls.length, 1);
    assert.deepEqual(h.gateway.sent.map((s) => s.text), ['Primeira resposta']);
  });
});

describe('switches that keep the reply back', () => {
  const cases = [
    { name: 'contact AI off in the store', contactOff: true, answered: false },
    { name: 'connection AI paused', conn: { ai_active: false }, answered: false },
    { name: 'test mode, sender listed with punctuation', conn: { test_mode: true, test_number: '55 (11) 98888-7777, 5511977776666' }, answered: true },
    { name: 'test mode, sender only ends with a listed number', conn: { test_mode: true, test_number: '11988887777' }, answered: false },
    { name: 'test mode, other sender', conn: { test_mode: true, test_number: '5511977776666' }, answered: false },
    { name: 'test mode with an empty list answers everyone', conn: { test_mode: true, test_number: ' , ' }, answered: true },
    { name: 'test list without test mode', conn: { test_mode: false, test_number: '5511977776666' }, answered: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = loadHandler({ connections: [{ ...CONNECTION, ...c.conn }] });
      if (c.contactOff) {
        await h.bridge.api.upsertContact({ connection_id: 10, remote_jid: JID('5511988887777'), phone: '5511988887777', ai_enabled: false, is_chatting: true, waiting_human: true });
      }
      await h.handle(customer('5511988887777', 'Oi'));
      await h.clock.advance(20000);
      assert.equal(h.bridge.messages.filter((m) => m.direction === 'incoming').length, 1, 'stored either way');
      assert.equal(h.engine.calls.length, c.answered ? 1 : 0);
      assert.equal(h.gateway.sent.length, c.answered ? 1 : 0);
    });
  }

  test('a contact paused by the operator or by a handoff is never answered, read alone among 10,000', async () => {
    const cases = [
      { name: 'operator pause', pause: (api, id) => api.toggleContactAi(id, false) },
      { name: 'handoff', pause: async (api, id) => { await api.toggleContactAi(id, false); await api.setContactWaitingHuman(id, true); } },
      { name: 'handoff resolved', pause: async (api, id) => { await api.toggleContactAi(id, false); await api.setContactWaitingHuman(id, false); }, answered: true },
    ];
    for (const c of cases) {
      const h = loadHandler();
      for (let i = 0; i < 10000; i++) {
        const phone = '55119' + String(i).padStart(8, '0');
        await h.bridge.api.upsertContact({ connection_id: 10, remote_jid: JID(phone), phone, ai_enabled: true, is_chatting: false, waiting_human: false });
      }
      const phone = '5511900004321';
      const id = h.bridge.contacts.find((r) => r.phone === phone).id;
      // The pause lands in the same millisecond as the customer's message.
      await c.pause(h.bridge.api, id);
      await h.handle(customer(phone, 'Oi'));
      await h.clock.advance(20000);
      assert.equal(h.bridge.messages.filter((m) => m.direction === 'incoming').length, 1, c.name + ': stored');
      assert.equal(h.gateway.sent.length, c.answered ? 1 : 0, c.name);
      assert.equal(h.logged(/^\[MsgHandler\] AI disabled for Cliente 4321 - skipping auto-reply$/), !c.answered, c.name);
      const reads = h.bridge.calls.filter((k) => k.name === 'getContacts').map((k) => k.args);
      assert.deepEqual(reads, [[10, { contactId: id }]], c.name + ': one contact read, not the list');
    }
  });

  test('no API key, or an empty answer, sends nothing', async () => {
    const h = loadHandler({ agents: [{ ...AGENT, ai_api_key: '' }] });
    await h.handle(customer('5511988887777', 'Oi'));
    await h.clock.advance(3000);
    assert.equal(h.engine.calls.length, 0);
    assert.ok(h.logged(/^\[MsgHandler\] AI not configured, skipping auto-reply$/));

    const e = loadHandler();
    e.engine.answer = null;
    await e.handle(customer('5511988887777', 'Oi'));
    await e.clock.advance(3000);
    assert.equal(e.gateway.sent.length, 0);
    assert.ok(e.logged(/^\[MsgHandler\] AI returned empty response for Cliente 7777$/));
  });
  // The real engine against the vendor fakes: a failed call reaches the pipeline as no
  // answer. Nothing is sent, nothing is handed over, and once the vendor answers again the
  // customer's next message is answered.
  const VENDOR_FAILURES = [
    { name: 'a refused key', vendor: 'openai', fail: (f) => f.next('unauthorized'), logged: /^OpenAI error: .*Incorrect API key/ },
    { name: 'a refused key (Gemini)', vendor: 'gemini', fail: (f) => f.next('unauthorized'), logged: /^Gemini error: .*API key not valid/ },
    { name: '429', vendor: 'openai', fail: (f) => f.fail('POST /v1/chat/completions', 429, { json: { error: { message: 'Rate limit reached', code: 'rate_limit_exceeded' } } }, { times: 1 }), logged: /^OpenAI error: .*Rate limit reached/ },
    { name: '429 (Gemini)', vendor: 'gemini', fail: (f) => f.fail('POST *', 429, { json: { error: { code: 429, message: 'Resource has been exhausted', status: 'RESOURCE_EXHAUSTED' } } }, { times: 1 }), logged: /^Gemini error: .*Resource has been exhausted/ },
    // 60 s become 300 ms.
    { name: 'a time-out', vendor: 'openai', fail: (f) => f.next('never'), timeScale: 0.005, logged: /^AI generation error:/ },
  ];
  for (const c of VENDOR_FAILURES) {
    test(`a failed model call (${c.name}) sends nothing and hands nothing over; the next message is answered`, async () => {
      const fake = c.vendor === 'openai' ? await startOpenAIFake() : await startGeminiFake();
      try {
        const agent = { ...AGENT, ai_engine: c.vendor, ai_model: c.vendor === 'openai' ? 'gpt-4o-mini' : 'gemini-1.5-flash' };
        const h = loadHandler({
          agents: [agent],
          vendors: { originMap: { 'https://api.openai.com': fake.url, 'https://generativelanguage.googleapis.com': fake.url }, timeScale: c.timeScale },
        });
        c.fail(fake);
        await h.handle(customer('5511988887777', 'Oi, tudo bem?'));
        await h.clock.advance(3000);
        await until(() => h.logged(/^\[MsgHandler\] AI returned empty response for Cliente 7777$/));
        await until(() => Object.keys(h.handler._processing).length === 0);
        assert.equal(fake.requests.length, 1);
        assert.deepEqual(h.gateway.sent, [], 'nothing sent');
        const contact = h.bridge.contacts[0];
        assert.deepEqual([contact.ai_enabled, contact.waiting_human], [true, false], 'switches untouched');
        assert.deepEqual(h.bridge.calls.filter((k) => /toggleContactAi|setContactWaitingHuman/.test(k.name)), []);
        assert.deepEqual(h.bridge.messages.map((m) => m.direction), ['incoming']);
        assert.ok(h.lines.some((l) => l.level === 'error' && c.logged.test(l.text)), JSON.stringify(h.lines.filter((l) => l.level === 'error')));

        // The vendor answers again: the next message is answered through the same chat.
        await h.handle(customer('5511988887777', 'Alguém aí?'));
        await h.clock.advance(3000);
        await until(() => h.gateway.sent.length === 1 && Object.keys(h.handler._processing).length === 0);
        assert.match(h.gateway.sent[0].text, /^Olá! Recebi sua mensagem: "(Oi, tudo bem\?\n\n)?Alguém aí\?"/);
        assert.deepEqual(h.gateway.delivered.map((d) => [d.instanceName, d.jid]), [['loja', JID('5511988887777')]]);
        // The failed message stays in the window: two customer turns in a row.
        const request = fake.requests[1].json;
        const turns = c.vendor === 'openai'
          ? request.messages.filter((m) => m.role !== 'system').map((m) => m.role + ':' + m.content)
          : request.contents.map((t) => t.role + ':' + t.parts[0].text);
        assert.deepEqual(turns, c.vendor === 'openai'
          ? ['user:Oi, tudo bem?', 'user:Alguém aí?']
          : ['user:Oi, tudo bem?\n\nAlguém aí?']);
        assert.deepEqual([h.bridge.contacts[0].ai_enabled, h.bridge.contacts[0].waiting_human], [true, false]);
      } finally {
        await fake.close();
      }
    });
  }
});

describe('reply configuration', () => {
  test('each connection answers with its own agent; the active members stay as they are', async () => {
    const bia = { ...AGENT, id: 2, name: 'Bia', ai_engine: 'gemini', ai_model: 'gemini-1.5-flash', ai_api_key: 'g-bia', erp_connected: true, context_window_minutes: undefined, media_recognition: true, name_prefix_enabled: true };
    const h = loadHandler({
      agents: [AGENT, bia],
      connections: [CONNECTION, { ...CONNECTION, id: 11, instance_name: 'filial', agent_id: 2 }],
      intents: { 1: [{ name: 'Menu', triggers: [], attachments: [] }] },
    });
    h.bridge.settings.intents_agent_2 = JSON.stringify([{ name: 'Frete', triggers: ['entrega'], attachments: [] }]);
    await h.handle(customer('5511911110000', 'Oi loja'), 10, 'loja');
    await h.handle(customer('5511922220000', 'Oi filial'), 11, 'filial');
    await h.clock.advance(3000);
    const byText = Object.fromEntries(h.engine.calls.map((c) => [c.text, c.reply]));
    assert.equal(byText['Oi loja'].config.apiKey, 'sk-ana');
    assert.deepEqual(byText['Oi loja'].intents.map((i) => i.name), ['Menu']);
    assert.equal(byText['Oi loja'].contextWindowMinutes, 30);
    assert.deepEqual(byText['Oi filial'].config, { engine: 'gemini', model: 'gemini-1.5-flash', apiKey: 'g-bia', agentName: 'Bia', agentRole: 'Vendas', context: 'Pizzaria', erpConnected: true });
    assert.deepEqual(byText['Oi filial'].intents.map((i) => i.name), ['Frete']);
    assert.equal(byText['Oi filial'].contextWindowMinutes, 60);
    assert.equal(byText['Oi filial'].mediaRecognition, true);
    assert.deepEqual([...h.w._agentIntents[2].map((i) => i.name)], ['Frete'], 'the loaded list is cached');
    // The name prefix of Bia's connection is on.
    assert.equal(h.gateway.sent.find((s) => s.instanceName === 'filial').text, '*Cliente 0000*: Olá! Como posso ajudar?');
    assert.equal(h.w.aiEngine.config.apiKey, 'sk-active');
    assert.equal(h.handler.namePrefixEnabled, false);
  });

  test('a connection without an agent uses the engine and the handler defaults', async () => {
    const h = loadHandler({ connections: [{ ...CONNECTION, agent_id: null }] });
    h.handler.responseDelay = 2;
    h.w.aiEngine.intents = [{ name: 'Ativa', triggers: [] }];
    h.w.aiEngine.contextWindowMinutes = 15;
    await h.handle(customer('5511988887777', 'Oi'));
    await h.clock.advance(2000);
    const [call] = h.engine.calls;
    assert.equal(call.reply.config.apiKey, 'sk-active');
    assert.deepEqual(call.reply.intents.map((i) => i.name), ['Ativa']);
    assert.equal(call.reply.contextWindowMinutes, 15);
  });

  const unreadable = [
    { name: 'a setting that is not JSON', value: '{oops' },
    { name: 'a read that fails', fails: true },
  ];
  for (const u of unreadable) {
    test(`${u.name} answers with no intents and caches nothing`, async () => {
      const h = loadHandler({ intents: null });
      if (u.fails) h.bridge.fail('getSetting');
      else h.bridge.settings.intents_agent_1 = u.value;
      await h.handle(customer('5511988887777', 'Oi'));
      await h.clock.advance(3000);
      assert.ok(h.logged(/^\[MsgHandler\] Error loading agent intents:/));
      assert.deepEqual(h.engine.calls[0].reply.intents, []);
      assert.equal(h.w._agentIntents, undefined);
      assert.equal(h.gateway.sent.length, 1);
    });
  }
});

describe('media without text', () => {
  const labels = [
    ['imageMessage', 'imagem'], ['audioMessage', 'áudio'], ['videoMessage', 'vídeo'], ['stickerMessage', 'figurinha'],
  ];
  for (const [member, label] of labels) {
    test(`${member} with recognition off gets the request to write, naming ${label}`, async () => {
      const h = loadHandler();
      await h.handle(customer('5511988887777', { [member]: {} }));
      await h.clock.advance(3000);
      const text = 'Desculpe, no momento não consigo interpretar ' + label +
        '. 😅 Poderia enviar sua mensagem em texto, por favor? Assim consigo te ajudar melhor! 😊';
      assert.equal(h.engine.calls.length, 0);
      assert.deepEqual(h.gateway.sent.map((s) => s.text), [text]);
      const out = h.bridge.messages.find((m) => m.direction === 'outgoing');
      assert.deepEqual([out.content, out.message_type, out.from_ai], [text, 'text', true]);
      assert.equal(h.bridge.contacts[0].last_message, '🤖 ' + text.slice(0, 100));
    });
  }

  test('with recognition on the model gets the placeholder; a caption always goes to the model', async () => {
    const h = loadHandler({ agents: [{ ...AGENT, media_recognition: true }] });
    await h.handle(customer('5511988887777', { imageMessage: {} }));
    await h.clock.advance(3000);
    assert.equal(h.engine.calls[0].text, '[image]');

    const c = loadHandler();
    await c.handle(customer('5511988887777', { imageMessage: { caption: 'Quanto custa essa?' } }));
    await c.clock.advance(3000);
    assert.equal(c.engine.calls[0].text, 'Quanto custa essa?');
  });

  test('a refusal whose send is refused saves nothing', async () => {
    const h = loadHandler();
    h.gateway.sendResult = () => { throw new Error('HTTP 409'); };
    await h.handle(customer('5511988887777', { audioMessage: {} }));
    await h.clock.advance(3000);
    assert.equal(h.bridge.messages.filter((m) => m.direction === 'outgoing').length, 0);
    assert.ok(h.logged(/^\[MsgHandler\] Error sending delayed response: HTTP 409$/));
  });
});

describe('poll loop', () => {
  const poll = (h) => h.handler.startListening('loja', 10);

  test('polls with the key, a 5 s time-out and the mark, every 2 s', async () => {
    const h = loadHandler();
    poll(h);
    await h.clock.advance(4000);
    assert.equal(h.gateway.polls.length, 3);
    const [first] = h.gateway.polls;
    assert.match(first.url, /^http:\/\/127\.0\.0\.1:8080\/messages\/recent\/loja\?since=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{3}Z$/);
    assert.deepEqual(JSON.parse(JSON.stringify(first.options)), { method: 'GET', headers: { apikey: 'gw-key' }, timeout: 5 });
    assert.deepEqual(h.gateway.polls.map((p) => p.at), [0, 2000, 4000]);
    assert.deepEqual({ ...h.handler._listening }, { '10:loja': true });
    poll(h);
    assert.ok(h.logged(/^\[MsgHandler\] Already listening on loja$/));
    h.handler.stopListening('loja', 10);
    await h.clock.advance(10000);
    assert.equal(h.gateway.polls.length, 3, 'the loop ends after its pause');
  });

  test('instance names travel as one path segment', async () => {
    const h = loadHandler({ connections: [{ ...CONNECTION, instance_name: 'a b/#' }] });
    h.handler.startListening('a b/#', 10);
    await h.clock.flush();
    assert.ok(h.gateway.polls[0].url.startsWith('http://127.0.0.1:8080/messages/recent/a%20b%2F%23?since='));
  });

  test('the mark follows the receipt time, so a message received while an answer travels is not lost', async () => {
    const h = loadHandler();
    h.gateway.receive('loja', customer('5511988887777', 'primeira'), PAGE_START + 500);
    // The gateway builds its answer, then receives a second message while the answer
    // takes a second to reach the page.
    h.gateway.scripted.push(({ instance, since }) => {
      const data = h.gateway.answerFor(instance, since);
      h.gateway.receive('loja', customer('5511977776666', 'chegou no meio'), PAGE_START + 800);
      h.travel(1000);
      return { ok: true, status: 200, data };
    });
    poll(h);
    await h.clock.advance(2000);
    assert.equal(decodeURIComponent(h.gateway.polls[1].since), new Date(PAGE_START + 500).toISOString());
    assert.deepEqual(h.bridge.messages.map((m) => m.content), ['primeira', 'chegou no meio']);
    await h.clock.advance(4000);
    assert.equal(h.bridge.messages.filter((m) => m.direction === 'incoming').length, 2, 'nothing is fetched twice');
  });

  test('an answer without receipt times moves the mark to the page clock', async () => {
    const h = loadHandler();
    const { receivedAt, ...bare } = h.gateway.receive('loja', customer('5511988887777', 'sem hora'), PAGE_START + 500);
    assert.ok(receivedAt);
    h.gateway.scripted.push({ ok: true, status: 200, data: [bare] });
    poll(h);
    await h.clock.advance(2000);
    assert.equal(decodeURIComponent(h.gateway.polls[1].since), new Date(PAGE_START).toISOString());
    assert.equal(h.bridge.messages.length, 1);
  });

  test('the mark moves to the newest receipt time of a non-empty answer and stays on empty, failed and garbage answers', async () => {
    const h = loadHandler();
    const base = PAGE_START + 60000;
    const at = (s) => new Date(base + s * 1000).toISOString();
    const msgs = [
      { ...customer('5511911110000', 'um'), receivedAt: at(1) },
      { ...customer('5511922220000', 'dois'), receivedAt: at(3) },
      { ...customer('5511933330000', 'tres'), receivedAt: at(2) },
    ];
    h.gateway.scripted.push(
      { ok: true, status: 200, data: msgs },
      { ok: true, status: 200, data: [] },
      { ok: false, status: 500, data: { error: 'boom' } },
      { ok: true, status: 200, data: { not: 'a list' } },
      () => { throw new Error('Network Error'); },
      () => { throw new Error('time-out'); },
      { ok: true, status: 200, data: 'garbage' },
      { ok: true, status: 200, data: [null, 42, 'x', { key: null }] },
    );
    poll(h);
    await h.clock.advance(2000 * 9);
    const sinces = h.gateway.polls.map((p) => decodeURIComponent(p.since));
    assert.deepEqual(sinces.slice(1, 8), Array(7).fill(at(3)));
    // A non-empty answer without receipt times falls back to the page clock.
    assert.equal(sinces[8], new Date(PAGE_START + 14000).toISOString());
    assert.deepEqual(h.bridge.messages.filter((m) => m.direction === 'incoming').map((m) => m.content), ['um', 'dois', 'tres'], 'handled in answer order');
    assert.ok(h.logged(/^\[MsgHandler\] Server not reachable, will retry\.\.\.$/));
    assert.equal(h.lines.filter((l) => /Server not reachable/.test(l.text)).length, 1);
    assert.equal(h.handler._listening['10:loja'], true, 'the loop still runs');
  });

  test('a message handed out twice (same id) is handled once', async () => {
    const h = loadHandler();
    const base = PAGE_START + 60000;
    const once = { ...customer('5511911110000', 'só uma vez'), receivedAt: new Date(base).toISOString() };
    const again = { ...once, receivedAt: new Date(base + 5000).toISOString() };
    const other = { ...customer('5511911110000', 'outra'), receivedAt: new Date(base + 6000).toISOString() };
    h.gateway.scripted.push({ ok: true, status: 200, data: [once] }, { ok: true, status: 200, data: [again, other] });
    poll(h);
    await h.clock.advance(4000);
    assert.deepEqual(h.bridge.messages.map((m) => m.content), ['só uma vez', 'outra']);
  });

  test('messages of one answer are handled one after another', async () => {
    const h = loadHandler();
    const base = PAGE_START + 60000;
    const data = ['a', 'b', 'c'].map((t, i) => ({ ...customer('55119' + i + '0000000', t), receivedAt: new Date(base + i).toISOString() }));
    h.gateway.scripted.push({ ok: true, status: 200, data });
    const order = [];
    const upsert = h.bridge.api.upsertContact;
    h.bridge.api.upsertContact = async (c) => { order.push('upsert ' + c.last_message); return upsert(c); };
    const save = h.bridge.api.saveMessage;
    h.bridge.api.saveMessage = async (m) => { order.push('save ' + m.content); return save(m); };
    poll(h);
    await h.clock.advance(100);
    assert.deepEqual(order, ['upsert a', 'save a', 'upsert b', 'save b', 'upsert c', 'save c']);
  });
});
