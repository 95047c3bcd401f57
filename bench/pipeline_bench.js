#!/usr/bin/env node
'use strict';
// The message pipeline as it runs in the real app: a connection paired on the simulated
// WhatsApp network, the gateway program, the page's own poll loop and the page-side
// HTTP client, the real store with 1,000, 10,000 and 100,000 contacts on the connection
// (or the sizes given), and the dashboard's 5 s refresh running as it always does.
//
// One incoming message: a customer writes through the gateway's control API; the poll
// loop takes it and hands it to the pipeline. Its own handling is the pipeline's step
// from the poll answer to the reply timer set (filters, contact upsert, message save,
// the contact's stored switch, debounce; the reply itself waits 30 s and is not
// configured). Timed in the page around the handler, which the loop calls as always;
// beside each message the baseline does the same store work straight from the page
// (the same three bridge calls with the same records, for another contact), the two
// interleaved. Besides the wall time, the page thread's own run time and its wait for a
// CPU in each interval (the web process's schedstat, sampled every 2 ms): on a loaded
// machine the wait, not the page's work, makes the spread.
//
// Then, at 10,000 contacts, a burst of 1,000 messages across 50 chats written through
// the gateway: every message stored, one pending reply per answerable chat, and the
// longest task on the page's thread meanwhile (the longest gap between ticks of a 0 ms
// timer), split into the thread's own run time and its wait for a CPU.
//
//   netns-run env ZELVO_APP=build/zelvo-plus \
//     xvfb-run -a -s "-screen 0 1920x1080x24" node bench/pipeline_bench.js [sizes, e.g. 1000,10000,100000] [messages]
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startApp, sleep } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');
const { gatewayControl } = require('../tests/fakes/gateway');
const { pageThreadStats, sampleThread, threadShare, quantile } = require('./lib/page-thread');

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number).filter((n) => n > 0);
const MESSAGES = Number(process.argv[3]) || 40;
const BURST = 1000;
const CHATS = 50;
const INSTANCE = 'bench';

const AGENT = {
  name: 'Bench', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false, response_delay: 30,
};

const phoneOf = (n) => '5511' + String(900000000 + n);

// Every app this run started, ended on any way out (an error, Ctrl-C), so none is left running.
const running = new Set();
async function closeAll() {
  for (const closer of [...running]) {
    running.delete(closer);
    try { await closer(); } catch (_) { /* already gone */ }
  }
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { closeAll().finally(() => process.exit(130)); });
}

const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(7);

async function run(contacts, burst) {
  const erp = await startErpFake();
  const app = await startApp();
  const close = async () => { await app.close(); await erp.close(); };
  running.add(close);
  try {
    const invoke = async (cmd, args) => {
      const r = await app.invoke(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    };
    const agent = await invoke('save_agent_profile', { profile: AGENT });
    const conn = await invoke('create_connection', { instanceName: INSTANCE, agentId: agent.id });
    const q = (v) => "'" + String(v).replace(/'/g, "''") + "'";
    const rows = [];
    for (let n = 0; n < contacts; n++) {
      rows.push(`(${conn.id}, ${q(phoneOf(n) + '@s.whatsapp.net')}, ${q('Contato ' + n)}, ${q(phoneOf(n))}, ${n % 10 === 0 ? 0 : 1}, ` +
        `${n % 50 === 0 ? 1 : 0}, ${q('Mensagem ' + n)}, ${q(new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString())})`);
    }
    execFileSync('sqlite3', ['-bail', path.join(app.appData, 'morlane_ai.db')], {
      input: 'BEGIN;\nINSERT INTO contacts (connection_id, remote_jid, name, phone, ai_enabled, is_chatting, last_message, ' +
        'last_message_at) VALUES ' + rows.join(',\n') + ';\nCOMMIT;\n',
    });

    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    if (!signedIn.ok) throw new Error(signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && typeof pollInterval !== 'undefined' && pollInterval !== null &&
      window.messageHandler, { timeout: 240000, interval: 250, message: 'dashboard started' });

    // Paired as the operator pairs it: the connections page's connect, the QR, a scan.
    await app.execute(async (id) => { await loadConnections(); connectWhatsApp(id, 'bench'); }, conn.id);
    await app.waitFor(() => !document.getElementById('qrModal').classList.contains('hidden'),
      { timeout: 60000, interval: 250, message: 'QR shown' });
    const gw = gatewayControl({ url: 'http://127.0.0.1:8080', keyFile: path.join(app.appData, 'gateway.key') });
    await gw.scan({ instance: INSTANCE });
    await app.waitFor((id) => window.messageHandler._listening[id + ':bench'] === true,
      { timeout: 60000, interval: 250, message: 'listening' }, conn.id);

    // The handler as the loop calls it, with its start and end noted.
    await app.execute(() => {
      const h = window.messageHandler;
      const handle = h._handleIncomingMessage;
      window.__handled = [];
      h._handleIncomingMessage = async function (...args) {
        const start = performance.timeOrigin + performance.now();
        try {
          return await handle.apply(this, args);
        } finally {
          window.__handled.push([start, performance.timeOrigin + performance.now()]);
        }
      };
    });
    const handledCount = () => app.execute(() => window.__handled.length);
    const sampler = sampleThread(pageThreadStats(app.appPid()));

    // One message through the gateway and the poll; resolves with its handling interval.
    const throughPoll = async (n, i) => {
      const before = await handledCount();
      await gw.write({ instance: INSTANCE, from: phoneOf(n), text: 'Olá, quero saber o preço do produto ' + i, pushName: 'Contato ' + n });
      await app.waitFor((k) => window.__handled.length > k, { timeout: 60000, interval: 100, message: 'message handled' }, before);
      return app.execute(() => window.__handled[window.__handled.length - 1]);
    };
    // The same store work straight from the page: the contact upsert, the message save
    // and the read of the one contact's switch, for the contact given.
    const baseline = (connId, n, i) => app.execute(async (connId, jid, phone, name, text) => {
      const start = performance.timeOrigin + performance.now();
      const contact = await window.morlaneAI.upsertContact({
        connection_id: connId, remote_jid: jid, name, phone, profile_pic: null, ai_enabled: true, is_chatting: true,
        waiting_human: false, last_message: text.slice(0, 100), last_message_at: new Date().toISOString(),
      });
      await window.morlaneAI.saveMessage({ contact_id: contact.id, connection_id: connId, direction: 'incoming', content: text,
        message_type: 'text', from_ai: false });
      await window.morlaneAI.getContacts(connId, { contactId: contact.id });
      return [start, performance.timeOrigin + performance.now()];
    }, connId, phoneOf(n) + '@s.whatsapp.net', phoneOf(n), 'Contato ' + n, 'Olá, quero saber o preço do produto ' + i);

    for (let i = 0; i < 5; i++) {
      await throughPoll((i * 7919) % contacts, i);
      await baseline(conn.id, (i * 7919 + 1) % contacts, i);
    }
    const own = [];
    const base = [];
    for (let i = 0; i < MESSAGES; i++) {
      // Contacts spread over the whole list; the two sides take turns on who goes first.
      const n = (i * 104729) % contacts;
      const m = (n + 1) % contacts;
      if (i % 2) {
        own.push(await throughPoll(n, i));
        base.push(await baseline(conn.id, m, i));
      } else {
        base.push(await baseline(conn.id, m, i));
        own.push(await throughPoll(n, i));
      }
    }
    await sleep(50);
    const figures = (intervals) => {
      const wall = intervals.map(([s, e]) => e - s);
      const shares = intervals.map(([s, e]) => threadShare(sampler.samples, s, e));
      return {
        wall: [quantile(wall, 0.5), quantile(wall, 0.95)],
        run: [quantile(shares.map((x) => x && x.run), 0.5), quantile(shares.map((x) => x && x.run), 0.95)],
        wait: [quantile(shares.map((x) => x && x.wait), 0.5), quantile(shares.map((x) => x && x.wait), 0.95)],
        worst: Math.max(...wall),
      };
    };
    const o = figures(own);
    const b = figures(base);
    console.log(`${contacts} contacts, ${MESSAGES} messages through the gateway and the poll loop (median / p95, ms):`);
    const line = (label, f) => console.log(`  ${label.padEnd(44)} wall ${fmt(f.wall[0])} /${fmt(f.wall[1])}   ` +
      `page thread ran ${fmt(f.run[0])} /${fmt(f.run[1])}   waited for a CPU ${fmt(f.wait[0])} /${fmt(f.wait[1])}   worst wall ${f.worst.toFixed(1)}`);
    line('one incoming message, the pipeline\'s handling', o);
    line('baseline: the same store calls from the page', b);
    console.log(`  ratio to the baseline: median ${(o.wall[0] / b.wall[0]).toFixed(2)}x, p95 ${(o.wall[1] / b.wall[1]).toFixed(2)}x`);

    if (burst) {
      // Reply timers of the burst are left to run: with no key they end at once.
      const start = await handledCount();
      await app.execute(() => {
        window.__probe = { last: performance.now(), longest: 0, end: 0, running: true };
        const tick = () => {
          const p = window.__probe;
          const now = performance.now();
          if (now - p.last > p.longest) {
            p.longest = now - p.last;
            p.end = performance.timeOrigin + now;
          }
          p.last = now;
          if (p.running) setTimeout(tick, 0);
        };
        setTimeout(tick, 0);
      });
      const t0 = Date.now();
      for (let i = 0; i < BURST; i += 20) {
        await Promise.all(Array.from({ length: Math.min(20, BURST - i) }, (_, k) => {
          const n = 1 + ((i + k) % CHATS) * 97;
          return gw.write({ instance: INSTANCE, from: phoneOf(n), text: 'Mensagem ' + (i + k), pushName: 'Contato ' + n });
        }));
      }
      await app.waitFor((k, total) => window.__handled.length >= k + total, { timeout: 300000, interval: 250, message: 'burst handled' },
        start, BURST);
      const result = await app.execute((k) => {
        window.__probe.running = false;
        const last = window.__handled[window.__handled.length - 1][1];
        return { longest: window.__probe.longest, end: window.__probe.end, last, first: window.__handled[k][0] };
      }, start);
      const pending = await app.execute(() => Object.keys(window.messageHandler._pendingTimers).length);
      let answerable = 0;
      for (let c = 0; c < CHATS; c++) if ((1 + c * 97) % 10 !== 0) answerable++;
      console.log(`  burst of ${BURST} messages across ${CHATS} chats written in ${Date.now() - t0} ms; handled from the first to the last ` +
        `in ${(result.last - result.first).toFixed(0)} ms; ${pending} pending replies (chats whose AI is on: ${answerable}); ` +
        `longest task on the page's thread ${result.longest.toFixed(1)} ms`);
      const share = threadShare(sampler.samples, result.end - result.longest, result.end);
      const whole = threadShare(sampler.samples, result.first, result.last);
      if (share && whole) {
        console.log(`    of those ${result.longest.toFixed(1)} ms the page's thread ran ${share.run.toFixed(1)} ms and waited for a CPU ` +
          `${share.wait.toFixed(1)} ms; over the whole burst it ran ${whole.run.toFixed(0)} ms and waited ${whole.wait.toFixed(0)} ms`);
      } else {
        console.log('    (the page thread\'s schedstat could not be read)');
      }
    }
    sampler.stop();
  } finally {
    running.delete(close);
    await close();
  }
}

(async () => {
  for (const size of SIZES) await run(size, size === 10000);
})().catch(async (error) => {
  console.error(error);
  await closeAll();
  process.exit(1);
});
