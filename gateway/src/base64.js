'use strict';
// Base64 as the API takes media: the standard alphabet, padded to whole groups of four,
// line breaks and blanks allowed between characters. Checked in one pass without a
// regular expression, so a 16 MiB file (22 MB of text) costs one loop and no stack.
const LETTER = 1;
const BLANK = 2;
const PAD = 3; // '='
const KIND = new Uint8Array(128); // 0: not base64
for (const c of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/') KIND[c.charCodeAt(0)] = LETTER;
for (const c of ' \t\n\v\f\r') KIND[c.charCodeAt(0)] = BLANK;
KIND[0x3d] = PAD;

function isBase64(text) {
  if (typeof text !== 'string') return false;
  // Only ASCII can be base64; then each character is one byte, and bytes are quick to walk.
  if (Buffer.byteLength(text, 'utf8') !== text.length) return false;
  const bytes = Buffer.from(text, 'latin1');
  let count = 0; // characters outside blanks
  let padding = 0;
  for (let i = 0; i < bytes.length; i++) {
    const kind = KIND[bytes[i]];
    if (kind === LETTER && padding === 0) count++;
    else if (kind === PAD) { padding++; count++; }
    else if (kind !== BLANK) return false; // not of the alphabet, or a letter after padding
  }
  return count > 0 && count % 4 === 0 && padding <= 2;
}

// The bytes of base64 media, or null when the text is not base64.
function decodeBase64(text) {
  return isBase64(text) ? Buffer.from(text, 'base64') : null;
}

module.exports = { isBase64, decodeBase64 };
