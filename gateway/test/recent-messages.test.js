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
