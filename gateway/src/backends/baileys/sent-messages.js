'use strict';
// What an instance sent lately, kept so that the library can send a message again when a
// recipient's phone could not decrypt it and asks for it (its own memory holds only the
// last few minutes of one connection). Everything sent in the last 24 hours is kept, up to
// a bound on bytes (a bulk run of many thousand sends in a day still finds its late
// retries); kept in a file of one JSON line per message, so it survives a restart. A torn
// last line (a crash while writing) is skipped when the file is read.
const fsp = require('node:fs/promises');
const path = require('node:path');
const { readFileOrNull, writePrivateFile } = require('../../private-files');

const MAX_AGE_MS = 24 * 60 * 60 * 1000;
const MAX_BYTES = 8 * 1024 * 1024;
// One entry may take at most this share of the bound, so that no single message pushes
// out the many it would evict; the longest text WhatsApp takes fits well within it.
const MAX_ENTRY_SHARE = 16;

const lineOf = (id, at, data) => JSON.stringify({ id, at, data }) + '\n';

class SentMessages {
  constructor(file, { maxAgeMs = MAX_AGE_MS, maxBytes = MAX_BYTES, maxEntryBytes = Math.floor(maxBytes / MAX_ENTRY_SHARE), clock = Date.now, log = () => {} } = {}) {
    this.file = file;
    this.maxAgeMs = maxAgeMs;
    this.maxBytes = maxBytes;
    this.maxEntryBytes = maxEntryBytes;
    this.clock = clock;
    this.log = log;
    this.byId = new Map(); // id -> { at, data (base64), size (its line's bytes) }, oldest first
    this.bytes = 0; // the kept lines' bytes: ids, times and data
    this.lines = 0; // lines in the file, kept ones and dropped ones
    this.writes = Promise.resolve();
    this.closed = false;
  }

  async load() {
    await this.removeLeftovers();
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

  // Temporary files of a rewrite that a crash (kill -9, power loss) cut short.
  async removeLeftovers() {
    const dir = path.dirname(this.file);
    const pattern = new RegExp(`^\\.${path.basename(this.file).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.[0-9a-f]{12}\\.tmp$`);
    let names = [];
    try {
      names = await fsp.readdir(dir);
    } catch {
      return;
    }
    for (const name of names.filter((n) => pattern.test(n))) {
      await fsp.rm(path.join(dir, name), { force: true }).catch((e) => this.log(`left-over ${name} not removed: ${e.message}`));
    }
  }

  keep(id, at, data) {
    const size = Buffer.byteLength(lineOf(id, at, data));
    if (size > this.maxEntryBytes) return false;
    const known = this.byId.get(id);
    if (known) {
      this.bytes -= known.size;
      this.byId.delete(id);
    }
    this.byId.set(id, { at, data, size });
    this.bytes += size;
    return true;
  }

  prune() {
    const oldest = this.clock() - this.maxAgeMs;
    for (const [id, entry] of this.byId) {
      if (entry.at >= oldest && this.bytes <= this.maxBytes) break;
      this.byId.delete(id);
      this.bytes -= entry.size;
    }
  }

  // bytes: the message as the library encodes it.
  add(id, bytes) {
    if (this.closed || typeof id !== 'string' || !bytes || bytes.length === 0) return this.writes;
    const at = this.clock();
    const data = Buffer.from(bytes).toString('base64');
    if (!this.keep(id, at, data)) {
      this.log(`sent message ${id} not kept for resends: larger than ${this.maxEntryBytes} bytes`);
      return this.writes;
    }
    this.prune();
    const line = lineOf(id, at, data);
    this.lines += 1;
    const whole = this.lines > 2 * Math.max(this.byId.size, 1) + 100;
    if (whole) this.lines = this.byId.size;
    this.writes = this.writes
      .then(() => {
        // Once the pairing is forgotten nothing more lands in its folder (nor in a new
        // one made under the same name).
        if (this.closed) return undefined;
        return whole ? this.compact() : fsp.appendFile(this.file, line, { mode: 0o600 });
      })
      .catch((e) => this.log(`sent message not kept: ${e.message}`));
    return this.writes;
  }

  // The file rewritten with what is kept now.
  async compact() {
    if (this.closed) return;
    const text = [...this.byId].map(([id, { at, data }]) => lineOf(id, at, data)).join('');
    await writePrivateFile(this.file, text).catch((e) => this.log(`sent messages not kept: ${e.message}`));
  }

  // No more writes; resolves once the ones under way have ended.
  close() {
    this.closed = true;
    return this.writes;
  }

  // The encoded message sent under this id, or null.
  get(id) {
    if (this.closed) return null;
    const entry = this.byId.get(id);
    if (!entry) return null;
    if (entry.at < this.clock() - this.maxAgeMs) return null;
    return Buffer.from(entry.data, 'base64');
  }

  get size() {
    return this.byId.size;
  }
}

module.exports = { SentMessages, MAX_AGE_MS, MAX_BYTES, MAX_ENTRY_SHARE };
