'use strict';
// Bounds on what a local program can make the gateway hold or run: voice-note
// conversions at once, the size of a simulated receipt's message id.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { toVoiceNote, CONVERSIONS_AT_ONCE } = require('../src/backends/baileys/voice-note');
const { start, paired, tempDir } = require('./helpers');

test(`at most ${CONVERSIONS_AT_ONCE} voice-note conversions run at once; the others are refused at once`, { timeout: 30000 }, async () => {
  // A stand-in for ffmpeg that takes a while and says how many of it run together.
  const dir = tempDir();
  const tool = path.join(dir, 'ffmpeg');
  fs.writeFileSync(tool, `#!/bin/sh
d=${JSON.stringify(dir)}
touch "$d/run.$$"
ls "$d" | grep -c '^run\\.' >> "$d/together"
sleep 0.5
for last; do :; done
printf 'OggS' > "$last"
rm -f "$d/run.$$"
`, { mode: 0o700 });
  const outcomes = await Promise.all(Array.from({ length: 8 }, () => toVoiceNote(tool, Buffer.from('webm')).then((b) => b.toString(), (e) => e.message)));
  const converted = outcomes.filter((o) => o === 'OggS').length;
  assert.equal(converted, CONVERSIONS_AT_ONCE, outcomes.join(' | '));
  assert.ok(outcomes.filter((o) => o !== 'OggS').every((o) => o === `${CONVERSIONS_AT_ONCE} voice notes are converting already`), outcomes.join(' | '));
  const together = fs.readFileSync(path.join(dir, 'together'), 'utf8').trim().split('\n').map(Number);
  assert.ok(Math.max(...together) <= CONVERSIONS_AT_ONCE, together.join(' '));
  // Once they are done, the next one runs.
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
