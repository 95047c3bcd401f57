'use strict';
// The contact list's 5 s refresh in the real window with 10,000 stored contacts: a
// contact written through the bridge (as the pipeline writes) and one written by
// another program on the same file both show, in their sorted place, within the
// refresh, with the sidebar counters following.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startApp } = require('./lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');

const CONTACTS = 10000;
const AGENT = {
  name: 'Ana', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};

describe('contact list refresh at 10,000 contacts', () => {
  let erp;
  let app;
  let db;
  let conn;
  const invokeOk = async (cmd, args) => {
    const r = await app.invoke(cmd, args);
    assert.ok(r.ok, `${cmd}: ${r.error}`);
    return r.value;
  };
  const firstRow = () => app.execute(() => {
    const item = document.querySelector('#contactsList .contact-item');
    return item && { name: item.querySelector('.contact-name').textContent, last: item.querySelector('.contact-last-msg').textContent,
      waiting: Boolean(item.querySelector('.waiting-badge')), paused: Boolean(item.querySelector('.ai-badge.paused')) };
  });

  // The list in the window against the store's own order: a long list comes a page at
  // a time, and the pages must make up the whole list.
  const assertListInStoreOrder = async (label) => {
    const stored = execFileSync('sqlite3', ['-cmd', '.timeout 5000', db,
      'SELECT id FROM contacts ORDER BY waiting_human DESC, is_chatting DESC, last_message_at DESC, id'], { maxBuffer: 1 << 24 })
      .toString().trim().split('\n').map(Number);
    assert.deepEqual(await app.execute(() => allContacts.map((c) => c.id)), stored, label);
  };

  before(async () => {
    erp = await startErpFake();
    app = await startApp();
    await invokeOk('save_agent_profile', { profile: AGENT });
    conn = await invokeOk('create_connection', { instanceName: 'loja', agentId: null });
    db = path.join(app.appData, 'morlane_ai.db');
    const rows = [];
    for (let n = 0; n < CONTACTS; n++) {
      const phone = '5511' + String(900000000 + n);
      rows.push(`(${conn.id}, '${phone}@s.whatsapp.net', 'Cliente ${n}', '${phone}', 'Mensagem ${n}', ` +
        `'${new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString()}')`);
    }
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db], {
      input: 'BEGIN;\nINSERT INTO contacts (connection_id, remote_jid, name, phone, last_message, last_message_at) VALUES ' +
        rows.join(',\n') + ';\nCOMMIT;\n',
    });
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.ok(signedIn.ok, signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => typeof allContacts !== 'undefined' && allContacts.length === 10000, { timeout: 60000, message: 'the whole list' });
  });

  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });

  test('writes through the bridge and by another program show within the refresh', async () => {
    assert.deepEqual(await firstRow(), { name: 'Cliente 9999', last: 'Mensagem 9999', waiting: false, paused: false });
    await assertListInStoreOrder('the first load');

    // As the pipeline stores a customer's message: the contact moves to the top.
    await invokeOk('upsert_contact', { contact: { connection_id: conn.id, remote_jid: '5511900000007@s.whatsapp.net', name: 'Cliente 7',
      phone: '5511900000007', profile_pic: null, ai_enabled: true, is_chatting: true, waiting_human: false,
      last_message: 'Quero um orçamento', last_message_at: new Date().toISOString() } });
    await invokeOk('toggle_contact_ai', { contactId: 8, enabled: false });
    await app.waitFor(async () => {
      const item = document.querySelector('#contactsList .contact-item');
      return item && item.querySelector('.contact-last-msg').textContent === 'Quero um orçamento';
    }, { timeout: 60000, message: 'the new message at the top' });
    assert.deepEqual(await firstRow(), { name: 'Cliente 7', last: 'Quero um orçamento', waiting: false, paused: true });
    assert.equal(await app.text('#chattingBadge'), '1');

    // Another program marks a contact as waiting for a person: the store cannot tell
    // what it changed, so the refresh reads the list whole.
    // The list is read whole again a page at a time; meanwhile it never shrinks.
    await app.execute(() => {
      window.shortestList = allContacts.length;
      window.listSampler = setInterval(() => { window.shortestList = Math.min(window.shortestList, allContacts.length); }, 5);
    });
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db, 'UPDATE contacts SET waiting_human = 1 WHERE id = 42']);
    await app.waitFor(() => document.querySelector('#contactsList .contact-item .contact-name').textContent === 'Cliente 41',
      { timeout: 60000, message: 'the waiting contact first' });
    assert.deepEqual(await firstRow(), { name: 'Cliente 41', last: 'Mensagem 41', waiting: true, paused: false });
    assert.equal(await app.text('#waitingHumanBadge'), '1');
    await app.waitFor((n) => allContacts.length === n && contactPageRuns.size === 0, { timeout: 60000, message: 'the list read whole again' }, CONTACTS);
    assert.equal(await app.execute(() => { clearInterval(window.listSampler); return window.shortestList; }), CONTACTS, 'the shortest list meanwhile');
    await assertListInStoreOrder('read whole again');
  });
  test('search, scrolling and a long conversation with players at 10,000 contacts', async () => {
    // 3,000 stored messages for Cliente 12; the newest 200 are shown, their audios and
    // videos become players as they come into view.
    const AUDIO = Buffer.alloc(2048, 3).toString('base64');
    const values = [];
    for (let i = 0; i < 3000; i++) {
      const type = i >= 2800 && i % 5 === 0 ? (i % 10 ? 'video' : 'audio') : 'text';
      values.push(`(13, ${conn.id}, 'incoming', '${type === 'text' ? 'Mensagem ' + i : '[' + type + ']'}', '${type}', 0, ` +
        `${type === 'text' ? 'NULL' : `'${AUDIO}'`})`);
    }
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db], {
      input: 'INSERT INTO chat_messages (contact_id, connection_id, direction, content, message_type, from_ai, media_base64) VALUES ' +
        values.join(',\n') + ';\n',
    });

    const shown = () => app.execute(() => [...document.querySelectorAll('#contactsList .contact-item .contact-name')].map((e) => e.textContent));
    await app.click('#contactSearch');
    await app.type('#contactSearch', 'cliente 1');
    await app.waitFor(() => document.querySelector('#contactsList .contact-item .contact-name').textContent === 'Cliente 1999',
      { timeout: 60000, message: 'the search applied' });
    // 1,111 matches: drawn by window, every drawn row a match.
    const names = await shown();
    assert.ok(names.length > 0 && names.length < 1111, String(names.length));
    assert.ok(names.every((n) => /^Cliente 1/.test(n)), names.join());
    // Scrolled to its end, the list draws its last matches, the oldest: Cliente 12, 11, 10 and 1.
    await app.execute(() => { const l = document.getElementById('contactsList'); l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll')); });
    await app.waitFor(() => [...document.querySelectorAll('#contactsList .contact-name')].some((e) => e.textContent === 'Cliente 12'),
      { timeout: 60000, message: 'the last rows drawn' });

    await app.execute(() => document.querySelector('#contactsList .contact-item[data-contact-id="13"]').click());
    await app.waitFor(() => document.getElementById('chatContactName').textContent === 'Cliente 12' &&
      document.querySelectorAll('#chatMessages .message').length === 200, { timeout: 60000, message: 'the conversation open' });
    const bubbles = await app.execute(() => [...document.querySelectorAll('#chatMessages .message')].map((b) => b.textContent));
    assert.match(bubbles[1], /^Mensagem 2801/);
    assert.match(bubbles.at(-1), /^Mensagem 2999/);
    // The player at the end, in view, is made and the conversation stays at its end;
    // scrolled up, the players coming into view are made too.
    const players = () => app.execute(() => document.querySelectorAll('#chatMessages audio[controls], #chatMessages video[controls]').length);
    await app.waitFor(() => document.querySelectorAll('#chatMessages audio[controls], #chatMessages video[controls]').length >= 1,
      { timeout: 30000, message: 'the player in view made' });
    await app.waitFor(() => { const c = document.getElementById('chatMessages'); return c.scrollHeight - c.scrollTop - c.clientHeight < 2; },
      { timeout: 60000, message: 'the end in view' });
    const atEnd = await players();
    await app.execute(() => { document.getElementById('chatMessages').scrollTop -= 1500; });
    await app.waitFor((n) => document.querySelectorAll('#chatMessages audio[controls], #chatMessages video[controls]').length > n,
      { timeout: 30000, message: 'the players scrolled into view made' }, atEnd);
    // Out of view a medium waits: for its body, or with its body for its player's turn.
    assert.ok(await app.execute(() => document.querySelectorAll('#chatMessages .msg-player-slot, #chatMessages .msg-media-awaiting').length > 0),
      'players out of view wait');

    // Cleared, the search shows the whole list again, the open contact marked.
    await app.execute(() => {
      const s = document.getElementById('contactSearch');
      s.value = '';
      s.dispatchEvent(new Event('input'));
      const l = document.getElementById('contactsList');
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
    });
    await app.waitFor(() => document.querySelector('#contactsList .contact-item .contact-name').textContent !== '' &&
      document.querySelector('#contactsList .contact-item .contact-name').textContent === 'Cliente 41', { timeout: 60000, message: 'cleared' });
    // Another program's write (the messages above) reads the list whole again: it never
    // shrinks to its first page meanwhile.
    assert.equal(await app.execute(() => allContacts.length), CONTACTS);
  });
});
