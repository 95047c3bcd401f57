// The two vendor clients against their loopback fakes (request shapes, answer paths,
// failures) and the per-contact conversation window under a page clock.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../fakes/ai/page-engine');
const { startOpenAIFake, startGeminiFake } = require('../fakes/ai');

const PROFILE = {
  id: 3, name: 'Ana', role: 'Atendente', context: 'Ctx', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-key', greeting_message: 'ignored', erp_connected: false, response_delay: 5,
};
const MIN = 60000;
// Values from the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

describe('vendor clients and conversation window', () => {
  let openai;
  let gemini;
  before(async () => {
    openai = await startOpenAIFake();
    gemini = await startGeminiFake();
  });
  after(async () => {
    await openai.close();
    await gemini.close();
  });
  beforeEach(() => {
    openai.reset().clearRequests();
    gemini.reset().clearRequests();
  });

  const fakeOf = (vendor) => (vendor === 'openai' ? openai : gemini);

  function page(profile = {}, options = {}) {
    const p = loadEngine({
      originMap: { 'https://api.openai.com': openai.url, 'https://generativelanguage.googleapis.com': gemini.url },
      ...options,
    });
    p.engine.init({ ...PROFILE, ...profile });
    return p;
  }

  // The conversation a vendor received, as [role, text] pairs without the system text.
  function sentConversation(vendor) {
    const body = fakeOf(vendor).requests.at(-1).json;
    if (vendor === 'openai') return body.messages.slice(1).map((m) => [m.role, m.content]);
    return body.contents.map((c) => [c.role, c.parts[0].text]);
  }
  const systemTextOf = (vendor) => {
    const body = fakeOf(vendor).requests.at(-1).json;
    return vendor === 'openai' ? body.messages[0].content : body.system_instruction.parts[0].text;
  };

  test('init carries the seven configuration fields and nothing else', () => {
    const p = page();
    assert.deepEqual({ ...p.engine.config }, {
      engine: 'openai', model: 'gpt-4o-mini', apiKey: 'sk-key', agentName: 'Ana', agentRole: 'Atendente',
      context: 'Ctx', erpConnected: false,
    });
    p.engine.contextWindowMinutes = 30;
    p.engine.updateConfig({ ...PROFILE, name: 'Bia', erp_connected: true });
    assert.equal(p.engine.config.agentName, 'Bia');
    assert.equal(p.engine.config.erpConnected, true);
    assert.equal(p.engine.contextWindowMinutes, 30);
  });

  test('OpenAI: URL, headers and body as the vendor expects', async () => {
    const p = page();
    openai.reply = 'Olá!';
    assert.equal(await p.engine.generateResponse(11, 'Oi', 'Maria', '5511'), 'Olá!');
    const req = openai.requests.at(-1);
    assert.equal(req.method, 'POST');
    assert.equal(req.path, '/v1/chat/completions');
    assert.equal(p.http.calls[0].url, 'https://api.openai.com/v1/chat/completions');
    assert.equal(p.http.calls[0].options.timeout, 60);
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.authorization, 'Bearer sk-key');
    assert.deepEqual(Object.keys(req.json), ['model', 'messages', 'max_tokens', 'temperature']);
    assert.equal(req.json.model, 'gpt-4o-mini');
    assert.equal(req.json.max_tokens, 1000);
    assert.equal(req.json.temperature, 0.7);
    assert.deepEqual(Object.keys(req.json.messages[0]), ['role', 'content']);
    assert.equal(req.json.messages[0].role, 'system');
    assert.deepEqual(req.json.messages.slice(1), [{ role: 'user', content: 'Oi' }]);
  });

  test('Gemini: model percent-encoded as one segment, key in the query, body keys and roles', async () => {
    const p = page({ ai_engine: 'gemini', ai_model: 'gemini 1.5/flash?x', ai_api_key: 'k+y/&z=1' });
    gemini.reply = 'Resposta';
    p.engine.conversationHistories[4] = [{ role: 'user', content: 'a', timestamp: p.clock.get() },
      { role: 'assistant', content: 'b', timestamp: p.clock.get() }];
    assert.equal(await p.engine.generateResponse(4, 'c', 'Maria', ''), 'Resposta');
    const req = gemini.requests.at(-1);
    assert.equal(p.http.calls[0].url,
      'https://generativelanguage.googleapis.com/v1beta/models/gemini%201.5%2Fflash%3Fx:generateContent?key=k%2By%2F%26z%3D1');
    assert.equal(req.params.model, 'gemini 1.5/flash?x');
    assert.deepEqual(req.query, { key: 'k+y/&z=1' });
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(req.headers.authorization, undefined);
    assert.deepEqual(Object.keys(req.json), ['system_instruction', 'contents', 'generationConfig']);
    assert.deepEqual(req.json.generationConfig, { maxOutputTokens: 1000, temperature: 0.7 });
    assert.equal(req.json.system_instruction.parts.length, 1);
    assert.deepEqual(req.json.contents, [
      { role: 'user', parts: [{ text: 'a' }] },
      { role: 'model', parts: [{ text: 'b' }] },
      { role: 'user', parts: [{ text: 'c' }] },
    ]);
  });

  // mode, the log line that tells it, at which level
  const FAILURES = [
    ['unauthorized', { openai: 'OpenAI error:', gemini: 'Gemini error:' }, 'error'],
    ['server-error', { openai: 'OpenAI error:', gemini: 'Gemini error:' }, 'error'],
    ['empty-text', { openai: 'OpenAI error:', gemini: 'Gemini error:' }, 'error'],
    ['no-text', { openai: 'OpenAI error:', gemini: 'Gemini error:' }, 'error'],
    ['not-json', { openai: 'AI generation error:', gemini: 'AI generation error:' }, 'error'],
    ['never', { openai: 'AI generation error:', gemini: 'AI generation error:' }, 'error'],
  ];
  for (const vendor of ['openai', 'gemini']) {
    for (const [mode, logs, level] of FAILURES) {
      test(`${vendor}: ${mode} gives no answer and keeps only the customer entry`, async () => {
        // 60 s become 300 ms for the answer that never comes.
        const p = page({ ai_engine: vendor }, { timeScale: mode === 'never' ? 0.005 : 1 });
        fakeOf(vendor).next(mode);
        const reply = { config: { ...p.engine.config }, intents: [] };
        const given = JSON.stringify(reply);
        assert.equal(await p.engine.generateResponse(9, 'Oi', 'Maria', '', reply), null);
        assert.equal(JSON.stringify(reply), given, 'the caller\'s configuration is left as it was');
        assert.deepEqual(plain(p.engine.conversationHistories[9].map((e) => e.role)), ['user']);
        if (logs) assert.ok(p.logged(level).some((l) => l.startsWith(logs[vendor])), JSON.stringify(p.logged(level)));
        else assert.deepEqual(p.logged('error'), []);
      });
    }
  }

  test('vendor error bodies and blocked answers: no answer, the reason in the engine\'s console log only', async () => {
    const cases = [
      ['openai', { status: 401, json: { error: { message: 'Incorrect API key provided', code: 'invalid_api_key' } } }, /^OpenAI error: .*Incorrect API key/],
      ['openai', { status: 429, json: { error: { message: 'You exceeded your current quota' } } }, /^OpenAI error: .*You exceeded/],
      ['openai', { status: 502, html: '<html><body>Bad gateway</body></html>' }, /^OpenAI error: .*Bad gateway/],
      ['openai', { json: { choices: [{ message: { role: 'assistant', content: null, refusal: 'I can\'t help with that.' } }] } }, /^OpenAI error: refusal: I can't/],
      ['openai', { json: { choices: [{ message: { role: 'assistant', content: null, tool_calls: [{ id: 't', type: 'function' }] } }] } }, /^OpenAI error: tool calls/],
      ['gemini', { json: { candidates: [{ finishReason: 'SAFETY', safetyRatings: [] }] } }, /^Gemini error: .*finishReason SAFETY/],
      ['gemini', { json: { candidates: [{ content: { parts: [] }, finishReason: 'RECITATION' }] } }, /^Gemini error: .*finishReason RECITATION/],
      ['gemini', { json: { candidates: [] } }, /^Gemini error: no candidates/],
      ['gemini', { json: { promptFeedback: { blockReason: 'SAFETY' } } }, /^Gemini error: prompt blocked: SAFETY/],
      ['gemini', { status: 400, json: { error: { code: 400, message: 'API key not valid. Please pass a valid API key.', status: 'INVALID_ARGUMENT' } } }, /^Gemini error: .*API key not valid/],
    ];
    for (const [vendor, answer, reason] of cases) {
      const fake = vendor === 'openai' ? await startOpenAIFake() : await startGeminiFake();
      try {
        fake.route('POST *', answer);
        const p = loadEngine({ originMap: { 'https://api.openai.com': fake.url, 'https://generativelanguage.googleapis.com': fake.url } });
        p.engine.init({ ...PROFILE, ai_engine: vendor });
        const reply = { config: { ...p.engine.config }, intents: [] };
        assert.equal(await p.engine.generateResponse(9, 'Oi', 'Maria', '', reply), null, String(reason));
        assert.ok(p.logged('error').some((l) => reason.test(l)), String(reason) + ' in ' + JSON.stringify(p.logged('error')));
        assert.deepEqual(Object.keys(reply), ['config', 'intents']);
      } finally {
        await fake.close();
      }
    }
  });

  test('no configuration or an empty key: null, logged, the window untouched, nothing sent', async () => {
    const p = loadEngine({});
    assert.equal(await p.engine.generateResponse(1, 'Oi', 'A', '1'), null);
    assert.equal(p.engine.conversationHistories[1], undefined);
    p.engine.init({ ...PROFILE, ai_api_key: '' });
    const before = [{ role: 'user', content: 'x', timestamp: 1 }];
    p.engine.conversationHistories[1] = before;
    assert.equal(await p.engine.generateResponse(1, 'Oi', 'A', '1'), null);
    assert.equal(p.engine.conversationHistories[1], before);
    assert.deepEqual(before, [{ role: 'user', content: 'x', timestamp: 1 }]);
    assert.equal(p.logged('log').filter((l) => l === 'AI Engine not configured').length, 2);
    assert.equal(p.http.calls.length, 0);
  });

  test('an unknown engine sends nothing and keeps the customer entry; no HTTP client: null', async () => {
    const p = page({ ai_engine: 'claude' });
    assert.equal(await p.engine.generateResponse(2, 'Oi', 'A', ''), null);
    assert.equal(p.http.calls.length, 0);
    assert.equal(p.engine.conversationHistories[2].length, 1);
    const bare = page({}, { noHttp: true });
    assert.equal(await bare.engine.generateResponse(2, 'Oi', 'A', ''), null);
    assert.equal(bare.engine.conversationHistories[2].length, 1);
    assert.equal(bare.consoleLines.error.length, 1);
  });

  // window length, age of the newest stored entry, entries kept before the new one, first message?
  const WINDOW = [
    ['61 minutes old with 60: emptied, first message', 60, [61 * MIN], [], true],
    ['exactly W old stays', 60, [60 * MIN], ['m0'], false],
    ['0 counts as 60', 0, [60 * MIN + 1, 60 * MIN], ['m1'], false],
    ['absent counts as 60', undefined, [61 * MIN], [], true],
    ['older entries are dropped, strictly older only', 30, [40 * MIN, 30 * MIN, 10 * MIN], ['m1', 'm2'], false],
    ['a missing timestamp counts as 0', 60, [null, 5 * MIN], ['m1'], false],
  ];
  for (const [name, minutes, ages, kept, first] of WINDOW) {
    test(`window: ${name}`, async () => {
      const p = page();
      p.engine.contextWindowMinutes = minutes;
      const now = p.clock.get();
      p.engine.conversationHistories[5] = ages.map((age, i) => ({
        role: i % 2 ? 'assistant' : 'user', content: 'm' + i, ...(age === null ? {} : { timestamp: now - age }),
      }));
      await p.engine.generateResponse(5, 'novo', 'Maria', '');
      assert.deepEqual(sentConversation('openai').map(([, t]) => t), [...kept, 'novo']);
      assert.equal(systemTextOf('openai').includes('\nNOTA: Esta é a primeira mensagem do cliente'), first);
    });
  }

  test('window: 30 exchanges send the system message and the last 20 entries', async () => {
    const p = page();
    openai.reply = (body) => 'r:' + body.messages.at(-1).content;
    for (let i = 0; i < 30; i++) {
      p.clock.advance(1000);
      await p.engine.generateResponse(6, 'q' + i, 'Maria', '');
    }
    const sent = sentConversation('openai');
    assert.equal(sent.length, 20);
    assert.deepEqual(sent.at(-1), ['user', 'q29']);
    assert.deepEqual(sent[0], ['assistant', 'r:q19']);
    assert.equal(openai.requests.at(-1).json.messages[0].role, 'system');
    assert.equal(p.engine.conversationHistories[6].length, 21);
    assert.equal(systemTextOf('openai').includes('NOTA:'), false);
  });

  test('window: a failed call leaves two customer entries in a row; tags are stored as received', async () => {
    const p = page();
    openai.next('unauthorized');
    assert.equal(await p.engine.generateResponse(8, 'primeira', 'Maria', ''), null);
    openai.reply = 'Claro! 📋 [INTENT:Cardápio] [HANDOFF]';
    p.clock.advance(5000);
    assert.equal(await p.engine.generateResponse(8, 'segunda', 'Maria', ''), 'Claro! 📋 [INTENT:Cardápio] [HANDOFF]');
    assert.deepEqual(sentConversation('openai'), [['user', 'primeira'], ['user', 'segunda']]);
    assert.deepEqual(plain(p.engine.conversationHistories[8].map((e) => [e.role, e.content])),
      [['user', 'primeira'], ['user', 'segunda'], ['assistant', 'Claro! 📋 [INTENT:Cardápio] [HANDOFF]']]);
    // A first message only while the window holds one entry.
    assert.equal(systemTextOf('openai').includes('NOTA:'), false);
  });

  // Gemini takes turns that open with "user" and alternate: the window stays as it is,
  // the request leaves out leading answers and joins entries of one role in a row.
  const u = (text) => ['user', text];
  const a = (text) => ['assistant', text];
  const exchanges = (n) => Array.from({ length: n }, (x, i) => [u('q' + i), a('r' + i)]).flat();
  // name, window before the call (entries of [role, text, minutes old]), turns sent
  const GEMINI_WINDOWS = [
    ['10 exchanges: the trimmed window opens with an answer, left out', exchanges(10),
      [...exchanges(10).slice(2).map(([r, t]) => [r === 'assistant' ? 'model' : r, t]), ['user', 'novo']]],
    ['after a failed call: two customer entries become one turn', [u('primeira')], [['user', 'primeira\n\nnovo']]],
    ['two failed calls after an exchange', [u('q0'), a('r0'), u('q1'), u('q2')], [['user', 'q0'], ['model', 'r0'], ['user', 'q1\n\nq2\n\nnovo']]],
    ['10 exchanges and a failed call', [...exchanges(10).slice(1), u('falhou')],
      [...exchanges(10).slice(2).map(([r, t]) => [r === 'assistant' ? 'model' : r, t]), ['user', 'falhou\n\nnovo']]],
    ['an expired first entry leaves an answer first', [[...u('velha'), 90], [...a('r0'), 10], u('q1'), a('r1')],
      [['user', 'q1'], ['model', 'r1'], ['user', 'novo']]],
    ['answers in a row become one turn', [u('q0'), a('r0'), a('r0b')], [['user', 'q0'], ['model', 'r0\n\nr0b'], ['user', 'novo']]],
  ];
  for (const [name, entries, turns] of GEMINI_WINDOWS) {
    test(`gemini window: ${name}`, async () => {
      const p = page({ ai_engine: 'gemini' });
      gemini.reply = 'ok';
      const now = p.clock.get();
      const window = entries.map(([role, content, minutes = 0]) => ({ role, content, timestamp: now - minutes * MIN }));
      p.engine.conversationHistories[5] = window.map((e) => ({ ...e }));
      assert.equal(await p.engine.generateResponse(5, 'novo', 'Maria', ''), 'ok', JSON.stringify(gemini.requests.at(-1).json));
      assert.deepEqual(sentConversation('gemini'), turns);
      const roles = turns.map(([role]) => role);
      assert.equal(roles[0], 'user');
      assert.ok(roles.every((r, i) => i === 0 || r !== roles[i - 1]));
      // The window itself is kept as it is: every fresh entry, the new one, the answer.
      const kept = window.filter((e) => now - e.timestamp <= 60 * MIN).concat({ role: 'user', content: 'novo' }).slice(-20);
      assert.deepEqual(plain(p.engine.conversationHistories[5].map((e) => [e.role, e.content])),
        [...kept.map((e) => [e.role, e.content]), ['assistant', 'ok']]);
    });
  }

  test('gemini: 14 calls through the strict vendor fake, one failing late, every other answered', async () => {
    const p = page({ ai_engine: 'gemini' });
    gemini.reply = (body) => 'r:' + body.contents.at(-1).parts[0].text.split('\n\n').pop();
    const shapes = new Set();
    for (let i = 0; i < 14; i++) {
      p.clock.advance(1000);
      if (i === 12) gemini.next('server-error');
      const answer = await p.engine.generateResponse(6, 'q' + i, 'Maria', '');
      assert.equal(answer, i === 12 ? null : 'r:q' + i, `call ${i}`);
      const roles = p.engine.conversationHistories[6].map((e) => e.role);
      if (roles[0] === 'assistant') shapes.add('window opens with an answer');
      if (roles.some((r, k) => r === 'user' && roles[k + 1] === 'user')) shapes.add('two customer entries in a row');
    }
    assert.deepEqual([...shapes].sort(), ['two customer entries in a row', 'window opens with an answer']);
    for (const req of gemini.requests) {
      const roles = req.json.contents.map((c) => c.role);
      assert.equal(roles[0], 'user');
      assert.ok(roles.every((r, k) => k === 0 || r !== roles[k - 1]), roles.join());
    }
    assert.deepEqual(sentConversation('gemini').at(-1), ['user', 'q12\n\nq13']);
  });

  test('the answer entry carries the clock of its arrival; clearHistory drops one window', async () => {
    const p = page();
    openai.reply = async () => {
      p.clock.advance(7000);
      return 'ok';
    };
    const start = p.clock.get();
    await p.engine.generateResponse(3, 'Oi', 'Maria', '');
    assert.deepEqual(plain(p.engine.conversationHistories[3].map((e) => e.timestamp - start)), [0, 7000]);
    p.engine.conversationHistories[4] = [];
    p.engine.clearHistory(3);
    assert.deepEqual(Object.keys(p.engine.conversationHistories), ['4']);
  });

  test('the configuration is fixed when the call starts', async () => {
    const p = page();
    p.engine.intents = [{ id: 'a', name: 'Antes', triggers: ['x'], responseText: '', attachments: [] }];
    p.engine.contextWindowMinutes = 60;
    openai.delay('POST /v1/chat/completions', 150, { times: 1 });
    const pending = p.engine.generateResponse(1, 'Oi', 'Maria', '');
    p.engine.init({ ...PROFILE, ai_api_key: 'sk-other', ai_engine: 'gemini' });
    p.engine.intents.push({ id: 'b', name: 'Depois', triggers: ['y'], responseText: '', attachments: [] });
    p.engine.contextWindowMinutes = 1;
    assert.ok(await pending);
    assert.equal(openai.requests.at(-1).headers.authorization, 'Bearer sk-key');
    assert.equal(gemini.requests.length, 0);
    assert.ok(systemTextOf('openai').includes('"Antes"'));
    assert.equal(systemTextOf('openai').includes('"Depois"'), false);
  });

  test('a reply configuration as fifth argument is used for every step instead of the active one', async () => {
    const p = page();
    p.engine.intents = [{ id: 'a', name: 'Ativa', triggers: ['x'], responseText: '', attachments: [] }];
    p.engine.contextWindowMinutes = 600;
    p.engine.conversationHistories[2] = [{ role: 'user', content: 'velha', timestamp: p.clock.get() - 20 * MIN }];
    const reply = {
      config: p.engine.configFromProfile({ ...PROFILE, name: 'Bia', ai_engine: 'gemini', ai_api_key: 'g-key' }),
      intents: [{ id: 'c', name: 'Da conexão', triggers: ['z'], responseText: '', attachments: [] }],
      contextWindowMinutes: 15,
      namePrefixEnabled: true,
    };
    assert.ok(await p.engine.generateResponse(2, 'Oi', 'Maria', '', reply));
    assert.equal(openai.requests.length, 0);
    assert.deepEqual(gemini.requests.at(-1).query, { key: 'g-key' });
    const text = systemTextOf('gemini');
    assert.ok(text.startsWith('Você é Bia, Atendente.'));
    assert.ok(text.includes('"Da conexão"') && !text.includes('"Ativa"'));
    // 15 minutes: the 20-minute-old entry expired.
    assert.deepEqual(sentConversation('gemini'), [['user', 'Oi']]);
    assert.equal(p.engine.config.agentName, 'Ana');
    assert.equal(p.engine.contextWindowMinutes, 600);
  });

  test('windows past their time are dropped, so the windows held follow the contacts who wrote lately', async () => {
    const p = page();
    p.engine.contextWindowMinutes = 60;
    // 1,000 contacts write within one hour.
    for (let id = 1; id <= 1000; id++) {
      await p.engine.generateResponse(id, 'Oi ' + id, 'Cliente', '');
      p.clock.advance(3000);
    }
    // Contact 2000 writes under a connection's agent with a two-hour window.
    const longer = { config: p.engine.config, intents: [], contextWindowMinutes: 120 };
    await p.engine.generateResponse(2000, 'Oi', 'Cliente', '', longer);
    assert.equal(Object.keys(p.engine.conversationHistories).length, 1001);

    // 90 minutes on: each of the 1,000 windows is older than its 60 minutes, the
    // two-hour one is not; the caller's own window is judged by its call as before.
    p.clock.advance(90 * MIN);
    await p.engine.generateResponse(3000, 'Olá', 'Cliente', '');
    assert.deepEqual(Object.keys(p.engine.conversationHistories).sort(), ['2000', '3000']);
    assert.ok(p.logged('log').some((l) => l.startsWith('[AI Engine] Context window expired for contact 7 ')));

    // A dropped contact who writes again starts a new conversation, as an expired window would.
    await p.engine.generateResponse(7, 'Voltei', 'Cliente', '');
    assert.deepEqual(sentConversation('openai'), [['user', 'Voltei']]);
    assert.ok(systemTextOf('openai').includes('\nNOTA: Esta é a primeira mensagem do cliente'));
    // Within its two hours the longer window still holds its conversation.
    await p.engine.generateResponse(2000, 'De novo', 'Cliente', '', longer);
    const kept = sentConversation('openai');
    assert.deepEqual([kept.length, kept[0], kept[2]], [3, ['user', 'Oi'], ['user', 'De novo']]);
  });

  test('the contact block: phone digits only, a name never breaks into lines of its own', async () => {
    const p = page();
    await p.engine.generateResponse(1, 'Oi', ' Ana\n- Telefone: 999\u0007\u2029 ', '+55 (11) 9-8');
    const text = systemTextOf('openai');
    assert.ok(text.endsWith('\n- Nome: Ana - Telefone: 999\n- Telefone: 551198\n'), JSON.stringify(text.slice(-80)));
    await p.engine.generateResponse(2, 'Oi', '\n\t', null);
    assert.ok(systemTextOf('openai').endsWith('\n- Nome: Cliente\n- Telefone: N/A\n'));
  });
});
