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

const PERSONAL = '@s.whatsapp.net';
const LID = '@lid';
// A user's chat id without its device ("5511...:3@s.whatsapp.net" is the same chat).
const userJid = (jid) => (typeof jid === 'string' ? jid.replace(/:\d+(?=@)/, '') : jid);

// Private chats may come addressed by their LID; the client reads the phone from the chat
// id, so the phone-number id leads when it is known (given by WhatsApp beside the LID, or
// found in the library's LID mapping: pnJid), and the LID stays beside it. Without a known
// phone the LID stays the chat id, and the client must not read a phone from it.
function keyOf(key, pnJid) {
  const k = plain(key) || {};
  if (typeof k.remoteJid !== 'string' || !k.remoteJid.endsWith(LID)) return k;
  const alt = userJid(k.remoteJidAlt);
  const pn = typeof alt === 'string' && alt.endsWith(PERSONAL) ? alt : userJid(pnJid);
  if (typeof pn === 'string' && pn.endsWith(PERSONAL)) return { ...k, remoteJid: pn, remoteJidAlt: k.remoteJid };
  return k;
}

// A private chat addressed by its LID with no phone-number id beside it.
function needsPhoneOf(msg) {
  const k = (msg && msg.key) || {};
  return typeof k.remoteJid === 'string' && k.remoteJid.endsWith(LID) &&
    !(typeof k.remoteJidAlt === 'string' && userJid(k.remoteJidAlt).endsWith(PERSONAL));
}

// The wrappers the library's proto defines around a content: every field of a Message
// whose type holds a Message of its own (`message`): disappearing, view once, captioned
// documents, edits, group mentions, bot invocations, animated stickers... Read from the
// proto itself, so a newer library's wrappers come off too.
const wrappersByProto = new WeakMap();
function wrapperFields(proto) {
  let fields = wrappersByProto.get(proto);
  if (fields) return fields;
  fields = [];
  for (const field of Object.keys(proto.Message.prototype)) {
    let probe;
    try {
      probe = proto.Message.fromObject({ [field]: { message: { conversation: 'x' } } })[field];
    } catch {
      continue;
    }
    if (probe && typeof probe === 'object' && probe.message && probe.message.conversation === 'x') fields.push(field);
  }
  wrappersByProto.set(proto, fields);
  return fields;
}

// Deeper than this is no phone's doing; such a message is not handed on.
const MAX_WRAPPERS = 16;

// The content inside every wrapper, edits opened; undefined past MAX_WRAPPERS.
function unwrapped(message, lib) {
  const fields = wrapperFields(lib.proto);
  const edit = lib.proto.Message.ProtocolMessage.Type.MESSAGE_EDIT;
  let content = message;
  for (let depth = 0; depth <= MAX_WRAPPERS; depth++) {
    if (!content || typeof content !== 'object') return content;
    const field = fields.find((f) => content[f] && content[f].message);
    const protocol = content.protocolMessage;
    if (field) content = content[field].message;
    else if (protocol && protocol.type === edit && protocol.editedMessage) content = protocol.editedMessage;
    else return content;
  }
  return undefined;
}

// What a person wrote, as the client reads it: the content without the wrappers the
// phone put around it. An edit is handed on as a new message holding the edited content.
// Protocol messages (history-sync notices, key shares, revokes...) and messages without
// any content of their own (a bare key distribution) are null: nothing a person wrote,
// never handed on.
function writtenContent(message, lib) {
  if (!message || !lib || !lib.proto || typeof lib.getContentType !== 'function') return message || null;
  const content = unwrapped(message, lib);
  if (!content || !lib.getContentType(content) || content.protocolMessage) return null;
  return content;
}

// lib: the library, whose unwrapping the content goes through (none: as given).
function messageRecord(msg, { pnJid, lib } = {}) {
  const record = { key: keyOf(msg.key, pnJid) };
  if (msg.pushName) record.pushName = msg.pushName;
  record.message = plain(lib ? writtenContent(msg.message, lib) : msg.message) || {};
  const ts = plain(msg.messageTimestamp);
  if (ts !== undefined) record.messageTimestamp = Number(ts);
  if (Number.isInteger(msg.status)) record.status = msg.status;
  return record;
}

module.exports = { plain, messageRecord, writtenContent, wrapperFields, needsPhoneOf, userJid, MAX_WRAPPERS };
