'use strict';
// A shop on the dashboard with one connection ("loja") paired on the simulated network
// and listened on: the set-up every suite of the automatic answer starts from.
const assert = require('node:assert/strict');
const path = require('node:path');
const { startApp } = require('./app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../../fakes/erp');
const { startOpenAIFake } = require('../../fakes/ai');
const { gatewayControl } = require('../../fakes/gateway');

// `prepareAI(openai)` sets the vendor fake's answers before the app starts; `settings`
// are stored before sign-in; `ready` is waited for on the dashboard besides its handler.
async function startPairedShop({ agent, prepareAI = () => {}, settings = {}, ready = null } = {}) {
  const erp = await startErpFakeWhenFree();
  const openai = await startOpenAIFake();
  prepareAI(openai);
  const app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url}` } });
  const shop = {
    app, erp, openai, gw: null, connId: null,
    async close() {
      await app.close();
      for (const f of [erp, openai]) await f.close();
    },
  };
  try {
    const stored = await app.settle((a) => window.morlaneAI.saveAgentProfile(a), agent);
    assert.ok(stored.ok, JSON.stringify(stored));
    for (const [key, value] of Object.entries(settings)) {
      const saved = await app.invoke('save_setting', { key, value });
      assert.ok(saved.ok, JSON.stringify(saved));
    }
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      window.messageHandler && typeof connectWhatsApp === 'function', { timeout: 15000, message: 'dashboard started' });
    if (ready) await app.waitFor(ready, { timeout: 15000, message: 'dashboard loaded' });

    // Pairing through the connections page starts the listener.
    shop.connId = await app.execute(async () => {
      const conn = await morlaneAI.createConnection('loja', 1);
      await loadConnections();
      connectWhatsApp(conn.id, 'loja');
      return conn.id;
    });
    await app.waitFor(() => !document.getElementById('qrModal').classList.contains('hidden'), { timeout: 40000, message: 'QR shown' });
    shop.gw = gatewayControl({ url: 'http://127.0.0.1:8080', keyFile: path.join(app.appData, 'gateway.key') });
    await shop.gw.scan({ instance: 'loja' });
    await app.waitFor((id) => window.messageHandler._listening[id + ':loja'] === true, { timeout: 15000, message: 'listening' }, shop.connId);
    return shop;
  } catch (e) {
    await shop.close().catch(() => {});
    throw e;
  }
}

module.exports = { startPairedShop };
