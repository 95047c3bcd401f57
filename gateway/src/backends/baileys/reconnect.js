'use strict';
// What to do when the WhatsApp connection closes, as the library's documentation advises:
// a restart asked for after pairing reconnects at once; a logged-out, forbidden, replaced
// or mismatched device stops; a number not yet paired stops (so an unscanned QR does not
// loop); anything else backs off 1 s, 2 s, 4 s ... up to 30 s, plus up to 250 ms jitter.
const RESTART_REQUIRED = 515;
const LOGGED_OUT = 401;
const STOP = [LOGGED_OUT, 403, 440, 411];

function reconnectDelay({ statusCode, paired, attempt, random = Math.random }) {
  if (statusCode === RESTART_REQUIRED) return 0;
  if (STOP.includes(statusCode)) return false;
  if (!paired) return false;
  return Math.min(1000 * 2 ** Math.max(0, attempt - 1), 30000) + Math.floor(random() * 250);
}

module.exports = { reconnectDelay, LOGGED_OUT, RESTART_REQUIRED };
