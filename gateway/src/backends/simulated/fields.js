'use strict';
// Checks of the control API's fields: every value that reaches the simulated network or
// a later answer has the type and size it is documented with.
const { HttpError } = require('../../errors');
const { MAX_DIGITS } = require('../../jid');

const MAX_TEXT = 65536; // WhatsApp's own bound on a message text
const MAX_MS = 10 * 60 * 1000;
const GROUP_ID = /^\d{1,20}(?:-\d{1,20})?@g\.us$/;

function optionalText(body, field, max = MAX_TEXT) {
  const value = body[field];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new HttpError(400, `${field} must be a text`);
  if (value.length > max) throw new HttpError(400, `${field} is longer than ${max} characters`);
  return value;
}

// Digits of a phone number given as text or number ("+55 (11) 9..." included).
function phoneDigits(value, field) {
  const digits = typeof value === 'string' || (typeof value === 'number' && Number.isSafeInteger(value) && value > 0)
    ? String(value).replace(/\D/g, '') : '';
  if (!digits || digits.length > MAX_DIGITS || (typeof value === 'string' && value.length > 64)) {
    throw new HttpError(400, `${field} must be a phone number of 1 to ${MAX_DIGITS} digits`);
  }
  return digits;
}

function optionalPhone(body, field) {
  const value = body[field];
  return value === undefined || value === null ? undefined : phoneDigits(value, field);
}

function optionalBoolean(body, field) {
  const value = body[field];
  if (value === undefined) return undefined;
  if (typeof value !== 'boolean') throw new HttpError(400, `${field} must be true or false`);
  return value;
}

function optionalMs(body, field, fallback) {
  const value = body[field];
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0 || value > MAX_MS) {
    throw new HttpError(400, `${field} must be a number of milliseconds from 0 to ${MAX_MS}`);
  }
  return value;
}

function optionalGroup(body, field) {
  const value = optionalText(body, field, 64);
  if (value !== undefined && !GROUP_ID.test(value)) throw new HttpError(400, `${field} must be a group chat id (digits@g.us)`);
  return value;
}

module.exports = { optionalText, phoneDigits, optionalPhone, optionalBoolean, optionalMs, optionalGroup, MAX_TEXT, MAX_MS };
