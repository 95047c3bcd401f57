'use strict';
// The WhatsApp gateway program as the window reaches it: started by a page as the
// sidecar, on the simulated WhatsApp network, called through the host's HTTP client with
// the installation's key at the client's address (127.0.0.1:8080, mapped to this suite's
// port) while a simulated phone and customer act on the other side.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApp, freePort } = require('./lib/app');
const { gatewayControl } = require('../fakes/gateway');

const NAME = 'Loja São João / 1';
const CUSTOMER = '5511988887777';

describe('WhatsApp gateway from the window', () => {
  let app;
  let sim;
  before(async () => {
    const port = await freePort();
    app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(port), ZELVO_ORIGIN_MAP: `http://127.0.0.1:8080=http://127.0.0.1:${port}` } });
    await app.execute(() => new Promise((resolve, reject) => {
      window.__HOST__.sidecar.spawn('binaries/whatsapp-server', {
        onStdout: (line) => { if (line.includes('listening on')) resolve(); },
      }).catch(reject);
    }));
    sim = gatewayControl({ url: `http://127.0.0.1:${port}`, keyFile: path.join(app.appData, 'gateway.key') });
  });
  after(async () => { if (app) await app.close(); });

  // A gateway call as the page client makes it.
  const call = (method, route, body, key) => app.settle((m, r, b, k) => window.__HOST__.http.fetch('http://127.0.0.1:8080' + r, {
    method: m, headers: { apikey: k || window.__HOST__.gateway.apiKey }, ...(b ? { body: b } : {}), timeout: 10,
  }), method, route, body, key);
  const enc = encodeURIComponent;

  test('the page pairs a number, receives a customer\'s message and answers it', async () => {
    const root = await call('GET', '/');
    assert.equal(root.ok && root.value.ok, true, JSON.stringify(root));
    assert.deepEqual((await call('GET', '/', undefined, 'WRONG')).value, { ok: false, status: 401, data: { error: 'Unauthorized' } });

    const created = (await call('POST', '/instance/create', { instanceName: NAME, qrcode: true, integration: 'WHATSAPP-BAILEYS' })).value;
    assert.equal(created.status, 201);
    assert.match(created.data.qrcode.base64, /^ZELVO-SIM:/);
    await sim.scan({ qr: created.data.qrcode.base64 });
    assert.deepEqual((await call('GET', `/instance/connectionState/${enc(NAME)}`)).value.data, { instance: { instanceName: NAME, state: 'open' } });

    const since = await app.execute(() => new Date().toISOString());
    await sim.write({ instance: NAME, from: CUSTOMER, pushName: 'Ana', text: 'Olá, vocês entregam?' });
    const polled = (await call('GET', `/messages/recent/${enc(NAME)}?since=${enc(since)}`)).value;
    assert.equal(polled.status, 200);
    assert.deepEqual(polled.data.map((m) => [m.key.remoteJid, m.key.fromMe, m.pushName, m.message.conversation]),
      [[CUSTOMER + '@s.whatsapp.net', false, 'Ana', 'Olá, vocês entregam?']]);

    const sent = (await call('POST', `/message/sendText/${enc(NAME)}`, { number: CUSTOMER + '@s.whatsapp.net', text: 'Entregamos sim! 😊' })).value;
    assert.equal(sent.status, 201);
    const inbox = await sim.inbox(CUSTOMER);
    assert.deepEqual(inbox.map((m) => [m.id, m.message.conversation]), [[sent.data.key.id, 'Entregamos sim! 😊']]);
    assert.equal((await call('GET', `/message/status/${enc(NAME)}/${enc(sent.data.key.id)}`)).value.data.status >= 1, true);
  });
});
