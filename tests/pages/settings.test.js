// The agent settings page in the real dashboard page, started by the real shell with
// the real AI engine: the agent list, create and delete, the form and its save, and
// what each action pushes into the engine and the pipeline. Other panels are stubbed.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');

const ROOT = path.join(__dirname, '..', '..');
const SRC = path.join(ROOT, 'src');
const read = (f) => fs.readFileSync(f, 'utf8');
const plain = (v) => JSON.parse(JSON.stringify(v));

// As the build assembles dashboard.js: QR encoder, shared model lists, the panels.

const flush = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setImmediate(r));
};

const profile = (fields) => ({
  id: 1, name: 'Ana', role: 'Vendas', context: '## Loja\n*Olá*', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-ana', greeting_message: '', erp_connected: true, response_delay: 30, context_window_minutes: 120,
  media_recognition: true, name_prefix_enabled: true, created_at: '2026-01-01 10:00:00', updated_at: null, ...fields,
});
const BIA = profile({
  id: 4, name: 'Bia', role: 'Suporte', context: '', ai_engine: 'gemini', ai_model: 'gemini-1.5-pro', ai_api_key: 'g-bia',
  erp_connected: false, response_delay: 60, context_window_minutes: 15, media_recognition: false, name_prefix_enabled: false,
});

const OTHER_PANELS = ['loadContacts', 'fetchProfilePicsInBackground', 'loadIntents', 'setupIntentEvents',
  'setupBroadcastEvents', 'initBroadcasts', 'verifyConnectionStatuses', 'loadMessages'];

const windows = [];
test.after(() => windows.forEach((w) => w.close()));

// agents: the stored profiles; conns: stored connections; fail: bridge method -> text
// it rejects with; dialogs: answers of prompt and confirm; saveAnswer: what the store
// answers to a save instead of the echo; hold: a save that waits for `release()`.
async function openSettings({ agents = [profile()], conns = [], fail = {}, dialogs = {}, saveAnswer, hold = false } = {}) {
  const store = agents.map((a) => ({ ...a }));
  const connStore = conns.map((c) => ({ ...c }));
  const calls = [];
  const shown = { alert: [], prompt: [], confirm: [] };
  const consoleLines = { log: [], error: [], warn: [] };
  let nextId = Math.max(0, ...store.map((a) => a.id)) + 10;
  let release = () => {};
  const method = (name, body) => async (...args) => {
    calls.push([name, ...plain(args)]);
    if (name === 'saveAgentProfile' && hold) await new Promise((r) => { release = r; });
    if (fail[name]) throw fail[name];
    return plain(body(...args));
  };
  const bridge = {
    verifyToken: method('verifyToken', () => true),
    getUserData: method('getUserData', () => ({ user: null, subscription: null })),
    getAgentProfile: method('getAgentProfile', () => store[0] || null),
    getAllAgentProfiles: method('getAllAgentProfiles', () => store),
    getConnections: method('getConnections', () => connStore),
    saveAgentProfile: method('saveAgentProfile', (p) => {
      if (saveAnswer) return saveAnswer(p);
      const saved = { created_at: null, updated_at: null, ...p, id: p.id ?? nextId++ };
      const i = store.findIndex((a) => a.id === saved.id);
      if (i >= 0) store[i] = saved;
      else if (p.id == null) store.push(saved);
      return saved;
    }),
    deleteAgentProfile: method('deleteAgentProfile', (id) => {
      for (const c of connStore) if (c.agent_id === id) c.agent_id = null;
      store.splice(store.findIndex((a) => a.id === id), 1);
      return true;
    }),
    logout: method('logout', () => ({ success: true })),
    navigate: (page) => calls.push(['navigate', page]),
  };
  const prompts = [...(dialogs.prompt || [])];

  let html = read(path.join(SRC, 'dashboard.html')).replace(/<script src="[^"]+"><\/script>\s*/g, '');
  html = html.replace('</body>', () => `<script>${read(path.join(SRC, 'rich-editor.js'))}</script>` +
    `<script>${read(path.join(SRC, 'ai-engine.js'))}</script>` +
    `<script>${dashboardScript()}</script><script>window.__afterScripts()</script></body>`);
  const timers = [];
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(w) {
      w.setInterval = () => 0;
      w.setTimeout = (fn, ms) => timers.push({ fn, ms });
      w.requestAnimationFrame = () => 0;
      for (const level of Object.keys(consoleLines)) w.console[level] = (...args) => consoleLines[level].push(args);
      w.alert = (text) => shown.alert.push(text);
      w.confirm = (text) => {
        shown.confirm.push(text);
        return dialogs.confirm !== false;
      };
      w.prompt = (text, value) => {
        shown.prompt.push([text, value]);
        return prompts.length ? prompts.shift() : null;
      };
      w.morlaneAI = bridge;
      w.messageHandler = { responseDelay: 15, namePrefixEnabled: false, startListening: () => {} };
      w.__afterScripts = () => {
        for (const name of OTHER_PANELS) w[name] = async () => {};
      };
    },
  });
  const w = dom.window;
  windows.push(w);
  await flush();
  const $ = (css) => w.document.querySelector(css);
  return {
    w, $, calls, store, connStore, shown, consoleLines, timers,
    release: () => release(),
    pageVar: (name) => w.eval(name),
    callsOf: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    pushed: () => ({
      delay: w.messageHandler.responseDelay, prefix: w.messageHandler.namePrefixEnabled,
      window: w.aiEngine.contextWindowMinutes, media: w.aiEngine.mediaRecognition,
    }),
    options: (id) => [...$('#' + id).options].map((o) => [o.value, o.textContent]),
    async change(id, value) {
      $('#' + id).value = value;
      $('#' + id).dispatchEvent(new w.Event('change', { bubbles: true }));
      await flush();
    },
    async click(id) {
      $('#' + id).dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
      await flush();
    },
    set(id, value) {
      const el = $('#' + id);
      if (el.type === 'checkbox') el.checked = value;
      else el.value = value;
    },
    lastSaved: () => calls.filter((c) => c[0] === 'saveAgentProfile').pop()[1],
  };
}

test('the shown agent fills the form and hands its settings to the pipeline and the engine', async () => {
  const page = await openSettings({ agents: [profile(), BIA] });
  const { $ } = page;
  assert.deepEqual(page.options('agentSelector'), [['1', 'Ana (Vendas)'], ['4', 'Bia (Suporte)']]);
  assert.equal($('#agentSelector').value, '1');
  assert.equal($('#settAgentName').value, 'Ana');
  assert.equal($('#settAgentRole').value, 'Vendas');
  assert.equal($('#settContext').value, '## Loja\n*Olá*');
  assert.equal($('#settAiEngine').value, 'openai');
  assert.deepEqual(page.options('settAiModel').map((o) => o[0]), ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-3.5-turbo']);
  assert.equal($('#settAiModel').value, 'gpt-4o-mini');
  assert.equal($('#settAiApiKey').value, 'sk-ana');
  assert.equal($('#settAiApiKey').type, 'password');
  assert.deepEqual([$('#settErpConnected').checked, $('#settMediaRecognition').checked, $('#settNamePrefix').checked],
    [true, true, true]);
  assert.equal($('#settResponseDelay').value, '30');
  assert.equal($('#settContextWindow').value, '120');
  assert.deepEqual(page.pushed(), { delay: 30, prefix: true, window: 120, media: true });
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  // The visual view of the editor shows the instructions 50 ms after the fill.
  const resize = page.timers.find((t) => t.ms === 50);
  resize.fn();
  assert.match($('#settContextEditor .rich-editor-wysiwyg').innerHTML, /<h2>Loja<\/h2>.*<strong>Olá<\/strong>/);

  // Another agent: its values reach the pipeline and the engine's switches, not the engine's configuration.
  await page.change('agentSelector', '4');
  assert.equal(page.pageVar('selectedAgentId'), 4);
  assert.equal(page.pageVar('agentProfile').name, 'Bia');
  assert.equal($('#settAiEngine').value, 'gemini');
  assert.deepEqual(page.options('settAiModel'),
    [['gemini-2.0-flash', 'Gemini 2.0 Flash'], ['gemini-1.5-pro', 'Gemini 1.5 Pro'], ['gemini-1.5-flash', 'Gemini 1.5 Flash']]);
  assert.equal($('#settAiModel').value, 'gemini-1.5-pro');
  assert.deepEqual(page.pushed(), { delay: 60, prefix: false, window: 15, media: false });
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  assert.equal(page.callsOf('saveAgentProfile').length, 0);

  // Back to the OpenAI agent: its list with its model; the vendor list refills the models.
  await page.change('agentSelector', '1');
  assert.equal($('#settAiModel').value, 'gpt-4o-mini');
  await page.change('settAiEngine', 'gemini');
  assert.deepEqual(page.options('settAiModel').map((o) => o[0]), ['gemini-2.0-flash', 'gemini-1.5-pro', 'gemini-1.5-flash']);
  assert.equal($('#settAiModel').value, 'gemini-2.0-flash');
});

test('a profile without reply settings shows the presets and pushes the pipeline fallbacks', async () => {
  const bare = profile({ response_delay: null, context_window_minutes: null, media_recognition: null,
    name_prefix_enabled: null, ai_engine: '', ai_model: 'gpt-4o', context: null, role: null });
  const page = await openSettings({ agents: [bare] });
  assert.equal(page.$('#settResponseDelay').value, '5');
  assert.equal(page.$('#settContextWindow').value, '60');
  assert.equal(page.$('#settAiEngine').value, 'openai');
  assert.equal(page.$('#settAgentRole').value, '');
  assert.deepEqual(page.pushed(), { delay: 15, prefix: false, window: 60, media: false });
});

test('the saved delay: a decimal integer held between 5 and 120', async () => {
  const page = await openSettings();
  const table = [['3', 5], ['17', 17], ['200', 120], ['', 5], ['-10', 5], ['0', 5], ['120', 120], ['5', 5], ['17.9', 17]];
  for (const [typed, saved] of table) {
    page.set('settResponseDelay', typed);
    await page.click('saveSettingsBtn');
    assert.equal(page.lastSaved().response_delay, saved, `typed ${JSON.stringify(typed)}`);
    assert.equal(page.w.messageHandler.responseDelay, saved);
  }
});

test('the context window: the seven choices save as they are; a stored 45 shows no choice and saves 60', async () => {
  const page = await openSettings({ agents: [profile({ context_window_minutes: 45 }), BIA] });
  assert.equal(page.$('#settContextWindow').selectedIndex, -1);
  assert.equal(page.w.aiEngine.contextWindowMinutes, 45);
  await page.click('saveSettingsBtn');
  assert.equal(page.lastSaved().context_window_minutes, 60);
  assert.equal(page.w.aiEngine.contextWindowMinutes, 60);
  assert.deepEqual(page.options('settContextWindow'), [['15', '15 minutos'], ['30', '30 minutos'],
    ['60', '1 hora (padrão)'], ['120', '2 horas'], ['360', '6 horas'], ['720', '12 horas'], ['1440', '24 horas']]);
  for (const minutes of [15, 30, 60, 120, 360, 720, 1440]) {
    page.set('settContextWindow', String(minutes));
    await page.click('saveSettingsBtn');
    assert.equal(page.lastSaved().context_window_minutes, minutes);
  }
});

test('a save writes the form, publishes the returned profile and makes it the engine configuration', async () => {
  const page = await openSettings({ agents: [profile(), BIA], hold: true });
  await page.change('agentSelector', '4');
  page.set('settAgentName', '  Bia Nova ');
  page.set('settAgentRole', '   ');
  page.set('settContext', '  *Oi*  ');
  page.set('settAiApiKey', ' g-new ');
  page.set('settErpConnected', true);
  page.set('settMediaRecognition', true);
  page.set('settNamePrefix', true);
  page.set('settResponseDelay', '45');
  page.set('settContextWindow', '360');
  await page.click('saveSettingsBtn');

  // Busy while the store works.
  const button = page.$('#saveSettingsBtn');
  assert.equal(button.disabled, true);
  assert.equal(button.querySelector('.btn-text').style.display, 'none');
  assert.equal(button.querySelector('.btn-loading').style.display, 'flex');
  assert.deepEqual(page.pushed(), { delay: 60, prefix: false, window: 15, media: false });
  page.release();
  await flush();

  assert.deepEqual(Object.keys(page.lastSaved()), ['id', 'name', 'role', 'context', 'ai_engine', 'ai_model', 'ai_api_key',
    'greeting_message', 'erp_connected', 'response_delay', 'context_window_minutes', 'media_recognition', 'name_prefix_enabled']);
  assert.deepEqual(page.lastSaved(), {
    id: 4, name: 'Bia Nova', role: 'Atendente de vendas', context: '*Oi*', ai_engine: 'gemini', ai_model: 'gemini-1.5-pro',
    ai_api_key: 'g-new', greeting_message: '', erp_connected: true, response_delay: 45, context_window_minutes: 360,
    media_recognition: true, name_prefix_enabled: true,
  });
  const returned = page.store.find((a) => a.id === 4);
  assert.deepEqual(plain(page.pageVar('agentProfile')), returned);
  assert.deepEqual(plain(page.w._agentProfiles[4]), returned);
  assert.deepEqual(plain(page.pageVar('allAgents')).map((a) => a.name), ['Ana', 'Bia Nova']);
  assert.deepEqual(page.options('agentSelector')[1], ['4', 'Bia Nova (Atendente de vendas)']);
  assert.deepEqual(plain(page.w.aiEngine.config), plain(page.w.aiEngine.configFromProfile(returned)));
  assert.deepEqual(page.pushed(), { delay: 45, prefix: true, window: 360, media: true });
  assert.deepEqual(page.shown.alert, ['Configurações salvas com sucesso!']);
  assert.deepEqual(page.consoleLines.log.filter((l) => String(l[0]).startsWith('[Dashboard] ') && l.length > 1), [
    ['[Dashboard] Response delay set to', 45, 'seconds'], ['[Dashboard] Name prefix:', true],
    ['[Dashboard] Context window set to', 360, 'minutes'], ['[Dashboard] Media recognition:', true],
  ]);
  assert.equal(button.disabled, false);
  assert.equal(button.querySelector('.btn-loading').style.display, 'none');

  // Empty name and model list without a choice.
  page.set('settAgentName', ' ');
  page.$('#settAiModel').selectedIndex = -1;
  await page.click('saveSettingsBtn');
  page.release();
  await flush();
  assert.equal(page.lastSaved().name, 'Assistente');
  assert.equal(page.lastSaved().ai_model, '');
});

test('a profile returned without delay or switches pushes 5 and off', async () => {
  const page = await openSettings({ saveAnswer: (p) => ({ ...p, response_delay: null, name_prefix_enabled: null,
    context_window_minutes: null, media_recognition: null }) });
  await page.click('saveSettingsBtn');
  assert.deepEqual(page.pushed(), { delay: 5, prefix: false, window: 60, media: false });
});

test('a failed save tells the user and pushes nothing', async () => {
  const page = await openSettings({ agents: [profile(), BIA], fail: { saveAgentProfile: 'DB Error: disk I/O error' } });
  await page.change('agentSelector', '4');
  page.set('settResponseDelay', '90');
  page.set('settAgentName', 'Outra');
  await page.click('saveSettingsBtn');
  assert.deepEqual(page.shown.alert, ['Erro ao salvar configurações.']);
  assert.deepEqual(page.consoleLines.error.find((l) => l[0] === 'Save settings error:'), ['Save settings error:', 'DB Error: disk I/O error']);
  assert.deepEqual(page.pushed(), { delay: 60, prefix: false, window: 15, media: false });
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  assert.equal(page.pageVar('agentProfile').name, 'Bia');
  assert.equal(page.w._agentProfiles[4].name, 'Bia');
  assert.equal(page.$('#saveSettingsBtn').disabled, false);
  assert.equal(page.$('#saveSettingsBtn .btn-text').style.display, '');
});

test('a stored model the vendor list does not offer stays chosen and is kept on save', async () => {
  const page = await openSettings({ agents: [profile({ ai_model: 'gpt-4.1' }), BIA] });
  assert.deepEqual(page.options('settAiModel').at(-1), ['gpt-4.1', 'gpt-4.1']);
  assert.equal(page.$('#settAiModel').value, 'gpt-4.1');
  await page.click('saveSettingsBtn');
  assert.equal(page.lastSaved().ai_model, 'gpt-4.1');
  // Not offered under the other vendor, nor for another agent of the same vendor.
  await page.change('settAiEngine', 'gemini');
  assert.ok(!page.options('settAiModel').some((o) => o[0] === 'gpt-4.1'));
  await page.change('settAiEngine', 'openai');
  assert.ok(page.options('settAiModel').some((o) => o[0] === 'gpt-4.1'));
  await page.change('agentSelector', '4');
  await page.change('settAiEngine', 'openai');
  assert.ok(!page.options('settAiModel').some((o) => o[0] === 'gpt-4.1'));
});

test('creating an agent: cancel and blanks create nothing; a name creates and shows it', async () => {
  const page = await openSettings({ dialogs: { prompt: [null, '   ', '  Caio <b> '] } });
  await page.click('newAgentBtn');
  await page.click('newAgentBtn');
  assert.equal(page.callsOf('saveAgentProfile').length, 0);
  assert.deepEqual(page.shown.prompt[0], ['Nome do novo agente:', 'Assistente']);

  await page.click('newAgentBtn');
  assert.deepEqual(page.lastSaved(), {
    name: 'Caio <b>', role: 'Atendente de vendas', context: '', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: '',
    greeting_message: '', erp_connected: false, response_delay: 5, context_window_minutes: 60, media_recognition: false,
    name_prefix_enabled: false,
  });
  const created = page.store.at(-1);
  assert.deepEqual(plain(page.pageVar('allAgents')).map((a) => a.id), [1, created.id]);
  assert.deepEqual(plain(page.w._agentProfiles[created.id]), created);
  assert.equal(page.pageVar('selectedAgentId'), created.id);
  assert.deepEqual(page.options('agentSelector')[1], [String(created.id), 'Caio <b> (Atendente de vendas)']);
  assert.equal(page.$('#agentSelector').querySelector('b'), null);
  assert.equal(page.$('#agentSelector').value, String(created.id));
  assert.deepEqual([page.$('#settAiEngine').value, page.$('#settAiModel').value, page.$('#settAiApiKey').value,
    page.$('#settResponseDelay').value, page.$('#settContextWindow').value], ['openai', 'gpt-4o', '', '5', '60']);
  assert.deepEqual(page.pushed(), { delay: 5, prefix: false, window: 60, media: false });
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  assert.deepEqual(page.shown.alert, ['Agente criado! Configure os detalhes e salve.']);
  // The new-connection picker offers it too.
  assert.ok([...page.$('#newConnAgent').options].some((o) => o.value === String(created.id)));
});

test('a failed create tells the user and changes nothing', async () => {
  const page = await openSettings({ dialogs: { prompt: ['Caio'] }, fail: { saveAgentProfile: 'DB Error: locked' } });
  await page.click('newAgentBtn');
  assert.deepEqual(page.shown.alert, ['Erro ao criar agente.']);
  assert.deepEqual(page.consoleLines.error.find((l) => l[0] === 'Create agent error:'), ['Create agent error:', 'DB Error: locked']);
  assert.equal(page.pageVar('allAgents').length, 1);
  assert.equal(page.pageVar('agentProfile').name, 'Ana');
  assert.deepEqual(Object.keys(page.w._agentProfiles), ['1']);
});

test('deleting: the last agent is refused; a declined confirmation deletes nothing', async () => {
  const page = await openSettings({ dialogs: { confirm: false } });
  await page.click('deleteAgentBtn');
  assert.deepEqual(page.shown.alert, ['Você precisa ter pelo menos um agente.']);
  assert.equal(page.shown.confirm.length, 0);

  const two = await openSettings({ agents: [profile(), BIA], dialogs: { confirm: false } });
  await two.click('deleteAgentBtn');
  assert.deepEqual(two.shown.confirm, ['Excluir o agente "Ana"? Conexões usando este agente ficarão sem agente.']);
  assert.equal(two.callsOf('deleteAgentProfile').length, 0);
  assert.equal(two.pageVar('allAgents').length, 2);
});

test('deleting the agent a connection uses shows the other agent and the card without an agent', async () => {
  const conn = { id: 7, instance_name: 'Loja', agent_id: 4, status: 'disconnected', phone_number: null, qr_code: null,
    ai_active: true, test_mode: false, test_number: null, created_at: '2026-01-01 10:00:00' };
  const page = await openSettings({ agents: [profile(), BIA], conns: [conn] });
  await page.change('agentSelector', '4');
  await page.click('deleteAgentBtn');
  assert.deepEqual(page.callsOf('deleteAgentProfile'), [[4]]);
  assert.deepEqual(plain(page.pageVar('allAgents')).map((a) => a.id), [1]);
  assert.deepEqual(Object.keys(page.w._agentProfiles), ['1']);
  assert.equal(page.pageVar('selectedAgentId'), 1);
  assert.equal(page.$('#settAgentName').value, 'Ana');
  assert.deepEqual(page.options('agentSelector'), [['1', 'Ana (Vendas)']]);
  assert.deepEqual(page.pushed(), { delay: 30, prefix: true, window: 120, media: true });
  assert.equal(page.pageVar('connections')[0].agent_id, null);
  assert.equal(page.w._connections[0].agent_id, null);
  // The engine was using Ana all along: it keeps her.
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');

  await page.click('deleteAgentBtn');
  assert.deepEqual(page.shown.alert, ['Você precisa ter pelo menos um agente.']);
  assert.equal(page.callsOf('deleteAgentProfile').length, 1);
});

test('deleting an agent whose connections then fail to reload: the card shows no agent all the same', async () => {
  const conn = { id: 7, instance_name: 'Loja', agent_id: 4, status: 'disconnected', phone_number: null, qr_code: null,
    ai_active: true, test_mode: false, test_number: null, created_at: '2026-01-01 10:00:00' };
  const page = await openSettings({ agents: [profile(), BIA], conns: [conn] });
  page.w.eval('loadConnections()');
  await new Promise((r) => setTimeout(r, 20));
  const agentOnCard = () => page.w.document.querySelector('.connection-card[data-conn-id="7"] .connection-info strong').textContent;
  assert.equal(agentOnCard(), 'Bia');
  page.w.morlaneAI.getConnections = async () => { throw 'DB Error: locked'; };
  await page.change('agentSelector', '4');
  await page.click('deleteAgentBtn');
  assert.equal(agentOnCard(), 'Nenhum');
  assert.equal(page.pageVar('connections')[0].agent_id, null);
});

test('deleting the agent the engine uses hands the engine the agent now shown', async () => {
  const page = await openSettings({ agents: [profile(), BIA] });
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  await page.click('deleteAgentBtn');
  assert.equal(page.pageVar('agentProfile').name, 'Bia');
  assert.deepEqual(plain(page.w.aiEngine.config), plain(page.w.aiEngine.configFromProfile(BIA)));

  // After a save the saved agent is the engine's; deleting it hands over again.
  const other = await openSettings({ agents: [profile(), BIA, profile({ id: 9, name: 'Caio' })] });
  await other.change('agentSelector', '9');
  await other.click('saveSettingsBtn');
  assert.equal(other.w.aiEngine.config.agentName, 'Caio');
  await other.change('agentSelector', '4');
  await other.click('deleteAgentBtn');
  assert.equal(other.w.aiEngine.config.agentName, 'Caio');
  await other.change('agentSelector', '9');
  await other.click('deleteAgentBtn');
  assert.equal(other.pageVar('agentProfile').name, 'Ana');
  assert.equal(other.w.aiEngine.config.agentName, 'Ana');
});

test('a failed delete tells the user and leaves lists, form and engine as they were', async () => {
  const page = await openSettings({ agents: [profile(), BIA], fail: { deleteAgentProfile: 'DB Error: locked' } });
  await page.click('deleteAgentBtn');
  assert.deepEqual(page.shown.alert, ['Erro ao excluir agente.']);
  assert.deepEqual(page.consoleLines.error.find((l) => l[0] === 'Delete agent error:'), ['Delete agent error:', 'DB Error: locked']);
  assert.equal(page.pageVar('allAgents').length, 2);
  assert.deepEqual(Object.keys(page.w._agentProfiles), ['1', '4']);
  assert.equal(page.pageVar('agentProfile').name, 'Ana');
  assert.equal(page.w.aiEngine.config.agentName, 'Ana');
  assert.equal(page.callsOf('getConnections').length, 1);
});

test('without the pipeline object the page still fills and saves', async () => {
  const page = await openSettings();
  delete page.w.messageHandler;
  page.set('settResponseDelay', '20');
  await page.click('saveSettingsBtn');
  assert.deepEqual(page.shown.alert, ['Configurações salvas com sucesso!']);
  await page.w.switchAgent(1);
  assert.equal(page.$('#settResponseDelay').value, '20');
});

test('while a save, create or delete is held: every agent action does nothing and the list stays locked', async () => {
  const LOCKED = ['agentSelector', 'newAgentBtn', 'deleteAgentBtn', 'saveSettingsBtn'];
  const cases = [
    ['save', (page) => page.click('saveSettingsBtn')],
    ['create', (page) => page.click('newAgentBtn')],
    ['delete', (page) => page.click('deleteAgentBtn')],
  ];
  for (const [what, start] of cases) {
    const page = await openSettings({ agents: [profile(), BIA], hold: true, dialogs: { prompt: ['Caio'] } });
    let releaseDelete = () => {};
    const remove = page.w.morlaneAI.deleteAgentProfile;
    page.w.morlaneAI.deleteAgentProfile = (...a) => new Promise((r) => { releaseDelete = () => r(remove(...a)); });
    page.set('settAgentName', 'Ana Editada');
    await start(page);
    assert.deepEqual(LOCKED.map((id) => page.$('#' + id).disabled), [true, true, true, true], what);
    const before = [page.shown.prompt.length, page.shown.confirm.length, page.callsOf('saveAgentProfile').length];

    // The user tries every other action, and the action just started once more.
    await page.change('agentSelector', '4');
    assert.equal(page.$('#agentSelector').value, '1', what);
    assert.equal(page.$('#settAgentName').value, 'Ana Editada', what);
    for (const id of ['saveSettingsBtn', 'newAgentBtn', 'deleteAgentBtn']) await page.click(id);
    assert.deepEqual([page.shown.prompt.length, page.shown.confirm.length, page.callsOf('saveAgentProfile').length], before, what);

    page.release();
    releaseDelete();
    await flush();
    assert.deepEqual(LOCKED.map((id) => page.$('#' + id).disabled), [false, false, false, false], what);
    const bia = page.store.find((a) => a.id === 4);
    assert.deepEqual([bia.name, bia.ai_api_key, bia.ai_engine, bia.response_delay], ['Bia', 'g-bia', 'gemini', 60], what);
    const names = page.store.map((a) => a.name);
    assert.deepEqual(names, { save: ['Ana Editada', 'Bia'], create: ['Ana', 'Bia', 'Caio'], delete: ['Bia'] }[what], what);
    // Unlocked: the list switches again.
    await page.change('agentSelector', '4');
    assert.equal(page.$('#settAgentName').value, 'Bia', what);
  }
});
