// The dashboard page with its real script (QR encoder first, as the build bundles it)
// for the connections page tests: an in-memory connection store behind the bridge, a
// recording gateway client, recorded dialogs and fake timers.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');
const { fakeTimers, flush } = require('./lib/fake-timers');

const ROOT = path.join(__dirname, '..', '..');
const SRC = path.join(ROOT, 'src');

const connection = (fields) => ({
  id: 1, instance_name: 'Loja', agent_id: null, status: 'disconnected', phone_number: null, qr_code: null,
  ai_active: true, test_mode: false, test_number: null, created_at: '2026-01-01 10:00:00', ...fields,
});

const AGENTS = [
  { id: 3, name: 'Ana', role: 'Vendas' },
  { id: 8, name: 'Bia', role: 'Suporte' },
];

// `rows`: the stored connections; `gateway`: answers of the gateway client members
// (a function is called with the arguments); `gateway: null` leaves the client out;
// `fail`: bridge methods that reject with the given text; `dialogs`: answers of
// prompt (a list, used in order) and confirm.
async function loadPage({ rows = [], gateway = {}, fail = {}, dialogs = {}, listener = true, contactsPage = '' } = {}) {
  const calls = [];
  const store = rows.map(connection);
  const note = (...c) => calls.push(c);
  const prompts = [...(dialogs.prompt || [])];
  const shown = { alert: [], prompt: [], confirm: [] };
  const consoleLines = { log: [], warn: [], error: [] };

  const bridgeMethod = (name, body) => async (...args) => {
    note(name, ...args);
    if (fail[name]) throw fail[name];
    return body(...args);
  };
  const row = (id) => store.find((r) => r.id === id);
  let nextId = Math.max(0, ...store.map((r) => r.id)) + 1;
  const bridge = {
    getConnections: bridgeMethod('getConnections', () => JSON.parse(JSON.stringify(store))),
    createConnection: bridgeMethod('createConnection', (instanceName, agentId) => {
      if (store.some((r) => r.instance_name === instanceName)) {
        throw 'DB Error: UNIQUE constraint failed: whatsapp_connections.instance_name';
      }
      const record = connection({ id: nextId++, instance_name: instanceName, agent_id: agentId || null });
      store.unshift(record);
      return record;
    }),
    updateConnectionStatus: bridgeMethod('updateConnectionStatus', (id, status, phone) => {
      if (row(id)) Object.assign(row(id), { status, phone_number: phone });
      return true;
    }),
    toggleConnectionAi: bridgeMethod('toggleConnectionAi', (id, active) => {
      if (row(id)) row(id).ai_active = active;
      return true;
    }),
    updateConnectionTestMode: bridgeMethod('updateConnectionTestMode', (id, testMode, testNumber) => {
      if (row(id)) Object.assign(row(id), { test_mode: testMode, test_number: testNumber });
      return true;
    }),
    renameConnection: bridgeMethod('renameConnection', (id, newName) => {
      if (store.some((r) => r.instance_name === newName && r.id !== id)) {
        throw 'DB Error: UNIQUE constraint failed: whatsapp_connections.instance_name';
      }
      if (row(id)) row(id).instance_name = newName;
      return true;
    }),
    updateConnectionAgent: bridgeMethod('updateConnectionAgent', (id, agentId) => {
      if (row(id)) row(id).agent_id = agentId;
      return true;
    }),
    deleteConnection: bridgeMethod('deleteConnection', (id) => {
      const i = store.findIndex((r) => r.id === id);
      if (i >= 0) store.splice(i, 1);
      return true;
    }),
  };

  const gatewayAnswers = {
    ensureRunning: (onProgress) => {
      onProgress('Servidor WhatsApp online ✓');
      return { success: true };
    },
    createInstance: 'payload-text-1',
    getQRCode: null,
    getInstanceStatus: 'close',
    disconnectInstance: true,
    deleteInstance: true,
    ...gateway,
  };
  const evolution = {};
  for (const [name, answer] of Object.entries(gatewayAnswers)) {
    evolution[name] = async (...args) => {
      note('gw.' + name, ...args.filter((a) => typeof a !== 'function'));
      const value = typeof answer === 'function' ? await answer(...args) : answer;
      if (value instanceof Error) throw value;
      return value;
    };
  }

  let html = fs.readFileSync(path.join(SRC, 'dashboard.html'), 'utf8');
  html = html.replace(/<script src="[^"]+"><\/script>\s*/g, '');
  html = html.replace('<section class="page-content" id="page-contacts">',
    (tag) => tag + contactsPage);
  html = html.replace('</body>', () => `<script>${dashboardScript()}</script><script>window.__afterScripts()</script></body>`);

  let timers;
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(w) {
      timers = fakeTimers(w);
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
      if (gateway !== null) w.evolutionAPI = evolution;
      if (listener) w.messageHandler = { startListening: (...a) => note('startListening', ...a) };
      w.__afterScripts = () => {
        // The page's own start is the shell's business; these tests drive the panel.
        w.initDashboard = () => {};
        w.loadContacts = async () => note('loadContacts');
        w.eval(`allAgents = ${JSON.stringify(AGENTS)};`);
        w._agentProfiles = Object.fromEntries(AGENTS.map((a) => [a.id, a]));
      };
    },
  });
  const w = dom.window;
  await flush();
  w.setupEvents();

  const $ = (css) => w.document.querySelector(css);
  const card = (id) => $(`.connection-card[data-conn-id="${id}"]`);
  return {
    w, $, card, calls, store, shown, timers, consoleLines,
    settle: flush,
    doc: w.document,
    pageVar: (name) => w.eval(name),
    callsOf: (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1)),
    clearCalls: () => calls.splice(0),
    async run(fn, ...args) {
      const result = w[fn](...args);
      await flush();
      await result;
      await flush();
    },
    async click(element) {
      element.dispatchEvent(new w.MouseEvent('click', { bubbles: true }));
      await flush();
    },
    visible: (element) => Boolean(element) && !element.classList.contains('hidden'),
  };
}

module.exports = { loadPage, flush, connection, AGENTS };
