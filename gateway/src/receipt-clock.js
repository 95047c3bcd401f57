'use strict';
// Receipt times for every instance: unique and increasing while the clock goes on, and
// after the times given before a restart. A tie, or a clock a little behind the last
// time given (up to `marginMs`, a small correction), moves on by a millisecond; a clock
// set back further (a wrong clock put right) is followed, so receipt times tell the time
// again. Polls go by the order messages were received in, never by these times
// (recent-messages.js), so a step back neither hides nor repeats a message.
//
// The file keeps a mark ahead of every time handed out (by `marginMs`), written before
// a time past the old mark is handed out; so it is written about once a margin, and a
// crash right after a write still leaves a mark above everything answered.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const MARGIN_MS = 60 * 1000;
// The last instant a receipt time may take: it is written as ISO 8601 with a four-digit
// year, and a mark past it (or before 1970) is not one this gateway wrote.
const LATEST_MS = Date.UTC(9999, 0, 1);

const validMark = (mark) => Number.isSafeInteger(mark) && mark >= 0 && mark <= LATEST_MS;

// The receipt time after `last` for a clock reading `now`.
const nextReceiptTime = (now, last, marginMs = MARGIN_MS) => (now > last || last - now > marginMs ? now : last + 1);

class ReceiptClock {
  // floor: the newest receipt time given before, known exactly (the received messages'
  // files); then times go on from it rather than from the mark, which may be up to a
  // margin ahead of the clock: a page that starts then asks from its clock and would get
  // again what another page had.
  constructor({ file = null, clock = Date.now, marginMs = MARGIN_MS, log = () => {}, floor = -Infinity } = {}) {
    this.file = file;
    this.clock = clock;
    this.marginMs = marginMs;
    this.log = log;
    this.last = -Infinity;
    this.stored = -Infinity;
    if (file) this.load();
    if (validMark(floor)) this.last = floor;
  }

  load() {
    let raw;
    try {
      raw = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code !== 'ENOENT') this.log(`receipt times: cannot read ${this.file}: ${e.message}`);
      return;
    }
    let mark;
    try { mark = JSON.parse(raw).after; } catch { mark = undefined; }
    if (!validMark(mark)) {
      this.log(`receipt times: ${this.file} is unreadable or holds no valid time (${raw.length > 80 ? `${raw.slice(0, 80)}...` : raw}); it is dropped and receipt times follow the clock from now`);
      this.stored = -Infinity;
      return;
    }
    this.last = mark;
    this.stored = mark;
  }

  save(mark) {
    const dir = path.dirname(this.file);
    const tmp = path.join(dir, `.${path.basename(this.file)}.${crypto.randomBytes(6).toString('hex')}.tmp`);
    this.stored = mark; // a failed write is tried again one margin later, not per message
    try {
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(tmp, JSON.stringify({ after: mark }), { mode: 0o600 });
      fs.renameSync(tmp, this.file);
    } catch (e) {
      fs.rmSync(tmp, { force: true });
      this.log(`receipt times: cannot write ${this.file}: ${e.message}`);
    }
  }

  // The next receipt time, in ms.
  next() {
    let at = nextReceiptTime(this.clock(), this.last, this.marginMs);
    // Only a clock gone wild gets here; receipt times then follow it again.
    if (!validMark(at)) at = Math.min(Math.max(Date.now(), 0), LATEST_MS);
    this.last = at;
    if (this.file && at >= this.stored) this.save(at + this.marginMs);
    return at;
  }
}

module.exports = { ReceiptClock, nextReceiptTime, MARGIN_MS, LATEST_MS };
