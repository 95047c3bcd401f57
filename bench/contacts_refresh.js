'use strict';
// One cycle of the contacts page's 5 s refresh (the contact list, then the open
// conversation) in the real window, with 10,000 contacts and an open conversation of
// 200 messages with media: when nothing changed and when one message arrived. Prints
// the cycle's time and the longest main-thread task during it (the longest gap
// between the ticks of a 0 ms timer running beside the cycle).
//   unshare --net sh -c 'ip link set lo up && ZELVO_APP=build/zelvo-plus \
//     xvfb-run -a -s "-screen 0 1920x1080x24" node bench/contacts_refresh.js [contacts] [runs]'
const { startApp } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');

const CONTACTS = Number(process.argv[2]) || 10000;
const RUNS = Number(process.argv[3]) || 5;
const MESSAGES = 200;

const AGENT = {
  name: 'Bench', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};

// 12 KB of image data per media message.
const MEDIA = Buffer.alloc(12 * 1024, 7).toString('base64');

async function main() {
  const erp = await startErpFake();
  const app = await startApp();
  try {
    const invoke = async (cmd, args) => {
      const r = await app.invoke(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    };
    await invoke('save_agent_profile', { profile: AGENT });
    const conn = await invoke('create_connection', { instanceName: 'bench', agentId: null });
    await invoke('update_connection_status', { id: conn.id, status: 'disconnected', phoneNumber: null });

    // Seeded from the page in batches: one WebDriver call per thousand contacts.
    for (let start = 0; start < CONTACTS; start += 1000) {
      await app.execute((connId, from, count) => Promise.all(Array.from({ length: count }, (_, i) => {
        const n = from + i;
        const phone = '5511' + String(900000000 + n);
        return window.__HOST__.invoke('upsert_contact', { contact: {
          connection_id: connId, remote_jid: phone + '@s.whatsapp.net', name: 'Contato ' + n, phone, profile_pic: null,
          ai_enabled: n % 2 === 0, is_chatting: n % 50 === 0, waiting_human: n % 500 === 0, last_message: 'Mensagem ' + n,
          last_message_at: new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString() } });
      })), conn.id, start, Math.min(1000, CONTACTS - start));
    }
    const contacts = await invoke('get_contacts', { connectionId: conn.id });
    const open = contacts[0];
    await app.execute((connId, contactId, media, count) => Promise.all(Array.from({ length: count }, (_, i) => {
      const type = ['text', 'image', 'audio', 'document'][i % 4];
      return window.__HOST__.invoke('save_message', { message: {
        contact_id: contactId, connection_id: connId, direction: i % 3 ? 'incoming' : 'outgoing', from_ai: i % 3 === 1,
        content: type === 'text' ? 'Mensagem *' + i + '*' : '[' + type + ']', message_type: type,
        media_base64: type === 'text' ? null : media, media_mime: type === 'image' ? 'image/png' : null,
        media_filename: type === 'document' ? 'arquivo' + i + '.pdf' : null } });
    })), conn.id, open.id, MEDIA, MESSAGES);

    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    if (!signedIn.ok) throw new Error(signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && typeof pollInterval !== 'undefined' && pollInterval !== null,
      { timeout: 30000 });
    await app.execute(`return (async () => {
      stopPolling();
      if (!connections.length) connections = await window.morlaneAI.getConnections();
      await loadContacts();
      const contact = allContacts.find((c) => c.id === ${open.id});
      await selectContact(contact);
    })();`);

    // The refresh body as the shell's timer runs it, with a 0 ms timer probing the gaps.
    const cycle = () => app.execute(() => new Promise((resolve) => {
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
        await loadContacts();
        if (selectedContactId) await loadMessages(selectedContactId);
        const total = performance.now() - start;
        await new Promise((r) => setTimeout(r, 0));
        running = false;
        resolve({ total, longest: Math.max(longest, performance.now() - last) });
      })();
    }));

    const report = (label, rows) => {
      const totals = rows.map((r) => r.total).sort((a, b) => a - b);
      const longest = rows.map((r) => r.longest).sort((a, b) => a - b);
      const median = (v) => v[Math.floor(v.length / 2)];
      console.log(`${label}: cycle median ${median(totals).toFixed(1)} ms (min ${totals[0].toFixed(1)}, max ${totals.at(-1).toFixed(1)}); ` +
        `longest task median ${median(longest).toFixed(1)} ms (max ${longest.at(-1).toFixed(1)})`);
    };

    console.log(`${CONTACTS} contacts, ${MESSAGES} messages open (${MESSAGES * 3 / 4} with ${MEDIA.length} bytes of media), ${RUNS} runs`);
    await cycle();
    const unchanged = [];
    for (let i = 0; i < RUNS; i++) unchanged.push(await cycle());
    report('nothing changed', unchanged);

    const arrived = [];
    for (let i = 0; i < RUNS; i++) {
      await invoke('save_message', { message: { contact_id: open.id, connection_id: conn.id, direction: 'incoming', from_ai: false,
        content: 'Nova ' + i, message_type: 'text' } });
      await invoke('upsert_contact', { contact: { ...open, last_message: 'Nova ' + i, last_message_at: new Date().toISOString() } });
      arrived.push(await cycle());
    }
    report('one message arrived', arrived);
  } finally {
    await app.close();
    await erp.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
