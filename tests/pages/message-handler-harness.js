'use strict';
// Loads the real src/message-handler.js into jsdom with fake timers and in-memory
// stand-ins: a bridge whose contact store keeps the switches as the native store does,
// a gateway client that records sends and answers polls from a receipt-time buffer,
// and an AI engine with scripted answers and sales.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'message-handler.js'), 'utf8');

function fakeTimers() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  const flush = async () => {
    for (let i = 0; i < 30; i++) await new Promise((r) => setImmediate(r));
  };
  return {
    now: () => now,
    pending: () => timers.size,
    setTimeout(fn, ms) {
      const id = ++seq;
      timers.set(id, { at: now + Math.max(0, Number(ms) || 0), fn });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    flush,
    // Runs every timer due within `ms`, in time order, letting promises settle between.
    async advance(ms) {
      const target = now + ms;
      await flush();
      for (;;) {
        let nextId = null;
        for (const [id, t] of timers) if (t.at <= target && (nextId === null || t.at < timers.get(nextId).at)) nextId = id;
        if (nextId === null) break;
        const t = timers.get(nextId);
        timers.delete(nextId);
        now = t.at;
        t.fn();
        await flush();
      }
      now = target;
    },
  };
}

function fakeBridge(clock) {
  const contacts = [];
  const messages = [];
  const settings = {};
  const failures = {};
  const calls = [];
  let nextContact = 1;
  let nextMessage = 1;
  const step = (name, args) => {
    calls.push({ name, args, at: clock.now() });
    const f = failures[name];
    if (f && f.times > 0) {
      f.times--;
      throw f.error;
    }
  };
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const api = {
    async upsertContact(c) {
      step('upsertContact', [c]);
      let row = contacts.find((r) => r.connection_id === c.connection_id && r.remote_jid === c.remote_jid);
      if (!row) {
        row = { ...copy(c), id: nextContact++ };
        contacts.push(row);
      } else {
        for (const k of ['name', 'phone', 'profile_pic', 'last_message', 'last_message_at', 'is_chatting']) row[k] = c[k] ?? null;
      }
      return { ...copy(c), id: row.id };
    },
    async getContacts(connectionId, options) {
      step('getContacts', options ? [connectionId, copy(options)] : [connectionId]);
      const rows = contacts.filter((r) => r.connection_id === connectionId);
      if (options && options.contactId !== undefined) return rows.filter((r) => r.id === options.contactId).map(copy);
      return rows.map(copy);
    },
    async toggleContactAi(id, enabled) {
      step('toggleContactAi', [id, enabled]);
      const row = contacts.find((r) => r.id === id);
      if (row) row.ai_enabled = enabled;
      return true;
    },
    async setContactWaitingHuman(id, waiting) {
      step('setContactWaitingHuman', [id, waiting]);
      const row = contacts.find((r) => r.id === id);
      if (row) {
        row.waiting_human = waiting;
        if (!waiting) row.ai_enabled = true;
      }
      return true;
    },
    async saveMessage(m) {
      step('saveMessage', [m]);
      const row = { ...copy(m), id: nextMessage++, at: clock.now() };
      messages.push(row);
      return row;
    },
    async getSetting(key) {
      step('getSetting', [key]);
      return Object.prototype.hasOwnProperty.call(settings, key) ? settings[key] : null;
    },
  };
  return {
    api,
    contacts,
    messages,
    settings,
    calls,
    // The next `times` calls of `name` reject with `error`.
    fail(name, error = 'DB Error: disk I/O error', times = 1) {
      failures[name] = { error, times };
    },
  };
}

// The gateway as the pipeline sees it: polls answered from a buffer of received
// messages, strictly after `since`, and sends recorded.
function fakeGateway(clock) {
  const received = {};
  const sent = [];
  const polls = [];
  let receipt = PAGE_START;
  const gw = {
    sent,
    polls,
    received,
    // Answer for the next poll of an instance instead of the buffer: a response, or a function.
    scripted: [],
    sendResult: () => ({ key: { id: 'OUT' + sent.length }, status: 'PENDING' }),
    mediaResult: () => ({ key: { id: 'MED' + sent.length }, status: 'PENDING' }),
    // A customer message reaches the gateway and gets the next receipt time.
    receive(instance, msg, at) {
      receipt = at === undefined ? receipt + 1000 : at;
      const stored = { ...msg, receivedAt: new Date(receipt).toISOString() };
      (received[instance] = received[instance] || []).push(stored);
      return stored;
    },
    answerFor(instance, since) {
      const t = Date.parse(since);
      return (received[instance] || []).filter((m) => Date.parse(m.receivedAt) > t);
    },
  };
  gw.api = {
    baseUrl: 'http://127.0.0.1:8080',
    apiKey: 'gw-key',
    async _fetch(url, options) {
      const u = new URL(url);
      const instance = decodeURIComponent(u.pathname.replace('/messages/recent/', ''));
      const since = u.searchParams.get('since');
      polls.push({ url, options, instance, since, at: clock.now() });
      const script = gw.scripted.shift();
      if (script) return typeof script === 'function' ? script({ instance, since }) : script;
      return { ok: true, status: 200, data: gw.answerFor(instance, since) };
    },
    async sendMessage(instanceName, remoteJid, text) {
      sent.push({ kind: 'text', instanceName, remoteJid, text, at: clock.now() });
      return gw.sendResult({ instanceName, remoteJid, text });
    },
    async sendMedia(instanceName, remoteJid, media, mediaType, caption, fileName, mimeType) {
      sent.push({ kind: 'media', instanceName, remoteJid, media, mediaType, caption, fileName, mimeType, at: clock.now() });
      return gw.mediaResult({ fileName });
    },
  };
  return gw;
}

function fakeEngine(clock) {
  const engine = {
    calls: [],
    orders: [],
    answer: 'Olá! Como posso ajudar?',
    sale: { id: 7, sale_number: 'PED-0007', total: 10 },
  };
  engine.api = {
    config: { engine: 'openai', model: 'gpt-4o-mini', apiKey: 'sk-active', agentName: 'Ativo', agentRole: 'Atendente', context: '', erpConnected: false },
    intents: [],
    contextWindowMinutes: 60,
    mediaRecognition: false,
    configFromProfile(p) {
      return { engine: p.ai_engine, model: p.ai_model, apiKey: p.ai_api_key, agentName: p.name, agentRole: p.role, context: p.context, erpConnected: Boolean(p.erp_connected) };
    },
    async generateResponse(contactId, text, name, phone, reply) {
      engine.calls.push({ contactId, text, name, phone, reply: JSON.parse(JSON.stringify(reply)), at: clock.now() });
      const a = engine.answer;
      return typeof a === 'function' ? a({ contactId, text, name, phone, reply }) : a;
    },
    async createERPOrder(orderData, phone, name) {
      engine.orders.push({ orderData: JSON.parse(JSON.stringify(orderData)), phone, name, at: clock.now() });
      const s = engine.sale;
      return typeof s === 'function' ? s(orderData) : s;
    },
  };
  return engine;
}

const AGENT = {
  id: 1, name: 'Ana', role: 'Vendas', context: 'Pizzaria', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-ana', erp_connected: false, response_delay: 3, context_window_minutes: 30,
  media_recognition: false, name_prefix_enabled: false,
};

const CONNECTION = { id: 10, instance_name: 'loja', agent_id: 1, status: 'connected', ai_active: true, test_mode: false, test_number: null };

function loadHandler({ agents = [AGENT], connections = [CONNECTION], intents = { 1: [] } } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { runScripts: 'outside-only' });
  const w = dom.window;
  const clock = fakeTimers();
  w.setTimeout = clock.setTimeout;
  w.clearTimeout = clock.clearTimeout;
  // The page clock runs with the fake timers; `travel` adds time that passes while a
  // request is on its way.
  let skew = 0;
  w.Date.now = () => PAGE_START + clock.now() + skew;
  const lines = [];
  for (const level of ['log', 'warn', 'error']) {
    w.console[level] = (...args) => lines.push({ level, text: args.map((a) => (typeof a === 'string' ? a : a instanceof Error ? a.message : JSON.stringify(a))).join(' ') });
  }
  const bridge = fakeBridge(clock);
  const gateway = fakeGateway(clock);
  const engine = fakeEngine(clock);
  w.morlaneAI = bridge.api;
  w.evolutionAPI = gateway.api;
  w.aiEngine = engine.api;
  w._connections = JSON.parse(JSON.stringify(connections));
  w._agentProfiles = {};
  for (const a of agents) w._agentProfiles[a.id] = JSON.parse(JSON.stringify(a));
  if (intents) w._agentIntents = JSON.parse(JSON.stringify(intents));
  w.eval(SOURCE);
  const handler = w.messageHandler;
  return {
    w,
    handler,
    clock,
    travel: (ms) => { skew += ms; },
    bridge,
    gateway,
    engine,
    lines,
    logged: (re) => lines.some((l) => re.test(l.text)),
    // Hands one gateway message to the handler as the poll loop does.
    handle: (msg, connectionId = CONNECTION.id, instance = CONNECTION.instance_name) =>
      handler._handleIncomingMessage(msg, connectionId, instance),
  };
}

const PAGE_START = Date.parse('2025-01-31T12:00:00.000Z');

let idSeq = 0;
// A gateway message of a private chat; `message` holds the content members.
function customer(phone, message, extra = {}) {
  return {
    key: { remoteJid: phone + '@s.whatsapp.net', fromMe: false, id: 'IN' + ++idSeq, ...(extra.key || {}) },
    pushName: extra.pushName === undefined ? 'Cliente ' + phone.slice(-4) : extra.pushName,
    message: typeof message === 'string' ? { conversation: message } : message,
    messageTimestamp: 1738324800,
  };
}

module.exports = { loadHandler, customer, AGENT, CONNECTION, PAGE_START };
