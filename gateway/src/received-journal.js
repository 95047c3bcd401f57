'use strict';
// The received messages of each instance also live in a file of their own, so a stop, a
// crash or kill -9 loses none that the gateway took: each message is written as it comes
// (one write, before the back end is told it arrived), and each poll answer writes how far
// the polls got, by the order the messages came in. After a start the messages no poll had
// come back, in order, bounded like the buffer.
//
// One file per instance, `<sha-256 of the name>.jsonl`, lines of:
//   M <message as JSON, with receivedAt>   each readable one takes the next place
//   S <place>             the place of the next message (written when the file is rewritten)
//   P <place>             polls had every message up to this place
//   L <receipt time, ms>  the newest receipt time given (written when the file is rewritten)
//   H <receipt time, ms>  (files of earlier versions) polls were answered up to this time
// A line cut by a crash is skipped, and the next write starts a line of its own. The file
// is rewritten with what the buffer still holds once it grows past twice that and a MiB.
//
// A write that fails (a full disk) keeps what it could not write in memory and tries again
// with the next write and on a timer, with the file opened anew; until then the log says
// so once and the instance's state carries a warning.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const REWRITE_SLACK_BYTES = 1024 * 1024;
const RETRY_MS = 1000;
// Past this much unwritten, the file is rewritten from the buffer once it can be.
const PENDING_MAX_BYTES = 8 * 1024 * 1024;
// A receipt time further ahead of the clock than this is not one the clock gave: a
// message dated so is read as received at the start.
const AHEAD_MS = 24 * 60 * 60 * 1000;

const fileOf = (dir, name) => path.join(dir, `${crypto.createHash('sha256').update(name, 'utf8').digest('hex')}.jsonl`);

// What one file holds: entries in the order received ({ seq, at, json, bytes }), the place
// polls reached, the place of the next message, the newest receipt time in it.
function parseJournal(text, now = Date.now()) {
  const entries = [];
  let seq = 0;
  let handedSeq = -1;
  let handedAt = -Infinity;
  let newest = -Infinity;
  let skipped = 0;
  const latest = now + AHEAD_MS;
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const kind = line[0];
    const rest = line.slice(2);
    if (kind === 'M') {
      let record;
      let at;
      try {
        record = JSON.parse(rest);
        at = Date.parse(record.receivedAt);
      } catch { at = NaN; }
      if (!Number.isSafeInteger(at) || line[1] !== ' ') { skipped++; continue; }
      let json = rest;
      if (at > latest) {
        at = now;
        json = JSON.stringify({ ...record, receivedAt: new Date(now).toISOString() });
      }
      entries.push({ seq: seq++, at, json, bytes: Buffer.byteLength(json) });
      newest = Math.max(newest, at);
    } else if ('SPLH'.includes(kind) && line[1] === ' ' && /^\d+$/.test(rest) && Number.isSafeInteger(Number(rest))) {
      const n = Number(rest);
      if (kind === 'S') seq = Math.max(seq, n);
      else if (kind === 'P') handedSeq = Math.max(handedSeq, n);
      else if (n <= latest) {
        if (kind === 'H') handedAt = Math.max(handedAt, n);
        newest = Math.max(newest, n);
      }
    } else {
      skipped++;
    }
  }
  // Files of earlier versions kept the polls' reach as a receipt time.
  for (const e of entries) if (e.at <= handedAt) handedSeq = Math.max(handedSeq, e.seq);
  return { entries, handedSeq, nextSeq: seq, newest, skipped };
}

const EMPTY = { entries: [], handedSeq: -1, nextSeq: 0, newest: -Infinity };

class ReceivedJournals {
  constructor({ dir, log = () => {}, clock = Date.now, fsOps = fs }) {
    this.dir = dir;
    this.log = log;
    this.clock = clock;
    this.fs = fsOps;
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
    const now = this.clock();
    for (const name of names) {
      if (!name.endsWith('.jsonl')) continue;
      const file = path.join(this.dir, name);
      let held;
      try {
        held = parseJournal(fs.readFileSync(file, 'utf8'), now);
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
    const held = this.loaded.get(file) || EMPTY;
    this.loaded.delete(file);
    const journal = new Journal(file, name, this.log, this.fs);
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
  // fsOps: the file calls, so a test can make them fail as a full disk does.
  constructor(file, name, log, fsOps = fs) {
    this.file = file;
    this.name = name;
    this.log = log;
    this.fs = fsOps;
    this.fd = null;
    this.bytes = 0; // what the file holds, every line of it whole
    this.lines = () => []; // what the buffer holds, as the lines of a rewrite
    this.pending = []; // lines not written yet, in order
    this.pendingBytes = 0;
    this.rewrite = false; // too much went unwritten: the file is rewritten from the buffer
    this.failure = null; // why the last write failed, while it does
    this.lastTry = -Infinity;
    this.retryTimer = null;
    this.removed = false;
    this.noRewriteBelow = 0;
  }

  bind(lines) { this.lines = lines; }

  get warning() {
    return this.failure && `received messages cannot be written to disk (${this.failure}); they are kept in memory and written once it can`;
  }

  // The file opened for appending, its last line whole.
  openFile() {
    const f = this.fs;
    f.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
    const fd = f.openSync(this.file, 'a+', 0o600);
    try {
      const size = f.fstatSync(fd).size;
      if (size > 0) {
        const last = Buffer.alloc(1);
        f.readSync(fd, last, 0, 1, size - 1);
        // Cut off by a crash mid-write: the next line must not be glued onto it.
        if (last[0] !== 0x0a) this.writeAll(fd, Buffer.from('\n'));
      }
      this.bytes = f.fstatSync(fd).size;
    } catch (e) {
      f.closeSync(fd);
      throw e;
    }
    this.fd = fd;
  }

  writeAll(fd, data) {
    let done = 0;
    while (done < data.length) done += this.fs.writeSync(fd, data, done, data.length - done);
  }

  write(line) {
    if (this.removed) return;
    if (this.rewrite) {
      this.flush(false);
      return;
    }
    this.pending.push(line);
    this.pendingBytes += Buffer.byteLength(line);
    if (this.failure && this.pendingBytes > PENDING_MAX_BYTES) {
      this.pending = [];
      this.pendingBytes = 0;
      this.rewrite = true;
    }
    this.flush(false);
  }

  // Writes what is pending; a failure takes back a part written and tries again later.
  // While writes fail, a message tries at once when the disk has room for what waits,
  // else at most a few times a second.
  flush(timer) {
    if (this.failure && !timer && !(this.hasRoom() || performance.now() - this.lastTry >= RETRY_MS / 4)) return;
    this.lastTry = performance.now();
    try {
      if (this.rewrite) {
        this.rewriteFile();
      } else {
        if (this.fd === null) this.openFile();
        const data = Buffer.from(this.pending.join(''));
        try {
          this.writeAll(this.fd, data);
        } catch (e) {
          // The file opened anew next time, without the part of a line this one left.
          const fd = this.fd;
          this.fd = null;
          try { this.fs.ftruncateSync(fd, this.bytes); } catch { /* the next open finds a cut line */ }
          try { this.fs.closeSync(fd); } catch { /* gone already */ }
          throw e;
        }
        this.bytes += data.length;
      }
      this.pending = [];
      this.pendingBytes = 0;
      this.recovered();
    } catch (e) {
      this.failed(e);
    }
  }

  hasRoom() {
    if (this.rewrite) return false;
    try {
      const { bavail, bsize } = this.fs.statfsSync(path.dirname(this.file));
      return bavail * bsize >= this.pendingBytes + 4096;
    } catch {
      return false;
    }
  }

  failed(e) {
    const first = !this.failure;
    this.failure = e.code || e.message;
    if (first) {
      this.log(`instance ${this.name}: received messages cannot be written to ${this.file}: ${e.message}; they are kept in memory and written once it can`);
    }
    if (!this.retryTimer) {
      this.retryTimer = setInterval(() => this.flush(true), RETRY_MS);
      this.retryTimer.unref();
    }
  }

  recovered() {
    if (this.retryTimer) clearInterval(this.retryTimer);
    this.retryTimer = null;
    if (!this.failure) return;
    this.failure = null;
    this.log(`instance ${this.name}: received messages are written to ${this.file} again`);
  }

  message(json) { this.write(`M ${json}\n`); }

  handed(seq) { this.write(`P ${seq}\n`); }

  // The file replaced whole by what the buffer holds.
  rewriteFile() {
    const f = this.fs;
    const tmp = `${this.file}.${crypto.randomBytes(6).toString('hex')}.tmp`;
    try {
      const text = Buffer.from(this.lines().join(''));
      f.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
      const fd = f.openSync(tmp, 'w', 0o600);
      try {
        this.writeAll(fd, text);
      } finally {
        f.closeSync(fd);
      }
      f.renameSync(tmp, this.file);
      if (this.fd !== null) f.closeSync(this.fd);
      this.fd = null;
      this.bytes = text.length;
      this.noRewriteBelow = 0;
      this.rewrite = false;
    } catch (e) {
      try { f.rmSync(tmp, { force: true }); } catch { /* nothing to take back */ }
      throw e;
    }
  }

  // Rewritten with what the buffer holds once the file is much larger than that.
  compact(liveBytes) {
    if (this.removed || this.failure || this.bytes <= Math.max(2 * liveBytes + REWRITE_SLACK_BYTES, this.noRewriteBelow)) return;
    try {
      this.rewriteFile();
    } catch (e) {
      // Appending goes on; the next try once the file has grown by a slack more.
      this.noRewriteBelow = this.bytes + REWRITE_SLACK_BYTES;
      this.log(`instance ${this.name}: cannot rewrite ${this.file}: ${e.message}`);
    }
  }

  // On disk before the gateway exits: what could not be written is tried once more.
  close() {
    if (this.failure && !this.removed) this.flush(true);
    if (this.retryTimer) clearInterval(this.retryTimer);
    this.retryTimer = null;
    if (this.fd === null) return;
    try {
      this.fs.fsyncSync(this.fd);
      this.fs.closeSync(this.fd);
    } catch { /* closing anyway */ }
    this.fd = null;
  }

  remove() {
    this.removed = true;
    this.failure = null;
    this.close();
    fs.rmSync(this.file, { force: true });
  }
}

module.exports = { ReceivedJournals, parseJournal, fileOf, RETRY_MS, PENDING_MAX_BYTES, AHEAD_MS };
