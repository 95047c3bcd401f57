// The dashboard shell: start sequence, plan label, page switching, the two timers,
// the message listeners, sign-out and dialog closing, against a fake bridge, fake
// engines, stubbed panel entry points and fake timers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');
const { fakeTimers, flush } = require('./lib/fake-timers');

const SRC = path.join(__dirname, '..', '..', 'src');
const read = (f) => fs.readFileSync(path.join(SRC, f), 'utf8');

const AGENT = { id: 3, name: 'Ana', context_window_minutes: 30, media_recognition: true };
const AGENT_2 = { id: 8, name: 'Bia', context_window_minutes: null, media_recognition: false };

// Loads the real page with its dashboard script; `options` replaces the bridge's
// answers, the panels' entry points and the engines.
async function loadDashboard(options = {}) {
  const log = [];
  const note = (name, ...args) => log.push(args.length ? [name, ...args] : name);
  const answers = {
    verifyToken: true,
    getUserData: { user: { name: 'Loja' }, subscription: { plan_name: 'Plano Pro' } },
    getAgentProfile: AGENT,
    getAllAgentProfiles: [AGENT, AGENT_2],
    logout: { success: true },
    ...options.answers,
  };
  const bridge = {};
  for (const [name, value] of Object.entries(answers)) {
    bridge[name] = async () => {
      note(name);
      if (value instanceof Error) throw value;
      return value;
    };
  }
  bridge.navigate = (page) => note('navigate', page);

  const panelNames = [
    'loadConnections', 'loadContacts', 'fetchProfilePicsInBackground', 'fillSettings', 'setupSettingsModels',
    'loadIntents', 'setupIntentEvents', 'setupBroadcastEvents', 'initBroadcasts', 'verifyConnectionStatuses',
    'loadMessages',
  ];
  const panels = {};
  for (const name of panelNames) {
    panels[name] = async (...args) => {
      note(name, ...args);
      if (options.panels && options.panels[name]) return options.panels[name].apply(win, args);
    };
  }

  const engines = options.engines || {};
  let html = read('dashboard.html');
  const scripts = /<script src="host-api\.js"><\/script>\s*<script src="rich-editor\.js"><\/script>\s*<script src="evolution\.js"><\/script>\s*<script src="ai-engine\.js"><\/script>\s*<script src="message-handler\.js"><\/script>\s*<script src="dashboard\.js"><\/script>/;
  assert.match(html, scripts);
  html = html.replace(scripts, () => `<script>${dashboardScript()}</script><script>window.__afterScripts()</script>`);

  const consoleLines = { error: [], warn: [], log: [] };
  let timers;
  let win = null;
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(w) {
      win = w;
      timers = fakeTimers(w);
      for (const level of Object.keys(consoleLines)) w.console[level] = (...args) => consoleLines[level].push(args);
      w.__afterScripts = () => {
        Object.assign(w, panels);
        if (engines.evolutionAPI) w.evolutionAPI = engines.evolutionAPI(note);
        if (engines.aiEngine) w.aiEngine = engines.aiEngine(note);
        if (engines.messageHandler) w.messageHandler = engines.messageHandler(note);
        if (!options.bridgeLate) w.morlaneAI = bridge;
      };
    },
  });
  const w = dom.window;
  if (w.document.readyState === 'loading') await new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
  if (options.bridgeLate && !options.noBridge) {
    w.morlaneAI = bridge;
    w.dispatchEvent(new w.Event('morlaneAI:ready'));
  }
  await flush();
  const $ = (id) => w.document.getElementById(id);
  const click = (el) => el.dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true }));
  const visiblePages = () =>
    [...w.document.querySelectorAll('.page-content')].filter((p) => !p.classList.contains('hidden')).map((p) => p.id);
  return { w, $, log, timers, consoleLines, click, visiblePages };
}

const fakeAiEngine = (note) => ({
  init: (profile) => note('aiEngine.init', profile.id),
  contextWindowMinutes: 60,
  mediaRecognition: false,
});

test('the start runs every step in order and starts both timers', async () => {
  const page = await loadDashboard({ engines: { aiEngine: fakeAiEngine } });
  assert.deepEqual(page.log, [
    'verifyToken', 'getUserData', 'getAgentProfile', 'getAllAgentProfiles',
    'loadConnections', 'loadContacts', 'fetchProfilePicsInBackground',
    'fillSettings', 'setupSettingsModels', ['aiEngine.init', 3],
    'loadIntents', 'setupIntentEvents', 'setupBroadcastEvents', 'initBroadcasts',
    'verifyConnectionStatuses',
  ]);
  assert.equal(page.$('debugBanner'), null);
  assert.equal(page.$('userPlan').textContent, 'Plano Pro');
  assert.deepEqual(page.timers.intervals().sort(), [30000, 5000].sort());
  assert.equal(page.w.eval('selectedAgentId'), 3);
  assert.equal(page.w.eval('agentProfile').name, 'Ana');
  assert.equal(page.w.eval('allAgents').length, 2);
  assert.deepEqual(Object.keys(page.w._agentProfiles).sort(), ['3', '8']);
  assert.equal(page.w._agentProfiles[8].name, 'Bia');
  assert.equal(page.w.aiEngine.contextWindowMinutes, 30);
  assert.equal(page.w.aiEngine.mediaRecognition, true);
  assert.deepEqual(page.visiblePages(), ['page-contacts']);
  assert.equal(page.consoleLines.error.length, 0, JSON.stringify(page.consoleLines.error));
});

test('each step of the start waits for the one before it, except the picture fetch', async () => {
  // Every step takes a turn of the event loop; a step started while another is still
  // running is an overlap.
  const busy = new Set();
  const overlaps = [];
  const slow = (name) => async () => {
    if (busy.size) overlaps.push([name, ...busy]);
    busy.add(name);
    await new Promise((r) => setImmediate(r));
    busy.delete(name);
  };
  const steps = [
    'loadConnections', 'loadContacts', 'fetchProfilePicsInBackground', 'fillSettings', 'setupSettingsModels',
    'loadIntents', 'setupIntentEvents', 'setupBroadcastEvents', 'initBroadcasts', 'verifyConnectionStatuses',
  ];
  const page = await loadDashboard({
    panels: Object.fromEntries(steps.map((name) => [name, slow(name)])),
    engines: { aiEngine: () => ({ init: slow('aiEngine.init'), contextWindowMinutes: 60, mediaRecognition: false }) },
  });
  assert.deepEqual(overlaps, [['fillSettings', 'fetchProfilePicsInBackground']]);
  assert.equal(page.timers.intervals().length, 2);
});

test('the start also runs when the bridge appears after the page loaded', async () => {
  const page = await loadDashboard({ bridgeLate: true });
  assert.equal(page.log[0], 'verifyToken');
  assert.ok(page.log.includes('verifyConnectionStatuses'));
  assert.equal(page.timers.intervals().length, 2);
});

test('engine defaults when the profile has no window length or media switch', async () => {
  const page = await loadDashboard({
    answers: { getAgentProfile: AGENT_2, getAllAgentProfiles: [AGENT_2] },
    engines: { aiEngine: fakeAiEngine },
  });
  assert.equal(page.w.aiEngine.contextWindowMinutes, 60);
  assert.equal(page.w.aiEngine.mediaRecognition, false);
});

test('an invalid token goes to the login page and loads nothing else', async () => {
  const page = await loadDashboard({ answers: { verifyToken: false } });
  assert.deepEqual(page.log, ['verifyToken', ['navigate', 'login']]);
  assert.equal(page.$('debugBanner'), null);
  assert.deepEqual(page.timers.intervals(), []);
});

test('no agent profile goes to the setup page', async () => {
  const page = await loadDashboard({ answers: { getAgentProfile: null } });
  assert.deepEqual(page.log, ['verifyToken', 'getUserData', 'getAgentProfile', ['navigate', 'setup']]);
});

test('the plan label follows the subscription', async () => {
  const cases = [
    [{ plan_name: 'Premium' }, 'Premium'],
    [{ plan_name: '' }, 'Plano Ativo'],
    [{}, 'Plano Ativo'],
    [{ plan_name: '<b>x</b>' }, '<b>x</b>'],
    [null, 'Carregando...'],
    [false, 'Carregando...'],
    [0, 'Carregando...'],
    ['', 'Carregando...'],
  ];
  for (const [subscription, label] of cases) {
    const page = await loadDashboard({ answers: { getUserData: { user: null, subscription } } });
    assert.equal(page.$('userPlan').textContent, label, JSON.stringify(subscription));
    assert.equal(page.$('userPlan').children.length, 0);
  }
});

test('a failing step ends the start there: logged, no timers, no later step', async () => {
  const failure = new Error('boom');
  const page = await loadDashboard({
    panels: {
      loadContacts: () => {
        throw failure;
      },
    },
  });
  assert.deepEqual(page.log.slice(-2), ['loadConnections', 'loadContacts']);
  assert.equal(page.consoleLines.error.length, 1);
  assert.deepEqual(page.consoleLines.error[0], ['[Dashboard] Init error:', failure]);
  assert.deepEqual(page.timers.intervals(), []);

  const rejected = await loadDashboard({ answers: { getAllAgentProfiles: new Error('DB Error: x') } });
  assert.equal(rejected.log.at(-1), 'getAllAgentProfiles');
  assert.equal(rejected.consoleLines.error[0][0], '[Dashboard] Init error:');
});

test('navigation shows one page and marks its item; bulk sending refreshes on every visit', async () => {
  const page = await loadDashboard();
  const item = (name) => page.w.document.querySelector(`.nav-item[data-page="${name}"]`);
  const initCount = () => page.log.filter((e) => e === 'initBroadcasts').length;
  const before = initCount();
  for (const name of ['connections', 'intents', 'broadcasts', 'settings', 'broadcasts', 'contacts']) {
    page.click(item(name));
    assert.deepEqual(page.visiblePages(), ['page-' + name]);
    const active = [...page.w.document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.page);
    assert.deepEqual(active, [name]);
    assert.equal(page.w.eval('currentPage'), name);
  }
  assert.equal(initCount(), before + 2);
  assert.equal(page.$('logoutBtn').classList.contains('active'), false);

  page.w.navigateTo('nowhere');
  assert.deepEqual(page.visiblePages(), []);
});

test('the 5 s refresh runs only on the contacts page; the 30 s check survives errors', async () => {
  let checkFails = false;
  const page = await loadDashboard({
    panels: {
      verifyConnectionStatuses: () => {
        if (checkFails) throw new Error('gateway down');
      },
    },
  });
  const count = (name) => page.log.filter((e) => e === name || (Array.isArray(e) && e[0] === name)).length;
  const contacts0 = count('loadContacts');
  checkFails = true;

  await page.timers.advance(5000);
  assert.equal(count('loadContacts'), contacts0 + 1);
  assert.equal(count('loadMessages'), 0);

  page.w.eval('selectedContactId = 42');
  await page.timers.advance(5000);
  assert.deepEqual(page.log.at(-1), ['loadMessages', 42]);

  page.w.navigateTo('settings');
  await page.timers.advance(10000);
  assert.equal(count('loadContacts'), contacts0 + 2);
  page.w.navigateTo('contacts');
  await page.timers.advance(5000);
  assert.equal(count('loadContacts'), contacts0 + 3);

  // 25 s so far: the first 30 s check fails and is logged; the next one runs again.
  const checks0 = count('verifyConnectionStatuses');
  await page.timers.advance(5000);
  assert.equal(count('verifyConnectionStatuses'), checks0 + 1);
  assert.equal(page.consoleLines.warn.filter((l) => l[0] === '[Polling] Connection check error:').length, 1);
  checkFails = false;
  await page.timers.advance(30000);
  assert.equal(count('verifyConnectionStatuses'), checks0 + 2);

  page.w.stopPolling();
  assert.equal(page.w.eval('pollInterval'), null);
  assert.deepEqual(page.timers.intervals(), [30000]);
  const contacts1 = count('loadContacts');
  await page.timers.advance(30000);
  assert.equal(count('loadContacts'), contacts1);
  assert.equal(count('verifyConnectionStatuses'), checks0 + 3);
});

const CONNECTIONS = [
  { id: 1, instance_name: 'Loja', status: 'connected' },
  { id: 2, instance_name: 'Vendas', status: 'disconnected' },
  { id: 3, instance_name: 'Suporte', status: 'connected' },
];

function gateway(result) {
  return (note) => ({
    ensureRunning: async (onProgress) => {
      note('ensureRunning');
      onProgress('Servidor WhatsApp online ✓');
      return result;
    },
    stopSidecar: async () => note('stopSidecar'),
  });
}

const listener = (note) => ({ startListening: (name, id) => note('startListening', name, id) });

// A connection loader that publishes `list` as the page's connections.
const loadsConnections = (list) =>
  function () {
    this.eval(`connections = ${JSON.stringify(list)}; window._connections = connections;`);
  };

test('listeners start for the connected connections once the gateway runs', async () => {
  const failure = { success: false, error: 'Servidor WhatsApp não respondeu a tempo. Tente novamente.' };
  const cases = [
    {
      name: 'gateway up',
      list: CONNECTIONS,
      engines: { evolutionAPI: gateway({ success: true }), messageHandler: listener },
      expected: ['ensureRunning', ['startListening', 'Loja', 1], ['startListening', 'Suporte', 3]],
    },
    {
      name: 'gateway does not start',
      list: CONNECTIONS,
      engines: { evolutionAPI: gateway(failure), messageHandler: listener },
      expected: ['ensureRunning'],
      error: ['[Dashboard] Could not start sidecar:', failure.error],
    },
    {
      name: 'nothing connected',
      list: [CONNECTIONS[1]],
      engines: { evolutionAPI: gateway({ success: true }), messageHandler: listener },
      expected: [],
    },
    { name: 'no pipeline', list: CONNECTIONS, engines: { evolutionAPI: gateway({ success: true }) }, expected: [] },
  ];
  for (const c of cases) {
    const page = await loadDashboard({ engines: c.engines, panels: { loadConnections: loadsConnections(c.list) } });
    const seen = page.log.filter((e) => e === 'ensureRunning' || (Array.isArray(e) && e[0] === 'startListening'));
    assert.deepEqual(seen, c.expected, c.name);
    if (c.error) assert.deepEqual(page.consoleLines.error.at(-1), c.error, c.name);
    else assert.equal(page.consoleLines.error.length, 0, c.name);
    if (c.expected.length) {
      assert.ok(
        page.consoleLines.log.some((l) => l[0] === '[Dashboard] ensureRunning (auto):' && l[1] === 'Servidor WhatsApp online ✓'),
        c.name,
      );
    }
    assert.equal(page.w._connections, page.w.eval('connections'));
    assert.equal(page.timers.intervals().length, 2, c.name);
  }
});

test('sign-out stops the refresh and the gateway, signs out and opens the login page', async () => {
  for (const logout of [{ success: true }, new Error('Erro de conexão: refused')]) {
    const page = await loadDashboard({
      answers: { logout },
      engines: { evolutionAPI: gateway({ success: true }) },
    });
    const start = page.log.length;
    page.click(page.$('logoutBtn'));
    await page.timers.advance(0);
    assert.deepEqual(page.log.slice(start), ['stopSidecar', 'logout', ['navigate', 'login']], String(logout));
    assert.equal(page.w.eval('pollInterval'), null);
    assert.deepEqual(page.timers.intervals(), [30000]);
  }

  // Without a gateway client the rest still happens.
  const bare = await loadDashboard();
  const start = bare.log.length;
  bare.click(bare.$('logoutBtn'));
  await bare.timers.advance(0);
  assert.deepEqual(bare.log.slice(start), ['logout', ['navigate', 'login']]);
});

test('dialogs close on a click around them, not inside, and stop their check timer', async () => {
  const page = await loadDashboard();
  const ids = ['intentModal', 'newConnModal', 'qrModal', 'crmModal', 'syncErpModal'];
  for (const id of ids) {
    const overlay = page.$(id);
    assert.ok(overlay.classList.contains('modal-overlay') && overlay.classList.contains('hidden'), id);
  }
  const qr = page.$('qrModal');
  let checks = 0;
  const timer = page.w.setInterval(() => checks++, 3000);
  qr.dataset.checkInterval = String(timer);
  qr.classList.remove('hidden');

  page.click(qr.firstElementChild);
  assert.equal(qr.classList.contains('hidden'), false);
  await page.timers.advance(3000);
  assert.equal(checks, 1);

  page.click(qr);
  assert.equal(qr.classList.contains('hidden'), true);
  await page.timers.advance(9000);
  assert.equal(checks, 1);

  const timer2 = page.w.setInterval(() => checks++, 3000);
  const crm = page.$('crmModal');
  crm.dataset.checkInterval = String(timer2);
  crm.classList.remove('hidden');
  page.w.closeModal('crmModal');
  assert.equal(crm.classList.contains('hidden'), true);
  assert.equal(crm.dataset.checkInterval, String(timer2));
  await page.timers.advance(9000);
  assert.equal(checks, 1);
  page.w.closeModal('missing');
});

test('the loading banner stays while the bridge never appears', async () => {
  const page = await loadDashboard({ bridgeLate: true, noBridge: true });
  assert.ok(page.$('debugBanner'));
});

test('"Sair" clicked twice signs out once', async () => {
  const page = await loadDashboard({ answers: { logout: { success: true } }, engines: { evolutionAPI: gateway({ success: true }) } });
  const start = page.log.length;
  page.click(page.$('logoutBtn'));
  page.click(page.$('logoutBtn'));
  await page.timers.advance(0);
  page.click(page.$('logoutBtn'));
  await page.timers.advance(0);
  assert.deepEqual(page.log.slice(start), ['stopSidecar', 'logout', ['navigate', 'login']]);
});
