'use strict';
// The messages an instance received, for the poll of /messages/recent/. Each gets a
// receipt time unique and increasing within the instance (a tie moves on by a
// millisecond), so a client that asks again with the newest receipt time it got loses
// nothing and repeats nothing. Bounded by age, count and bytes; one poll answers at most
// pollMaxBytes (oldest first), the next poll from its newest receipt time gets the rest.
// Each message is kept as its JSON text: memory follows the bytes counted, and a poll
// answer is joined from the texts without writing the messages again.
const MAX_AGE_MS = 60 * 60 * 1000;
const MAX_COUNT = 10000;
const MAX_BYTES = 32 * 1024 * 1024;
const POLL_MAX_BYTES = 4 * 1024 * 1024; // arrives well within the client's 5 s

class RecentMessages {
  // stamp: gives the receipt time of each new message (unique and increasing); by
  // default the clock, moved on by a millisecond on a tie or a step back.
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
    this.stamp = stamp || (() => Math.max(this.clock(), this.lastAt + 1));
    this.onDrop = onDrop;
    this.entries = []; // { at: ms, json, bytes }, oldest first from `head`
    this.head = 0;
    this.bytes = 0;
    this.handedUpTo = -Infinity; // receipt times up to here were answered or not asked for
    this.journal = journal;
    // After a start, the messages no poll had before it go to the next polls whatever
    // their `since` (a page started after the gateway asks from its own start): polls are
    // answered from here until they reach carryUntil.
    this.carryFrom = null;
    this.carryUntil = null;
  }

  // What the journal held at start: the messages come back in order, bounded as ever;
  // those no poll had are handed to the next polls.
  restore({ entries, handed, newest }) {
    for (const e of entries) {
      if (this.entries.length && e.at <= this.entries.at(-1).at) continue;
      this.entries.push(e);
      this.bytes += e.bytes;
    }
    this.lastAt = Math.max(this.lastAt, newest);
    this.handedUpTo = Math.max(this.handedUpTo, handed);
    let unread = 0;
    while (this.size > this.maxCount || this.bytes > this.maxBytes) {
      if (this.dropOldest()) unread++;
    }
    if (unread) this.onDrop(unread, `over ${this.maxCount} messages or ${this.maxBytes} bytes`);
    this.prune();
    const newestKept = this.size ? this.entries.at(-1).at : -Infinity;
    if (newestKept > this.handedUpTo) {
      this.carryFrom = this.handedUpTo;
      this.carryUntil = newestKept;
    }
  }

  // The journal's lines for what the buffer holds now.
  journalLines() {
    const lines = [];
    if (Number.isFinite(this.lastAt)) lines.push(`L ${this.lastAt}\n`);
    if (Number.isFinite(this.handedUpTo)) lines.push(`H ${this.handedUpTo}\n`);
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
    this.entries.push({ at, json, bytes });
    this.bytes += bytes;
    let unread = 0;
    while (this.size > this.maxCount || this.bytes > this.maxBytes) {
      if (this.dropOldest()) unread++;
    }
    if (unread) this.onDrop(unread, `over ${this.maxCount} messages or ${this.maxBytes} bytes`);
    this.prune();
    if (this.journal) {
      this.journal.message(json);
      this.journal.compact(this.bytes, () => this.journalLines());
    }
    return record;
  }

  // Messages received strictly after sinceMs, oldest first, at most pollMaxBytes of them.
  after(sinceMs) {
    return this.slice(sinceMs).map((e) => JSON.parse(e.json));
  }

  // The same as one JSON array text, as the poll answers it.
  afterJson(sinceMs) {
    return `[${this.slice(sinceMs).map((e) => e.json).join(',')}]`;
  }

  slice(askedSinceMs) {
    this.prune();
    const sinceMs = this.carryFrom === null ? askedSinceMs : Math.min(askedSinceMs, this.carryFrom);
    let lo = this.head;
    let hi = this.entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.entries[mid].at <= sinceMs) lo = mid + 1; else hi = mid;
    }
    const out = [];
    let bytes = 0;
    for (let i = lo; i < this.entries.length; i++) {
      const e = this.entries[i];
      if (out.length && bytes + e.bytes > this.pollMaxBytes) break;
      bytes += e.bytes + 1;
      out.push(e);
    }
    const handed = out.length ? this.entries[lo + out.length - 1].at : sinceMs;
    if (handed > this.handedUpTo) {
      this.handedUpTo = handed;
      // Written before the answer leaves: what a poll had never comes back after a start.
      if (this.journal && out.length) this.journal.handed(handed);
    }
    if (this.carryFrom !== null) {
      if (handed >= this.carryUntil) this.carryFrom = this.carryUntil = null;
      else if (handed > this.carryFrom) this.carryFrom = handed;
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
    return e.at > this.handedUpTo;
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
