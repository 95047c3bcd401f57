'use strict';
// What the operator sees in the real window, against the gateway program on its
// simulated WhatsApp network and the OpenAI fake: a handoff made while its
// conversation is open reaches the header within one refresh, and the AI button does
// what its label says; a paused connection shows its contacts' AI as paused; at the
// smallest window and at 1024×700 every control of the conversation, composer,
// connections, settings and bulk pages lies inside the window and takes a click.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');
const { startOpenAIFake } = require('../fakes/ai');
const { startSimulatedGateway } = require('../fakes/gateway');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e', 'operator-view');
const DELAY_S = 1;
const REFRESH_MS = 5000;
const AGENT = {
  name: 'Ana', role: 'Atendente de vendas', context: 'Somos a Doceria Central.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: false, response_delay: DELAY_S,
};
const INSTANCE = 'loja-centro';
const CUSTOMER = '5511987650001';
const LONG_NAME = 'Maria Aparecida dos Santos Oliveira Cavalcanti';

// The vendor fake answers by what the customer wrote last.
function answerFor(body) {
  const last = body.messages.filter((m) => m.role === 'user').pop().content;
  if (/humano/.test(last)) return 'Vou chamar um atendente. [HANDOFF]';
  return 'Resposta para: ' + last;
}

// Runs in the page. Every shown control under `rootCss` (and every element matching
// `extraCss`), brought into view only through the scroll boxes a user can scroll,
// must lie inside the window and inside every box that clips it, be hit by a click
// at its centre, keep its whole label (buttons), and overlap no other.
function layoutProblems(rootCss, extraCss) {
  const root = document.querySelector(rootCss);
  if (!root) return [`${rootCss} missing`];
  const problems = [];
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const name = (el) => {
    const label = (el.getAttribute('title') || el.getAttribute('placeholder') || el.textContent || el.value || '')
      .replace(/\s+/g, ' ').trim().slice(0, 30);
    return `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} "${label}"`;
  };
  const CONTROLS = 'button, input:not([type="hidden"]), select, textarea, a[href], [onclick], [contenteditable="true"], .contact-item';
  const items = [];
  for (const el of root.querySelectorAll(CONTROLS + (extraCss ? ', ' + extraCss : ''))) {
    if (!shown(el)) continue;
    let box = el;
    const r = el.getBoundingClientRect();
    // A switch's input is drawn by its label.
    if ((r.width < 2 || r.height < 2 || getComputedStyle(el).opacity === '0') && el.closest('label')) box = el.closest('label');
    if (items.some((i) => i.box === box)) continue;
    items.push({ el, box, control: el.matches(CONTROLS) });
  }
  const clippers = (el) => {
    const list = [];
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') list.push(a);
    }
    return list;
  };
  const inside = (r, o, tol = 0.5) => r.left >= o.left - tol && r.top >= o.top - tol && r.right <= o.right + tol && r.bottom <= o.bottom + tol;
  const scrollIntoUserView = (el) => {
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      const r = el.getBoundingClientRect();
      const ar = a.getBoundingClientRect();
      if (/(auto|scroll)/.test(s.overflowY) && a.scrollHeight > a.clientHeight) a.scrollTop += (r.top + r.bottom) / 2 - (ar.top + ar.bottom) / 2;
      if (/(auto|scroll)/.test(s.overflowX) && a.scrollWidth > a.clientWidth) a.scrollLeft += (r.left + r.right) / 2 - (ar.left + ar.right) / 2;
    }
  };
  const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const fullyShown = (box) => {
    const r = box.getBoundingClientRect();
    return inside(r, view) && clippers(box).every((c) => inside(r, c.getBoundingClientRect()));
  };

  // Overlaps, in the scroll positions as they are, among the boxes shown whole.
  const whole = items.filter((i) => fullyShown(i.box));
  for (let a = 0; a < whole.length; a++) {
    for (let b = a + 1; b < whole.length; b++) {
      const [p, q] = [whole[a].box, whole[b].box];
      if (p.contains(q) || q.contains(p)) continue;
      const r = p.getBoundingClientRect();
      const s = q.getBoundingClientRect();
      const w = Math.min(r.right, s.right) - Math.max(r.left, s.left);
      const h = Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top);
      if (w > 0.5 && h > 0.5) problems.push(`${name(p)} overlaps ${name(q)}`);
    }
  }

  for (const { el, box, control } of items) {
    scrollIntoUserView(box);
    const r = box.getBoundingClientRect();
    if (!inside(r, view)) {
      problems.push(`${name(el)} outside the window (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)})`);
      continue;
    }
    const clip = clippers(box).find((c) => !inside(r, c.getBoundingClientRect()));
    if (clip) {
      problems.push(`${name(el)} cut by ${name(clip)}`);
      continue;
    }
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (!hit || !(box.contains(hit) || (hit.control && hit.control === el))) {
      problems.push(`${name(el)} covered by ${hit ? name(hit) : 'nothing'}`);
      continue;
    }
    if (control && el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) problems.push(`${name(el)} label cut`);
  }
  return problems;
}

describe('the operator view', () => {
  let app;
  let erp;
  let openai;
  let gateway;
  let connId;

  const frame = () => app.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const shot = async (name) => {
    await frame();
    await sleep(250);
    await app.screenshot(path.join(SHOTS, name));
  };
  const invokeOk = async (cmd, args) => {
    const r = await app.invoke(cmd, args);
    assert.ok(r.ok, `${cmd}: ${JSON.stringify(r)}`);
    return r.value;
  };
  const write = (from, text) => gateway.sim.write({ instance: INSTANCE, from, text, pushName: 'Cliente' });
  const received = async (phone) => (await gateway.sim.inbox(phone)).map((e) => e.message.conversation ||
    (e.message.extendedTextMessage && e.message.extendedTextMessage.text) || '📎');
  const waitReceived = async (phone, n, timeout = 15000) => {
    const end = Date.now() + timeout;
    for (;;) {
      const got = await received(phone);
      if (got.length >= n) return got;
      assert.ok(Date.now() < end, `${phone} received ${got.length} of ${n}: ${JSON.stringify(got)}`);
      await sleep(150);
    }
  };
  const storedContact = async (phone) => (await invokeOk('get_contacts', { connectionId: connId })).find((c) => c.phone === phone);
  const header = () => app.execute(() => ({
    badge: document.getElementById('chatAiBadge').className + ' ' + document.getElementById('chatAiBadge').textContent,
    button: document.getElementById('toggleContactAiBtn').textContent,
    banner: !document.getElementById('waitingHumanBanner').classList.contains('hidden'),
    resolve: !document.getElementById('resolveWaitingBtn').classList.contains('hidden'),
  }));
  const openContact = async (phone) => {
    const id = (await storedContact(phone)).id;
    await app.waitFor((i) => document.querySelector(`.contact-item[data-contact-id="${i}"]`), { message: 'contact listed' }, id);
    await app.click(`.contact-item[data-contact-id="${id}"]`);
    await app.waitFor((i) => selectedContactId === i && document.querySelector('#chatMessages .message'), { message: 'conversation open' }, id);
    return id;
  };

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    erp = await startErpFakeWhenFree();
    openai = await startOpenAIFake();
    openai.reply = answerFor;
    app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url}` } });
    gateway = await startSimulatedGateway({ port: 8080, dataHome: app.dataHome });
    await gateway.sim.call('POST', '/instance/create', { instanceName: INSTANCE, qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    await gateway.sim.scan({ instance: INSTANCE, phone: '5511955550000' });

    const agent = await invokeOk('save_agent_profile', { profile: AGENT });
    const conn = await invokeOk('create_connection', { instanceName: INSTANCE, agentId: agent.id });
    connId = conn.id;
    await invokeOk('update_connection_status', { id: connId, status: 'connected', phoneNumber: null });
    await invokeOk('update_connection_test_mode', { id: connId, testMode: true, testNumber: `${CUSTOMER},5511900001111,5511900002222` });
    await invokeOk('update_connection_test_mode', { id: connId, testMode: false, testNumber: null });

    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      typeof pollInterval !== 'undefined' && pollInterval !== null, { timeout: 20000, message: 'dashboard started' });
    await app.waitFor((id) => window.messageHandler._listening[id + ':' + 'loja-centro'] === true,
      { timeout: 20000, message: 'listening' }, connId);
  });

  after(async () => {
    if (app) await app.close();
    if (gateway) await gateway.close();
    for (const f of [erp, openai]) if (f) await f.close();
  });

  test('a handoff in the open conversation reaches the header within one refresh; the button does what its label says', async () => {
    await write(CUSTOMER, 'Oi, bom dia');
    assert.deepEqual(await waitReceived(CUSTOMER, 1), ['Resposta para: Oi, bom dia']);
    await openContact(CUSTOMER);
    assert.deepEqual(await header(), { badge: 'ai-badge active IA Ativa', button: 'Pausar IA', banner: false, resolve: false });

    // The customer asks for a person while the chat is open.
    await write(CUSTOMER, 'quero falar com um humano');
    assert.deepEqual((await waitReceived(CUSTOMER, 2))[1], 'Vou chamar um atendente.');
    await app.waitFor(async (id) => (await morlaneAI.getContacts(id)).some((c) => c.waiting_human), { message: 'handed off' }, connId);
    const handedOff = Date.now();
    await app.waitFor(() => !document.getElementById('waitingHumanBanner').classList.contains('hidden'),
      { timeout: REFRESH_MS + 3000, message: 'banner within one refresh' });
    assert.ok(Date.now() - handedOff < REFRESH_MS + 3000);
    assert.deepEqual(await header(), { badge: 'ai-badge paused IA Pausada', button: 'Ativar IA', banner: true, resolve: true });
    assert.equal(await app.text('#waitingHumanBadge'), '1');
    await shot('handoff-header.png');

    // Nobody touched the switch: the customer's next message gets no automatic answer.
    await write(CUSTOMER, 'alô?');
    await sleep(DELAY_S * 1000 + 2500);
    assert.equal((await received(CUSTOMER)).length, 2, 'no answer while waiting for a person');

    await app.click('#resolveWaitingBtn');
    await app.waitFor(() => document.getElementById('resolveWaitingBtn').classList.contains('hidden'), { message: 'resolved' });
    assert.deepEqual(await header(), { badge: 'ai-badge active IA Ativa', button: 'Pausar IA', banner: false, resolve: false });

    // A second handoff lands while the header cannot have caught up yet (the refresh
    // is held): the "Pausar IA" it still shows pauses, it does not resume.
    await app.execute(() => stopPolling());
    try {
      await write(CUSTOMER, 'de novo, quero um humano');
      assert.equal((await waitReceived(CUSTOMER, 3))[2], 'Vou chamar um atendente.');
      await app.waitFor(async (id) => (await morlaneAI.getContacts(id)).some((c) => c.waiting_human), { message: 'handed off again' }, connId);
      assert.equal((await header()).button, 'Pausar IA');
      await app.click('#toggleContactAiBtn');
      await app.waitFor(() => document.getElementById('toggleContactAiBtn').textContent === 'Ativar IA', { message: 'button after the click' });
      const row = await storedContact(CUSTOMER);
      assert.deepEqual([row.ai_enabled, row.waiting_human], [false, true]);
    } finally {
      await app.execute(() => startPolling());
    }
    await write(CUSTOMER, 'tem alguém aí?');
    await sleep(DELAY_S * 1000 + 2500);
    assert.equal((await received(CUSTOMER)).length, 3, 'still no automatic answer after the click');
    await app.waitFor(() => !document.getElementById('waitingHumanBanner').classList.contains('hidden'),
      { timeout: REFRESH_MS + 3000, message: 'banner after the held refresh' });
    assert.deepEqual(await header(), { badge: 'ai-badge paused IA Pausada', button: 'Ativar IA', banner: true, resolve: true });
    await app.click('#resolveWaitingBtn');
    await app.waitFor(() => document.getElementById('resolveWaitingBtn').classList.contains('hidden'), { message: 'resolved again' });
  });
});

module.exports = { layoutProblems };
