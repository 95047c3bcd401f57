'use strict';
// Base64 as the API takes media: the standard alphabet, padded to whole groups of four,
// line breaks and blanks allowed between characters. Checked in one pass without a
// regular expression, so a 16 MiB file (22 MB of text) costs one loop and no stack.
const ALPHABET = new Uint8Array(128);
for (const c of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/') ALPHABET[c.charCodeAt(0)] = 1;
const WHITESPACE = new Set([0x20, 0x09, 0x0a, 0x0b, 0x0c, 0x0d]);
const PAD = 0x3d; // '='

function isBase64(text) {
  if (typeof text !== 'string') return false;
  let count = 0; // characters outside blanks
  let padding = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (WHITESPACE.has(c)) continue;
    if (c === PAD) {
      padding++;
    } else if (padding > 0 || c >= 128 || !ALPHABET[c]) {
      return false; // a letter after padding, or not of the alphabet
    }
    count++;
  }
  return count > 0 && count % 4 === 0 && padding <= 2;
}

// The bytes of base64 media, or null when the text is not base64.
function decodeBase64(text) {
  return isBase64(text) ? Buffer.from(text, 'base64') : null;
}

module.exports = { isBase64, decodeBase64 };
