'use strict';
// A first fake of the local WhatsApp gateway: loopback 127.0.0.1:8080, every request
// must carry the header `apikey` equal to this installation's gateway.key.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startFake } = require('../lib');

const BUNDLE_ID = 'com.erpbrenvikplus.zelvo-vove';

function defaultKeyFile() {
  const xdg = process.env.XDG_DATA_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), '.local', 'share');
  return path.join(base, BUNDLE_ID, 'gateway.key');
}

// Read on every request: the app may create the key after the fake started.
function readKey(file) {
  try { return fs.readFileSync(file, 'utf8').trim(); } catch { return ''; }
}

async function startGatewayFake({ port = 8080, host = '127.0.0.1', keyFile = defaultKeyFile() } = {}) {
  const fake = await startFake({ port, host, name: 'gateway' });
  fake.keyFile = keyFile;
  // Checked before any route: a wrong or missing key is refused like the real gateway does.
  const authorized = (req) => {
    const key = readKey(fake.keyFile);
    return key !== '' && req.headers.apikey === key;
  };
  fake.guard = (answer) => async (req) => {
    if (!authorized(req)) return { status: 401, json: { status: 401, error: 'Unauthorized', response: { message: 'Unauthorized' } } };
    return typeof answer === 'function' ? answer(req) : answer;
  };
  fake.route('* *', fake.guard({ status: 404, json: { status: 404, error: 'Not Found' } }));
  fake.route('GET /', fake.guard({ status: 200, json: { status: 200, message: 'Welcome to the WhatsApp gateway fake', version: '0.1.0' } }));
  return fake;
}

module.exports = { startGatewayFake, defaultKeyFile };
