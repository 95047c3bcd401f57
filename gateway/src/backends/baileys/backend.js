'use strict';
// The real WhatsApp back end, on the WhatsApp Web library `baileys`: one socket per
// instance, paired by QR code, its pairing kept in the instance's private folder.
const { HttpError } = require('../../errors');
const { PairingFolders } = require('../../pairing-folders');
const { useAuthFolder, isPaired } = require('./auth-folder');
const { messageRecord } = require('./message-json');
const { reconnectDelay, LOGGED_OUT } = require('./reconnect');

// Only the library's errors reach our log, as bare texts: its objects may hold keys.
function quietLogger(log) {
  const logger = {
    level: 'error',
    child: () => logger,
    trace() {}, debug() {}, info() {}, warn() {},
    error(obj, msg) { log(`WhatsApp library: ${msg || (obj && obj.message) || 'error'}`); },
  };
  return logger;
}

function mediaContent({ mediatype, data, mimetype, fileName, caption }) {
  const withCaption = caption ? { caption } : {};
  const withType = mimetype ? { mimetype } : {};
  switch (mediatype) {
    case 'image': return { image: data, ...withCaption, ...withType };
    case 'video': return { video: data, ...withCaption, ...withType };
    case 'audio': return { audio: data, mimetype: mimetype || 'audio/ogg; codecs=opus' };
    default: return { document: data, mimetype: mimetype || 'application/octet-stream', fileName: fileName || 'arquivo', ...withCaption };
  }
}

class BaileysBackend {
  // lib: the library module (tests give one whose makeWASocket builds a stand-in socket).
  static async load({ pairingsDir, log, lib } = {}) {
    const library = lib || await import('baileys');
    return new BaileysBackend({ pairingsDir, log, lib: library });
  }

  constructor({ pairingsDir, log = () => {}, lib, timers = { setTimeout, clearTimeout }, random = Math.random }) {
    this.folders = new PairingFolders(pairingsDir);
    this.log = log;
    this.lib = lib;
    this.makeSocket = lib.makeWASocket || lib.default;
    this.timers = timers;
    this.random = random;
    this.restorable = new Set();
  }

  async storedInstances() {
    const names = [];
    for (const name of await this.folders.list()) {
      if (await isPaired(this.folders.dirOf(name), this.lib)) names.push(name);
      else await this.folders.remove(name);
    }
    for (const n of names) this.restorable.add(n);
    return names;
  }

  openSession(name, events) {
    const keep = this.restorable.delete(name);
    return new BaileysSession(this, name, events, keep);
  }
}

class BaileysSession {
  constructor(backend, name, events, hasPairing) {
    this.backend = backend;
    this.name = name;
    this.events = events;
    this.hasPairing = hasPairing; // its folder holds a pairing worth keeping
    this.sock = null;
    this.qr = null;
    this.state = 'close';
    this.attempt = 0;
    this.retry = null;
    this.waiters = [];
    this.ended = false;
    this.auth = null;
  }

  setState(state) {
    this.state = state;
    this.events.state(state);
  }

  settle(value) {
    const waiters = this.waiters.splice(0);
    for (const resolve of waiters) resolve(value);
  }

  // The QR code to show now, or null once the number is paired (or pairing stopped).
  start() {
    this.ended = false;
    if (this.state === 'open') return Promise.resolve(null);
    if (this.sock && this.qr) return Promise.resolve(this.qr);
    const next = new Promise((resolve) => this.waiters.push(resolve));
    if (!this.sock && !this.retry) {
      this.connect().catch((e) => {
        this.backend.log(`instance ${this.name}: cannot connect: ${e.message}`);
        this.setState('close');
        this.settle(null);
      });
    }
    return next;
  }

  async connect() {
    const { folders, lib } = this.backend;
    // The credentials in memory lead across reconnects (the library updates them in place);
    // the folder is read once, when the session first connects.
    if (!this.auth) {
      const dir = this.hasPairing ? folders.dirOf(this.name) : await folders.create(this.name);
      this.hasPairing = true;
      this.auth = await useAuthFolder(dir, lib);
    }
    const { state, saveCreds } = this.auth;
    if (this.ended) return;
    this.setState('connecting');
    const sock = this.backend.makeSocket({
      auth: state,
      logger: quietLogger(this.backend.log),
      browser: lib.Browsers ? lib.Browsers.ubuntu('Zelvo+') : undefined,
      markOnlineOnConnect: false,
      syncFullHistory: false,
      shouldSyncHistoryMessage: () => false,
    });
    this.sock = sock;
    sock.ev.on('creds.update', () => {
      saveCreds().catch((e) => this.backend.log(`instance ${this.name}: pairing not saved: ${e.message}`));
    });
    sock.ev.on('connection.update', (update) => this.onConnection(sock, state, update));
    sock.ev.on('messages.upsert', ({ messages, type }) => {
      if (type !== 'notify' && type !== 'append') return;
      this.events.messages(messages.map(messageRecord));
    });
    sock.ev.on('messages.update', (updates) => {
      for (const { key, update } of updates) {
        if (key && key.fromMe && update && Number.isInteger(update.status)) this.events.status(key.id, update.status);
      }
    });
  }

  onConnection(sock, auth, { connection, lastDisconnect, qr }) {
    if (sock !== this.sock) return;
    if (qr) {
      this.qr = qr;
      this.events.qr(qr);
      if (this.state !== 'connecting') this.setState('connecting');
      this.settle(qr);
    }
    if (connection === 'open') {
      this.qr = null;
      this.attempt = 0;
      this.setState('open');
      this.settle(null);
    } else if (connection === 'close') {
      this.sock = null;
      this.qr = null;
      if (this.ended) return;
      const error = lastDisconnect && lastDisconnect.error;
      const statusCode = error && error.output ? error.output.statusCode : undefined;
      if (statusCode === LOGGED_OUT) {
        this.backend.log(`instance ${this.name}: logged out from the phone`);
        this.forget().catch(() => {});
        return;
      }
      this.attempt += 1;
      const delay = reconnectDelay({ statusCode, paired: Boolean(auth.creds.me), attempt: this.attempt, random: this.backend.random });
      if (delay === false) {
        this.setState('close');
        this.settle(null);
        return;
      }
      this.setState('connecting');
      this.retry = this.backend.timers.setTimeout(() => {
        this.retry = null;
        if (!this.ended) this.connect().catch((e) => this.backend.log(`instance ${this.name}: reconnect failed: ${e.message}`));
      }, delay);
    }
  }

  // The pairing is gone: the folder goes, the instance waits for a new scan.
  async forget() {
    this.hasPairing = false;
    this.auth = null;
    this.setState('close');
    this.settle(null);
    await this.backend.folders.remove(this.name);
  }

  halt() {
    this.ended = true;
    if (this.retry) this.backend.timers.clearTimeout(this.retry);
    this.retry = null;
    const sock = this.sock;
    this.sock = null;
    this.qr = null;
    return sock;
  }

  async logout() {
    const sock = this.halt();
    if (sock) {
      try {
        await sock.logout();
      } catch (e) {
        this.backend.log(`instance ${this.name}: logout: ${e.message}`);
        sock.end(undefined);
      }
    }
    await this.forget();
  }

  async remove() {
    await this.logout();
  }

  async stop() {
    const sock = this.halt();
    if (sock) sock.end(undefined);
    this.state = 'close';
    this.settle(null);
  }

  socket() {
    if (!this.sock || this.state !== 'open') throw new HttpError(409, `Instance "${this.name}" is not connected`);
    return this.sock;
  }

  async sendText(jid, text) {
    return messageRecord(await this.socket().sendMessage(jid, { text }));
  }

  async sendMedia(jid, media) {
    return messageRecord(await this.socket().sendMessage(jid, mediaContent(media)));
  }

  async checkNumber(digits) {
    const [found] = (await this.socket().onWhatsApp(digits)) || [];
    return found && found.exists ? { exists: true, jid: found.jid } : { exists: false };
  }

  async profilePictureUrl(jid) {
    try {
      return (await this.socket().profilePictureUrl(jid, 'image')) || null;
    } catch (e) {
      if (e instanceof HttpError) throw e;
      return null; // no picture, or hidden by the contact's privacy settings
    }
  }
}

module.exports = { BaileysBackend, mediaContent };
