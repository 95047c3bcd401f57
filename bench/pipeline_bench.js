#!/usr/bin/env node
'use strict';
// The message pipeline in the real app against the real store, with 1,000, 10,000 and
// 100,000 contacts on the connection (or the sizes given): the app's own handling of
// one incoming message (filters, contact upsert, message save, the contact's stored
// switch, debounce; the reply's wait is not run), against the baseline of the three
// bridge round trips that a stored message needs at the least (a command that does
// nothing, get_api_url). Then, at 10,000 contacts, a burst of 1,000 messages across 50
// chats, handled as one poll answer is: every message stored, one pending reply per
// chat, and the longest task on the page's thread meanwhile. That figure is the longest
// gap between two turns of a timer on the page, so it also holds the time the web
// process's main thread waited for a CPU (read from its schedstat, sampled here): on a
// busy machine that wait, not the page's own work, makes most of it.
//   env ZELVO_APP=build/zelvo-plus \
//     xvfb-run -a -s "-screen 0 1920x1080x24" node bench/pipeline_bench.js [sizes, e.g. 1000,10000,100000] [messages]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startApp } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number).filter((n) => n > 0);
const MESSAGES = Number(process.argv[3]) || 200;
const BURST = 1000;
const CHATS = 50;

const AGENT = {
  name: 'Bench', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false, response_delay: 30,
};

const phoneOf = (n) => '5511' + String(900000000 + n);

// The schedstat file of the page's thread: the main thread of the web process under the app.
function pageThreadStats(appPid) {
  const children = (pid) => fs.readdirSync(`/proc/${pid}/task`).flatMap((t) => {
    try {
      return fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
    } catch (_) {
      return [];
    }
  });
  const found = [];
  const walk = (pid) => {
    for (const child of children(pid)) {
      try {
        if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces')) found.push(child);
      } catch (_) { /* gone */ }
      walk(child);
    }
  };
  walk(appPid);
  return found.length ? `/proc/${found[found.length - 1]}/task/${found[found.length - 1]}/schedstat` : null;
}

// Samples [wall-clock ms, ns on CPU, ns waiting for a CPU] every 2 ms until stopped.
function sampleThread(file) {
  const samples = [];
  const read = () => {
    try {
      const [run, wait] = fs.readFileSync(file, 'utf8').split(' ').map(Number);
      samples.push([performance.timeOrigin + performance.now(), run, wait]);
    } catch (_) { /* the process ended */ }
  };
  const timer = file ? setInterval(read, 2) : null;
  return { samples, stop: () => timer && clearInterval(timer) };
}

// What the samples say about the window [start, end]: ms on CPU and ms waiting for one.
function threadShare(samples, start, end) {
  const inside = samples.filter(([at]) => at >= start - 3 && at <= end + 3);
  if (inside.length < 2) return null;
  const [first, last] = [inside[0], inside[inside.length - 1]];
  return { run: (last[1] - first[1]) / 1e6, wait: (last[2] - first[2]) / 1e6 };
}

async function run(contacts, burst) {
  const erp = await startErpFake();
  const app = await startApp();
  try {
    await app.wd('POST', '/timeouts', { script: 600000 });
    const invoke = async (cmd, args) => {
      const r = await app.invoke(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    };
    const agent = await invoke('save_agent_profile', { profile: AGENT });
    const conn = await invoke('create_connection', { instanceName: 'bench', agentId: agent.id });
    await invoke('update_connection_status', { id: conn.id, status: 'disconnected', phoneNumber: null });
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
    await app.waitFor(() => location.pathname === '/dashboard.html' && typeof pollInterval !== 'undefined' && pollInterval !== null,
      { timeout: 120000 });
    // The refresh and the pipeline's own poll loops stay out of the way of the figures.
    await app.execute(() => { stopPolling(); window.messageHandler.stopAll(); });

    const slow = (script, ...args) => app.wd('POST', '/execute/sync', { script, args }, 600000);
    // Messages from contacts spread over the whole list; timed in batches (the page's
    // clock has 1 ms resolution); the pending replies are dropped, not run.
    const figures = await slow(`return (async (connId, contacts, count) => {
      const h = window.messageHandler;
      const jid = (n) => '5511' + String(900000000 + n) + '@s.whatsapp.net';
      const message = (n, i) => ({ key: { remoteJid: jid(n), fromMe: false }, pushName: 'Contato ' + n,
        message: { conversation: 'Olá, quero saber o preço do produto ' + i } });
      const log = console.log;
      console.log = () => {};
      const drop = () => { for (const k of Object.keys(h._pendingTimers)) { clearTimeout(h._pendingTimers[k].timer); delete h._pendingTimers[k]; } };
      for (let i = 0; i < 20; i++) await h._handleIncomingMessage(message((i * 7919) % contacts, i), connId, 'bench');
      drop();
      let t = performance.now();
      for (let i = 0; i < count; i++) await h._handleIncomingMessage(message((i * 104729) % contacts, i), connId, 'bench');
      const own = (performance.now() - t) / count;
      drop();
      console.log = log;
      t = performance.now();
      for (let i = 0; i < count; i++) {
        await window.__HOST__.invoke('get_api_url');
        await window.__HOST__.invoke('get_api_url');
        await window.__HOST__.invoke('get_api_url');
      }
      const baseline = (performance.now() - t) / count;
      t = performance.now();
      const whole = await window.morlaneAI.getContacts(connId);
      const wholeRead = performance.now() - t;
      return { own, baseline, wholeRead, listed: whole.length };
    })(...arguments);`, conn.id, contacts, MESSAGES);
    console.log(`${contacts} contacts, ${MESSAGES} messages:`);
    console.log(`  one incoming message, the app's own handling  ${figures.own.toFixed(2).padStart(8)} ms   ` +
      `baseline: three bridge round trips ${figures.baseline.toFixed(2)} ms   ratio ${(figures.own / figures.baseline).toFixed(2)}x`);
    console.log(`  (reading the whole list instead, as the stored-switch read did before: ${figures.wholeRead.toFixed(1)} ms for ${figures.listed})`);

    if (!burst) return;
    const sampler = sampleThread(pageThreadStats(app.appPid()));
    const b = await slow(`return (async (connId, total, chats) => {
      const h = window.messageHandler;
      const log = console.log;
      console.log = () => {};
      const count = async () => {
        let n = 0;
        for (let c = 0; c < chats; c++) n += (await window.morlaneAI.getMessages(2 + c * 97, 1000000)).length;
        return n;
      };
      const before = await count();
      let last = performance.now();
      let longest = 0;
      let longestEnd = 0;
      let running = true;
      const probe = () => {
        const now = performance.now();
        if (now - last > longest) {
          longest = now - last;
          longestEnd = performance.timeOrigin + now;
        }
        last = now;
        if (running) setTimeout(probe, 0);
      };
      setTimeout(probe, 0);
      const t = performance.now();
      for (let i = 0; i < total; i++) {
        const n = 1 + (i % chats) * 97;
        await h._handleIncomingMessage({ key: { remoteJid: '5511' + String(900000000 + n) + '@s.whatsapp.net', fromMe: false },
          pushName: 'Contato ' + n, message: { conversation: 'Mensagem ' + i } }, connId, 'bench');
      }
      const took = performance.now() - t;
      await new Promise((r) => setTimeout(r, 0));
      running = false;
      console.log = log;
      const pending = Object.keys(h._pendingTimers).length;
      // Every tenth seeded contact has its AI switched off: those chats get no reply.
      let answerable = 0;
      for (let c = 0; c < chats; c++) if ((1 + c * 97) % 10 !== 0) answerable++;
      for (const k of Object.keys(h._pendingTimers)) clearTimeout(h._pendingTimers[k].timer);
      return { took, longest, longestEnd, pending, answerable, stored: (await count()) - before };
    })(...arguments);`, conn.id, BURST, CHATS);
    sampler.stop();
    console.log(`  burst of ${BURST} messages across ${CHATS} chats: handled in ${b.took.toFixed(0)} ms, ${b.stored} stored, ` +
      `${b.pending} pending replies (one per chat whose AI is on: ${b.answerable}), longest task on the page's thread ${b.longest.toFixed(1)} ms`);
    const share = threadShare(sampler.samples, b.longestEnd - b.longest, b.longestEnd);
    const whole = sampler.samples.length > 1 ? threadShare(sampler.samples, sampler.samples[0][0], sampler.samples[sampler.samples.length - 1][0]) : null;
    if (share && whole) {
      console.log(`    of those ${b.longest.toFixed(1)} ms the page's thread ran ${share.run.toFixed(1)} ms and waited for a CPU ${share.wait.toFixed(1)} ms; ` +
        `over the whole burst it ran ${whole.run.toFixed(0)} ms and waited ${whole.wait.toFixed(0)} ms`);
    } else {
      console.log('    (the page thread\'s schedstat could not be read)');
    }
  } finally {
    await app.close();
    await erp.close();
  }
}

(async () => {
  for (const size of SIZES) await run(size, size === 10000);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
