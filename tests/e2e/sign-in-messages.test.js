'use strict';
// Customers who write while the dashboard starts, in the real window: from the click on
// "Entrar" (the gateway, stopped at the sign-out, starts again and WhatsApp delivers at
// once) and from a reload (the gateway runs on), with a few contacts and with 10,000.
// Every message the gateway accepted is stored once and each burst gets one answer,
// though the page's poll starts from its own clock, after they arrived.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sleep, until } = require('./lib/app');
const { startPairedShop } = require('./lib/shop');
const { DEMO_ACCOUNT } = require('../fakes/erp');

// The quiet time before an answer: longer than a poll's pause and request, so a burst
// still being written is never answered halfway.
const DELAY_S = 5;
const WRITE_EVERY_MS = 200;
const SIGN_INS = 5;
const RELOADS = 3;
const CONTACTS = 10000;
const AGENT = {
  name: 'Ana', role: 'Atendente', context: 'Somos a Pizzaria Bella.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: false, response_delay: DELAY_S,
};

const portAnswers = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

describe('customers writing while the dashboard starts', () => {
  let shop;
  let app;
  let gw;
  let connId;
  const bursts = []; // { label, phone, accepted, incoming, outgoing, answers }
  let log = () => {};

  before(async () => {
    shop = await startPairedShop({
      agent: AGENT,
      prepareAI: (ai) => { ai.reply = (body) => 'Resposta para: ' + body.messages.filter((m) => m.role === 'user').pop().content; },
    });
    ({ app, gw, connId } = shop);
  });
  after(async () => {
    if (shop) await shop.close();
  });

  const answers = async (phone) => (await gw.inbox(phone)).map((e) => e.message.conversation);
  // False while the page is away (a navigation in progress).
  const listShows = (name) => app.execute((n) => typeof allContacts !== 'undefined' &&
    [...document.querySelectorAll('#contactsList .contact-name')].some((e) => e.textContent === n), name).catch(() => false);
  const storedOf = async (phone) => {
    const id = await app.execute((p) => { const c = allContacts.find((x) => x.phone === p); return c ? c.id : null; }, phone);
    if (id === null) return [];
    return (await app.execute((c) => morlaneAI.getMessages(c, 1000), id)).map((m) => [m.direction, m.content]);
  };

  // A customer writes every 200 ms from `begin` on until the contact list shows them;
  // then every message the gateway accepted is stored once, and the burst answered once.
  async function burst(label, phone, begin) {
    const name = `Cliente ${label}`;
    const accepted = [];
    let writing = true;
    const writer = (async () => {
      for (let i = 0; writing; i++) {
        const t0 = Date.now();
        const text = `${label} ${i}`;
        try {
          await gw.write({ instance: 'loja', from: phone, text, pushName: name });
          accepted.push(text);
        } catch { /* the gateway does not answer yet: not accepted */ }
        await sleep(Math.max(0, WRITE_EVERY_MS - (Date.now() - t0)));
      }
    })();
    try {
      await begin();
      await until(() => listShows(name), { timeout: 120000, interval: 100, message: `${name} in the list` });
    } catch (e) {
      log(`${label}: ${accepted.length} accepted, ${(await storedOf(phone).catch(() => [])).length} stored, not in the list`);
      throw e;
    } finally {
      writing = false;
      await writer;
    }
    assert.ok(accepted.length > 0, 'the gateway accepted none');
    // Stored, and the answer out and stored after them.
    const stored = await until(async () => {
      const got = await storedOf(phone);
      return got.some((m) => m[0] === 'outgoing') && got;
    }, { timeout: 60000, interval: 250, message: `${name} answered` });
    const result = {
      label, phone, accepted,
      incoming: stored.filter((m) => m[0] === 'incoming').map((m) => m[1]),
      outgoing: stored.filter((m) => m[0] === 'outgoing').map((m) => m[1]),
      answers: await answers(phone),
    };
    bursts.push(result);
    const lost = accepted.filter((m) => !result.incoming.includes(m));
    log(`${label}: ${accepted.length} accepted, ${result.incoming.length} stored, ${lost.length} lost${lost.length ? ` (${lost.join(', ')})` : ''}`);
    return result;
  }

  // Checked once every burst of a case ran, so a run shows how many were lost where.
  function check(results) {
    for (const r of results) {
      const reply = `Resposta para: ${r.accepted.at(-1)}`;
      assert.deepEqual(r.incoming, r.accepted, `${r.label}: each accepted message stored once, in order`);
      assert.deepEqual(r.outgoing, [reply], `${r.label}: one answer stored`);
      assert.deepEqual(r.answers, [reply], `${r.label}: one answer sent`);
    }
  }

  async function signOut() {
    await app.click('#logoutBtn');
    await app.waitFor(() => location.pathname === '/login.html' && document.readyState === 'complete', { timeout: 30000, message: 'login page' });
    // The sign-out stopped the gateway: the next sign-in starts it again.
    await until(async () => !(await portAnswers(8080)), { timeout: 30000, message: 'the gateway stopped' });
  }

  async function signInBurst(label, phone) {
    await signOut();
    for (const css of ['#email', '#password']) await app.wd('POST', `/element/${await app.find(css)}/clear`, {});
    await app.type('#email', DEMO_ACCOUNT.email);
    await app.type('#password', DEMO_ACCOUNT.password);
    return burst(label, phone, () => app.click('#loginBtn'));
  }

  function reloadBurst(label, phone) {
    return burst(label, phone, () => app.execute(() => { setTimeout(() => location.reload(), 0); }));
  }

  test(`${SIGN_INS} sign-ins: what customers wrote from the click on "Entrar" is stored once and answered once`, { timeout: 15 * 60000 }, async (t) => {
    log = (line) => t.diagnostic(line);
    const results = [];
    for (let n = 0; n < SIGN_INS; n++) results.push(await signInBurst(`S${n}`, `55119700000${String(n).padStart(2, '0')}`));
    check(results);
  });

  test(`at ${CONTACTS.toLocaleString('en')} contacts: a sign-in and a reload lose nothing either`, { timeout: 10 * 60000 }, async (t) => {
    log = (line) => t.diagnostic(line);
    const db = path.join(app.appData, 'morlane_ai.db');
    const rows = [];
    for (let n = 0; n < CONTACTS; n++) {
      const phone = '5511' + String(900000000 + n);
      rows.push(`(${connId}, '${phone}@s.whatsapp.net', 'Contato ${n}', '${phone}', 'Mensagem ${n}', ` +
        `'${new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString()}')`);
    }
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db], {
      input: 'BEGIN;\nINSERT INTO contacts (connection_id, remote_jid, name, phone, last_message, last_message_at) VALUES ' +
        rows.join(',\n') + ';\nCOMMIT;\n',
    });
    const results = [await signInBurst('M0', '5511972000000')];
    assert.ok(await app.execute((n) => allContacts.length > n, CONTACTS), 'the whole list is shown');
    // A reload after it (the page that started the gateway is gone: later sign-outs leave it running).
    results.push(await reloadBurst('M1', '5511972000001'));
    check(results);
  });

  test(`${RELOADS} reloads: what customers wrote from the reload on is stored once and answered once`, { timeout: 10 * 60000 }, async (t) => {
    log = (line) => t.diagnostic(line);
    const results = [];
    for (let n = 0; n < RELOADS; n++) results.push(await reloadBurst(`R${n}`, `55119710000${String(n).padStart(2, '0')}`));
    check(results);
  });

  // The simulated network's inboxes live in the gateway's memory and go with each
  // sign-out; the stored answers stay.
  test('no burst was answered again later', async () => {
    assert.ok(bursts.length > 0);
    for (const { label, phone, accepted } of bursts) {
      const outgoing = (await storedOf(phone)).filter((m) => m[0] === 'outgoing').map((m) => m[1]);
      assert.deepEqual(outgoing, [`Resposta para: ${accepted.at(-1)}`], label);
    }
  });
});
