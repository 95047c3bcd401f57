'use strict';
// Loads the real AI engine script into a jsdom window with a bridge that hands out a
// token and an API base, the host's HTTP client stand-in of page-http.js, a page clock
// that tests set, and the console lines collected.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { pageHttp } = require('./page-http');

const ENGINE = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'src', 'ai-engine.js'), 'utf8');

function loadEngine({ originMap = {}, timeScale = 1, token = 'tok', apiUrl = 'http://127.0.0.1:8000/api', noHttp = false } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { runScripts: 'dangerously' });
  const w = dom.window;
  const consoleLines = { log: [], warn: [], error: [] };
  for (const level of Object.keys(consoleLines)) w.console[level] = (...args) => consoleLines[level].push(args);
  const http = pageHttp({ originMap, timeScale });
  if (!noHttp) w.__HOST__ = { http: { fetch: http.fetch } };
  const bridge = { token, apiUrl };
  w.morlaneAI = { getToken: async () => bridge.token, getApiUrl: async () => bridge.apiUrl };
  let now = Date.UTC(2025, 0, 31, 12, 0, 0);
  w.Date.now = () => now;
  w.eval(ENGINE);
  // Lines logged at one level, each joined as the console would print it.
  const logged = (level) => consoleLines[level].map((args) => args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' '));
  return {
    w,
    engine: w.aiEngine,
    http,
    bridge,
    consoleLines,
    logged,
    clock: { get: () => now, set: (t) => { now = t; }, advance: (ms) => { now += ms; } },
  };
}

module.exports = { loadEngine };
