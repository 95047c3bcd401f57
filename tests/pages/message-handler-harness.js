'use strict';
// Loads the real src/message-handler.js into jsdom with fake timers and in-memory
// stand-ins: a bridge whose contact store keeps the switches as the native store does,
// the real gateway client (src/evolution.js) whose sends and polls reach the gateway
// program's own routes in process (so the page meets the refusals the real program gives,
// and each poll gets what no poll had, as the real program hands it on), and an AI engine with scripted answers and sales
// (the real engine's amount reader beside them), or the real engine itself talking to the
// vendor fakes through the host's HTTP client stand-in.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { apiRouter } = require('../../gateway/src/api');
const { Gateway } = require('../../gateway/src/gateway');
const { HttpError } = require('../../gateway/src/errors');

const { pageHttp } = require('../fakes/ai/page-http');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'message-handler.js'), 'utf8');
const ENGINE = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'ai-engine.js'), 'utf8');
const GATEWAY_CLIENT = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'evolution.js'), 'utf8');
const GATEWAY_KEY = 'gw-key';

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

// The gateway program's HTTP layer without a socket, as its server answers: the key
// checked, the route matched, the JSON body read, refusals as {error} with their status.
// Every instance the page sends through is paired and open; `delivered` holds what the
// program handed to WhatsApp, that is what the customer receives. receive(name, msg, at)
// hands a customer message to the program as its back end does, received at `at`.
function inProcessGateway(clock) {
  const delivered = [];
  const sessions = new Map(); // instance → the program's events for it
  let nextReceipt = null;
  const backend = {
    openSession(name, events) {
      sessions.set(name, events);
      const session = {
        start: async () => null,
        async sendText(jid, text) {
          delivered.push({ kind: 'text', instanceName: name, jid, text, at: clock.now() });
          return { key: { remoteJid: jid, fromMe: true, id: 'OUT' + delivered.length }, status: 1 };
        },
        async sendMedia(jid, media) {
          delivered.push({ kind: 'media', instanceName: name, jid, ...media, data: media.data.toString('base64'), at: clock.now() });
          return { key: { remoteJid: jid, fromMe: true, id: 'MED' + delivered.length }, status: 1 };
        },
      };
      events.state('open');
      return session;
    },
  };
  // The program's clock is the page's; receipt times are the ones the test gives.
  const program = new Gateway({ backend, clock: () => PAGE_START + clock.now(), stamp: () => nextReceipt });
  const router = apiRouter(program, { version: 'test' });
  const answer = (status, json) => ({ ok: status >= 200 && status <= 299, status, data: json === undefined ? {} : JSON.parse(JSON.stringify(json)) });
  const open = (name) => {
    if (!program.has(name)) program.register(name);
  };
  // Synchronous where the route is (a poll), so a test can build the answer in the middle
  // of its own steps.
  const route = (url, options, settle) => {
    const u = new URL(url);
    const headers = options.headers || {};
    if (headers.apikey !== GATEWAY_KEY) return answer(401, { error: 'Unauthorized' });
    const found = router.match(options.method || 'GET', u.pathname);
    if (!found) return answer(404, { error: `No route ${options.method} ${u.pathname}` });
    if (found.params.instance !== undefined) open(found.params.instance);
    const failed = (e) => answer(e instanceof HttpError ? e.status : 500, { error: e.message || 'Internal error' });
    const done = (result) => answer(result.status || 200, typeof result.text === 'string' ? JSON.parse(result.text) : result.json);
    try {
      const body = options.body === undefined ? undefined : JSON.parse(JSON.stringify(options.body));
      const result = found.handler({ params: found.params, query: u.searchParams, body });
      return settle ? Promise.resolve(result).then(done, failed) : done(result);
    } catch (e) {
      return failed(e);
    }
  };
  return {
    delivered,
    fetch: async (url, options = {}) => route(url, options, true),
    poll: (url, options = {}) => route(url, options, false),
    receive(name, msg, at) {
      open(name);
      nextReceipt = at;
      sessions.get(name).messages([msg]);
    },
  };
}

// The gateway as the pipeline sees it: the real client, polls answered by the program's
// own buffer (every message no poll had, whatever `since`; `since` still checked as the
// program checks it), sends recorded and passed to the program.
function fakeGateway(clock, w) {
  const received = {};
  const sent = [];
  const polls = [];
  let receipt = PAGE_START;
  const program = inProcessGateway(clock);
  const gw = {
    // What the page asked to send, refused or not.
    sent,
    // What the gateway program accepted: what the customer receives.
    delivered: program.delivered,
    polls,
    received,
    // Answer for the next poll of an instance instead of the buffer: a response, or a function.
    scripted: [],
    // Called with each send before it goes out: throw to fail it, return null for a
    // send without a result; anything else lets the gateway program answer.
    sendResult: () => undefined,
    mediaResult: () => undefined,
    // A customer message reaches the gateway and gets the next receipt time.
    receive(instance, msg, at) {
      receipt = at === undefined ? receipt + 1000 : at;
      const stored = { ...msg, receivedAt: new Date(receipt).toISOString() };
      (received[instance] = received[instance] || []).push(stored);
      program.receive(instance, msg, receipt);
      return stored;
    },
    // The program's answer to a poll of `instance` from `since`; what it hands on counts
    // as had.
    answerFor(instance, since) {
      const r = program.poll(`http://127.0.0.1:8080/messages/recent/${encodeURIComponent(instance)}?since=${encodeURIComponent(since)}`, { headers: { apikey: GATEWAY_KEY } });
      if (!r.ok) throw new Error(`poll answered ${r.status}: ${JSON.stringify(r.data)}`);
      return r.data;
    },
  };
  w.__HOST__ = { gateway: { apiKey: GATEWAY_KEY } };
  w.eval(GATEWAY_CLIENT);
  const client = w.evolutionAPI;
  const realSendMessage = client.sendMessage;
  const realSendMedia = client.sendMedia;
  Object.assign(client, {
    async _fetch(url, options = {}) {
      const u = new URL(url);
      if (!u.pathname.startsWith('/messages/recent/')) return program.fetch(url, options);
      const instance = decodeURIComponent(u.pathname.replace('/messages/recent/', ''));
      const since = u.searchParams.get('since');
      polls.push({ url, options, instance, since, at: clock.now() });
      const script = gw.scripted.shift();
      if (script) return typeof script === 'function' ? script({ instance, since }) : script;
      return program.poll(url, options);
    },
    async sendMessage(instanceName, remoteJid, text) {
      sent.push({ kind: 'text', instanceName, remoteJid, text, at: clock.now() });
      if (gw.sendResult({ instanceName, remoteJid, text }) === null) return null;
      return realSendMessage.call(this, instanceName, remoteJid, text);
    },
    async sendMedia(instanceName, remoteJid, media, mediaType, caption, fileName, mimeType) {
      sent.push({ kind: 'media', instanceName, remoteJid, media, mediaType, caption, fileName, mimeType, at: clock.now() });
      if (gw.mediaResult({ fileName }) === null) return null;
      return realSendMedia.call(this, instanceName, remoteJid, media, mediaType, caption, fileName, mimeType);
    },
  });
  gw.api = client;
  return gw;
}

function fakeEngine(clock, real) {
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
    readAmount: real.readAmount,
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

// `vendors`: { originMap, timeScale } puts the real engine in place of the scripted one,
// its vendor calls sent to the fakes the map names.
function loadHandler({ agents = [AGENT], connections = [CONNECTION], intents = { 1: [] }, vendors } = {}) {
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
  const gateway = fakeGateway(clock, w);
  w.eval(ENGINE);
  const realEngine = w.aiEngine;
  const engine = fakeEngine(clock, realEngine);
  w.morlaneAI = bridge.api;
  if (vendors) {
    const http = pageHttp({ originMap: vendors.originMap, timeScale: vendors.timeScale || 1 });
    w.__HOST__.http = { fetch: http.fetch };
    engine.http = http;
  } else {
    w.aiEngine = engine.api;
  }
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
    realEngine,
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
