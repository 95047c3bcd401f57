'use strict';
// The WhatsApp gateway for tests: the real gateway program (gateway/, through the
// binaries/whatsapp-server launcher) on the simulated WhatsApp network, and a client of
// its control API. See gateway/README.md for the calls.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const LAUNCHER = path.join(ROOT, 'native', 'binaries', 'whatsapp-server');
const BUNDLE_ID = 'com.erpbrenvikplus.zelvo-vove';

function defaultKeyFile(dataHome = process.env.XDG_DATA_HOME) {
  const base = dataHome && path.isAbsolute(dataHome) ? dataHome : path.join(os.homedir(), '.local', 'share');
  return path.join(base, BUNDLE_ID, 'gateway.key');
}

// Calls of the gateway with the installation's key (read on each call, as the app may
// write it late). Answers {status, json, text}.
function gatewayControl({ url, keyFile }) {
  const call = async (method, route, body) => {
    const headers = { apikey: fs.readFileSync(keyFile, 'utf8').trim() };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const res = await fetch(url + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let json;
    try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
    return { status: res.status, json, text };
  };
  const ok = async (method, route, body) => {
    const r = await call(method, route, body);
    if (r.status < 200 || r.status > 299) throw new Error(`${method} ${route}: ${r.status} ${r.text}`);
    return r.json;
  };
  const enc = encodeURIComponent;
  return {
    call,
    overview: () => ok('GET', '/sim'),
    scan: (opts = {}) => ok('POST', '/sim/scan', opts),
    write: (opts) => ok('POST', '/sim/messages', opts),
    inbox: (phone) => ok('GET', `/sim/customers/${enc(phone)}/inbox`),
    setNumber: (phone, fields) => ok('PUT', `/sim/numbers/${enc(phone)}`, fields),
    drop: (instance, reconnectMs) => ok('POST', `/sim/instances/${enc(instance)}/drop`, reconnectMs === undefined ? {} : { reconnectMs }),
    unlink: (instance) => ok('POST', `/sim/instances/${enc(instance)}/unlink`, {}),
    receipt: (instance, id, status) => ok('POST', `/sim/instances/${enc(instance)}/receipts`, { id, status }),
    settings: (values) => ok('PUT', '/sim/settings', values),
    fault: (fault) => ok('POST', '/sim/faults', fault),
    clearFaults: () => ok('DELETE', '/sim/faults'),
  };
}

// Starts the gateway program on the simulated network. dataHome is its XDG_DATA_HOME
// (the app-data folder with gateway.key lies below it); the key file is written when
// missing. port 0 picks a free port.
async function startSimulatedGateway({ port = 0, dataHome, key = '0123456789ABCDEF0123456789ABCDEF', env = {} } = {}) {
  const home = dataHome || fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-gateway-'));
  const keyFile = defaultKeyFile(home);
  if (!fs.existsSync(keyFile)) {
    fs.mkdirSync(path.dirname(keyFile), { recursive: true });
    fs.writeFileSync(keyFile, key, { mode: 0o600 });
  }
  const child = spawn(LAUNCHER, [], {
    env: { ...process.env, XDG_DATA_HOME: home, ZELVO_GATEWAY_BACKEND: 'simulated', ZELVO_GATEWAY_PORT: String(port), ZELVO_SOURCE_DIR: ROOT, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`gateway exited with ${code}: ${stderr}`)));
  });
  return {
    url,
    port: Number(new URL(url).port),
    keyFile,
    dataHome: home,
    child,
    sim: gatewayControl({ url, keyFile }),
    log: () => stderr,
    close: () => new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
      child.once('exit', () => resolve());
      child.kill('SIGTERM');
    }),
  };
}

module.exports = { startSimulatedGateway, gatewayControl, defaultKeyFile };
