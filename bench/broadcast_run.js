'use strict';
// A bulk run of 10,000 recipients (or the count given) in the real window, against the
// gateway program on its simulated network: the page's own run from the click on
// "Iniciar Disparo" (number checks, sends, delivery checks, the daily count through
// the bridge, every log entry), with its waits shortened: the 1 s ticks of the wait
// between sends and the 2 s pause before a delivery check run back to back, so the
// run's own work is what is timed. Prints the PSS of the web process and of the app's
// process tree with the list loaded (the baseline), every 1,000 recipients, at the
// end and 10 s later, and the pace per 1,000 recipients, the last against the first.
//   netns-run env ZELVO_APP=build/zelvo-plus xvfb-run -a -s "-screen 0 1920x1080x24" node bench/broadcast_run.js [recipients]
const fs = require('node:fs');
const path = require('node:path');
const { startApp, sleep } = require('../tests/e2e/lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../tests/fakes/erp');
const { startSimulatedGateway } = require('../tests/fakes/gateway');

const RECIPIENTS = Math.max(1000, Number(process.argv[2]) || 10000);
const STEP = 1000;
const INSTANCE = 'loja';
const AGENT = {
  name: 'Ana', role: 'Atendente', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
  greeting_message: '', erp_connected: false,
};

const children = (pid) => fs.readdirSync(`/proc/${pid}/task`).flatMap((t) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  } catch (_) {
    return [];
  }
});
const tree = (pid) => [pid, ...children(pid).flatMap(tree)];
const pss = (pid) => {
  try {
    return Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
  } catch (_) {
    return 0;
  }
};
const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch (_) { return ''; } };
const memory = (appPid) => {
  const pids = tree(appPid);
  const web = pids.filter((p) => comm(p).startsWith('WebKitWebProces'));
  return { web: web.reduce((s, p) => s + pss(p), 0), all: pids.reduce((s, p) => s + pss(p), 0) };
};

// Shortens the run's waits in the page: a 1 s interval ticks as soon as the page is
// free again, a broadcast pause resolves on the next task.
function shortenWaits() {
  const setI = window.setInterval.bind(window);
  const clearI = window.clearInterval.bind(window);
  const channel = new MessageChannel();
  const ticking = new Map();
  const queue = [];
  let next = 1 << 30;
  channel.port1.onmessage = () => {
    const id = queue.shift();
    const fn = ticking.get(id);
    if (!fn) return;
    fn();
    if (ticking.has(id)) {
      queue.push(id);
      channel.port2.postMessage(0);
    }
  };
  window.setInterval = (fn, ms, ...args) => {
    if (ms !== 1000) return setI(fn, ms, ...args);
    const id = next++;
    ticking.set(id, () => fn(...args));
    queue.push(id);
    channel.port2.postMessage(0);
    return id;
  };
  window.clearInterval = (id) => { if (!ticking.delete(id)) clearI(id); };
  window.broadcastSleep = () => new Promise((resolve) => setTimeout(resolve, 0));
  return true;
}

async function main() {
  const erp = await startErpFakeWhenFree();
  const app = await startApp();
  let gateway;
  const end = async () => {
    await app.close();
    if (gateway) await gateway.close();
    await erp.close();
  };
  process.once('SIGINT', () => end().then(() => process.exit(130)));
  try {
    gateway = await startSimulatedGateway({ port: 8080, dataHome: app.dataHome });
    const created = await gateway.sim.call('POST', '/instance/create', { instanceName: INSTANCE, qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    if (created.status !== 201) throw new Error(created.text);
    await gateway.sim.scan({ instance: INSTANCE });
    // Receipts at once: each send gets one delivery check, as a quick recipient does.
    await gateway.sim.settings({ receiptStepMs: 1 });

    const ok = async (fn, ...args) => {
      const r = await app.settle(fn, ...args);
      if (!r.ok) throw new Error(r.error);
      return r.value;
    };
    await ok((a) => window.morlaneAI.saveAgentProfile(a), AGENT);
    await ok(async (name) => {
      const agents = await window.morlaneAI.getAllAgentProfiles();
      const c = await window.morlaneAI.createConnection(name, agents[0].id);
      await window.morlaneAI.updateConnectionStatus(c.id, 'connected', null);
    }, INSTANCE);
    await ok((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      document.getElementById('userPlan').textContent !== 'Carregando...', { timeout: 30000, message: 'dashboard started' });
    await app.click('.nav-item[data-page="broadcasts"]');
    await app.waitFor(() => document.getElementById('broadcastConnection').options.length === 2, { message: 'connection listed' });

    const csv = path.join(app.tmp, 'lista.csv');
    const lines = ['numero;nome;cidade'];
    for (let n = 0; n < RECIPIENTS; n++) lines.push(`55119${String(70000000 + n)};Cliente ${n};São Paulo`);
    fs.writeFileSync(csv, lines.join('\r\n') + '\r\n');
    await app.type('#broadcastCsvInput', csv);
    await app.waitFor(() => document.getElementById('broadcastFileName').textContent !== '', { timeout: 60000, message: 'list loaded' });
    await app.execute((limit) => {
      document.getElementById('broadcastConnection').selectedIndex = 1;
      document.getElementById('broadcastConnection').dispatchEvent(new Event('change'));
      for (const id of ['broadcastDelayMin', 'broadcastDelayMax']) document.getElementById(id).value = '10';
      document.getElementById('broadcastDailyLimit').value = String(limit);
      const message = document.getElementById('broadcastMessage');
      message.value = 'Olá {{nome}}, temos uma oferta em {{cidade}} para você!';
      message.dispatchEvent(new Event('input'));
    }, RECIPIENTS);
    await app.execute(shortenWaits);
    // Diagnostics: BENCH_LOG=none leaves the log out (where the memory goes).
    if (process.env.BENCH_LOG === 'none') await app.execute(() => { window.addBroadcastLog = () => {}; });

    const pid = app.appPid();
    await sleep(3000);
    const before = memory(pid);
    console.error(`  list loaded: web ${before.web.toFixed(1)} MB, tree ${before.all.toFixed(1)} MB`);
    await app.click('#broadcastStartBtn');
    for (let i = 0; ; i++) {
      try {
        await app.wd('POST', '/alert/accept', {});
        break;
      } catch (e) {
        if (i > 100) throw e;
        await sleep(100);
      }
    }
    const t0 = Date.now();
    const marks = [];
    let mark = STEP;
    for (;;) {
      const { sent, running } = await app.execute(() => ({ sent: broadcastSentCount, running: broadcastRunning }));
      while (sent >= mark) {
        marks.push({ sent: mark, at: Date.now() - t0, mem: memory(pid) });
        const m = marks[marks.length - 1];
        console.error(`  ... ${m.sent} sent after ${m.at} ms, web ${m.mem.web.toFixed(1)} MB, tree ${m.mem.all.toFixed(1)} MB`);
        mark += STEP;
      }
      if (!running && marks.length > 0) break;
      await sleep(200);
    }
    const done = Date.now() - t0;
    const last = memory(pid);
    await sleep(10000);
    const later = memory(pid);
    const summary = await app.execute(() => ({
      // Pages from before the log was kept by blocks (ZELVO_PAGES_DIR) hold every entry as an element.
      entries: typeof broadcastLogTexts === 'function' ? broadcastLogTexts().length
        : document.querySelectorAll('#broadcastLogEntries .broadcast-log-entry').length,
      status: document.getElementById('broadcastStatusText').textContent,
      count: document.getElementById('broadcastProgressCount').textContent,
    }));

    const mb = (v) => v.toFixed(1).padStart(7);
    console.log(`bulk run of ${RECIPIENTS} recipients in the real window (simulated network, waits shortened): ` +
      `${summary.status} ${summary.count}, ${summary.entries} log entries, ${(done / 1000).toFixed(1)} s`);
    console.log(`  list loaded, before the run (baseline): web process PSS ${mb(before.web)} MB, process tree ${mb(before.all)} MB`);
    let previous = 0;
    const paces = [];
    for (const m of marks) {
      paces.push(m.at - previous);
      console.log(`  ${String(m.sent).padStart(6)} sent: ${String(m.at - previous).padStart(6)} ms for the last ${STEP}; ` +
        `web ${mb(m.mem.web)} MB (+${(m.mem.web - before.web).toFixed(1)}), tree ${mb(m.mem.all)} MB (+${(m.mem.all - before.all).toFixed(1)})`);
      previous = m.at;
    }
    console.log(`  run ended: web ${mb(last.web)} MB (+${(last.web - before.web).toFixed(1)}), tree ${mb(last.all)} MB (+${(last.all - before.all).toFixed(1)})`);
    console.log(`  10 s later: web ${mb(later.web)} MB (+${(later.web - before.web).toFixed(1)}), tree ${mb(later.all)} MB (+${(later.all - before.all).toFixed(1)})`);
    console.log(`  pace: last ${STEP} against the first ${STEP}: ${(paces[paces.length - 1] / paces[0]).toFixed(2)}x; ` +
      `goal: the run adds at most 50 MB and the last entries cost what the first did`);
  } finally {
    await end();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
