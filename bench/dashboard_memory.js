'use strict';
// The dashboard after sign-in with 1,000 / 10,000 / 100,000 stored contacts (or the
// sizes given), in the real window: the time from the sign-in to the frame that first
// shows the list's rows and to the frame after the whole contact list is in the page
// (the page checks at every animation frame and notes the time once that frame is
// done), and the native process's memory
// (PSS, and RSS) before sign-in, right after the list arrived and 10 s later, so
// memory the host keeps for a large answer shows. The baseline is the same app at the
// smallest size. BENCH_NAME sets the contacts' name ("Cliente" by default; an accented
// one such as "Conceição", as most lists hold, makes the whole text non-ASCII).
// BENCH_PAGES_BEFORE (a copy of src/ beside a node_modules link) runs every size with
// those pages too, run by run, the side going first alternating.
//   env ZELVO_APP=build/zelvo-plus xvfb-run -a -s "-screen 0 1920x1080x24" node bench/dashboard_memory.js [sizes] [runs]
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startApp } = require('../tests/e2e/lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../tests/fakes/erp');

const SIZES = (process.argv[2] || '1000,10000,100000').split(',').map(Number).filter((n) => n > 0);
// 20 runs: the p95 is then the second slowest, not the slowest.
const RUNS = Math.max(1, Number(process.argv[3]) || 20);
const NAME = (process.env.BENCH_NAME || 'Cliente').replace(/'/g, "''");
const AGENT = {
  name: 'Ana', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mem = (pid) => {
  const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(t)[1]);
  return { pss: kb('Pss') / 1024, rss: kb('Rss') / 1024 };
};
const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
const p95 = (v) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.ceil(v.length * 0.95) - 1)];

async function once(size, pagesDir) {
  if (pagesDir) process.env.ZELVO_PAGES_DIR = pagesDir;
  else delete process.env.ZELVO_PAGES_DIR;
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
      rows.push(`(${conn.id}, '${phone}@s.whatsapp.net', '${NAME} ${n}', '${phone}', ` +
        `'https://pps.whatsapp.net/v/t61.24694-24/${n}_n.jpg?ccb=11-4', 'Mensagem ${n}', '${new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString()}')`);
    }
    execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', path.join(app.appData, 'morlane_ai.db')], {
      input: 'BEGIN;\nINSERT INTO contacts (connection_id, remote_jid, name, phone, profile_pic, last_message, last_message_at) VALUES ' +
        rows.join(',\n') + ';\nCOMMIT;\n', maxBuffer: 1 << 28,
    });
    const pid = app.appPid();
    await sleep(500);
    const before = mem(pid);
    const t0 = Date.now();
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    if (!signedIn.ok) throw new Error(signedIn.error);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    // As soon as the dashboard's document is there: a check at every animation frame;
    // once a frame's check finds the rows (the whole list), the time after that frame.
    const late = await app.waitFor((n) => {
      if (location.pathname !== '/dashboard.html' || !document.getElementById('contactsList')) return null;
      if (window.__framesSeen) return window.__framesSeen;
      const seen = { late: document.querySelector('#contactsList .contact-item') !== null, shown: 0, ready: 0 };
      window.__framesSeen = seen;
      const after = (key) => setTimeout(() => { seen[key] = performance.timeOrigin + performance.now(); }, 0);
      let shown = false;
      const check = () => {
        if (!shown && document.querySelector('#contactsList .contact-item')) { shown = true; after('shown'); }
        if (typeof allContacts !== 'undefined' && allContacts.length === n) return after('ready');
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
      return seen;
    }, { timeout: 300000, message: 'the dashboard', interval: 5 }, size);
    const seen = await app.waitFor(() => window.__framesSeen && window.__framesSeen.ready && window.__framesSeen,
      { timeout: 300000, message: 'the whole list', interval: 50 });
    const shown = Math.round(seen.shown - t0);
    const ready = Math.round(seen.ready - t0);
    const after = mem(pid);
    await sleep(10000);
    const later = mem(pid);
    return { shown, ready, before, after, later, late: late.late };
  } finally {
    await app.close();
  }
}

async function main() {
  const erp = await startErpFake();
  const before = process.env.BENCH_PAGES_BEFORE;
  const sides = before ? [['this build', null], ['pages before', path.resolve(before)]] : [['this build', null]];
  const results = {};
  try {
    // Sizes in turn within each run, so a busy spell weighs on all.
    for (let r = 0; r < RUNS; r++) {
      for (const size of SIZES) {
        const order = r % 2 ? [...sides].reverse() : sides;
        for (const [label, dir] of order) ((results[label] ||= {})[size] ||= []).push(await once(size, dir));
      }
    }
  } finally {
    await erp.close();
  }
  for (const [label] of sides) {
    const base = results[label][SIZES[0]];
    const ratio = (v, f) => `${(median(v.map(f)) / median(base.map(f))).toFixed(2)}x / ${(p95(v.map(f)) / p95(base.map(f))).toFixed(2)}x`;
    for (const size of SIZES) {
      const v = results[label][size];
      const m = (f) => median(v.map(f)).toFixed(1);
      const shown = v.map((x) => x.shown);
      const ready = v.map((x) => x.ready);
      const late = v.filter((x) => x.late).length;
      console.log(`${label}, ${String(size).padStart(7)} contacts: first rows drawn median / p95 ${median(shown)} / ${p95(shown)} ms ` +
        `(${ratio(v, (x) => x.shown)} the ${SIZES[0]} figure), whole list ${median(ready)} / ${p95(ready)} ms ` +
        `(${ratio(v, (x) => x.ready)}); native PSS before ${m((x) => x.before.pss)} MB, ` +
        `with the list ${m((x) => x.after.pss)} MB, 10 s later ${m((x) => x.later.pss)} MB (RSS ${m((x) => x.later.rss)} MB); ` +
        `${v.length} runs${late ? `, in ${late} of them the rows were in before the check began (their first figure is late)` : ''}`);
    }
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
