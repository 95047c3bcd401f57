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
const QR_PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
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
  const waitReceived = async (phone, n, timeout = 60000) => {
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
  // Resolves once a contact-list load that began after this call has ended: what the
  // store held before it is then drawn, whatever the machine's load.
  const afterRefresh = async () => {
    await app.execute(() => {
      if (!window.__loadContactsAlone) window.__loadContactsAlone = loadContacts;
      const load = window.__loadContactsAlone;
      window.__contactLoadsEnded = 0;
      loadContacts = async (...args) => {
        try {
          return await load(...args);
        } finally {
          window.__contactLoadsEnded += 1;
        }
      };
    });
    await app.waitFor(() => window.__contactLoadsEnded >= 1, { timeout: 60000, message: 'a refresh after the change' });
  };
  // The customer's message is stored (so the handler has taken it) before the time in
  // which no answer may come starts.
  const writeUnanswered = async (phone, text, before) => {
    await write(phone, text);
    const id = (await storedContact(phone)).id;
    await app.waitFor(async (c, t) => (await morlaneAI.getMessages(c)).some((m) => m.content === t),
      { timeout: 60000, message: `"${text}" stored` }, id, text);
    await sleep(DELAY_S * 1000 + 2500);
    assert.equal((await received(phone)).length, before, `no answer to "${text}"`);
  };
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
      typeof pollInterval !== 'undefined' && pollInterval !== null, { timeout: 60000, message: 'dashboard started' });
    await app.waitFor((id) => window.messageHandler._listening[id + ':' + 'loja-centro'] === true,
      { timeout: 60000, message: 'listening' }, connId);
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
    await app.waitFor(async (id, p) => (await morlaneAI.getContacts(id)).some((c) => c.phone === p && c.waiting_human), { message: 'handed off' }, connId, CUSTOMER);
    await afterRefresh();
    assert.deepEqual(await header(), { badge: 'ai-badge paused IA Pausada', button: 'Ativar IA', banner: true, resolve: true });
    assert.equal(await app.text('#waitingHumanBadge'), '1');
    await shot('handoff-header.png');

    // Nobody touched the switch: the customer's next message gets no automatic answer.
    await writeUnanswered(CUSTOMER, 'alô?', 2);

    await app.click('#resolveWaitingBtn');
    await app.waitFor(() => document.getElementById('resolveWaitingBtn').classList.contains('hidden'), { message: 'resolved' });
    assert.deepEqual(await header(), { badge: 'ai-badge active IA Ativa', button: 'Pausar IA', banner: false, resolve: false });

    // A second handoff lands while the header cannot have caught up yet (the refresh
    // is held): the "Pausar IA" it still shows pauses, it does not resume.
    await app.execute(() => stopPolling());
    try {
      await write(CUSTOMER, 'de novo, quero um humano');
      assert.equal((await waitReceived(CUSTOMER, 3))[2], 'Vou chamar um atendente.');
      await app.waitFor(async (id, p) => (await morlaneAI.getContacts(id)).some((c) => c.phone === p && c.waiting_human), { message: 'handed off again' }, connId, CUSTOMER);
      assert.equal((await header()).button, 'Pausar IA');
      await app.click('#toggleContactAiBtn');
      await app.waitFor(() => document.getElementById('toggleContactAiBtn').textContent === 'Ativar IA', { message: 'button after the click' });
      const row = await storedContact(CUSTOMER);
      assert.deepEqual([row.ai_enabled, row.waiting_human], [false, true]);
    } finally {
      await app.execute(() => startPolling());
    }
    await writeUnanswered(CUSTOMER, 'tem alguém aí?', 3);
    await afterRefresh();
    assert.deepEqual(await header(), { badge: 'ai-badge paused IA Pausada', button: 'Ativar IA', banner: true, resolve: true });
    await app.click('#resolveWaitingBtn');
    await app.waitFor(() => document.getElementById('resolveWaitingBtn').classList.contains('hidden'), { message: 'resolved again' });
  });

  test('a paused connection shows the AI as paused in the header and on every row, and the contacts keep their own switch', async () => {
    for (const [i, name, on] of [[1, 'Bruno', true], [2, 'Carla', false]]) {
      await invokeOk('upsert_contact', { contact: {
        connection_id: connId, remote_jid: `551190000${i}000@s.whatsapp.net`, name, phone: `551190000${i}000`, profile_pic: null,
        ai_enabled: true, is_chatting: false, waiting_human: false, last_message: 'Obrigado!', last_message_at: new Date(Date.now() - i * 3600e3).toISOString() } });
      if (!on) await invokeOk('toggle_contact_ai', { contactId: (await storedContact(`551190000${i}000`)).id, enabled: false });
    }
    const rows = () => app.execute(() => [...document.querySelectorAll('#contactsList .contact-item')]
      .map((i) => i.querySelector('.contact-name').textContent + ':' + i.querySelector('.ai-badge').className.replace('ai-badge ', '')));
    // A refresh can fall between a contact's upsert and its switch: the rows are read
    // after one that began once both were stored.
    await afterRefresh();
    assert.deepEqual(await rows(), ['Cliente:active', 'Bruno:active', 'Carla:paused']);

    // Paused on its card.
    await app.click('.nav-item[data-page="connections"]');
    await app.click(`.connection-card[data-conn-id="${connId}"] [data-action="toggle-ai"]`);
    await app.waitFor((id) => /Pausada/.test(document.querySelector(`.connection-card[data-conn-id="${id}"] .connection-info`).textContent),
      { message: 'card paused' }, connId);
    await app.click('.nav-item[data-page="contacts"]');
    await app.waitFor(() => document.getElementById('chatAiBadge').textContent === 'IA Pausada', { timeout: REFRESH_MS + 60000, message: 'header paused' });
    assert.deepEqual(await header(), { badge: 'ai-badge paused IA Pausada', button: 'Pausar IA', banner: false, resolve: false });
    await afterRefresh();
    assert.deepEqual(await rows(), ['Cliente:paused', 'Bruno:paused', 'Carla:paused']);
    // One fixed title on the button, and no note beside the badge.
    assert.deepEqual(await app.execute(() => [document.getElementById('toggleContactAiBtn').title,
      document.getElementById('chatAiReason')]), ['Pausar/Ativar IA para este contato', null]);
    await shot('connection-paused.png');
    const own = (await invokeOk('get_contacts', { connectionId: connId })).map((c) => [c.name, c.ai_enabled]).sort();
    assert.deepEqual(own, [['Bruno', true], ['Carla', false], ['Cliente', true]]);
    await writeUnanswered(CUSTOMER, 'alguém?', (await received(CUSTOMER)).length);

    // Resumed: each contact's own switch shows again.
    await app.click('.nav-item[data-page="connections"]');
    await app.click(`.connection-card[data-conn-id="${connId}"] [data-action="toggle-ai"]`);
    await app.waitFor((id) => /Ativa/.test(document.querySelector(`.connection-card[data-conn-id="${id}"] .connection-info`).textContent),
      { message: 'card active' }, connId);
    await app.click('.nav-item[data-page="contacts"]');
    await app.waitFor(() => document.getElementById('chatAiBadge').textContent === 'IA Ativa', { timeout: REFRESH_MS + 60000, message: 'header active' });
    assert.equal(await app.execute(() => document.getElementById('toggleContactAiBtn').title), 'Pausar/Ativar IA para este contato');
    await afterRefresh();
    assert.deepEqual(await rows(), ['Cliente:active', 'Bruno:active', 'Carla:paused']);
  });

  for (const [width, height] of [[900, 650], [1024, 700], [1280, 860]]) {
    test(`at ${width}×${height} every control of the conversation, composer, connections, settings and bulk pages is in the window and takes a click`, async () => {
      const problems = [];
      const check = async (what, root, extra) => {
        await frame();
        const found = await app.execute(layoutProblems, root, extra || null);
        problems.push(...found.map((p) => `${what}: ${p}`));
      };
      const size = await app.wd('POST', '/window/rect', { width, height });
      assert.deepEqual([size.width, size.height], [width, height]);
      await app.waitFor((w, h) => window.innerWidth === w && window.innerHeight <= h, { message: 'viewport resized' }, width, height);
      const tag = `${width}x${height}`;

      // A waiting contact with a long name, the AI paused.
      const waiting = await invokeOk('upsert_contact', { contact: {
        connection_id: connId, remote_jid: '5511900003000@s.whatsapp.net', name: LONG_NAME, phone: '5511900003000', profile_pic: null,
        ai_enabled: true, is_chatting: true, waiting_human: false, last_message: 'Quero falar com alguém', last_message_at: new Date().toISOString() } });
      await invokeOk('set_contact_waiting_human', { contactId: waiting.id, waiting: true });
      await invokeOk('toggle_contact_ai', { contactId: waiting.id, enabled: false });
      await invokeOk('save_message', { message: { contact_id: waiting.id, connection_id: connId, direction: 'incoming', from_ai: false,
        content: 'Quero falar com alguém, por favor. '.repeat(6), message_type: 'text' } });
      await app.click('.nav-item[data-page="contacts"]');
      await app.waitFor((id) => document.querySelector(`.contact-item[data-contact-id="${id}"] .waiting-badge`),
        { timeout: REFRESH_MS + 60000, message: 'waiting contact listed' }, waiting.id);
      await app.click(`.contact-item[data-contact-id="${waiting.id}"]`);
      await app.waitFor(() => !document.getElementById('resolveWaitingBtn').classList.contains('hidden') &&
        document.querySelector('#chatMessages .message'), { message: 'waiting conversation open' });
      const HEADER_TEXTS = '#chatAvatar, .chat-contact-name, .chat-contact-phone, #chatAiBadge, .contact-item .ai-badge, .contact-item .contact-name';
      await check('conversation', '#page-contacts', HEADER_TEXTS);
      // The header's actions on one row, the banner in at most two lines, the composer's
      // placeholder whole.
      const fit = await app.execute(() => {
        const boxes = [...document.querySelectorAll('.chat-header-actions > *')]
          .filter((e) => e.getClientRects().length).map((e) => e.getBoundingClientRect());
        // One row: a horizontal line crosses every action, each right of the one before.
        const oneRow = Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom)) &&
          boxes.every((b, i) => i === 0 || b.left >= boxes[i - 1].right);
        const banner = document.createRange();
        banner.selectNodeContents(document.getElementById('waitingHumanBanner'));
        const lines = new Set([...banner.getClientRects()].map((r) => Math.round(r.top))).size;
        const input = document.getElementById('chatInput');
        const style = getComputedStyle(input);
        const context = document.createElement('canvas').getContext('2d');
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { actions: boxes.length, oneRow, bannerLines: lines,
          placeholderWhole: context.measureText(input.placeholder).width <= room };
      });
      assert.deepEqual(fit, { actions: 4, oneRow: true, bannerLines: fit.bannerLines <= 2 ? fit.bannerLines : 'at most 2', placeholderWhole: true }, tag);
      await check('sidebar', '.sidebar');
      await shot(`${tag}-conversation.png`);

      // The composer's file preview and recording bars.
      await app.execute(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['a,b\n1,2\n'], 'pedido-de-orcamento-com-um-nome-bem-comprido.csv', { type: 'text/csv' }));
        dt.items.add(new File(['x'], 'foto.png', { type: 'image/png' }));
        const view = document.getElementById('chatView');
        view.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
        view.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      });
      await app.waitFor(() => document.querySelectorAll('#mediaPreviewThumbs .media-thumb').length === 2, { message: 'file preview' });
      await check('file preview', '#chatView');
      await shot(`${tag}-composer-preview.png`);
      await app.click('#mediaCancelBtn');
      await app.click('#chatAudioBtn');
      await app.waitFor(() => !document.getElementById('chatAudioRecording').classList.contains('hidden'), { message: 'recording bar' });
      await check('recording', '#chatView');
      await shot(`${tag}-composer-recording.png`);
      await app.click('#audioRecCancelBtn');
      await app.waitFor(() => !document.getElementById('chatInputBar').classList.contains('hidden'), { message: 'input bar back' });

      // Connections: a card in test mode with its numbers, the dialogs.
      await app.execute((id) => saveTestNumbers(id, true, '5511900001111,5511900002222,5511900003333').then(loadConnections), connId);
      await app.click('.nav-item[data-page="connections"]');
      await check('connections', '#page-connections');
      await shot(`${tag}-connections.png`);
      await app.click('#newConnectionBtn');
      await app.waitFor(() => !document.getElementById('newConnModal').classList.contains('hidden') &&
        document.getElementById('newConnModal').getAnimations({ subtree: true }).every((a) => a.playState !== 'running'),
      { message: 'new-connection dialog, its opening animation ended' });
      await check('new connection', '#newConnModal .modal');
      // The fields and the buttons keep the dialogs' spacing.
      const gaps = await app.execute(() => {
        const box = (css) => document.querySelector(css).getBoundingClientRect();
        return [box('label[for="newConnAgent"]').top - box('#newConnName').bottom,
          box('#newConnModal .modal-actions').top - box('#newConnAgent').bottom];
      });
      if (!(gaps[0] >= 12 && gaps[1] >= 16)) problems.push(`new connection: fields and buttons touch (${gaps.map(Math.round)} px apart)`);
      await shot(`${tag}-new-connection.png`);
      await app.click('#newConnModal .modal-actions .btn-secondary');
      await app.execute((qr) => showQRCode(qr, null, 'loja-qr'), QR_PNG);
      await check('pairing dialog', '#qrModal .qr-modal-content');
      await shot(`${tag}-pairing.png`);
      await app.execute(() => closeQRModal());
      await app.execute((id) => saveTestNumbers(id, false, null).then(loadConnections), connId);

      // Settings.
      await app.click('.nav-item[data-page="settings"]');
      await check('settings', '#page-settings');
      await app.execute(() => { document.querySelector('#page-settings .content-body').scrollTop = 0; });
      await shot(`${tag}-settings.png`);

      // Bulk sending with a list and a media file loaded.
      await app.click('.nav-item[data-page="broadcasts"]');
      await app.execute(async () => {
        const rows = ['numero,nome,cidade'];
        for (let i = 0; i < 12; i++) rows.push(`55119${String(10000000 + i)},Cliente ${i},Campinas`);
        await handleCsvFile(new File([rows.join('\n')], 'clientes-da-loja.csv', { type: 'text/csv' }));
        await handleBroadcastMediaFile(new File(['x'.repeat(2048)], 'promocao-de-natal.png', { type: 'image/png' }));
      });
      await check('bulk', '#page-broadcasts');
      await app.execute(() => { document.querySelector('#page-broadcasts .content-body').scrollTop = 0; });
      await shot(`${tag}-bulk.png`);

      await app.click('.nav-item[data-page="contacts"]');
      await app.click('#resolveWaitingBtn');
      assert.deepEqual(problems, []);
    });
  }
});
