'use strict';
// The dashboard's own 5 s refresh in the real window at 1,000, 10,000 and 100,000
// contacts (or the sizes given), a conversation of 200 messages open, once what the
// sign-in and the opening left for later is done: over three refreshes of the shell's
// own timer, the longest gap between ticks of a 0 ms timer that meets a refresh (from
// its start to 300 ms past its end, the frame after it), split into the page thread's
// own run and its wait for a CPU (bench/lib/page-thread.js), and the longest gap away
// from the refreshes beside it; what each refresh spent in its parts: the list's answer
// applied and its rows drawn (script), the style and layout after it (forced right
// after, so they are counted apart), the conversation's refresh; and which parts ran
// inside the refresh's longest gap. Median and p95 over the runs (the app started anew
// for each). Two baselines: the same at the smallest size, which the gap should not grow
// past; and in the same window, taking turns with the refreshes (each 2.5 s after one),
// the same two bridge calls with nothing applied or drawn, which is what the page cannot
// go below.
//   netns-run env ZELVO_APP=build/zelvo-plus \
//     xvfb-run -a -s "-screen 0 1920x1080x24" node bench/refresh_gap.js [sizes] [runs]
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startApp } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');
const { pageThreadStats, sampleThread, threadShare, quantile } = require('./lib/page-thread');

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number).filter((n) => n > 0);
const RUNS = Math.max(1, Number(process.argv[3]) || 5);
const REFRESHES = 3;
const AGENT = {
  name: 'Ana', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};

async function once(size) {
  const app = await startApp();
  try {
    const ok = async (cmd, args) => {
      const r = await app.invoke(cmd, args);
      if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
      return r.value;
    };
    await ok('save_agent_profile', { profile: AGENT });
    const conn = await ok('create_connection', { instanceName: 'loja', agentId: null });
    const rows = [];
    for (let n = 0; n < size; n++) {
      const phone = '5511' + String(900000000 + n);
      rows.push(`(${conn.id}, '${phone}@s.whatsapp.net', 'Cliente ${n}', '${phone}', NULL, ${n % 50 === 0 ? 1 : 0}, ` +
        `'Mensagem ${n}', '${new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString()}')`);
    }
    const messages = [];
    for (let i = 0; i < 200; i++) {
      messages.push(`(1, ${conn.id}, '${i % 3 ? 'incoming' : 'outgoing'}', 'Mensagem ${i}', 'text', 0)`);
    }
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', path.join(app.appData, 'morlane_ai.db')], {
      input: 'BEGIN;\nINSERT INTO contacts (connection_id, remote_jid, name, phone, profile_pic, waiting_human, last_message, last_message_at) VALUES ' +
        rows.join(',\n') + ';\nINSERT INTO chat_messages (contact_id, connection_id, direction, content, message_type, from_ai) VALUES ' +
        messages.join(',\n') + ';\nCOMMIT;\n', maxBuffer: 1 << 28,
    });
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    if (!signedIn.ok) throw new Error(signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor((n) => location.pathname === '/dashboard.html' && typeof allContacts !== 'undefined' && allContacts.length === n &&
      typeof pollInterval !== 'undefined' && pollInterval !== null, { timeout: 300000, interval: 100, message: 'the whole list' }, size);
    await app.execute(async () => { await selectContact(allContacts.find((c) => c.id === 1)); });
    // What the sign-in and the opening left for later (search keys, bubbles due) done.
    await new Promise((r) => setTimeout(r, 3000));
    const sampler = sampleThread(pageThreadStats(app.appPid()));
    // Parts of each refresh timed where they run; the probe runs over three refreshes
    // of the shell's own timer. 2.5 s after each refresh, halfway to the next, the
    // baseline's cycle: the same two bridge calls with the same arguments (the list's
    // changes since its version, the open conversation), nothing applied or drawn.
    await app.execute((refreshes) => {
      const parts = [];
      const cycles = [];
      const timedPart = (name, fn) => function (...args) {
        const t0 = performance.now();
        const value = fn.apply(this, args);
        const t1 = performance.now();
        if (name === 'list') document.body.getBoundingClientRect() && document.getElementById('contactsList').offsetHeight;
        parts.push({ name, script: t1 - t0, layout: performance.now() - t1, at: performance.timeOrigin + t0, end: performance.timeOrigin + performance.now() });
        return value;
      };
      // Async parts: their time includes their waits; noted where they began.
      const timedAsync = (name, fn) => async function (...args) {
        const t0 = performance.now();
        try { return await fn.apply(this, args); } finally {
          parts.push({ name, script: performance.now() - t0, layout: 0, at: performance.timeOrigin + t0, end: performance.timeOrigin + t0 });
        }
      };
      const bareCycle = async () => {
        const connectionId = allContacts[0].connection_id;
        const t0 = performance.now();
        await morlaneAI.getContacts(connectionId, { changedSince: contactVersions.get(connectionId), compact: true, limit: CONTACTS_FIRST_PAGE });
        await morlaneAI.getMessages(selectedContactId, MESSAGES_LIMIT, { mediaUpTo: MEDIA_BODIES_IN_LIST });
        cycles.push([performance.timeOrigin + t0, performance.timeOrigin + performance.now() + 300]);
      };
      const refresh = timedAsync('refresh', window.loadContacts);
      window.applyLoadedContacts = timedPart('list', window.applyLoadedContacts);
      window.loadMessages = timedAsync('conversation', window.loadMessages);
      window.loadContacts = async function (...args) {
        try { return await refresh.apply(this, args); } finally { setTimeout(bareCycle, 2500); }
      };
      window.verifyConnectionStatuses = timedAsync('connection check', window.verifyConnectionStatuses);
      window.__gap = null;
      let last = performance.now();
      const gaps = []; // every gap past 8 ms: [start, end] (epoch ms)
      // Until the baseline's cycle after the last refresh has had its frame.
      const probe = () => {
        const now = performance.now();
        if (now - last > 8) gaps.push([performance.timeOrigin + last, performance.timeOrigin + now]);
        last = now;
        const done = cycles.length >= refreshes && performance.timeOrigin + now > cycles[refreshes - 1][1];
        if (!done) setTimeout(probe, 0);
        else window.__gap = { gaps, parts, cycles: cycles.slice(0, refreshes) };
      };
      setTimeout(probe, 0);
    }, REFRESHES);
    const gap = await app.waitFor(() => window.__gap, { timeout: 120000, interval: 250, message: 'three refreshes and their baselines' });
    sampler.stop();
    // A refresh's span: from its start to 300 ms past its end (the frame after it). The
    // longest gap meeting a refresh's span is the refresh's; the longest elsewhere too.
    const spans = gap.parts.filter((p) => p.name === 'refresh').map((p) => [p.at, p.at + p.script + 300]);
    const meetsOf = (list) => ([a, b]) => list.some(([s, e]) => b >= s && a <= e);
    const meets = meetsOf(spans);
    const bareMeets = meetsOf(gap.cycles);
    const longestOf = (list) => list.reduce((m, g) => (!m || g[1] - g[0] > m[1] - m[0] ? g : m), null);
    const inRefresh = longestOf(gap.gaps.filter(meets)) || [0, 0];
    const elsewhere = longestOf(gap.gaps.filter((g) => !meets(g) && !bareMeets(g))) || [0, 0];
    const share = threadShare(sampler.samples, inRefresh[0], inRefresh[1]);
    // The parts that ran (or began) inside the refresh's longest gap.
    const inside = gap.parts.filter((p) => p.end >= inRefresh[0] - 1 && p.at <= inRefresh[1] && p.name !== 'refresh');
    const began = spans.filter(([s]) => s <= inRefresh[1]).map(([s]) => s);
    const after = began.length ? inRefresh[1] - Math.max(...began) : NaN;
    const bareLongest = longestOf(gap.gaps.filter(bareMeets)) || [0, 0];
    return { longest: inRefresh[1] - inRefresh[0], bare: bareLongest[1] - bareLongest[0], bareCycles: gap.cycles.length, elsewhere: elsewhere[1] - elsewhere[0], run: share ? share.run : NaN,
      wait: share ? share.wait : NaN, parts: gap.parts, inside, after, refreshes: spans.length };
  } finally {
    await app.close();
  }
}

async function main() {
  const erp = await startErpFake();
  const results = {};
  try {
    // Sizes in turn within each run, so a busy spell weighs on all.
    for (let r = 0; r < RUNS; r++) for (const size of SIZES) (results[size] ||= []).push(await once(size));
  } finally {
    await erp.close();
  }
  const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(6);
  const q = (v) => `${f(quantile(v, 0.5))} /${f(quantile(v, 0.95))}`;
  console.log(`the dashboard's 5 s refresh, ${REFRESHES} refreshes per run, ${RUNS} runs, a conversation of 200 messages open; median / p95 (ms)`);
  const base = results[SIZES[0]].map((x) => x.longest);
  for (const size of SIZES) {
    const v = results[size];
    const longest = v.map((x) => x.longest);
    const of = (name, key) => v.flatMap((x) => x.parts.filter((p) => p.name === name).map((p) => p[key]));
    const inside = v.map((x) => (x.inside.map((p) => `${p.name} ${p.script.toFixed(0)}+${p.layout.toFixed(0)}`).join(', ') || 'none') +
      ` (ended ${x.after.toFixed(0)} ms after its refresh began)`);
    console.log(`  ${String(size).padStart(7)} contacts: the refresh's longest gap ${q(longest)} (${(quantile(longest, 0.5) / quantile(base, 0.5)).toFixed(2)}x / ` +
      `${(quantile(longest, 0.95) / quantile(base, 0.95)).toFixed(2)}x the ${SIZES[0]} figure), of it ran ${q(v.map((x) => x.run))}, ` +
      `waited for a CPU ${q(v.map((x) => x.wait))}; the baseline's (the same bridge calls, nothing applied) ${q(v.map((x) => x.bare))}` +
      ` over ${v.map((x) => x.bareCycles).join(', ')} cycles; refreshes seen ${v.map((x) => x.refreshes).join(', ')}; the longest gap away from the refreshes ${q(v.map((x) => x.elsewhere))}`);
    console.log(`           per refresh: list applied and drawn (script) ${q(of('list', 'script'))}, its style and layout ${q(of('list', 'layout'))}, ` +
      `conversation (its wait included) ${q(of('conversation', 'script'))}, whole refresh (its waits included) ${q(of('refresh', 'script'))}`);
    console.log(`           parts inside each run's refresh's longest gap (script+layout ms): ${inside.join(' | ')}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
