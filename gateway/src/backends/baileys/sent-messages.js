'use strict';
// What an instance sent lately, kept so that the library can send a message again when a
// recipient's phone could not decrypt it and asks for it (its own memory holds only the
// last few minutes of one connection). Bounded by age, count and bytes; kept in a file of
// one JSON line per message, so it survives a restart. A torn last line (a crash while
// writing) is skipped when the file is read.
const fsp = require('node:fs/promises');
const { readFileOrNull, writePrivateFile } = require('../../private-files');

const MAX_AGE_MS = 24 * 60 * 60 * 1000;
const MAX_COUNT = 5000;
const MAX_BYTES = 8 * 1024 * 1024;

class SentMessages {
  constructor(file, { maxAgeMs = MAX_AGE_MS, maxCount = MAX_COUNT, maxBytes = MAX_BYTES, clock = Date.now, log = () => {} } = {}) {
    this.file = file;
    this.maxAgeMs = maxAgeMs;
    this.maxCount = maxCount;
    this.maxBytes = maxBytes;
    this.clock = clock;
    this.log = log;
    this.byId = new Map(); // id -> { at, data (base64) }, oldest first
    this.bytes = 0;
    this.lines = 0; // lines in the file, kept ones and dropped ones
    this.writes = Promise.resolve();
  }

  async load() {
    let raw = null;
    try {
      raw = await readFileOrNull(this.file);
    } catch (e) {
      this.log(`sent messages not read: ${e.message}`);
    }
    for (const line of (raw || '').split('\n')) {
      if (!line) continue;
      try {
        const { id, at, data } = JSON.parse(line);
        if (typeof id === 'string' && Number.isFinite(at) && typeof data === 'string') this.keep(id, at, data);
      } catch {
        // a torn line
      }
    }
    this.prune();
    this.lines = this.byId.size;
    await this.compact();
  }

  keep(id, at, data) {
    const known = this.byId.get(id);
    if (known) {
      this.bytes -= known.data.length;
      this.byId.delete(id);
    }
    this.byId.set(id, { at, data });
    this.bytes += data.length;
  }

  prune() {
    const oldest = this.clock() - this.maxAgeMs;
    for (const [id, entry] of this.byId) {
      if (entry.at >= oldest && this.byId.size <= this.maxCount && this.bytes <= this.maxBytes) break;
      this.byId.delete(id);
      this.bytes -= entry.data.length;
    }
  }

  // bytes: the message as the library encodes it.
  add(id, bytes) {
    if (typeof id !== 'string' || !bytes || bytes.length === 0) return this.writes;
    const at = this.clock();
    const data = Buffer.from(bytes).toString('base64');
    if (data.length > this.maxBytes) return this.writes;
    this.keep(id, at, data);
    this.prune();
    const line = JSON.stringify({ id, at, data }) + '\n';
    this.lines += 1;
    const whole = this.lines > 2 * Math.max(this.byId.size, 1) + 100;
    if (whole) this.lines = this.byId.size;
    this.writes = this.writes
      .then(() => (whole ? this.compact() : fsp.appendFile(this.file, line, { mode: 0o600 })))
      .catch((e) => this.log(`sent message not kept: ${e.message}`));
    return this.writes;
  }

  // The file rewritten with what is kept now.
  async compact() {
    const text = [...this.byId].map(([id, { at, data }]) => JSON.stringify({ id, at, data }) + '\n').join('');
    await writePrivateFile(this.file, text).catch((e) => this.log(`sent messages not kept: ${e.message}`));
  }

  // The encoded message sent under this id, or null.
  get(id) {
    const entry = this.byId.get(id);
    if (!entry) return null;
    if (entry.at < this.clock() - this.maxAgeMs) return null;
    return Buffer.from(entry.data, 'base64');
  }

  get size() {
    return this.byId.size;
  }
}

module.exports = { SentMessages, MAX_AGE_MS, MAX_COUNT, MAX_BYTES };
