'use strict';
// A refusal with the HTTP status it answers; anything else thrown is a 500.
class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

module.exports = { HttpError };
