#!/usr/bin/env node
'use strict';
// The AI engine's own work per call (prompt with 50 intents, a window held at 20
// entries, the request body) against the same call through a loopback OpenAI fake.
//   node bench/ai_engine_bench.js [calls]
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

(async () => {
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
