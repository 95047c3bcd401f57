#!/usr/bin/env node
'use strict';
// The AI engine's call (prompt with 50 intents, a window held at 20 entries, the
// request body, the answer) in the real web view, through the page-side HTTP client to
// a loopback OpenAI fake, against a bare __HOST__.http.fetch of a request of the same
// size to the same fake: short runs of each in turn (the page's clock counts whole
// milliseconds), the side going first alternating; median and p95 per call. Without
// ZELVO_APP it runs the engine in a Node stand-in page instead (jsdom), its own work
// alone and through the fake.
//   env ZELVO_APP=build/zelvo-plus xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ai_engine_bench.js [calls]
const { loadEngine } = require('../tests/fakes/ai/page-engine');
const { startOpenAIFake } = require('../tests/fakes/ai');

const CALLS = Number(process.argv[2]) || 2000;

const intents = Array.from({ length: 50 }, (_, i) => ({
  id: 'i' + i, name: 'Intenção ' + i, triggers: ['gatilho ' + i, 'palavra ' + i], responseText: i % 2 ? 'Resposta ' + i : '',
  attachments: [{ id: 'a' + i, type: 'document', fileName: 'arquivo-' + i + '.pdf', base64: 'data:application/pdf;base64,AA==' }],
}));
const profile = {
  name: 'Ana', role: 'Atendente', context: 'Somos uma pizzaria.\n'.repeat(40), ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-bench', erp_connected: false,
};

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function run(page, calls) {
  page.engine.init(profile);
  page.engine.intents = intents;
  const times = [];
  for (let i = 0; i < calls; i++) {
    page.clock.advance(1000);
    const start = process.hrtime.bigint();
    await page.engine.generateResponse(1, 'Mensagem ' + i, 'Maria', '5511999990000');
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return times;
}

async function inWebView() {
  const fs = require('node:fs');
  const path = require('node:path');
  const { startApp } = require('../tests/e2e/lib/app');
  const ENGINE = fs.readFileSync(path.join(__dirname, '..', 'src', 'ai-engine.js'), 'utf8');
  const openai = await startOpenAIFake();
  openai.reply = 'ok';
  const app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url}` } });
  try {
    // The engine's own script, in the page the app opens with (no sign-in needed for it).
    await app.execute((src) => { (0, eval)(src); }, ENGINE);
    const result = await app.settle(async (agent, list, calls) => {
      const e = window.aiEngine;
      e.init(agent);
      e.intents = list;
      const RUN = 10;
      const body = { model: agent.ai_model, messages: [{ role: 'system', content: e.buildSystemPrompt() }] };
      for (let i = 0; i < 20; i++) body.messages.push({ role: i % 2 ? 'assistant' : 'user', content: 'Mensagem ' + i });
      let n = 0;
      const engineCall = () => e.generateResponse(1, 'Mensagem ' + n++, 'Maria', '5511999990000');
      const bare = () => window.__HOST__.http.fetch('https://api.openai.com/v1/chat/completions',
        { method: 'POST', headers: { Authorization: 'Bearer ' + agent.ai_api_key }, body });
      const run = async (fn) => { const t0 = performance.now(); for (let i = 0; i < RUN; i++) await fn(); return (performance.now() - t0) / RUN; };
      for (let i = 0; i < 30; i++) { await engineCall(); await bare(); }  // warm-up, and the window fills
      const answer = await engineCall();
      if (JSON.stringify(answer).indexOf('ok') < 0) throw new Error('the engine did not answer from the fake: ' + JSON.stringify(answer));
      const a = [], b = [];
      for (let i = 0; i < Math.max(2, Math.round(calls / RUN)); i++) {
        if (i % 2) { b.push(await run(bare)); a.push(await run(engineCall)); } else { a.push(await run(engineCall)); b.push(await run(bare)); }
      }
      const stats = (v) => { v.sort((x, y) => x - y); return { median: v[v.length >> 1], p95: v[Math.floor(v.length * 0.95)] }; };
      return { engine: stats(a), bare: stats(b), prompt: body.messages[0].content.length, runs: a.length * RUN };
    }, profile, intents, Math.min(CALLS, 400));
    if (!result.ok) throw new Error(result.error);
    const { engine, bare, prompt, runs } = result.value;
    console.log(`in the web view, prompt ${prompt} characters with ${intents.length} intents, ${runs} calls per side:`);
    console.log(`  engine call through the page-side HTTP client: median ${engine.median.toFixed(3)} ms, p95 ${engine.p95.toFixed(3)} ms`);
    console.log(`  bare fetch of a request of the same size:      median ${bare.median.toFixed(3)} ms, p95 ${bare.p95.toFixed(3)} ms`);
    console.log(`  ratio median ${(engine.median / bare.median).toFixed(2)}x, p95 ${(engine.p95 / bare.p95).toFixed(2)}x`);
  } finally {
    await app.close();
    await openai.close();
  }
}

(async () => {
  if (process.env.ZELVO_APP) return inWebView();
  // An answer handed over at once: what is left is the engine's own work.
  const instant = loadEngine({});
  instant.w.__HOST__ = {
    http: { fetch: async () => ({ ok: true, status: 200, data: { choices: [{ message: { content: 'ok' } }] } }) },
  };
  await run(instant, 200);
  const own = await run(instant, CALLS);

  const openai = await startOpenAIFake();
  openai.reply = 'ok';
  const looped = loadEngine({ originMap: { 'https://api.openai.com': openai.url } });
  await run(looped, 50);
  const trip = await run(looped, Math.min(CALLS, 500));
  await openai.close();

  const prompt = instant.engine.buildSystemPrompt();
  console.log(`prompt: ${prompt.length} characters with ${intents.length} intents; window ${instant.engine.conversationHistories[1].length} entries between calls`);
  console.log(`own work per call:        median ${median(own).toFixed(3)} ms (${CALLS} calls)`);
  console.log(`call through loopback fake: median ${median(trip).toFixed(3)} ms (${trip.length} calls)`);
})();
