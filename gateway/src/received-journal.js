'use strict';
// The received messages of each instance also live in a file of their own, so a stop, a
// crash or kill -9 loses none that the gateway took: each message is written as it comes
// (one write, before the back end is told it arrived), and each poll answer writes how far
// the polls got. After a start the messages no poll had come back, in order, bounded like
// the buffer, and the receipt times go on from the newest one given exactly (no margin
// ahead of the clock).
//
// One file per instance, `<sha-256 of the name>.jsonl`, lines of:
//   M <message as JSON, with receivedAt>
//   H <receipt time, ms>   polls were answered up to here
//   L <receipt time, ms>   the newest receipt time given (written when the file is rewritten)
// A line cut by a crash is skipped. The file is rewritten with what the buffer still holds
// once it grows past twice that and a MiB.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const REWRITE_SLACK_BYTES = 1024 * 1024;

const fileOf = (dir, name) => path.join(dir, `${crypto.createHash('sha256').update(name, 'utf8').digest('hex')}.jsonl`);

// What one file holds: entries oldest first ({ at, json, bytes }), the handed mark, the
// newest receipt time in it.
function parseJournal(text) {
  const entries = [];
  let handed = -Infinity;
  let newest = -Infinity;
  let skipped = 0;
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const kind = line[0];
    const rest = line.slice(2);
    if (kind === 'M') {
      let at;
      try { at = Date.parse(JSON.parse(rest).receivedAt); } catch { at = NaN; }
      if (!Number.isSafeInteger(at) || (entries.length && at <= entries.at(-1).at)) { skipped++; continue; }
      entries.push({ at, json: rest, bytes: Buffer.byteLength(rest) });
      newest = Math.max(newest, at);
    } else if (kind === 'H' || kind === 'L') {
      const at = Number(rest);
      if (!Number.isSafeInteger(at)) { skipped++; continue; }
      if (kind === 'H') handed = Math.max(handed, at);
      newest = Math.max(newest, at);
    } else {
      skipped++;
    }
  }
  return { entries, handed, newest, skipped };
}

class ReceivedJournals {
  constructor({ dir, log = () => {} }) {
    this.dir = dir;
    this.log = log;
    this.loaded = new Map(); // file → what it held at start, until its instance takes it
    this.floor = -Infinity; // the newest receipt time any file holds
    this.open = new Set();
    this.load();
  }

  load() {
    let names;
    try {
      names = fs.readdirSync(this.dir);
    } catch (e) {
      if (e.code !== 'ENOENT') this.log(`received messages: cannot read ${this.dir}: ${e.message}`);
      return;
    }
    for (const name of names) {
      if (!name.endsWith('.jsonl')) continue;
      const file = path.join(this.dir, name);
      let held;
      try {
        held = parseJournal(fs.readFileSync(file, 'utf8'));
      } catch (e) {
        this.log(`received messages: cannot read ${file}: ${e.message}`);
        continue;
      }
      if (held.skipped) this.log(`received messages: ${held.skipped} unreadable line(s) skipped in ${file}`);
      this.loaded.set(file, held);
      this.floor = Math.max(this.floor, held.newest);
    }
  }

  // The journal of one instance and what it held at start.
  take(name) {
    const file = fileOf(this.dir, name);
    const held = this.loaded.get(file) || { entries: [], handed: -Infinity, newest: -Infinity };
    this.loaded.delete(file);
    const journal = new Journal(file, name, this.log);
    this.open.add(journal);
    return { held, journal };
  }

  forget(journal) {
    this.open.delete(journal);
  }

  close() {
    for (const j of this.open) j.close();
    this.open.clear();
  }
}

class Journal {
  constructor(file, name, log) {
    this.file = file;
    this.name = name;
    this.log = log;
    this.fd = null;
    this.bytes = 0;
    this.failed = false;
    try {
      this.bytes = fs.statSync(file).size;
    } catch {
      this.bytes = 0;
    }
  }

  write(line) {
    if (this.failed) return;
    try {
      if (this.fd === null) {
        fs.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
        this.fd = fs.openSync(this.file, 'a', 0o600);
      }
      const data = Buffer.from(line);
      fs.writeSync(this.fd, data);
      this.bytes += data.length;
    } catch (e) {
      // Kept in memory all the same; said once.
      this.failed = true;
      this.log(`instance ${this.name}: received messages are no longer written to ${this.file}: ${e.message}`);
    }
  }

  message(json) { this.write(`M ${json}\n`); }

  handed(at) { this.write(`H ${at}\n`); }

  // Rewritten with what the buffer holds once the file is much larger than that.
  compact(liveBytes, lines) {
    if (this.failed || this.bytes <= 2 * liveBytes + REWRITE_SLACK_BYTES) return;
    const tmp = `${this.file}.${crypto.randomBytes(6).toString('hex')}.tmp`;
    try {
      const text = lines().join('');
      fs.writeFileSync(tmp, text, { mode: 0o600 });
      fs.renameSync(tmp, this.file);
      if (this.fd !== null) fs.closeSync(this.fd);
      this.fd = null;
      this.bytes = Buffer.byteLength(text);
    } catch (e) {
      fs.rmSync(tmp, { force: true });
      this.log(`instance ${this.name}: cannot rewrite ${this.file}: ${e.message}`);
    }
  }

  // On disk before the gateway exits.
  close() {
    if (this.fd === null) return;
    try {
      fs.fsyncSync(this.fd);
      fs.closeSync(this.fd);
    } catch { /* closing anyway */ }
    this.fd = null;
  }

  remove() {
    this.close();
    this.failed = true;
    fs.rmSync(this.file, { force: true });
  }
}

module.exports = { ReceivedJournals, parseJournal, fileOf };
