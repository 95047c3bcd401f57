'use strict';
// The gateway's one HTTP layer: loopback only, the installation's key in `apikey` on
// every request, JSON in and out, bodies up to a stated limit.
const http = require('node:http');
const crypto = require('node:crypto');
const { HttpError } = require('./errors');
const { readFileSyncOrEmpty } = require('./private-files');

const BODY_LIMIT = 32 * 1024 * 1024; // a 16 MiB file as base64 with room to spare

// Any local program can connect without the key, so sockets are a resource to defend:
// a request head must arrive whole in time, an idle keep-alive connection is closed,
// and the number of open connections is bounded.
const CONNECTION_LIMITS = {
  headersTimeoutMs: 20 * 1000,
  requestTimeoutMs: 120 * 1000,
  keepAliveTimeoutMs: 5 * 1000,
  checkIntervalMs: 1000,
  maxConnections: 2048,
};

function sameKey(given, key) {
  if (typeof given !== 'string' || key === '') return false;
  const a = Buffer.from(given, 'utf8');
  const b = Buffer.from(key, 'utf8');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// A refusal sent before the body was read ends the connection: the rest of the body is
// never read (a keyless client streaming without end costs nothing).
function refuse(req, res, status, value) {
  if (!req.complete) res.setHeader('Connection', 'close');
  sendJson(res, status, value);
}

function sendJson(res, status, value) {
  sendJsonText(res, status, value === undefined ? '' : JSON.stringify(value));
}

function sendJsonText(res, status, body) {
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
  });
  res.end(body);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, `Request body larger than ${limit} bytes`));
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        req.removeAllListeners('data');
        reject(new HttpError(413, `Request body larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJson(text) {
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw new HttpError(400, 'Malformed JSON body');
  }
}

// routers: tried in order; faults (simulated network only) act on matching requests
// before they are routed.
function createHttpServer({ routers, keyFile, faults = null, log = () => {}, bodyLimit = BODY_LIMIT, limits = {} }) {
  const l = { ...CONNECTION_LIMITS, ...limits };
  const server = http.createServer({
    headersTimeout: l.headersTimeoutMs,
    requestTimeout: l.requestTimeoutMs,
    keepAliveTimeout: l.keepAliveTimeoutMs,
    connectionsCheckingInterval: l.checkIntervalMs,
  }, async (req, res) => {
    // The path as sent: no dot-segment folding, so every segment reaches the router.
    const target = req.url || '/';
    const q = target.indexOf('?');
    const url = { pathname: q < 0 ? target : target.slice(0, q), searchParams: new URLSearchParams(q < 0 ? '' : target.slice(q + 1)) };
    if (!url.pathname.startsWith('/')) {
      refuse(req, res, 400, { error: 'Malformed request target' });
      return;
    }
    // Read on every request: the app may write the key after the gateway started.
    if (!sameKey(req.headers.apikey, readFileSyncOrEmpty(keyFile).trim())) {
      res.setHeader('Connection', 'close');
      sendJson(res, 401, { error: 'Unauthorized' });
      return;
    }
    try {
      if (faults && await faults.apply(req, res, url.pathname)) return;
      let found = null;
      for (const router of routers) {
        found = router.match(req.method, url.pathname);
        if (found) break;
      }
      if (!found) throw new HttpError(404, `No route ${req.method} ${url.pathname}`);
      const body = parseJson(await readBody(req, bodyLimit));
      const answer = await found.handler({ params: found.params, query: url.searchParams, body });
      if (typeof answer.text === 'string') sendJsonText(res, answer.status || 200, answer.text);
      else sendJson(res, answer.status || 200, answer.json);
    } catch (e) {
      if (res.headersSent) return;
      if (e instanceof HttpError) {
        // An unread body over the limit is not drained: the connection ends with the answer.
        if (e.status === 413) res.setHeader('Connection', 'close');
        refuse(req, res, e.status, { error: e.message });
      } else {
        log(`${req.method} ${url.pathname} failed: ${e.stack || e.message}`);
        refuse(req, res, 500, { error: e.message || 'Internal error' });
      }
    }
  });
  server.maxConnections = l.maxConnections;
  return server;
}

function listen(server, port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

module.exports = { createHttpServer, listen, sendJson, BODY_LIMIT, CONNECTION_LIMITS };
