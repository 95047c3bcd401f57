'use strict';
// The contacts page in the real window, with 10,000 and 100,000 contacts (or the
// sizes given) and an open conversation of 200 messages with media. One cycle of the
// 5 s refresh (the contact list, then the open conversation) when nothing changed and
// when one message arrived, against the baseline of reading the whole list again on
// each refresh (what the refresh did before it asked for changes only); the first
// load; a search keystroke; opening a conversation. Prints each cycle's time, its
// share of one core per 5 s, and the longest task on the page's thread during it (the
// longest gap between the ticks of a 0 ms timer running beside it): that stall holds
// everything the window does with an answer, the parse, sort and draw included.
//   env ZELVO_APP=build/zelvo-plus \
//     xvfb-run -a -s "-screen 0 1920x1080x24" node bench/contacts_refresh.js [sizes, e.g. 10000,100000] [runs]
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startApp } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');

const SIZES = (process.argv[2] || '10000,100000').split(',').map(Number).filter((n) => n > 0);
const RUNS = Number(process.argv[3]) || 5;
const MESSAGES = 200;

const AGENT = {
  name: 'Bench', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};

// 12 KB of image data per media message.
const MEDIA = Buffer.alloc(12 * 1024, 7).toString('base64');

async function main() {
  for (const size of SIZES) await run(size);
}

async function run(CONTACTS) {
  const erp = await startErpFake();
  const app = await startApp();
  try {
    await app.wd('POST', '/timeouts', { script: 600000 });
    const invoke = async (cmd, args) => {
      const r = await app.invoke(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    };
    await invoke('save_agent_profile', { profile: AGENT });
    const conn = await invoke('create_connection', { instanceName: 'bench', agentId: null });
    await invoke('update_connection_status', { id: conn.id, status: 'disconnected', phoneNumber: null });

    // Seeded straight into the database in one transaction: through the bridge, one
    // command per row, 10,000 contacts take minutes.
    const q = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : "'" + String(v).replace(/'/g, "''") + "'");
    const rows = [];
    for (let n = 0; n < CONTACTS; n++) {
      const phone = '5511' + String(900000000 + n);
      rows.push(`(${conn.id}, ${q(phone + '@s.whatsapp.net')}, ${q('Contato ' + n)}, ${q(phone)}, ${n % 2 === 0 ? 1 : 0}, ` +
        `${n % 50 === 0 ? 1 : 0}, ${n % 500 === 0 ? 1 : 0}, ${q('Mensagem ' + n)}, ${q(new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString())})`);
    }
    const sql = ['BEGIN;', 'INSERT INTO contacts (connection_id, remote_jid, name, phone, ai_enabled, is_chatting, waiting_human, ' +
      'last_message, last_message_at) VALUES ' + rows.join(',\n') + ';'];
    // The first row of a new database: contact 0, waiting for a person, so first in the list.
    const open = { id: 1, connection_id: conn.id, remote_jid: '5511900000000@s.whatsapp.net', name: 'Contato 0', phone: '5511900000000',
      profile_pic: null, ai_enabled: true, is_chatting: true, waiting_human: true };
    for (let i = 0; i < MESSAGES; i++) {
      const type = ['text', 'image', 'audio', 'document'][i % 4];
      sql.push('INSERT INTO chat_messages (contact_id, connection_id, direction, content, message_type, from_ai, media_base64, ' +
        `media_mime, media_filename) VALUES (${open.id}, ${conn.id}, ${q(i % 3 ? 'incoming' : 'outgoing')}, ` +
        `${q(type === 'text' ? 'Mensagem *' + i + '*' : '[' + type + ']')}, ${q(type)}, ${i % 3 === 1 ? 1 : 0}, ` +
        `${type === 'text' ? 'NULL' : q(MEDIA)}, ${q(type === 'image' ? 'image/png' : null)}, ${q(type === 'document' ? 'arquivo' + i + '.pdf' : null)});`);
    }
    sql.push('COMMIT;');
    execFileSync('sqlite3', ['-bail', path.join(app.appData, 'morlane_ai.db')], { input: sql.join('\n') });

    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    if (!signedIn.ok) throw new Error(signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && typeof pollInterval !== 'undefined' && pollInterval !== null,
      { timeout: 30000 });
    // First load and first opening, timed (they format and build everything once).
    const slow = (script) => app.wd('POST', '/execute/sync', { script, args: [] }, 600000);
    const first = await slow(`return (async () => {
      stopPolling();
      if (!connections.length) connections = await window.morlaneAI.getConnections();
      let t = performance.now();
      const contacts = await window.morlaneAI.getContacts(connections[0].id);
      const read = performance.now() - t;
      t = performance.now();
      contactVersions.clear();
      await loadContacts();
      const load = performance.now() - t;
      t = performance.now();
      await selectContact(allContacts.find((c) => c.id === ${open.id}));
      return { read, load, open: performance.now() - t, count: contacts.length };
    })();`);
    console.log(`first load: get_contacts ${first.read.toFixed(1)} ms for ${first.count}; loadContacts ${first.load.toFixed(1)} ms; ` +
      `opening the conversation ${first.open.toFixed(1)} ms`);

    // A piece of page work with a 0 ms timer probing the gaps beside it.
    const timed = (body) => app.wd('POST', '/execute/sync', { args: [], script: `return (${(bodyText) => new Promise((resolve) => {
      let last = performance.now();
      let longest = 0;
      let running = true;
      const probe = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) setTimeout(probe, 0);
      };
      setTimeout(probe, 0);
      const start = performance.now();
      (async () => {
        await (0, eval)(bodyText)();
        const total = performance.now() - start;
        await new Promise((r) => setTimeout(r, 0));
        running = false;
        resolve({ total, longest: Math.max(longest, performance.now() - last) });
      })();
    })})(${JSON.stringify(body)});` }, 600000);
    // The refresh body as the shell's timer runs it.
    const cycle = () => timed(`async () => { await loadContacts(); if (selectedContactId) await loadMessages(selectedContactId); }`);
    // The baseline: the whole list read, parsed, sorted and drawn on each refresh.
    const wholeCycle = () => timed(`async () => { contactVersions.clear(); await loadContacts(); if (selectedContactId) await loadMessages(selectedContactId); }`);

    const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
    const summary = (rows) => ({ total: median(rows.map((r) => r.total)), longest: median(rows.map((r) => r.longest)),
      worst: Math.max(...rows.map((r) => r.longest)) });
    const line = (label, f) => console.log(`  ${label.padEnd(40)} cycle ${f.total.toFixed(1).padStart(7)} ms ` +
      `(${(f.total / 50).toFixed(2).padStart(5)}% of a core per 5 s)  longest task ${f.longest.toFixed(1).padStart(6)} ms (max ${f.worst.toFixed(1)})`);

    console.log(`${CONTACTS} contacts, ${MESSAGES} messages open (${MESSAGES * 3 / 4} with ${MEDIA.length} bytes of media), medians of ${RUNS} runs`);
    await cycle();
    const unchanged = [];
    for (let i = 0; i < RUNS; i++) unchanged.push(await cycle());
    const arrived = [];
    const whole = [];
    for (let i = 0; i < RUNS; i++) {
      await invoke('save_message', { message: { contact_id: open.id, connection_id: conn.id, direction: 'incoming', from_ai: false,
        content: 'Nova ' + i, message_type: 'text' } });
      await invoke('upsert_contact', { contact: { ...open, last_message: 'Nova ' + i, last_message_at: new Date().toISOString() } });
      arrived.push(await cycle());
      whole.push(await wholeCycle());
    }
    const u = summary(unchanged);
    const a = summary(arrived);
    const w = summary(whole);
    line('refresh, nothing changed', u);
    line('refresh, one message arrived', a);
    line('baseline: whole list on each refresh', w);
    console.log(`  ratio to the baseline: nothing changed ${(u.total / w.total).toFixed(3)}x cycle, ${(u.longest / w.longest).toFixed(3)}x longest task; ` +
      `one message ${(a.total / w.total).toFixed(3)}x cycle, ${(a.longest / w.longest).toFixed(3)}x longest task`);

    // Using the page meanwhile: a search keystroke, clearing it, opening another conversation.
    const keystrokes = [];
    for (const term of ['contato 12', 'contato 4', '5511900', '']) {
      keystrokes.push(await timed(`async () => { const s = document.getElementById('contactSearch'); s.value = ${JSON.stringify(term)}; s.dispatchEvent(new Event('input')); }`));
    }
    const search = summary(keystrokes);
    line('search keystroke (three terms, then cleared)', search);
    line('first load, the whole list', summary([await timed(`async () => { contactVersions.clear(); await loadContacts(); }`)]));
    const opening = summary([await timed(`async () => { await selectContact(allContacts[3]); }`),
      await timed(`async () => { await selectContact(allContacts.find((c) => c.id === ${open.id})); }`)]);
    line('opening a conversation', opening);
  } finally {
    await app.close();
    await erp.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
