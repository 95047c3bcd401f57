'use strict';
// Bounds on what a local program can make the gateway hold or run: voice-note
// conversions at once, the size of a simulated receipt's message id.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { toVoiceNote, CONVERSIONS_AT_ONCE } = require('../src/backends/baileys/voice-note');
const { start, paired, tempDir, until } = require('./helpers');

test(`at most ${CONVERSIONS_AT_ONCE} voice-note conversions run at once; the next wait their turn and convert`, { timeout: 30000 }, async () => {
  // A stand-in for ffmpeg that says how many of it run together and holds until told to go.
  const dir = tempDir();
  const tool = path.join(dir, 'ffmpeg');
  fs.writeFileSync(tool, `#!/bin/sh
for last; do :; done
d=${JSON.stringify(dir)}
: > "$d/run.$$"
set -- "$d"/run.*
echo $# >> "$d/together"
while [ ! -f "$d/go" ]; do sleep 0.02; done
printf 'OggS' > "$last"
rm -f "$d/run.$$"
`, { mode: 0o700 });
  const running = () => fs.readdirSync(dir).filter((f) => f.startsWith('run.')).length;
  const held = Array.from({ length: 4 * CONVERSIONS_AT_ONCE }, () => toVoiceNote(tool, Buffer.from('webm')).then((b) => b.toString(), (e) => e.message));
  await until(() => running() === CONVERSIONS_AT_ONCE, { timeout: 20000 });
  fs.writeFileSync(path.join(dir, 'go'), '');
  const outcomes = await Promise.all(held);
  assert.deepEqual([...new Set(outcomes)], ['OggS'], 'every one waited its turn and converted');
  const together = fs.readFileSync(path.join(dir, 'together'), 'utf8').trim().split('\n').map(Number);
  assert.equal(together.length, held.length);
  assert.ok(Math.max(...together) <= CONVERSIONS_AT_ONCE, together.join(' '));
  // Once they are done, the next one runs at once.
  assert.equal((await toVoiceNote(tool, Buffer.from('webm'))).toString(), 'OggS');
});

test('a simulated receipt names a message id of at most 256 characters', async () => {
  const g = await start();
  try {
    await paired(g, 'Loja');
    const cases = [
      // [id, status]
      ['A'.repeat(256), 200],
      ['A'.repeat(257), 400],
      ['x'.repeat(8 * 1024 * 1024), 400],
      ['', 400],
    ];
    for (const [id, status] of cases) {
      const r = await g.call('POST', '/sim/instances/Loja/receipts', { id, status: 3 });
      assert.equal(r.status, status, `${id.length} characters`);
    }
  } finally {
    await g.close();
  }
});
