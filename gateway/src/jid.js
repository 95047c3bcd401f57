'use strict';
// WhatsApp chat ids as this gateway takes and gives them.
const PERSONAL_SUFFIX = '@s.whatsapp.net';
const GROUP_SUFFIX = '@g.us';
const STATUS_BROADCAST = 'status@broadcast';

const digitsOf = (text) => String(text).replace(/\D/g, '');

// A send target: a full chat id as given, or a number reduced to its digits.
function toChatId(number) {
  if (typeof number !== 'string') return null;
  const trimmed = number.trim();
  if (/^[^@\s]+@[a-z.]+$/i.test(trimmed)) return trimmed;
  const digits = digitsOf(trimmed);
  return digits ? digits + PERSONAL_SUFFIX : null;
}

module.exports = { PERSONAL_SUFFIX, GROUP_SUFFIX, STATUS_BROADCAST, digitsOf, toChatId };
