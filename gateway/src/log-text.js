'use strict';
// Log lines hold instance names and texts that came from outside. Control characters
// and line separators are written as escapes, so a name with a line break in it cannot
// forge a log line of its own; bidirectional controls (U+202E and the like) are escaped
// too, so they cannot make a line read otherwise than it is.
// eslint-disable-next-line no-control-regex
const BREAKING = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;

function oneLine(text) {
  return String(text).replace(BREAKING, (c) => {
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    return `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;
  });
}

module.exports = { oneLine };
