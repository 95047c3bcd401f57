'use strict';
// The messages an instance received, for the poll of /messages/recent/. Each gets a
// receipt time unique and increasing within the instance (a tie moves on by a
// millisecond), so a client that asks again with the newest receipt time it got loses
// nothing and repeats nothing. Bounded by age and count.
const MAX_AGE_MS = 60 * 60 * 1000;
const MAX_COUNT = 1000;

class RecentMessages {
  constructor({ maxAgeMs = MAX_AGE_MS, maxCount = MAX_COUNT, clock = Date.now } = {}) {
    this.maxAgeMs = maxAgeMs;
    this.maxCount = maxCount;
    this.clock = clock;
    this.entries = []; // { at: ms, record }, oldest first
    this.lastAt = -Infinity;
  }

  add(message) {
    const at = Math.max(this.clock(), this.lastAt + 1);
    this.lastAt = at;
    const record = { ...message, receivedAt: new Date(at).toISOString() };
    this.entries.push({ at, record });
    if (this.entries.length > this.maxCount) this.entries.splice(0, this.entries.length - this.maxCount);
    this.prune();
    return record;
  }

  // Messages received strictly after sinceMs, oldest first.
  after(sinceMs) {
    this.prune();
    let lo = 0;
    let hi = this.entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.entries[mid].at <= sinceMs) lo = mid + 1; else hi = mid;
    }
    return this.entries.slice(lo).map((e) => e.record);
  }

  prune() {
    const oldest = this.clock() - this.maxAgeMs;
    let drop = 0;
    while (drop < this.entries.length && this.entries[drop].at < oldest) drop++;
    if (drop) this.entries.splice(0, drop);
  }

  get size() {
    return this.entries.length;
  }
}

module.exports = { RecentMessages, MAX_AGE_MS, MAX_COUNT };
