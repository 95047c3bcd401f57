'use strict';
// The type of audio sent without one, read from its first bytes: a phone plays a voice
// note labelled Opus only when it is Opus, so nothing else is labelled so.
const startsWith = (data, text, at = 0) => data.length >= at + text.length && data.toString('latin1', at, at + text.length) === text;

function audioTypeOf(data) {
  const b = Buffer.isBuffer(data) ? data : Buffer.from(data || []);
  if (startsWith(b, 'OggS')) return b.subarray(0, 256).includes('OpusHead') ? 'audio/ogg; codecs=opus' : 'audio/ogg';
  if (startsWith(b, 'ID3') || (b.length >= 2 && b[0] === 0xff && (b[1] & 0xe0) === 0xe0 && (b[1] & 0x06) !== 0)) return 'audio/mpeg';
  if (b.length >= 2 && b[0] === 0xff && (b[1] & 0xf6) === 0xf0) return 'audio/aac';
  if (startsWith(b, 'ftyp', 4)) return 'audio/mp4';
  if (startsWith(b, 'RIFF') && startsWith(b, 'WAVE', 8)) return 'audio/wav';
  if (b.length >= 4 && b.readUInt32BE(0) === 0x1a45dfa3) return 'audio/webm';
  if (startsWith(b, '#!AMR')) return 'audio/amr';
  if (startsWith(b, 'fLaC')) return 'audio/flac';
  return 'application/octet-stream';
}

module.exports = { audioTypeOf };
