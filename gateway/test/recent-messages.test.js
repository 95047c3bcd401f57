'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { RecentMessages } = require('../src/recent-messages');
const { DeliveryStatuses } = require('../src/delivery-statuses');

test('receipt times: a tie moves on by a millisecond, and since answers strictly after', () => {
  let now = Date.parse('2026-01-31T12:00:00.000Z');
  const buffer = new RecentMessages({ clock: () => now });
  const times = ['a', 'b', 'c'].map((id) => buffer.add({ key: { id } }).receivedAt);
  assert.deepEqual(times, ['2026-01-31T12:00:00.000Z', '2026-01-31T12:00:00.001Z', '2026-01-31T12:00:00.002Z']);
  now -= 5000; // the clock stepped back: receipt times still increase
  assert.equal(buffer.add({ key: { id: 'd' } }).receivedAt, '2026-01-31T12:00:00.003Z');
  assert.deepEqual(buffer.after(Date.parse(times[0])).map((m) => m.key.id), ['b', 'c', 'd']);
  assert.deepEqual(buffer.after(Date.parse('2026-01-31T11:59:59.999Z')).map((m) => m.key.id), ['a', 'b', 'c', 'd']);
  assert.deepEqual(buffer.after(Date.parse('2026-01-31T12:00:00.003Z')), []);
});

test('the buffer keeps at most its count and its age', () => {
  let now = 0;
  const buffer = new RecentMessages({ clock: () => now, maxCount: 3, maxAgeMs: 1000 });
  for (let i = 0; i < 5; i++) { now += 100; buffer.add({ i }); }
  assert.deepEqual(buffer.after(-1).map((m) => m.i), [2, 3, 4]);
  now += 850; // the message of 300 ms is now 1050 ms old
  assert.deepEqual(buffer.after(-1).map((m) => m.i), [3, 4]);
  now += 10000;
  assert.equal(buffer.after(-1).length, 0);
  assert.equal(buffer.size, 0);
});

test('the buffer is bounded by bytes too; a poll answers at most its size, the next poll the rest', () => {
  const drops = [];
  const record = (i, size) => ({ i, pad: 'x'.repeat(size) });
  const bytesOf = (list) => Buffer.byteLength(JSON.stringify(list));
  const buffer = new RecentMessages({ maxBytes: 10_000, pollMaxBytes: 3_000, onDrop: (n, why) => drops.push([n, why]) });
  for (let i = 0; i < 10; i++) buffer.add(record(i, 1000));
  // About 1,020 bytes each: the ten do not fit in 10,000 bytes, the oldest went unread.
  const kept = buffer.size;
  assert.ok(kept < 10 && kept >= 8, `kept ${kept}`);
  assert.deepEqual(drops.reduce((n, [c]) => n + c, 0), 10 - kept);
  let since = -Infinity;
  const got = [];
  for (let polls = 0; polls < 10; polls++) {
    const batch = buffer.after(since);
    if (!batch.length) break;
    assert.ok(bytesOf(batch) <= 3_000 + 200, `one answer of ${bytesOf(batch)} bytes`);
    got.push(...batch.map((m) => m.i));
    since = Date.parse(batch.at(-1).receivedAt);
  }
  assert.deepEqual(got, Array.from({ length: kept }, (_, k) => 10 - kept + k));
  // What a poll already had is not counted as lost when it ages out or is pushed out.
  drops.length = 0;
  for (let i = 10; i < 20; i++) buffer.add(record(i, 1000));
  assert.equal(drops.reduce((n, [c]) => n + c, 0), 10 - buffer.size);
});

test('a message the buffer cannot hold or write is dropped and said, and the others stay', () => {
  const drops = [];
  const buffer = new RecentMessages({ pollMaxBytes: 1000, onDrop: (n, why) => drops.push([n, why]) });
  let deep = 'fundo';
  for (let i = 0; i < 200_000; i++) deep = { text: deep };
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  assert.equal(buffer.add({ key: { id: 'a' } }).key.id, 'a');
  for (const bad of [{ big: 'x'.repeat(2000) }, { message: deep }, cyclic]) assert.equal(buffer.add(bad), null);
  assert.equal(buffer.add({ key: { id: 'b' } }).key.id, 'b');
  assert.deepEqual(buffer.after(-Infinity).map((m) => m.key.id), ['a', 'b']);
  assert.deepEqual(drops.map(([n]) => n), [1, 1, 1]);
  assert.match(drops[0][1], /larger than 1000 bytes/);
});

test('delivery codes only move forward, an error always counts, the oldest are forgotten', () => {
  const statuses = new DeliveryStatuses({ max: 2, clock: () => 7 });
  statuses.set('a', 1);
  statuses.set('a', 3);
  statuses.set('a', 2);
  assert.deepEqual(statuses.get('a'), { messageId: 'a', status: 3, updatedAt: 7 });
  statuses.set('a', 0);
  assert.equal(statuses.get('a').status, 0);
  statuses.set('b', 1);
  statuses.set('c', 1);
  assert.deepEqual(statuses.get('a'), { messageId: 'a', status: null, updatedAt: null });
  for (const bad of [6, -1, 1.5, '2']) statuses.set('c', bad);
  assert.equal(statuses.get('c').status, 1);
});

test('kept across a restart: the messages no poll had go to the next polls once, in order, bounded as ever', () => {
  const fs = require('node:fs');
  const { ReceivedJournals } = require('../src/received-journal');
  const { tempDir } = require('./helpers');
  const dir = tempDir();
  let now = Date.parse('2026-01-31T12:00:00.000Z');
  const first = new ReceivedJournals({ dir });
  const a = new RecentMessages({ clock: () => now, journal: first.take('Loja').journal });
  for (const id of ['m1', 'm2', 'm3', 'm4', 'm5']) { now += 10; a.add({ key: { id } }); }
  assert.deepEqual(a.after(-1).slice(0, 5).map((m) => m.key.id), ['m1', 'm2', 'm3', 'm4', 'm5']);
  now += 10;
  a.add({ key: { id: 'm6' } });
  a.add({ key: { id: 'm7' } });
  // As a crash can leave it: a line cut short at the end.
  const file = fs.readdirSync(dir).map((f) => `${dir}/${f}`)[0];
  fs.appendFileSync(file, 'M {"key":{"id":"m8"},"recei');
  first.close();

  const drops = [];
  const second = new ReceivedJournals({ dir, log: (l) => drops.push(l) });
  assert.equal(second.floor, now + 1, 'the newest receipt time given, exactly');
  assert.ok(drops.some((l) => /1 unreadable line/.test(l)), drops.join(' | '));
  const held = new ReceivedJournals({ dir }).take('Loja').held;
  const c = new RecentMessages({ clock: () => now + 1000, journal: null });
  c.restore(held);
  // A new page asks from its own start, after all of them: it gets the two no poll had.
  assert.deepEqual(c.after(now + 1000).map((m) => m.key.id), ['m6', 'm7']);
  assert.deepEqual(c.after(now + 1000), []);
  // A page that goes on from its newest receipt time gets the same, the usual way.
  const d = new RecentMessages({ clock: () => now + 1000 });
  d.restore(held);
  assert.deepEqual(d.after(Date.parse(a.after(-1)[4].receivedAt)).map((m) => m.key.id), ['m6', 'm7']);
  // Bounded as the buffer: of the seven, the newest two stay; the one dropped unpolled is said.
  const lost = [];
  const e = new RecentMessages({ clock: () => now + 1000, maxCount: 1, onDrop: (n, why) => lost.push([n, why]) });
  e.restore(held);
  assert.deepEqual(e.after(now + 1000).map((m) => m.key.id), ['m7']);
  assert.deepEqual(lost, [[1, 'over 1 messages or 33554432 bytes']]);
});
