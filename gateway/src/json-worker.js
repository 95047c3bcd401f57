'use strict';
// Large request bodies are parsed on a worker thread: a 22 MB JSON text takes the thread
// for most of a second, and a poll must not wait that long. The parsed value comes back
// as a structured clone (a copy of its texts, no parse). A base64 field named by the
// route (the media of a send) is checked and decoded there too, and its bytes move back
// without a copy.
const { Worker, isMainThread, parentPort } = require('node:worker_threads');

if (!isMainThread) {
  const { decodeBase64 } = require('./base64');
  parentPort.on('message', ({ id, bytes, base64Field }) => {
    let value;
    try {
      value = JSON.parse(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('utf8'));
    } catch {
      parentPort.postMessage({ id, malformed: true });
      return;
    }
    const text = base64Field && value && typeof value === 'object' ? value[base64Field] : undefined;
    if (typeof text !== 'string' || text === '') {
      parentPort.postMessage({ id, value });
      return;
    }
    const decoded = decodeBase64(text);
    value[base64Field] = 'base64'; // the text stays here; its bytes travel in `decoded`
    const own = decoded && decoded.byteOffset === 0 && decoded.byteLength === decoded.buffer.byteLength;
    parentPort.postMessage({ id, value, decoded: { [base64Field]: decoded } }, own ? [decoded.buffer] : []);
  });
} else {
  class JsonWorker {
    constructor() {
      this.worker = null;
      this.pending = new Map();
      this.nextId = 1;
    }

    start() {
      this.worker = new Worker(__filename);
      this.worker.unref();
      this.worker.on('message', ({ id, value, malformed, decoded }) => {
        const p = this.pending.get(id);
        this.pending.delete(id);
        if (!p) return;
        // Bytes come back as a plain Uint8Array; the back ends take Buffers.
        const bytes = {};
        for (const [k, v] of Object.entries(decoded || {})) bytes[k] = v ? Buffer.from(v.buffer, v.byteOffset, v.byteLength) : null;
        p.resolve({ value, malformed: Boolean(malformed), decoded: decoded ? bytes : null });
      });
      const fail = (e) => {
        for (const p of this.pending.values()) p.reject(e);
        this.pending.clear();
        this.worker = null;
      };
      this.worker.on('error', fail);
      this.worker.on('exit', () => fail(new Error('the JSON worker stopped')));
    }

    // { value, decoded: { [base64Field]: Buffer, or null when not base64 } or null } or
    // { malformed: true }.
    parse(bytes, base64Field = null) {
      if (!this.worker) this.start();
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.pending.set(id, { resolve, reject });
        // A body of its own memory moves to the worker instead of being copied.
        const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
        this.worker.postMessage({ id, bytes, base64Field }, own ? [bytes.buffer] : []);
      });
    }

    close() {
      if (this.worker) this.worker.terminate();
      this.worker = null;
    }
  }
  module.exports = { JsonWorker };
}
