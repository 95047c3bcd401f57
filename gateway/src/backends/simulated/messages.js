'use strict';
// The WhatsApp message records a simulated customer can write, shaped as WhatsApp Web
// gives them (key, pushName, message content, timestamp).
const crypto = require('node:crypto');
const { HttpError } = require('../../errors');
const { PERSONAL_SUFFIX, STATUS_BROADCAST } = require('../../jid');
const { optionalText, phoneDigits, optionalGroup } = require('./fields');
const { audioTypeOf } = require('../baileys/audio-type');

const DEFAULT_GROUP = '120363000000000001@g.us';

const messageId = () => 'SIM' + crypto.randomBytes(10).toString('hex').toUpperCase();
// The LID WhatsApp gives a customer: 15 digits of its own, the same for the same phone.
const lidOf = (digits) => (BigInt('0x' + crypto.createHash('sha256').update(digits).digest('hex').slice(0, 15)) % 10n ** 15n).toString().padStart(15, '1') + '@lid';

function content(type, w) {
  switch (type) {
    case 'text': return { conversation: w.text || '' };
    case 'extendedText': return { extendedTextMessage: { text: w.text || '' } };
    case 'image': return { imageMessage: { mimetype: w.mimetype || 'image/jpeg', ...(w.caption ? { caption: w.caption } : {}) } };
    case 'video': return { videoMessage: { mimetype: w.mimetype || 'video/mp4', seconds: 5, ...(w.caption ? { caption: w.caption } : {}) } };
    case 'audio': return { audioMessage: { mimetype: w.mimetype || 'audio/ogg; codecs=opus', seconds: 3, ptt: true } };
    case 'sticker': return { stickerMessage: { mimetype: 'image/webp' } };
    case 'document': return {
      documentMessage: { mimetype: w.mimetype || 'application/pdf', fileName: w.fileName || 'documento.pdf', ...(w.caption ? { caption: w.caption } : {}) },
    };
    default: throw new HttpError(400, `type must be one of text, extendedText, image, video, audio, sticker, document`);
  }
}

const TYPES = ['text', 'extendedText', 'image', 'video', 'audio', 'sticker', 'document'];
const CHATS = ['private', 'group', 'status', 'lid'];
// The wrappers a phone puts around what it sends: disappearing messages on, view once,
// a document with a caption, an edit of an earlier message (which id: `edits`).
const WRAPPERS = {
  ephemeral: 'ephemeralMessage',
  viewOnce: 'viewOnceMessage',
  viewOnceV2: 'viewOnceMessageV2',
  viewOnceV2Extension: 'viewOnceMessageV2Extension',
  documentWithCaption: 'documentWithCaptionMessage',
};
const WRAPS = [...Object.keys(WRAPPERS), 'edit'];
const MAX_WRAPS = 4; // the library unwraps at most five levels
const MESSAGE_EDIT = 14; // the edit's protocol message type

function wrapsOf(body) {
  const value = body.wrap;
  if (value === undefined || value === null) return [];
  const list = Array.isArray(value) ? value : [value];
  if (list.length > MAX_WRAPS || !list.every((w) => WRAPS.includes(w))) {
    throw new HttpError(400, `wrap must be one of ${WRAPS.join(', ')}, or a list of up to ${MAX_WRAPS} of them (outermost first)`);
  }
  return list;
}

// The content inside its wrappers, the first of the list outermost.
function wrapped(message, wraps, key, edits) {
  let m = message;
  for (const w of [...wraps].reverse()) {
    if (w === 'edit') {
      m = { editedMessage: { message: { protocolMessage: { key: { ...key, id: edits || messageId() }, type: MESSAGE_EDIT, editedMessage: m } } } };
    } else {
      m = { [WRAPPERS[w]]: { message: m } };
    }
  }
  return m;
}

// body: { from, type = 'text', text, caption, fileName, mimetype, pushName, chat = 'private' (or group, status, lid), group,
// wrap, edits },
// each field checked: what is stored here is answered to every later poll.
function customerMessage(body, nowMs) {
  if (body.from === undefined || body.from === null || body.from === '') throw new HttpError(400, 'from must be the customer\'s phone number');
  const from = phoneDigits(body.from, 'from');
  const type = body.type === undefined ? 'text' : body.type;
  if (!TYPES.includes(type)) throw new HttpError(400, `type must be one of ${TYPES.join(', ')}`);
  const chat = body.chat === undefined ? 'private' : body.chat;
  if (!CHATS.includes(chat)) throw new HttpError(400, 'chat must be private, group, status or lid');
  const w = {
    text: optionalText(body, 'text'),
    caption: optionalText(body, 'caption'),
    fileName: optionalText(body, 'fileName', 255),
    mimetype: optionalText(body, 'mimetype', 255),
    pushName: optionalText(body, 'pushName', 256),
    group: optionalGroup(body, 'group'),
    edits: optionalText(body, 'edits', 128),
  };
  const wraps = wrapsOf(body);
  const sender = from + PERSONAL_SUFFIX;
  const key = { remoteJid: sender, fromMe: false, id: messageId() };
  if (chat === 'group') Object.assign(key, { remoteJid: w.group || DEFAULT_GROUP, participant: sender });
  else if (chat === 'status') Object.assign(key, { remoteJid: STATUS_BROADCAST, participant: sender });
  // Addressed by its LID, the phone number unknown (as WhatsApp sends some chats).
  else if (chat === 'lid') Object.assign(key, { remoteJid: lidOf(from), addressingMode: 'lid' });
  else if (chat !== 'private') throw new HttpError(400, 'chat must be private, group, status or lid');
  return {
    key,
    pushName: w.pushName || `Cliente ${from.slice(-4)}`,
    message: wrapped(content(type, w), wraps, key, w.edits),
    messageTimestamp: Math.floor(nowMs / 1000),
  };
}

// What this number sends, as the socket reports its own messages.
function ownMessage(jid, message, nowMs) {
  return { key: { remoteJid: jid, fromMe: true, id: messageId() }, message, messageTimestamp: Math.floor(nowMs / 1000), status: 1 };
}

function mediaContent({ mediatype, data, mimetype, fileName, caption }) {
  const withCaption = caption ? { caption } : {};
  switch (mediatype) {
    case 'image': return { imageMessage: { mimetype: mimetype || 'image/jpeg', ...withCaption } };
    case 'video': return { videoMessage: { mimetype: mimetype || 'video/mp4', ...withCaption } };
    case 'audio': return { audioMessage: { mimetype: mimetype || audioTypeOf(data) } };
    default: return { documentMessage: { mimetype: mimetype || 'application/octet-stream', fileName: fileName || 'arquivo', ...withCaption } };
  }
}

module.exports = { customerMessage, WRAPS, ownMessage, mediaContent, messageId, lidOf, DEFAULT_GROUP };
