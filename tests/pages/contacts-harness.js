'use strict';
// Loads the real dashboard page and script in jsdom for the contacts page's tests:
// an in-memory contact and message store behind a fake bridge (the store's upsert
// rules), a fake gateway client, a fake page-side HTTP client for the ERP, recorded
// alerts and fake timers. The dashboard's start is not run; the events are wired the
// way the shell wires them.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');
const { fakeTimers, flush } = require('./lib/fake-timers');

const SRC = path.join(__dirname, '..', '..', 'src');

const CONTACT_FIELDS = ['connection_id', 'remote_jid', 'name', 'phone', 'profile_pic', 'ai_enabled', 'is_chatting',
  'waiting_human', 'last_message', 'last_message_at'];

// The store with the native commands' rules: an update keeps the row's AI switch and
// waiting flag and answers the caller's record with the row's id.
function fakeStore() {
  const store = { contacts: [], messages: [], calls: [], fail: {}, nextId: 1 };
  const call = (name, args, body) => {
    store.calls.push([name, ...args]);
    const failure = store.fail[name];
    if (failure) {
      if (typeof failure === 'function') {
        const e = failure(...args);
        if (e) return Promise.reject(e);
      } else {
        return Promise.reject(failure);
      }
    }
    const held = store.held[name] && store.held[name].shift();
    if (held) {
      // Answered now, delivered when the test releases it (an answer on its way).
      const answer = body();
      return held.then(() => answer);
    }
    return Promise.resolve().then(() => body());
  };
  store.held = {};
  // The next call of `name` gets its answer at once but delivers it only on release().
  store.hold = (name) => {
    let release;
    (store.held[name] = store.held[name] || []).push(new Promise((resolve) => { release = resolve; }));
    return () => release();
  };
  const clone = (v) => JSON.parse(JSON.stringify(v));
  // The store's compact row (docs/page-api.md, "Contacts").
  const compactRow = (c) => [c.id, c.remote_jid === c.phone + '@s.whatsapp.net' ? 0 : c.remote_jid, c.name, c.phone,
    c.profile_pic, (c.ai_enabled ? 1 : 0) + (c.is_chatting ? 2 : 0) + (c.waiting_human ? 4 : 0), c.last_message,
    c.last_message_at, c.created_at];
  // The list's sort key as the store hands it on: waiting, chatting, latest first
  // (no time last), then id.
  const listKey = (c) => [c.waiting_human ? 1 : 0, c.is_chatting ? 1 : 0, c.last_message_at ?? null, c.id];
  const compareListKeys = (a, b) => (b[0] - a[0]) || (b[1] - a[1]) ||
    (a[2] === b[2] ? 0 : a[2] === null ? 1 : b[2] === null ? -1 : a[2] < b[2] ? 1 : -1) || (a[3] - b[3]);
  store.addContact = (fields) => {
    const row = { id: store.nextId++, name: null, profile_pic: null, ai_enabled: true, is_chatting: false,
      waiting_human: false, last_message: null, last_message_at: null, created_at: '2026-01-01 10:00:00', ...fields };
    if (!row.remote_jid) row.remote_jid = row.phone + '@s.whatsapp.net';
    store.contacts.push(row);
    return row;
  };
  store.addMessage = (fields) => {
    const row = { id: store.nextId++, direction: 'incoming', content: '', message_type: 'text', from_ai: false,
      timestamp: '2026-01-01 10:00:00', media_base64: null, media_mime: null, media_filename: null, media_url: null,
      ...fields };
    store.messages.push(row);
    return row;
  };
  // Change versions as the native store keeps them: every row that differs from what
  // the store last saw (written through the bridge or by a test, like the pipeline
  // would) gets the next version; a row that went away, or forgetChanges() (a write the
  // store cannot follow), makes every older version unknown, which answers whole lists.
  store.version = 1;
  store.floor = 1;
  const seen = new Map();
  const scan = () => {
    const ids = new Set();
    for (const row of store.contacts) {
      ids.add(row.id);
      const json = JSON.stringify(row);
      const known = seen.get(row.id);
      if (!known || known.json !== json) seen.set(row.id, { json, version: ++store.version });
    }
    for (const id of [...seen.keys()]) {
      if (ids.has(id)) continue;
      seen.delete(id);
      store.floor = ++store.version;
    }
  };
  store.forgetChanges = () => {
    scan();
    store.floor = ++store.version;
  };
  store.bridge = {
    getContacts: (connectionId, options) => call('getContacts', options ? [connectionId, clone(options)] : [connectionId], () => {
      const rows = store.contacts.filter((c) => c.connection_id === connectionId);
      if (options && options.contactId !== undefined) return clone(rows.filter((c) => c.id === options.contactId));
      if (!options || options.changedSince === undefined) return clone(rows);
      scan();
      const since = options.changedSince;
      const complete = !(since >= store.floor && since <= store.version);
      let contacts = clone(complete ? rows : rows.filter((c) => seen.get(c.id).version > since));
      let next;
      // Refused as the store refuses them.
      if (options.limit !== undefined && options.limit !== null && !(Number.isInteger(options.limit) && options.limit >= 1)) {
        return Promise.reject(`invalid args \`limit\` for command \`get_contacts\`: invalid value: ${options.limit}, expected a positive integer`);
      }
      if (options.after !== undefined && options.after !== null &&
          !(Array.isArray(options.after) && options.after.length === 4 && Number.isInteger(options.after[3]))) {
        return Promise.reject('invalid args `after` for command `get_contacts`: invalid type');
      }
      if (complete && options.limit !== undefined) {
        // A page of the list in the store's order, after the key a page handed on.
        contacts.sort((a, b) => compareListKeys(listKey(a), listKey(b)));
        if (options.after) contacts = contacts.filter((c) => compareListKeys(listKey(c), options.after) > 0);
        contacts = contacts.slice(0, options.limit);
        next = contacts.length === options.limit ? listKey(contacts[contacts.length - 1]) : null;
      }
      const answer = { version: store.version, complete, contacts: options.compact ? contacts.map(compactRow) : contacts };
      if (next !== undefined) answer.next = next;
      return answer;
    }),
    // The store's options: bodies longer than mediaUpTo left out, with their length;
    // messageId reads that one message of the contact.
    getMessages: (contactId, limit, options) => call('getMessages', options ? [contactId, limit, options] : [contactId, limit], () => {
      let list = store.messages.filter((m) => m.contact_id === contactId);
      if (options && options.messageId !== undefined) list = list.filter((m) => m.id === options.messageId);
      list = clone(list.slice(-limit));
      const upTo = options && options.mediaUpTo;
      if (typeof upTo === 'number') {
        for (const m of list) {
          if (typeof m.media_base64 === 'string' && m.media_base64.length > upTo) {
            m.media_length = m.media_base64.length;
            m.media_base64 = null;
          }
        }
      }
      return list;
    }),
    upsertContact: (contact) => call('upsertContact', [clone(contact)], () => {
      let row = store.contacts.find((c) => c.connection_id === contact.connection_id && c.remote_jid === contact.remote_jid);
      if (row) {
        for (const f of ['name', 'phone', 'profile_pic', 'last_message', 'last_message_at', 'is_chatting']) row[f] = contact[f] ?? null;
      } else {
        row = { id: store.nextId++, created_at: null };
        for (const f of CONTACT_FIELDS) row[f] = contact[f] ?? null;
        store.contacts.push(row);
      }
      return { ...clone(contact), id: row.id };
    }),
    toggleContactAi: (contactId, enabled) => call('toggleContactAi', [contactId, enabled], () => {
      const row = store.contacts.find((c) => c.id === contactId);
      if (row) row.ai_enabled = enabled;
      return true;
    }),
    setContactWaitingHuman: (contactId, waiting) => call('setContactWaitingHuman', [contactId, waiting], () => {
      const row = store.contacts.find((c) => c.id === contactId);
      if (row) {
        row.waiting_human = waiting;
        if (!waiting) row.ai_enabled = true;
      }
      return true;
    }),
    saveMessage: (message) => call('saveMessage', [clone(message)], () => {
      const row = store.addMessage({ ...clone(message), timestamp: null });
      return { ...clone(message), id: row.id };
    }),
    getToken: () => call('getToken', [], () => store.token === undefined ? 'tok_1' : store.token),
    getApiUrl: () => call('getApiUrl', [], () => 'http://127.0.0.1:8000/api'),
  };
  store.callsOf = (name) => store.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  store.inListOrder = (a, b) => compareListKeys(listKey(a), listKey(b));
  return store;
}

// The gateway client's members the page uses; answers are set per test.
function fakeGateway() {
  const gw = { calls: [], pictures: {}, sendAnswer: { key: { id: 'MSG1' } }, fail: {} };
  const record = (name, args) => {
    gw.calls.push([name, ...args]);
    const failure = gw.fail[name];
    if (typeof failure === 'function') {
      const e = failure(...args);
      if (e) return Promise.reject(e);
    } else if (failure) {
      return Promise.reject(failure);
    }
    return null;
  };
  gw.api = {
    sendMessage: async (...args) => record('sendMessage', args) || gw.sendAnswer,
    sendMedia: async (...args) => record('sendMedia', args) || gw.sendAnswer,
    getProfilePic: async (...args) => { gw.calls.push(['getProfilePic', ...args]); return gw.pictures[args[1]] || null; },
  };
  gw.callsOf = (name) => gw.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return gw;
}

// observe: the page gets an IntersectionObserver whose targets are shown only when a
// test calls page.w.__intersect(element) (jsdom has none, and lays nothing out).
async function loadContactsPage({ connections = [], erp, observe = false } = {}) {
  const store = fakeStore();
  const gateway = fakeGateway();
  const alerts = [];
  const consoleLines = { error: [], warn: [], log: [] };
  const requests = [];
  let timers;
  let html = fs.readFileSync(path.join(SRC, 'dashboard.html'), 'utf8');
  html = html.replace(/<script src="[^"]+"><\/script>\s*/g, '').replace('</body>', () => `<script>${dashboardScript()}</script></body>`);
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    url: 'app://localhost/dashboard.html',
    beforeParse(w) {
      timers = fakeTimers(w, { frames: true, clock: true });
      for (const level of Object.keys(consoleLines)) w.console[level] = (...args) => consoleLines[level].push(args);
      w.alert = (text) => alerts.push(text);
      w.HTMLMediaElement.prototype.load = () => {};
      w.HTMLMediaElement.prototype.pause = () => {};
      if (observe) {
        const observers = [];
        w.IntersectionObserver = class {
          constructor(callback) { this.callback = callback; this.targets = new Set(); observers.push(this); }
          observe(target) { this.targets.add(target); }
          unobserve(target) { this.targets.delete(target); }
          disconnect() { this.targets.clear(); }
        };
        w.__intersect = (...elements) => {
          for (const o of observers) {
            const entries = elements.filter((e) => o.targets.has(e)).map((target) => ({ target, isIntersecting: true }));
            if (entries.length) o.callback(entries, o);
          }
        };
      }
      w.__HOST__ = {
        http: {
          fetch: async (url, options) => {
            requests.push({ url, ...options });
            if (!erp) throw new Error('');
            return erp(url, options, requests);
          },
        },
      };
    },
  });
  const w = dom.window;
  if (w.document.readyState === 'loading') await new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
  // A one-byte file that claims the given size (the limit is checked on the size).
  w.__file = (name, size, type) => {
    const file = new w.File(['x'], name, { type });
    Object.defineProperty(file, 'size', { value: size });
    return file;
  };
  w.morlaneAI = store.bridge;
  w.evolutionAPI = gateway.api;
  w.eval(`connections = ${JSON.stringify(connections)}; window._connections = connections; window._agentProfiles = {};`);
  w.eval('setupEvents()');

  const $ = (id) => w.document.getElementById(id);
  const page = {
    w, $, store, gateway, alerts, consoleLines, requests, timers, flush,
    // Page values as plain values of this realm (deepEqual compares prototypes).
    get: (name) => JSON.parse(JSON.stringify(w.eval(name)) ?? 'null'),
    set: (name, value) => w.eval(`${name} = ${JSON.stringify(value)}`),
    click: (el) => (typeof el === 'string' ? $(el) : el).dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true })),
    type(id, value) {
      $(id).value = value;
      $(id).dispatchEvent(new w.Event('input', { bubbles: true }));
    },
    key(id, key, extra = {}) {
      const event = new w.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...extra });
      $(id).dispatchEvent(event);
      return event;
    },
    // Runs code and what it set going: promises, and 0 ms timers (a long list's pages
    // are placed each in a task of its own).
    async run(code) {
      const result = await w.eval(code);
      await flush();
      await timers.advance(0);
      return result;
    },
    shownNames: () => [...w.document.querySelectorAll('#contactsList .contact-item .contact-name')].map((e) => e.textContent),
    isHidden: (id) => $(id).classList.contains('hidden'),
    async openContact(id) {
      page.click(w.document.querySelector(`.contact-item[data-contact-id="${id}"]`));
      await flush();
    },
  };
  return page;
}

module.exports = { loadContactsPage, flush };
