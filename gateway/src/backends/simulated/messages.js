'use strict';
// The WhatsApp message records a simulated customer can write, shaped as WhatsApp Web
// gives them (key, pushName, message content, timestamp).
const crypto = require('node:crypto');
const { HttpError } = require('../../errors');
const { PERSONAL_SUFFIX, STATUS_BROADCAST } = require('../../jid');
const { optionalText, phoneDigits, optionalGroup } = require('./fields');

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

// body: { from, type = 'text', text, caption, fileName, mimetype, pushName, chat = 'private' (or group, status, lid), group },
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
  };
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
    message: content(type, w),
    messageTimestamp: Math.floor(nowMs / 1000),
  };
}

// What this number sends, as the socket reports its own messages.
function ownMessage(jid, message, nowMs) {
  return { key: { remoteJid: jid, fromMe: true, id: messageId() }, message, messageTimestamp: Math.floor(nowMs / 1000), status: 1 };
}

function mediaContent({ mediatype, mimetype, fileName, caption }) {
  const withCaption = caption ? { caption } : {};
  switch (mediatype) {
    case 'image': return { imageMessage: { mimetype: mimetype || 'image/jpeg', ...withCaption } };
    case 'video': return { videoMessage: { mimetype: mimetype || 'video/mp4', ...withCaption } };
    case 'audio': return { audioMessage: { mimetype: mimetype || 'audio/ogg; codecs=opus' } };
    default: return { documentMessage: { mimetype: mimetype || 'application/octet-stream', fileName: fileName || 'arquivo', ...withCaption } };
  }
}

module.exports = { customerMessage, ownMessage, mediaContent, messageId, lidOf, DEFAULT_GROUP };
