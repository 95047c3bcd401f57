'use strict';
// Timers of a page under test: nothing runs until `advance` moves the clock; each timer
// that comes due runs in clock order, its promises settled before the next.

const flush = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setImmediate(r));
};

// `frames`: requestAnimationFrame as a 16 ms timer; `clock`: Date.now follows the clock.
function fakeTimers(w, { frames = false, clock = false } = {}) {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + (ms || 0), every });
    return id;
  };
  w.setTimeout = (fn, ms) => add(fn, ms, 0);
  w.setInterval = (fn, ms) => add(fn, ms, ms);
  w.clearTimeout = (id) => timers.delete(id);
  w.clearInterval = (id) => timers.delete(id);
  if (frames) w.requestAnimationFrame = (fn) => add(fn, 16, 0);
  if (clock) {
    const base = Date.now();
    w.Date.now = () => base + now;
  }
  return {
    pending: () => timers.size,
    // The period of every timer (0 for a timeout), and of the intervals alone.
    running: () => [...timers.values()].map((t) => t.every),
    intervals: () => [...timers.values()].filter((t) => t.every).map((t) => t.every),
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
        if (!next) break;
        const [id, t] = next;
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
}

module.exports = { fakeTimers, flush };
