'use strict';
// WhatsApp chat ids as this gateway takes and gives them.
const { HttpError } = require('./errors');

const PERSONAL_SUFFIX = '@s.whatsapp.net';
const GROUP_SUFFIX = '@g.us';
const LID_SUFFIX = '@lid';
const STATUS_BROADCAST = 'status@broadcast';
const MAX_DIGITS = 20; // longer than any phone number, group or LID id

const digitsOf = (text) => String(text).replace(/\D/g, '');

// Send targets WhatsApp may receive: a private chat (by phone number or LID) or a group.
// No number or id begins with 0 (a bare 0 is WhatsApp's own server user).
const CHAT_ID = /^([1-9]\d{0,19})@s\.whatsapp\.net$|^([1-9]\d{0,19})@lid$|^[1-9]\d{0,19}(?:-\d{1,20})?@g\.us$/;
const NUMBER = /^\+?(\d+)$/;
// The chats whose messages are handed on: a person's (by phone number or LID, a device
// suffix allowed), a group, or the status broadcast. Channels (@newsletter), broadcast
// lists (<id>@broadcast), Meta AI and every other kind are no person's chat.
const RECEIVED_CHAT = /^\d+(?::\d+)?@(?:s\.whatsapp\.net|lid)$|^\d+(?:-\d+)?@g\.us$/;

const isReceivedChat = (jid) => typeof jid === 'string' && (jid === STATUS_BROADCAST || RECEIVED_CHAT.test(jid));

// A send target: a chat id of the personal, LID or group form as given, or a phone
// number (digits, an optional leading "+") as its personal chat id. Refuses the status
// broadcast (a send there posts a Status) and everything else.
function toChatId(value, field = 'number') {
  // Blanks around are forgiven; a line break or other control character is not a target.
  const trimmed = typeof value === 'string' ? value.replace(/^ +| +$/g, '') : '';
  if (trimmed.toLowerCase() === STATUS_BROADCAST) throw new HttpError(400, `${field} cannot be ${STATUS_BROADCAST}: that would post a Status`);
  const lower = trimmed.includes('@') ? trimmed.toLowerCase() : trimmed;
  if (CHAT_ID.test(lower)) return lower;
  const number = NUMBER.exec(trimmed);
  if (number && number[1].length > MAX_DIGITS) throw new HttpError(400, `${field} has more than ${MAX_DIGITS} digits`);
  if (number && /^[1-9]/.test(number[1])) return number[1] + PERSONAL_SUFFIX;
  throw new HttpError(400, `${field} must be a phone number or a chat id`);
}

module.exports = { PERSONAL_SUFFIX, GROUP_SUFFIX, LID_SUFFIX, STATUS_BROADCAST, MAX_DIGITS, digitsOf, toChatId, isReceivedChat };
