'use strict';
// Messages as the library gives them (protobuf objects with bytes and 64-bit numbers)
// turned into plain JSON: bytes as base64, long numbers as numbers, empty fields left out.
function plain(value) {
  if (value === null || value === undefined) return undefined;
  if (value instanceof Uint8Array) return Buffer.from(value).toString('base64');
  if (typeof value === 'bigint') return Number(value);
  if (typeof value !== 'object') return typeof value === 'function' ? undefined : value;
  if (typeof value.toNumber === 'function' && 'low' in value && 'high' in value) return value.toNumber();
  if (Array.isArray(value)) return value.map(plain).filter((v) => v !== undefined);
  const out = {};
  for (const k of Object.keys(value)) {
    const v = plain(value[k]);
    if (v !== undefined) out[k] = v;
  }
  return out;
}

// Private chats may come addressed by their LID; the client reads the phone from the chat
// id, so the phone-number id leads when WhatsApp gave it, and the LID stays beside it.
function keyOf(key) {
  const k = plain(key) || {};
  if (typeof k.remoteJid === 'string' && k.remoteJid.endsWith('@lid') && typeof k.remoteJidAlt === 'string' && k.remoteJidAlt.endsWith('@s.whatsapp.net')) {
    return { ...k, remoteJid: k.remoteJidAlt, remoteJidAlt: k.remoteJid };
  }
  return k;
}

function messageRecord(msg) {
  const record = { key: keyOf(msg.key) };
  if (msg.pushName) record.pushName = msg.pushName;
  record.message = plain(msg.message) || {};
  const ts = plain(msg.messageTimestamp);
  if (ts !== undefined) record.messageTimestamp = Number(ts);
  if (Number.isInteger(msg.status)) record.status = msg.status;
  return record;
}

module.exports = { plain, messageRecord };
