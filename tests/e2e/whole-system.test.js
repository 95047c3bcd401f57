'use strict';
// A new user's road through the whole system, from a clean app-data folder, in the real
// window: sign-in with the demo account, the first agent from the wizard, the demo
// number paired on the simulated WhatsApp network, a customer's burst answered by the
// AI, a hand-off answered by hand, a small bulk send, and a new delay and name prefix
// from the settings page used by the next automatic answer.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');
const { startOpenAIFake } = require('../fakes/ai');
const { gatewayControl } = require('../fakes/gateway');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');
const GATEWAY = 'http://127.0.0.1:8080';
const INSTANCE = 'Loja Centro';
const BRUNO = '5511987651111';
const DAVI = '5511987652222';
const BULK = ['5511988887777', '5521966665555'];

describe('the whole system, as a new user goes through it', () => {
  let app;
  let erp;
  let ai;
  let sim;
  let pipeline = false;

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    erp = await startErpFakeWhenFree();
    ai = await startOpenAIFake();
    app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${ai.url}` } });
    sim = gatewayControl({ url: GATEWAY, keyFile: path.join(app.appData, 'gateway.key') });
  });
  after(async () => {
    if (app) await app.close();
    for (const f of [ai, erp]) if (f) await f.close();
  });

  const shot = async (name) => {
    await app.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await app.screenshot(path.join(SHOTS, name));
  };
  const clickLater = (css) => app.execute((c) => {
    const element = document.querySelector(c);
    setTimeout(() => element.click(), 0);
  }, css);
  const dialogText = async () => {
    for (const end = Date.now() + 30000; Date.now() < end;) {
      try { return await app.wd('GET', '/alert/text'); } catch (e) { if (!/no such alert/.test(e.message)) throw e; }
      await sleep(50);
    }
    throw new Error('no dialog');
  };
  const accept = () => app.wd('POST', '/alert/accept', {});
  const texts = async (phone) => (await sim.inbox(phone))
    .map((m) => m.message.conversation ?? (m.message.extendedTextMessage && m.message.extendedTextMessage.text));
  const waitInbox = async (phone, count, timeout = 30000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const got = await texts(phone);
      if (got.length >= count) return got;
      if (Date.now() > end) throw new Error(`${phone} received ${JSON.stringify(got)}, waited for ${count}`);
      await sleep(250);
    }
  };
  const contactOf = async (phone) => {
    const conns = (await app.invoke('get_connections', {})).value;
    const contacts = (await app.invoke('get_contacts', { connectionId: conns[0].id })).value;
    return contacts.find((c) => c.phone === phone);
  };
  const messagesOf = async (contactId) => (await app.invoke('get_messages', { contactId })).value;
  const open = (page) => app.click(`.nav-item[data-page="${page}"]`);
  const needsPipeline = (t) => {
    if (!pipeline) t.skip('the message pipeline is not in this build');
    return !pipeline;
  };

  test('sign-in with the demo account leads a new user to the wizard, which creates the first agent', async () => {
    await app.type('#email', DEMO_ACCOUNT.email);
    await app.type('#password', DEMO_ACCOUNT.password);
    await app.click('#loginBtn');
    await app.waitFor(() => location.pathname === '/setup.html' && document.readyState === 'complete',
      { timeout: 60000, message: 'setup page' });
    await app.execute(() => { document.getElementById('agentName').value = ''; });
    await app.type('#agentName', 'Ana');
    await app.click('#step1 [data-goto-step="2"]');
    await app.type('#aiApiKey', 'sk-loja-centro');
    await shot('whole-system-wizard.png');
    await app.click('#step2 [data-goto-step="3"]');
    await app.click('#finishSetup');
    await app.waitFor(() => location.pathname === '/dashboard.html' && !document.getElementById('debugBanner') &&
      document.getElementById('userPlan').textContent !== 'Carregando...', { timeout: 60000, message: 'dashboard' });
    const agents = (await app.invoke('get_all_agent_profiles', {})).value;
    assert.deepEqual(agents.map((a) => [a.name, a.role, a.ai_model, a.response_delay, a.name_prefix_enabled]),
      [['Ana', 'Atendente de vendas', 'gpt-4o', 5, false]]);
    pipeline = await app.execute(() => Boolean(window.messageHandler && window.messageHandler.startListening));
  });

  test('the demo number pairs on the simulated network', async () => {
    await open('connections');
    await app.click('#newConnectionBtn');
    await app.type('#newConnName', INSTANCE);
    await app.execute(() => { const s = document.getElementById('newConnAgent'); s.selectedIndex = 1; });
    await app.click('#createConnBtn');
    await app.waitFor(() => document.querySelector('.connection-card'), { timeout: 60000, message: 'card' });
    await app.execute(() => {
      const button = [...document.querySelectorAll('.connection-card button')].find((b) => b.textContent.trim() === 'Conectar');
      button.click();
    });
    await app.waitFor(() => {
      const img = document.querySelector('#qrCodeImage img');
      return !document.getElementById('qrModal').classList.contains('hidden') && img && img.complete && img.naturalWidth > 0;
    }, { timeout: 30000, message: 'QR code shown' });
    await shot('whole-system-qr.png');
    await sim.scan({ instance: INSTANCE });
    await app.waitFor(() => {
      const status = document.querySelector('.connection-card .connection-status');
      return status && status.textContent === 'Conectado';
    }, { timeout: 60000, message: 'connected' });
    const overview = await sim.overview();
    assert.equal(overview.instances.find((i) => i.instanceName === INSTANCE).phone, overview.phone);
    await shot('whole-system-connected.png');
  });

  test('a customer burst gets one automatic answer, to its last message', async (t) => {
    if (needsPipeline(t)) return;
    await open('contacts');
    for (const text of ['Oi', 'Tudo bem?', 'Vocês entregam no centro?']) {
      await sim.write({ instance: INSTANCE, from: BRUNO, pushName: 'Bruno', text });
      await sleep(300);
    }
    const got = await waitInbox(BRUNO, 1);
    await sleep(1500);
    assert.equal((await texts(BRUNO)).length, 1);
    assert.match(got[0], /Vocês entregam no centro\?/);
    const contact = await contactOf(BRUNO);
    const stored = await messagesOf(contact.id);
    const item = `.contact-item[data-contact-id="${contact.id}"]`;
    await app.waitFor((css) => document.querySelector(css), { timeout: 60000, message: 'contact listed' }, item);
    assert.deepEqual(stored.map((m) => [m.direction, m.from_ai]),
      [['incoming', false], ['incoming', false], ['incoming', false], ['outgoing', true]]);
    await app.click(item);
    await app.waitFor(() => document.querySelectorAll('#chatMessages .message').length === 4, { timeout: 60000, message: 'four bubbles' });
    await shot('whole-system-auto-answer.png');
  });

  test('a hand-off stops the AI for the chat, and the operator answers by hand', async (t) => {
    if (needsPipeline(t)) return;
    const greeting = ai.reply;
    ai.reply = 'Vou chamar um atendente para você. [HANDOFF]';
    await sim.write({ instance: INSTANCE, from: BRUNO, pushName: 'Bruno', text: 'Quero falar com uma pessoa' });
    const got = await waitInbox(BRUNO, 2);
    assert.equal(got[1], 'Vou chamar um atendente para você.');
    const contact = await contactOf(BRUNO);
    assert.deepEqual([contact.ai_enabled, contact.waiting_human], [false, true]);
    await app.waitFor(() => !document.getElementById('waitingHumanBadge').classList.contains('hidden'),
      { timeout: 60000, message: 'waiting badge' });
    await app.type('#chatInput', 'Olá Bruno, aqui é a Carla. Entregamos sim!');
    await app.click('#chatSendBtn');
    const after = await waitInbox(BRUNO, 3);
    assert.equal(after[2], 'Olá Bruno, aqui é a Carla. Entregamos sim!');
    await app.waitFor(() => [...document.querySelectorAll('.message.outgoing .msg-text')]
      .some((e) => e.textContent === 'Olá Bruno, aqui é a Carla. Entregamos sim!'), { timeout: 60000, message: 'sent bubble' });
    await shot('whole-system-handoff.png');
    ai.reply = greeting;
  });

  test('a small bulk send reaches both numbers', async () => {
    const csv = path.join(app.tmp, 'clientes.csv');
    fs.writeFileSync(csv, `numero;nome\r\n${BULK[0]};Eva\r\n${BULK[1]};Fábio\r\n`);
    await open('broadcasts');
    await app.waitFor(() => document.getElementById('broadcastConnection').options.length === 2, { message: 'connection listed' });
    await app.type('#broadcastCsvInput', csv);
    await app.waitFor(() => document.getElementById('broadcastFileName').textContent !== '', { message: 'list loaded' });
    await app.execute(() => {
      const select = document.getElementById('broadcastConnection');
      select.selectedIndex = 1;
      select.dispatchEvent(new Event('change'));
      for (const id of ['broadcastDelayMin', 'broadcastDelayMax']) document.getElementById(id).value = '10';
    });
    await app.type('#broadcastMessage', 'Olá {{nome}}, temos novidades na Loja Centro!');
    await app.click('#broadcastStartBtn');
    assert.match(await dialogText(), /^📋 DISPARO — 2 contatos \(CSV\)/);
    await accept();
    await app.waitFor(() => document.getElementById('broadcastStatusText').textContent === 'Concluído!',
      { timeout: 60000, message: 'bulk send ended' });
    assert.deepEqual(await texts(BULK[0]), ['Olá Eva, temos novidades na Loja Centro!']);
    assert.deepEqual(await texts(BULK[1]), ['Olá Fábio, temos novidades na Loja Centro!']);
    await app.execute(() => { document.querySelector('#page-broadcasts .content-body').scrollTop = 1e6; });
    await shot('whole-system-bulk.png');
  });

  test('a new delay and the name prefix saved on the settings page shape the next automatic answer', async (t) => {
    await open('settings');
    await app.execute(() => {
      document.getElementById('settResponseDelay').value = '10';
      document.getElementById('settNamePrefix').checked = true;
    });
    await shot('whole-system-settings.png');
    await clickLater('#saveSettingsBtn');
    assert.equal(await dialogText(), 'Configurações salvas com sucesso!');
    await accept();
    const agent = (await app.invoke('get_all_agent_profiles', {})).value[0];
    assert.deepEqual([agent.response_delay, agent.name_prefix_enabled], [10, true]);
    if (needsPipeline(t)) return;

    ai.reply = 'Bom dia! Como posso ajudar?';
    const sentAt = Date.now();
    await sim.write({ instance: INSTANCE, from: DAVI, pushName: 'Davi', text: 'Bom dia' });
    // The old delay of 5 s would have answered by now.
    await sleep(8000);
    assert.deepEqual(await texts(DAVI), []);
    const got = await waitInbox(DAVI, 1);
    assert.ok(Date.now() - sentAt >= 10000);
    assert.equal(got[0], '*Davi*: Bom dia! Como posso ajudar?');
    const stored = await messagesOf((await contactOf(DAVI)).id);
    assert.equal(stored.at(-1).content, 'Bom dia! Como posso ajudar?');
    await open('contacts');
    const item = `.contact-item[data-contact-id="${(await contactOf(DAVI)).id}"]`;
    await app.waitFor((css) => document.querySelector(css), { timeout: 60000, message: 'contact listed' }, item);
    await app.click(item);
    await app.waitFor(() => document.querySelectorAll('#chatMessages .message').length === 2, { timeout: 60000, message: 'two bubbles' });
    await shot('whole-system-prefixed-answer.png');
  });
});
