'use strict';
// A voice note's length in its bubble: a recorder's live WebM carries no duration and
// this web view's fragmented MP4 says 0, so their players are given the file with the
// length read from its own blocks or fragments; every other audio plays as stored. The
// stored and sent recording is never changed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadContactsPage } = require('./contacts-harness');

// A real Opus voice note of 3.2 s in the form a browser's recorder writes it (segment
// and clusters of unknown size, no seek head, no cues, no duration).
const LIVE_FIXTURE = fs.readFileSync(path.join(__dirname, '..', 'e2e', 'fixtures', 'voice-note-live.webm'));
// 2.44 s recorded by this web view from its mock microphone, as its recorder gives it:
// two file-type boxes, a fragment header without data, a fragment duration of 0.
const WEBKIT_FIXTURE = fs.readFileSync(path.join(__dirname, '..', 'e2e', 'fixtures', 'voice-note-webkit.mp4'));

// ---- A small EBML writer for the shapes recorders write ----
const UNKNOWN = Buffer.from([0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]);
function size(n, width = 1) {
  if (width === 1 && n < 127) return Buffer.from([0x80 | n]);
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(n));
  out[0] = 0x01;
  return out;
}
function el(id, payload, { width = 1, unknown = false } = {}) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.concat(payload);
  return Buffer.concat([Buffer.from(id), unknown ? UNKNOWN : size(body.length, width), body]);
}
const uint = (n, bytes) => { const b = Buffer.alloc(bytes); b.writeUIntBE(n, 0, bytes); return b; };
const ID = {
  ebml: [0x1A, 0x45, 0xDF, 0xA3], docType: [0x42, 0x82], segment: [0x18, 0x53, 0x80, 0x67], seekHead: [0x11, 0x4D, 0x9B, 0x74],
  info: [0x15, 0x49, 0xA9, 0x66], scale: [0x2A, 0xD7, 0xB1], muxingApp: [0x4D, 0x80], duration: [0x44, 0x89],
  tracks: [0x16, 0x54, 0xAE, 0x6B], trackEntry: [0xAE], trackNumber: [0xD7], codec: [0x86],
  cluster: [0x1F, 0x43, 0xB6, 0x75], clusterTime: [0xE7], simpleBlock: [0xA3],
};
// `clusters`: [cluster time, [block offsets]] in milliseconds; every frame `frame` bytes.
function recorderWebm({ clusters, infoWidth = 8, scale = 1000000, duration = null, seekHead = false, frame = 40 }) {
  const info = [el(ID.scale, uint(scale, 3)), el(ID.muxingApp, Buffer.from('Chrome'))];
  if (duration !== null) { const d = Buffer.alloc(8); d.writeDoubleBE(duration); info.push(el(ID.duration, d)); }
  const parts = [];
  if (seekHead) parts.push(el(ID.seekHead, Buffer.alloc(20)));
  parts.push(el(ID.info, info, { width: infoWidth }));
  parts.push(el(ID.tracks, [el(ID.trackEntry, [el(ID.trackNumber, uint(1, 1)), el(ID.codec, Buffer.from('A_OPUS'))])]));
  for (const [time, offsets] of clusters) {
    const blocks = offsets.map((o) => el(ID.simpleBlock, Buffer.concat([Buffer.from([0x81]), uint(o, 2), Buffer.from([0x80]),
      Buffer.alloc(frame, 0x5A)]), { width: frame > 100 ? 8 : 1 }));
    parts.push(el(ID.cluster, [el(ID.clusterTime, uint(time, time > 65535 ? 4 : time > 255 ? 2 : 1)), ...blocks], { unknown: true }));
  }
  return Buffer.concat([el(ID.ebml, [el(ID.docType, Buffer.from('webm'))]), el(ID.segment, parts, { unknown: true })]);
}
const offsets = (from, to, step) => Array.from({ length: Math.floor((to - from) / step) + 1 }, (_, i) => from + i * step);

// ---- An independent reader for the checks ----
function readVint(b, p, keep) {
  const len = Math.clz32(b[p]) - 23;
  let v = keep ? b[p] : b[p] & (0xFF >> len);
  for (let i = 1; i < len; i++) v = v * 256 + b[p + i];
  return [v, len, len === 8 && b.subarray(p, p + 8).equals(UNKNOWN)];
}
// The Info element's place, its length and the Duration in seconds (null when none).
function infoOf(b) {
  let p = 0;
  for (;;) {
    const [id, il] = readVint(b, p, true);
    const [sz, sl, unknown] = readVint(b, p + il, false);
    const data = p + il + sl;
    if (id === 0x18538067) { p = data; continue; }
    if (id === 0x1549A966) {
      let scale = 1000000;
      let duration = null;
      for (let q = data; q < data + sz;) {
        const [cid, cil] = readVint(b, q, true);
        const [csz, csl] = readVint(b, q + cil, false);
        const c = q + cil + csl;
        if (cid === 0x2AD7B1) scale = b.readUIntBE(c, csz);
        if (cid === 0x4489) duration = csz === 8 ? b.readDoubleBE(c) : b.readFloatBE(c);
        q = c + csz;
      }
      return { at: p, end: data + sz, seconds: duration === null ? null : (duration * scale) / 1e9 };
    }
    assert.equal(unknown, false);
    p = data + sz;
  }
}

async function conversationWith(messages) {
  const page = await loadContactsPage({ connections: [{ id: 1, instance_name: 'loja', status: 'connected', agent_id: null }] });
  page.store.addContact({ connection_id: 1, name: 'Ana', phone: '5511911110000' });
  await page.run('loadContacts()');
  const contact = page.store.contacts[0];
  for (const m of messages) page.store.addMessage({ contact_id: contact.id, connection_id: 1, direction: 'outgoing', ...m });
  await page.openContact(contact.id);
  // Media bodies are read after the bubbles are drawn, and players made one per task.
  await page.timers.advance(0);
  return { page, contact };
}
const voiceNote = (bytes, mime = 'audio/webm') => ({
  message_type: 'audio', content: '🎵 Áudio', media_base64: Buffer.from(bytes).toString('base64'), media_mime: mime,
  media_filename: 'audio_1765000000000.webm',
});
const playerSources = (page) => [...page.$('chatMessages').querySelectorAll('.msg-audio audio')].map((a) => a.getAttribute('src'));
const bytesOf = (src) => Buffer.from(src.slice(src.indexOf(',') + 1), 'base64');

test('a recorder\'s WebM without a duration plays with the length of its blocks; the audio stays byte for byte', async () => {
  const cases = [
    ['a real Opus voice note', LIVE_FIXTURE, 3.221],
    ['two live clusters, 20 ms frames', recorderWebm({ clusters: [[0, offsets(0, 980, 20)], [1000, offsets(0, 1480, 20)]] }), 2.5],
    ['a one-byte info size', recorderWebm({ infoWidth: 1, clusters: [[0, offsets(0, 5980, 20)]] }), 6],
    ['a time scale of 10 ms', recorderWebm({ scale: 10000000, clusters: [[0, offsets(0, 98, 2)]] }), 1],
    ['a 65 s note across 300 ms clusters', recorderWebm({ clusters: offsets(0, 64800, 300).map((t) => [t, offsets(0, 280, 20)]) }), 65.1],
  ];
  for (const [name, bytes, seconds] of cases) {
    const { page } = await conversationWith([voiceNote(bytes)]);
    const [src] = playerSources(page);
    assert.ok(src.startsWith('data:audio/webm;base64,'), name);
    const out = bytesOf(src);
    const before = infoOf(bytes);
    const after = infoOf(out);
    assert.equal(before.seconds, null, name);
    assert.ok(Math.abs(after.seconds - seconds) < 0.001, `${name}: ${after.seconds}`);
    // Only the info grew; what comes before and after it is the file as recorded.
    assert.ok(out.subarray(0, before.at).equals(bytes.subarray(0, before.at)), name);
    assert.ok(out.subarray(after.end).equals(bytes.subarray(before.end)), name);
    assert.equal(page.$('chatMessages').querySelector('.msg-caption').textContent, '🎵 Áudio', name);
  }
});

test('any other audio plays as stored', async () => {
  const withDuration = recorderWebm({ duration: 2500, clusters: [[0, offsets(0, 2480, 20)]] });
  const cases = [
    ['a WebM that has its duration', voiceNote(withDuration)],
    ['a WebM with a seek head (its byte places must not move)', voiceNote(recorderWebm({ seekHead: true, clusters: [[0, offsets(0, 980, 20)]] }))],
    ['a WebM cut inside its header', voiceNote(LIVE_FIXTURE.subarray(0, 120))],
    ['a WebM with no block', voiceNote(recorderWebm({ clusters: [] }))],
    ['the magic number and then garbage', voiceNote(Buffer.concat([LIVE_FIXTURE.subarray(0, 4), Buffer.alloc(64, 0xFF)]))],
    ['an Ogg voice note from the customer', { ...voiceNote(Buffer.from('OggS\0\x02 fake ogg')), media_mime: 'audio/ogg', direction: 'incoming', content: '[audio]' }],
    ['an MP4 cut inside its first box', voiceNote(Buffer.from('\0\0\0\x20ftypiso6'), 'audio/mp4')],
    ['an MP4 cut inside its first fragment', voiceNote(WEBKIT_FIXTURE.subarray(0, 1000), 'audio/mp4')],
    ['an address', { message_type: 'audio', media_url: 'https://cdn.example/nota.webm', content: '[audio]' }],
  ];
  const { page } = await conversationWith(cases.map(([, m]) => m));
  const sources = playerSources(page);
  cases.forEach(([name, m], i) => {
    const stored = m.media_url || `data:${m.media_mime};base64,${m.media_base64}`;
    assert.equal(sources[i], stored, name);
  });
});

// The top-level boxes of an MP4, and the fragment duration of its header in seconds.
function mp4Of(b) {
  const boxes = [];
  for (let p = 0; p < b.length; p += b.readUInt32BE(p)) boxes.push([b.toString('latin1', p + 4, p + 8), p, b.readUInt32BE(p)]);
  const moov = boxes.find(([t]) => t === 'moov');
  const mvhd = b.indexOf('mvhd', moov[1]) - 4;
  const mehd = b.indexOf('mehd', moov[1]) - 4;
  const ticks = b[mehd + 8] === 1 ? Number(b.readBigUInt64BE(mehd + 12)) : b.readUInt32BE(mehd + 12);
  return { types: boxes.map(([t]) => t), boxes, seconds: ticks / b.readUInt32BE(mvhd + 20) };
}

test('this web view\'s own MP4 recording plays with its length, without the stray boxes', async () => {
  const before = mp4Of(WEBKIT_FIXTURE);
  assert.deepEqual(before.types, ['ftyp', 'ftyp', 'moov', 'moof', 'mdat', 'moof', 'mdat', 'moof', 'moof', 'mdat']);
  assert.equal(before.seconds, 0);
  const { page } = await conversationWith([voiceNote(WEBKIT_FIXTURE, 'audio/mp4')]);
  const [src] = playerSources(page);
  assert.ok(src.startsWith('data:audio/mp4;base64,'));
  const out = bytesOf(src);
  const after = mp4Of(out);
  assert.deepEqual(after.types, ['ftyp', 'moov', 'moof', 'mdat', 'moof', 'mdat', 'moof', 'mdat']);
  // 43 + 43 + 19 frames of 1024 samples at 44.1 kHz, from the first at 1 tick.
  assert.ok(Math.abs(after.seconds - 107521 / 44100) < 1 / 1800, String(after.seconds));
  // Every box kept is the recorder's own, byte for byte, the header's duration aside.
  const kept = before.boxes.filter((box, i) => ![1, 7].includes(i));
  const parts = kept.map(([t, at, size]) => WEBKIT_FIXTURE.subarray(at, at + size));
  const moovAt = after.boxes[1][1];
  const mehd = out.indexOf('mehd', moovAt) - 4;
  const restored = Buffer.from(out);
  restored.fill(0, mehd + 12, mehd + 20);
  assert.ok(restored.equals(Buffer.concat(parts)));
  // The mended file is left as it is.
  const again = await conversationWith([voiceNote(out, 'audio/mp4')]);
  assert.equal(playerSources(again.page)[0], 'data:audio/mp4;base64,' + out.toString('base64'));
});

test('a 12 MB voice note gets its length without encoding the whole file again', async () => {
  // 40 minutes of 1 KB frames every 200 ms.
  const bytes = recorderWebm({ frame: 1000, clusters: offsets(0, 2399000, 1000).map((t) => [t, [0, 200, 400, 600, 800]]) });
  assert.ok(bytes.length > 12e6, String(bytes.length));
  const { page } = await conversationWith([voiceNote(bytes)]);
  const [src] = playerSources(page);
  const stored = Buffer.from(bytes).toString('base64');
  const info = infoOf(bytesOf(src));
  assert.ok(Math.abs(info.seconds - 2400) < 0.001, String(info.seconds));
  // The text after the new head is the stored text itself.
  const prefix = 'data:audio/webm;base64,'.length;
  assert.equal(src.slice(-1e6), stored.slice(-1e6));
  assert.ok(src.length - prefix - stored.length <= 24);
});

test('a voice note from the recorder: sent and stored as recorded, its bubble knows its length now and when reopened', async () => {
  const { page, contact } = await conversationWith([]);
  const w = page.w;
  const recording = recorderWebm({ clusters: [[0, offsets(0, 980, 20)], [1000, offsets(0, 1180, 20)]] });
  w.navigator.mediaDevices = { getUserMedia: async () => ({ getTracks: () => [{ stop() {} }] }) };
  w.MediaRecorder = class {
    static isTypeSupported(type) { return type === 'audio/webm;codecs=opus'; }
    constructor(stream, options) { this.mimeType = options.mimeType; this.state = 'inactive'; }
    start() { this.state = 'recording'; }
    stop() {
      this.state = 'inactive';
      this.ondataavailable({ data: new w.Blob([new w.Uint8Array(recording)], { type: this.mimeType }) });
    }
  };
  page.click('chatAudioBtn');
  await page.flush();
  await page.timers.advance(2200);
  page.click('audioRecSendBtn');
  await page.flush();
  await page.timers.advance(300);
  const sent = page.gateway.callsOf('sendMedia')[0];
  assert.equal(sent[2], recording.toString('base64'));
  const [[stored]] = page.store.callsOf('saveMessage');
  assert.equal(stored.media_base64, recording.toString('base64'));
  for (const when of ['after sending', 'reopened']) {
    if (when === 'reopened') {
      page.set('renderedMessagesKey', null);
      await page.openContact(contact.id);
    }
    await page.timers.advance(0);
    const players = playerSources(page);
    assert.equal(players.length, 1, when);
    assert.ok(Math.abs(infoOf(bytesOf(players[0])).seconds - 2.2) < 0.001, when);
  }
});
