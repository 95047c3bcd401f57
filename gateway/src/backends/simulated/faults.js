'use strict';
// Faults on demand for the simulated network: requests matching "METHOD /path" (a "*"
// segment matches any one segment, a method "*" any method) answer slowly, with an HTML
// page, with a refusal, or not at all. Control calls (/sim/...) are never affected.
const { HttpError } = require('../../errors');
const { sendJson } = require('../../http-server');
const { optionalText, optionalMs } = require('./fields');

const KINDS = ['delay', 'html', 'error', 'message', 'empty', 'drop'];

function compile(route) {
  const m = typeof route === 'string' && route.length <= 1024 ? /^(\*|[A-Z]+) (\/.*)$/.exec(route) : null;
  if (!m) throw new HttpError(400, 'route must be "METHOD /path", e.g. "POST /message/sendText/*"');
  return { method: m[1], parts: m[2] === '/' ? [] : m[2].slice(1).split('/') };
}

class Faults {
  constructor() {
    this.list = [];
  }

  add(body) {
    const { route, kind, status, times } = body;
    if (!KINDS.includes(kind)) throw new HttpError(400, `kind must be one of ${KINDS.join(', ')}`);
    const compiled = compile(route);
    const ms = optionalMs(body, 'ms', 0);
    const text = optionalText(body, 'text');
    if (status !== undefined && (!Number.isInteger(status) || status < 200 || status > 599)) throw new HttpError(400, 'status must be an HTTP status from 200 to 599');
    if (times !== undefined && (!Number.isInteger(times) || times < 1)) throw new HttpError(400, 'times must be a whole number from 1');
    const fault = { route, ...compiled, kind, ms, status, text, remaining: times === undefined ? Infinity : times };
    this.list.push(fault);
    return { route, kind, ms: fault.ms, status: status || null, times: times === undefined ? null : fault.remaining };
  }

  clear() {
    this.list = [];
  }

  matches(fault, method, segments) {
    if (fault.method !== '*' && fault.method !== method) return false;
    if (fault.parts.length !== segments.length) return false;
    return fault.parts.every((p, i) => p === '*' || p === segments[i]);
  }

  // True when the fault answered (or dropped) the request itself.
  async apply(req, res, pathname) {
    if (pathname === '/sim' || pathname.startsWith('/sim/')) return false;
    const segments = pathname === '/' ? [] : pathname.slice(1).split('/');
    for (const fault of [...this.list]) {
      if (fault.remaining <= 0 || !this.matches(fault, req.method, segments)) continue;
      fault.remaining -= 1;
      if (fault.remaining <= 0) this.list = this.list.filter((f) => f !== fault);
      switch (fault.kind) {
        case 'delay':
          await new Promise((r) => setTimeout(r, fault.ms));
          break;
        case 'html':
          res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
          res.end(fault.text || '<!doctype html><html><body><h1>It works!</h1></body></html>');
          return true;
        case 'error':
          sendJson(res, fault.status || 500, { error: fault.text || 'Simulated failure' });
          return true;
        case 'message':
          sendJson(res, fault.status || 500, { message: fault.text || 'Simulated failure' });
          return true;
        case 'empty':
          res.writeHead(fault.status || 500, { 'Content-Length': 0 });
          res.end();
          return true;
        default:
          req.socket.destroy();
          return true;
      }
    }
    return false;
  }
}

module.exports = { Faults, KINDS };
