'use strict';
// The messages an instance received, for the poll of /messages/recent/. Each poll gets
// the messages no poll had yet, in the order they were received, whatever its `since`:
// a page asks from its own clock when it starts, and what reached the gateway before
// that (WhatsApp delivers what customers wrote meanwhile right after a reconnect) must
// still reach it, while what a poll had must not come again, whatever the clock did.
// Bounded by age, count and bytes; one poll answers at most pollMaxBytes (oldest first),
// the next poll gets the rest. Each message is kept as its JSON text: memory follows the
// bytes counted, and a poll answer is joined from the texts without writing them again.
const { nextReceiptTime } = require('./receipt-clock');

const MAX_AGE_MS = 60 * 60 * 1000;
const MAX_COUNT = 10000;
const MAX_BYTES = 32 * 1024 * 1024;
const POLL_MAX_BYTES = 4 * 1024 * 1024; // arrives well within the client's 5 s

class RecentMessages {
  // stamp: gives the receipt time of each new message; by default the clock, moved on by
  // a millisecond on a tie or a small step back (receipt-clock.js).
  // onDrop(count, reason): messages dropped before any poll had them. journal: where each
  // message and each poll's reach are written as they happen (received-journal.js).
  constructor({
    maxAgeMs = MAX_AGE_MS, maxCount = MAX_COUNT, maxBytes = MAX_BYTES, pollMaxBytes = POLL_MAX_BYTES,
    clock = Date.now, stamp = null, onDrop = () => {}, journal = null,
  } = {}) {
    this.maxAgeMs = maxAgeMs;
    this.maxCount = maxCount;
    this.maxBytes = maxBytes;
    this.pollMaxBytes = pollMaxBytes;
    this.clock = clock;
    this.lastAt = -Infinity;
    this.stamp = stamp || (() => nextReceiptTime(this.clock(), this.lastAt));
    this.onDrop = onDrop;
    this.entries = []; // { seq, at: ms, json, bytes }, in the order received, from `head`
    this.head = 0;
    this.bytes = 0;
    this.nextSeq = 0; // the place of the next message in the order received
    this.handedSeq = -1; // polls had every message up to this place
    this.journal = journal;
    if (journal) journal.bind(() => this.journalLines());
  }

  // What the journal held at start: the messages come back in order, bounded as ever;
  // those no poll had go to the next polls.
  restore({ entries, handedSeq, nextSeq, newest }) {
    for (const e of entries) {
      if (this.entries.length && e.seq <= this.entries.at(-1).seq) continue;
      this.entries.push(e);
      this.bytes += e.bytes;
    }
    this.nextSeq = Math.max(this.nextSeq, nextSeq, this.size ? this.entries.at(-1).seq + 1 : 0);
    this.handedSeq = Math.max(this.handedSeq, handedSeq);
    this.lastAt = Math.max(this.lastAt, newest);
    let unread = 0;
    while (this.size > this.maxCount || this.bytes > this.maxBytes) {
      if (this.dropOldest()) unread++;
    }
    if (unread) this.onDrop(unread, `over ${this.maxCount} messages or ${this.maxBytes} bytes`);
    this.prune();
  }

  // The journal's lines for what the buffer holds now.
  journalLines() {
    const lines = [`S ${this.size ? this.entries[this.head].seq : this.nextSeq}\n`];
    if (Number.isFinite(this.lastAt)) lines.push(`L ${this.lastAt}\n`);
    if (this.handedSeq >= 0) lines.push(`P ${this.handedSeq}\n`);
    for (let i = this.head; i < this.entries.length; i++) lines.push(`M ${this.entries[i].json}\n`);
    return lines;
  }

  // The stored record, or null when it was dropped (too large, or not JSON).
  add(message) {
    const at = this.stamp();
    const record = { ...message, receivedAt: new Date(at).toISOString() };
    let json;
    try {
      json = JSON.stringify(record);
    } catch {
      this.onDrop(1, 'cannot be written as JSON');
      return null;
    }
    const bytes = Buffer.byteLength(json);
    const limit = Math.min(this.maxBytes, this.pollMaxBytes);
    if (bytes > limit) {
      this.onDrop(1, `larger than ${limit} bytes`);
      return null;
    }
    this.lastAt = at;
    this.entries.push({ seq: this.nextSeq++, at, json, bytes });
    this.bytes += bytes;
    let unread = 0;
    while (this.size > this.maxCount || this.bytes > this.maxBytes) {
      if (this.dropOldest()) unread++;
    }
    if (unread) this.onDrop(unread, `over ${this.maxCount} messages or ${this.maxBytes} bytes`);
    this.prune();
    if (this.journal) {
      this.journal.message(json);
      this.journal.compact(this.bytes);
    }
    return record;
  }

  // The messages no poll had yet, oldest first, at most pollMaxBytes of them; from now
  // on they count as had.
  next() {
    return this.take().map((e) => JSON.parse(e.json));
  }

  // The same as one JSON array text, as the poll answers it.
  nextJson() {
    return `[${this.take().map((e) => e.json).join(',')}]`;
  }

  take() {
    this.prune();
    let lo = this.head;
    let hi = this.entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.entries[mid].seq <= this.handedSeq) lo = mid + 1; else hi = mid;
    }
    const out = [];
    let bytes = 0;
    for (let i = lo; i < this.entries.length; i++) {
      const e = this.entries[i];
      if (out.length && bytes + e.bytes > this.pollMaxBytes) break;
      bytes += e.bytes + 1;
      out.push(e);
    }
    if (out.length) {
      this.handedSeq = out.at(-1).seq;
      // Written before the answer leaves: what a poll had never comes back after a start.
      if (this.journal) this.journal.handed(this.handedSeq);
    }
    return out;
  }

  // True when the dropped message had not been answered to any poll.
  dropOldest() {
    const e = this.entries[this.head];
    this.entries[this.head] = undefined;
    this.head++;
    this.bytes -= e.bytes;
    if (this.head > 1024 && this.head * 2 > this.entries.length) {
      this.entries = this.entries.slice(this.head);
      this.head = 0;
    }
    return e.seq > this.handedSeq;
  }

  prune() {
    const oldest = this.clock() - this.maxAgeMs;
    let unread = 0;
    while (this.size && this.entries[this.head].at < oldest) {
      if (this.dropOldest()) unread++;
    }
    if (unread) this.onDrop(unread, `older than ${Math.round(this.maxAgeMs / 60000)} minutes`);
  }

  get size() {
    return this.entries.length - this.head;
  }
}

module.exports = { RecentMessages, MAX_AGE_MS, MAX_COUNT, MAX_BYTES, POLL_MAX_BYTES };
