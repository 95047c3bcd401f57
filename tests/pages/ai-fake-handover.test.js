// The AI vendor fakes' default answer behaves as a model following the system prompt: a
// customer asking for a person is handed over with the tag the prompt asks for.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../fakes/ai/page-engine');
const { startOpenAIFake, startGeminiFake } = require('../fakes/ai');

const PROFILE = {
  id: 3, name: 'Ana', role: 'Atendente', context: 'Ctx', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-key', greeting_message: 'ignored', erp_connected: false, response_delay: 5,
};

test('default answers: the handover for a customer asking for a person, an echo otherwise, on both vendors', async () => {
  const openai = await startOpenAIFake();
  const gemini = await startGeminiFake();
  try {
    const cases = [
      // [customer text, handed over]
      ['quero falar com um atendente', true],
      ['Quero falar com uma pessoa real, por favor', true],
      ['não quero falar com robô', true],
      ['atendimento humano', true],
      ['Oi, vocês têm bolo de cenoura?', false],
      ['Qual o horário de vocês?', false],
    ];
    for (const engine of ['openai', 'gemini']) {
      for (const [i, [text, handed]] of cases.entries()) {
        const p = loadEngine({ originMap: { 'https://api.openai.com': openai.url, 'https://generativelanguage.googleapis.com': gemini.url } });
        p.engine.init({ ...PROFILE, ai_engine: engine, ai_model: engine === 'openai' ? 'gpt-4o-mini' : 'gemini-1.5-flash' });
        const answer = await p.engine.generateResponse(100 + i, text, 'Maria', '5511988887777');
        assert.equal(answer.includes('[HANDOFF]'), handed, `${engine}: ${text} → ${answer}`);
        if (!handed) assert.ok(answer.includes(text), answer);
      }
    }
    // Without the handover instructions in the system prompt, no tag, whatever is asked.
    const reply = openai.reply;
    const bare = await reply({ messages: [{ role: 'system', content: 'Seja breve.' }, { role: 'user', content: 'quero um atendente' }] });
    assert.equal(bare.includes('[HANDOFF]'), false);
  } finally {
    await openai.close();
    await gemini.close();
  }
});
