'use strict';
// A simulated WhatsApp network for development and tests: phones that pair an instance
// by "scanning" its QR code, customers who write to a paired number and receive what it
// sends, numbers with and without WhatsApp, delivery receipts and profile pictures.
// It is a back end like the real one (storedInstances, openSession); the control API
// drives it.
const crypto = require('node:crypto');
const path = require('node:path');
const { HttpError } = require('../../errors');
const { PairingFolders } = require('../../pairing-folders');
const { writePrivateFile, readFileOrNull } = require('../../private-files');
const { digitsOf, PERSONAL_SUFFIX } = require('../../jid');
const { customerMessage, ownMessage, mediaContent } = require('./messages');
const { optionalText, optionalPhone, optionalBoolean, phoneDigits } = require('./fields');
const { writtenContent } = require('../baileys/message-json');
const { holdWorkers } = require('../../json-worker');

// The WhatsApp library, for its own unwrapping of what phones send; loaded on first use.
let library = null;
const libraryOnce = () => {
  if (!library) library = import('baileys').catch((e) => { library = null; throw e; });
  return library;
};

const PAIRING_FILE = 'pairing.json';
const RECEIPT_STEP_MS = 1000;
// What customers received, oldest dropped first: at most this many sends, and at most
// this much media (base64 characters) over all customers. The newest send always stays.
const INBOX_MAX_ENTRIES = 10000;
const INBOX_MAX_MEDIA_CHARS = 128 * 1024 * 1024;
const OFFLINE_MAX = 10000; // customer messages kept while a connection is down
// LID chats remembered for replies; the customer who wrote by LID longest ago is forgotten
// first (a reply to a forgotten LID reaches no one, as to any unknown chat).
const LID_MAX_ENTRIES = 5000;
const OFF_THREAD_MEDIA_BYTES = 64 * 1024; // media from this size on goes to base64 on a worker
// Media is kept as its bytes and turned to base64 when an inbox is read: a send of 16 MiB
// costs the thread nothing more.
const mediaChars = (entry) => (entry.media ? Math.ceil(entry.media.length / 3) * 4 : 0);

// A stored pairing as written by pair(), or null.
function pairingOf(value) {
  if (value === null || typeof value !== 'object') return null;
  const { phone, pushName } = value;
  if (typeof phone !== 'string' || !/^\d{1,20}$/.test(phone) || typeof pushName !== 'string' || pushName.length > 256) return null;
  return { phone, pushName };
}

class SimulatedNetwork {
  constructor({ pairingsDir, phone, clock = Date.now, receiptStepMs = RECEIPT_STEP_MS, log = () => {} }) {
    this.folders = new PairingFolders(pairingsDir);
    this.phone = phone; // the demo phone that scans when no other is named
    this.clock = clock;
    this.log = log;
    this.receiptStepMs = receiptStepMs;
    this.sessions = new Map();
    this.stored = new Map(); // instance → pairing read back at start
    this.numbers = new Map(); // digits → { whatsapp, profilePicUrl }
    this.delivered = []; // what customers received, oldest first: { to: digits, entry }
    this.deliveredMedia = 0; // base64 characters held in `delivered`
    this.lids = new Map(); // LID chat id → the customer's digits
    this.timers = new Set();
    this.workers = holdWorkers();
    // Loaded now, so that the first customer message waits for nothing.
    libraryOnce().catch((e) => log(`WhatsApp library not loaded: ${e.message}`));
  }

  later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    this.timers.add(t);
  }

  // Each pairing is read on its own: a damaged one is logged and skipped, the others start.
  async storedInstances() {
    const names = await this.folders.list();
    for (const name of names) {
      try {
        const raw = await readFileOrNull(path.join(this.folders.dirOf(name), PAIRING_FILE));
        if (raw === null) continue;
        let pairing;
        try { pairing = pairingOf(JSON.parse(raw)); } catch { pairing = null; }
        if (!pairing) throw new Error(`${PAIRING_FILE} is not a pairing`);
        this.stored.set(name, pairing);
      } catch (e) {
        this.log(`instance ${name}: simulated pairing skipped: ${e.message}`);
      }
    }
    return names.filter((n) => this.stored.has(n));
  }

  openSession(name, events) {
    const session = new SimulatedSession(this, name, events, this.stored.get(name) || null);
    this.stored.delete(name);
    this.sessions.set(name, session);
    return session;
  }

  number(digits) {
    const known = this.numbers.get(digits);
    return { whatsapp: digits.length >= 10 && digits.length <= 15, profilePicUrl: null, ...known };
  }

  setNumber(phone, body) {
    const digits = phoneDigits(phone, 'phone');
    const whatsapp = optionalBoolean(body, 'whatsapp');
    const profilePicUrl = body.profilePicUrl === null ? null : optionalText(body, 'profilePicUrl', 8192);
    const entry = { ...this.numbers.get(digits) };
    if (whatsapp !== undefined) entry.whatsapp = Boolean(whatsapp);
    if (profilePicUrl !== undefined) entry.profilePicUrl = profilePicUrl || null;
    this.numbers.set(digits, entry);
    return { number: digits, ...this.number(digits) };
  }

  session(name) {
    if (typeof name !== 'string') throw new HttpError(400, 'instance must be an instance name');
    const s = this.sessions.get(name);
    if (!s) throw new HttpError(404, `Instance "${name}" does not exist`);
    return s;
  }

  // A phone scans a QR code: the one named, the one of the instance named, or the only
  // one shown right now.
  async scan(body) {
    const instance = optionalText(body, 'instance', 256);
    const qr = optionalText(body, 'qr', 256);
    const phone = optionalPhone(body, 'phone');
    const pushName = optionalText(body, 'pushName', 256);
    const showing = [...this.sessions.values()].filter((s) => s.state === 'connecting' && s.qr);
    let session;
    if (instance !== undefined) session = this.session(instance);
    else if (qr !== undefined) session = showing.find((s) => s.qr === qr);
    else if (showing.length === 1) [session] = showing;
    else throw new HttpError(409, showing.length ? 'Several QR codes are shown: name the instance' : 'No QR code is shown');
    if (!session || session.state !== 'connecting' || !session.qr) throw new HttpError(409, 'That QR code is not shown (expired or already scanned)');
    if (qr !== undefined && session.qr !== qr) throw new HttpError(409, 'That QR code has expired');
    await session.pair({ phone: digitsOf(phone || this.phone), pushName: pushName || 'Zelvo Demo' });
    return session.describe();
  }

  // A customer writes to the number paired with an instance. The phone's wrappers come
  // off as the real back end takes them off.
  async write(body) {
    const lib = await libraryOnce();
    const session = this.session(body.instance);
    if (!session.pairing) throw new HttpError(409, `Instance "${session.name}" is not paired`);
    const sent = customerMessage(body, this.clock());
    const message = { ...sent, message: writtenContent(sent.message, lib) };
    if (message.key.remoteJid.endsWith('@lid')) this.rememberLid(message.key.remoteJid, digitsOf(body.from));
    session.receive(message);
    return message;
  }

  rememberLid(jid, digits) {
    this.lids.delete(jid); // a customer who writes again is the newest
    this.lids.set(jid, digits);
    if (this.lids.size > LID_MAX_ENTRIES) this.lids.delete(this.lids.keys().next().value);
  }

  deliver(jid, entry) {
    const lidOwner = jid.endsWith('@lid') ? this.lids.get(jid) : undefined;
    if (lidOwner) jid = lidOwner + PERSONAL_SUFFIX;
    if (!jid.endsWith(PERSONAL_SUFFIX)) return;
    const digits = jid.slice(0, -PERSONAL_SUFFIX.length);
    if (!this.number(digits).whatsapp) return;
    this.delivered.push({ to: digits, entry });
    this.deliveredMedia += mediaChars(entry);
    let drop = 0;
    while (this.delivered.length - drop > 1 && (this.delivered.length - drop > INBOX_MAX_ENTRIES || this.deliveredMedia > INBOX_MAX_MEDIA_CHARS)) {
      const old = this.delivered[drop++].entry;
      this.deliveredMedia -= mediaChars(old);
    }
    if (drop) this.delivered.splice(0, drop);
  }

  async inbox(phone) {
    const digits = digitsOf(phone);
    const entries = this.delivered.filter((d) => d.to === digits).map((d) => d.entry);
    return Promise.all(entries.map(async (e) => (e.media ? { ...e, media: await this.base64Of(e.media) } : e)));
  }

  overview() {
    return {
      phone: this.phone,
      receiptStepMs: this.receiptStepMs,
      instances: [...this.sessions.values()].map((s) => s.describe()),
    };
  }

  // 16 MiB of media to base64 takes the thread for a while.
  base64Of(bytes) {
    if (bytes.length < OFF_THREAD_MEDIA_BYTES) return Promise.resolve(bytes.toString('base64'));
    return this.workers.workers.encodeBase64(bytes);
  }

  close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.workers.release();
  }
}

class SimulatedSession {
  constructor(network, name, events, pairing) {
    this.network = network;
    this.name = name;
    this.events = events;
    this.pairing = pairing; // { phone, pushName } once a phone scanned
    this.state = 'close';
    this.qr = null;
    this.offline = []; // what customers wrote while the connection was down
  }

  setState(state) {
    this.state = state;
    this.events.state(state);
  }

  describe() {
    return { instanceName: this.name, state: this.state, qr: this.qr, phone: this.pairing ? this.pairing.phone : null };
  }

  async start() {
    if (this.pairing) {
      if (this.state !== 'open') this.online();
      return null;
    }
    this.qr = 'ZELVO-SIM:' + crypto.randomBytes(12).toString('hex');
    this.events.qr(this.qr);
    this.setState('connecting');
    return this.qr;
  }

  async pair(pairing) {
    const dir = await this.network.folders.create(this.name);
    await writePrivateFile(path.join(dir, PAIRING_FILE), JSON.stringify(pairing));
    this.pairing = pairing;
    this.qr = null;
    this.online();
  }

  online() {
    this.setState('open');
    const queued = this.offline.splice(0);
    if (queued.length) this.events.messages(queued);
  }

  receive(message) {
    if (this.state === 'open') this.events.messages([message]);
    else if (this.offline.push(message) > OFFLINE_MAX) this.offline.shift();
  }

  // The connection drops and comes back on its own, as the real back end reconnects.
  drop(reconnectMs) {
    if (!this.pairing) throw new HttpError(409, `Instance "${this.name}" is not paired`);
    this.setState('connecting');
    this.network.later(reconnectMs, () => {
      if (this.pairing && this.network.sessions.get(this.name) === this && this.state === 'connecting') this.online();
    });
  }

  // The phone removed this linked device.
  async unlink() {
    if (!this.pairing) throw new HttpError(409, `Instance "${this.name}" is not paired`);
    await this.logout();
  }

  async logout() {
    this.pairing = null;
    this.qr = null;
    this.offline = [];
    await this.network.folders.remove(this.name);
    this.setState('close');
  }

  async remove() {
    await this.logout();
    this.network.sessions.delete(this.name);
  }

  async stop() {
    this.state = 'close';
  }

  send(jid, content, extra) {
    const now = this.network.clock();
    const message = ownMessage(jid, content, now);
    const digits = jid.endsWith(PERSONAL_SUFFIX) ? jid.slice(0, -PERSONAL_SUFFIX.length) : null;
    const reachable = digits === null || this.network.number(digits).whatsapp;
    this.network.deliver(jid, { id: message.key.id, instance: this.name, from: this.pairing.phone, message: content, ...extra, sentAt: new Date(now).toISOString() });
    this.events.messages([{ key: message.key, message: content, messageTimestamp: message.messageTimestamp }]);
    this.advance(message.key.id, reachable ? [2, 3, 4] : [0]);
    return message;
  }

  advance(id, codes) {
    const step = this.network.receiptStepMs;
    if (step <= 0) return;
    codes.forEach((code, i) => this.network.later(step * (i + 1), () => this.events.status(id, code)));
  }

  receipt(id, status) {
    this.events.status(id, status);
  }

  async sendText(jid, text) {
    return this.send(jid, { conversation: text }, {});
  }

  // As on WhatsApp: audio has no caption, its text follows as a message of its own.
  async sendMedia(jid, media) {
    const sent = this.send(jid, mediaContent(media), { media: media.data });
    if (media.mediatype === 'audio' && media.caption) this.send(jid, { conversation: media.caption }, {});
    return sent;
  }

  async checkNumber(digits) {
    return this.network.number(digits).whatsapp ? { exists: true, jid: digits + PERSONAL_SUFFIX } : { exists: false };
  }

  async profilePictureUrl(jid) {
    return this.network.number(digitsOf(jid.split('@')[0])).profilePicUrl;
  }
}

module.exports = { SimulatedNetwork, RECEIPT_STEP_MS, INBOX_MAX_ENTRIES, INBOX_MAX_MEDIA_CHARS, LID_MAX_ENTRIES };
