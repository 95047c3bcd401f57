// The setup wizard page: start, model lists, steps, validation, the saved profile and
// the busy button, against a fake bridge object.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SRC = path.join(__dirname, '..', '..', 'src');
const read = (f) => fs.readFileSync(path.join(SRC, f), 'utf8');

// The real page with its scripts inlined; the bridge script is replaced by a fake
// bridge object (present at once, or published later with its ready event).
function fakeBridge() {
  const calls = [];
  let saveImpl = async (profile) => ({ ...profile, id: 1 });
  return {
    calls,
    setSave(fn) {
      saveImpl = fn;
    },
    api: {
      saveAgentProfile: (profile) => {
        calls.push(['saveAgentProfile', profile]);
        return saveImpl(profile);
      },
      navigate: (page) => {
        calls.push(['navigate', page]);
      },
      openExternal: (url) => {
        calls.push(['openExternal', url]);
        return Promise.resolve();
      },
      platform: 'Linux x86_64',
    },
  };
}

async function loadSetup({ bridgeLate = false } = {}) {
  let html = read('setup.html');
  assert.match(html, /<script src="host-api\.js"><\/script>\s*<script src="rich-editor\.js"><\/script>\s*<script src="setup\.js"><\/script>/);
  html = html
    .replace('<script src="host-api.js"></script>', '')
    .replace('<script src="rich-editor.js"></script>', () => `<script>${read('rich-editor.js')}</script>`)
    .replace('<script src="setup.js"></script>', () => `<script>${read('shared/agent-models.js')}\n${read('setup.js')}</script>`);
  const bridge = fakeBridge();
  const errors = [];
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(window) {
      if (!bridgeLate) window.morlaneAI = bridge.api;
      window.console.error = (...args) => errors.push(args);
    },
  });
  const w = dom.window;
  if (w.document.readyState === 'loading') await new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
  const $ = (id) => w.document.getElementById(id);
  const click = (el) => el.dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true }));
  const publishBridge = () => {
    w.morlaneAI = bridge.api;
    w.dispatchEvent(new w.CustomEvent('morlaneAI:ready'));
  };
  return { w, $, click, bridge, errors, publishBridge };
}

const options = (select) => [...select.options].map((o) => [o.value, o.textContent]);
const flush = () => new Promise((r) => setTimeout(r, 0));

function stepState($) {
  return [1, 2, 3].map((i) => {
    const bar = $('stepIndicator' + i).classList;
    const panel = $('step' + i).classList.contains('active') ? 'shown' : '';
    return (bar.contains('done') ? 'done' : bar.contains('active') ? 'active' : '-') + (panel ? '+' + panel : '');
  });
}

test('the page loads its scripts in order and declares it must not be cached', () => {
  const html = read('setup.html');
  assert.match(html, /<title>Zelvo\+ - Configuração Inicial<\/title>/);
  assert.match(html, /<body class="setup-page">/);
  for (const [k, v] of [['Cache-Control', 'no-cache, no-store, must-revalidate'], ['Pragma', 'no-cache'], ['Expires', '0']]) {
    assert.ok(html.includes(`<meta http-equiv="${k}" content="${v}">`), k);
  }
});

test('on start the template is shown formatted and OpenAI models are listed', async () => {
  const { $, w } = await loadSetup();
  assert.equal($('agentContext').value, w.DEFAULT_AI_INSTRUCTIONS);
  const view = w.document.querySelector('#contextEditor .rich-editor-wysiwyg');
  assert.equal(view.querySelectorAll('h2').length, 5);
  assert.equal(view.querySelector('h2').textContent, 'Sobre o Negócio');
  assert.equal($('agentName').value, 'Assistente');
  assert.equal($('agentRole').value, 'Atendente de vendas');
  assert.equal($('erpConnected').checked, false);
  assert.deepEqual(options($('aiEngine')), [['openai', 'OpenAI (ChatGPT)'], ['gemini', 'Google Gemini']]);
  assert.equal($('aiEngine').value, 'openai');
  assert.deepEqual(options($('aiModel')), [
    ['gpt-4o', 'GPT-4o'], ['gpt-4o-mini', 'GPT-4o Mini'], ['gpt-4-turbo', 'GPT-4 Turbo'], ['gpt-3.5-turbo', 'GPT-3.5 Turbo'],
  ]);
  assert.equal($('aiModel').value, 'gpt-4o');
  assert.equal($('aiPlatformLink').textContent, 'platform.openai.com');
  assert.deepEqual(stepState($), ['active+shown', '-', '-']);
  assert.ok($('setupError').classList.contains('hidden'));
});

test('instructions already in the box are kept', async () => {
  // A page whose box already holds text (as after a browser restores a form) keeps it.
  let html = read('setup.html').replace('<textarea id="agentContext" rows="8"></textarea>', '<textarea id="agentContext" rows="8">Minhas regras</textarea>');
  html = html.replace('<script src="host-api.js"></script>', '<script>window.morlaneAI = { saveAgentProfile() {}, navigate() {}, openExternal() {} };</script>')
    .replace('<script src="rich-editor.js"></script>', () => `<script>${read('rich-editor.js')}</script>`)
    .replace('<script src="setup.js"></script>', () => `<script>${read('shared/agent-models.js')}\n${read('setup.js')}</script>`);
  const dom = new JSDOM(html, { runScripts: 'dangerously', pretendToBeVisual: true });
  await new Promise((r) => dom.window.document.addEventListener('DOMContentLoaded', r));
  assert.equal(dom.window.document.getElementById('agentContext').value, 'Minhas regras');
});

test('the vendor switch swaps the model list and the key page', async () => {
  const { $, w, click, bridge } = await loadSetup();
  $('aiEngine').value = 'gemini';
  $('aiEngine').dispatchEvent(new w.Event('change'));
  assert.deepEqual(options($('aiModel')), [
    ['gemini-2.0-flash', 'Gemini 2.0 Flash'], ['gemini-1.5-pro', 'Gemini 1.5 Pro'], ['gemini-1.5-flash', 'Gemini 1.5 Flash'],
  ]);
  assert.equal($('aiModel').value, 'gemini-2.0-flash');
  assert.equal($('aiPlatformLink').textContent, 'aistudio.google.com');
  const ev = new w.MouseEvent('click', { bubbles: true, cancelable: true });
  $('aiPlatformLink').dispatchEvent(ev);
  assert.ok(ev.defaultPrevented, 'the link itself is not followed');
  assert.deepEqual(bridge.calls.at(-1), ['openExternal', 'https://aistudio.google.com/app/apikey']);

  $('aiModel').value = 'gemini-1.5-pro';
  $('aiEngine').value = 'openai';
  $('aiEngine').dispatchEvent(new w.Event('change'));
  assert.equal($('aiModel').value, 'gpt-4o');
  click($('aiPlatformLink'));
  assert.deepEqual(bridge.calls.at(-1), ['openExternal', 'https://platform.openai.com/api-keys']);
});

test('steps can be visited in any order and mark the bars before them done', async () => {
  const { $, w, click } = await loadSetup();
  click(w.document.querySelector('#step1 [data-goto-step="2"]'));
  assert.deepEqual(stepState($), ['done', 'active+shown', '-']);
  w.goToStep(3);
  assert.equal(w.eval('currentStep'), 3);
  assert.deepEqual(stepState($), ['done', 'done', 'active+shown']);
  click(w.document.querySelector('#step3 [data-goto-step="2"]'));
  assert.deepEqual(stepState($), ['done', 'active+shown', '-']);
  w.showError('x');
  w.goToStep(1);
  assert.deepEqual(stepState($), ['active+shown', '-', '-']);
  assert.ok($('setupError').classList.contains('hidden'), 'changing step hides the error');
});

test('finishing without a name or key routes to the field and saves nothing', async () => {
  const cases = [
    ['empty name', { agentName: '   ', aiApiKey: 'sk-x' }, ['active+shown', '-', '-'], 'Informe o nome do agente.'],
    ['blank key', { agentName: 'Ana', aiApiKey: '   ' }, ['done', 'active+shown', '-'], 'Informe a chave da API da IA.'],
    ['both empty', { agentName: '', aiApiKey: '' }, ['active+shown', '-', '-'], 'Informe o nome do agente.'],
  ];
  for (const [what, fields, steps, message] of cases) {
    const { $, w, click, bridge } = await loadSetup();
    for (const [id, v] of Object.entries(fields)) $(id).value = v;
    w.goToStep(3);
    click($('finishSetup'));
    await flush();
    assert.deepEqual(stepState($), steps, what);
    assert.ok(!$('setupError').classList.contains('hidden'), what);
    assert.equal($('setupErrorText').textContent, message, what);
    assert.deepEqual(bridge.calls, [], what);
  }
});

test('finishing saves the exact profile and opens the dashboard', async () => {
  const cases = [
    ['defaults kept', {}, { role: 'Atendente de vendas', engine: 'openai', model: 'gpt-4o', erp: false }],
    ['erased role and instructions, Gemini, ERP on', { agentRole: '  ', agentContext: '  \n ', aiEngine: 'gemini', erpConnected: true },
      { role: 'Atendente de vendas', context: '', engine: 'gemini', model: 'gemini-2.0-flash', erp: true }],
  ];
  for (const [what, changes, expect] of cases) {
    const { $, w, click, bridge } = await loadSetup();
    $('agentName').value = '  Ana  ';
    $('aiApiKey').value = '  sk-proj-123  ';
    for (const [id, v] of Object.entries(changes)) {
      if (id === 'erpConnected') $(id).checked = v;
      else $(id).value = v;
      if (id === 'aiEngine') $(id).dispatchEvent(new w.Event('change'));
    }
    w.goToStep(3);
    click($('finishSetup'));
    await flush();
    const [[name, profile], nav] = bridge.calls;
    assert.equal(name, 'saveAgentProfile', what);
    assert.deepEqual(Object.keys(profile), ['name', 'role', 'context', 'ai_engine', 'ai_model', 'ai_api_key',
      'greeting_message', 'erp_connected', 'context_window_minutes', 'media_recognition'], what);
    assert.deepEqual(JSON.parse(JSON.stringify(profile)), {
      name: 'Ana',
      role: expect.role,
      context: 'context' in expect ? expect.context : w.DEFAULT_AI_INSTRUCTIONS,
      ai_engine: expect.engine,
      ai_model: expect.model,
      ai_api_key: 'sk-proj-123',
      greeting_message: '',
      erp_connected: expect.erp,
      context_window_minutes: 60,
      media_recognition: false,
    }, what);
    assert.deepEqual(nav, ['navigate', 'dashboard'], what);
    assert.ok($('setupError').classList.contains('hidden'), what);
  }
});

test('the finish button is busy while saving, so a second click saves nothing more', async () => {
  const { $, click, bridge } = await loadSetup();
  $('aiApiKey').value = 'sk-x';
  let release;
  bridge.setSave(() => new Promise((r) => { release = r; }));
  const btn = $('finishSetup');
  click(btn);
  assert.equal(btn.disabled, true);
  assert.equal(btn.querySelector('.btn-text').style.display, 'none');
  assert.equal(btn.querySelector('.btn-loading').style.display, 'flex');
  assert.match(btn.querySelector('.btn-loading').textContent, /Salvando\.\.\./);
  click(btn);
  assert.equal(bridge.calls.filter((c) => c[0] === 'saveAgentProfile').length, 1);
  release({ id: 1 });
  await flush();
  assert.equal(btn.disabled, false);
  assert.equal(btn.querySelector('.btn-text').style.display, 'inline');
  assert.equal(btn.querySelector('.btn-loading').style.display, 'none');
});

test('a failed save shows the error on the last step and frees the button', async () => {
  const { $, w, click, bridge, errors } = await loadSetup();
  $('aiApiKey').value = 'sk-x';
  bridge.setSave(() => Promise.reject('DB Error: database is locked'));
  w.goToStep(3);
  click($('finishSetup'));
  await flush();
  assert.equal($('setupErrorText').textContent, 'Erro ao salvar configurações. Tente novamente.');
  assert.ok(!$('setupError').classList.contains('hidden'));
  assert.deepEqual(stepState($), ['done', 'done', 'active+shown']);
  assert.equal($('finishSetup').disabled, false);
  assert.equal($('aiApiKey').value, 'sk-x');
  assert.ok(!bridge.calls.some((c) => c[0] === 'navigate'));
  assert.deepEqual(errors[0], ['Setup error:', 'DB Error: database is locked']);
});

test('without the bridge at load the page starts on its ready event', async () => {
  const { $, w, publishBridge } = await loadSetup({ bridgeLate: true });
  assert.equal($('agentContext').value, '', 'nothing runs before the bridge');
  assert.equal($('aiModel').options.length, 0);
  publishBridge();
  assert.equal($('agentContext').value, w.DEFAULT_AI_INSTRUCTIONS);
  assert.equal($('aiModel').value, 'gpt-4o');
});
