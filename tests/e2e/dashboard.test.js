'use strict';
// The dashboard shell in the real window: start after sign-in, plan label, page
// switching, an invalid token back to the login page, and sign-out (which also stops
// the gateway process the page started).
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startApp, freePort, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');

const SCREENSHOT = path.join(os.tmpdir(), 'zelvo-e2e', 'dashboard-shell.png');

const AGENT = {
  name: 'Ana', role: 'Atendente de vendas', context: 'Atenda com cordialidade.', ai_engine: 'openai',
  ai_model: 'gpt-4o', ai_api_key: 'sk-test', greeting_message: '', erp_connected: false,
};

const PAGES = [
  ['contacts', 'Contatos'],
  ['connections', 'Conexões WhatsApp'],
  ['intents', 'Intenções com Anexos'],
  ['broadcasts', 'Disparos em Massa'],
  ['settings', 'Configurações do Agente'],
];

function portAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

describe('dashboard shell', () => {
  let app;
  let erp;
  let gatewayPort;

  before(async () => {
    erp = await startErpFakeWhenFree();
    gatewayPort = await freePort();
    app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(gatewayPort) } });
    const stored = await app.settle((agent) => window.morlaneAI.saveAgentProfile(agent), AGENT);
    assert.ok(stored.ok, JSON.stringify(stored));
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });
  beforeEach(() => erp.reset());

  const liveToken = (req) => {
    const token = erp.tokenOf(req);
    return Boolean(token) && erp.tokens.has(token);
  };

  const onPage = (name) => app.waitFor((p) => document.readyState === 'complete' && location.pathname === '/' + p,
    { timeout: 60000, message: `page ${name}` }, name);

  const visiblePages = () => app.execute(() => [...document.querySelectorAll('.page-content')]
    .filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));

  // Signs in through the bridge from whatever page is shown, then opens the dashboard
  // and waits until its start has run.
  async function openDashboard() {
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await onPage('dashboard.html');
    await app.waitFor(() => !document.getElementById('debugBanner') &&
      document.getElementById('userPlan').textContent !== 'Carregando...', { message: 'dashboard started' });
  }

  test('signed in with an agent, the dashboard opens on Contatos with the plan name', async () => {
    await openDashboard();
    assert.equal(await app.title(), 'Zelvo+ - Dashboard');
    assert.equal(await app.text('#userPlan'), DEMO_ACCOUNT.subscription.plan_name);
    assert.deepEqual(await visiblePages(), ['page-contacts']);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.page)),
      ['contacts']);
    const verify = erp.requestsTo('GET', '/api/morlane-ai/verify').at(-1);
    assert.ok(liveToken(verify), verify.headers.authorization);
    assert.deepEqual(await app.execute(() => Object.values(window._agentProfiles).map((a) => a.name)), ['Ana']);
    // Both timers run: the contact refresh keeps its handle.
    assert.notEqual(await app.execute('return pollInterval;'), null);
    // Let the compositor show the finished start before the picture is taken.
    await app.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(300);
    await app.screenshot(SCREENSHOT);
  });

  test('each navigation item shows its page and only that page', async () => {
    for (const [name, heading] of [...PAGES.slice(1), PAGES[0]]) {
      await app.click(`.nav-item[data-page="${name}"]`);
      assert.deepEqual(await visiblePages(), ['page-' + name], name);
      assert.equal(await app.text(`#page-${name} .content-header h1`), heading);
      assert.deepEqual(await app.execute(() => [...document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.page)),
        [name]);
    }
  });

  test('a token the ERP refuses sends the dashboard back to the login page', async () => {
    await openDashboard();
    erp.revokeAll();
    erp.clearRequests();
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await onPage('login.html');
    assert.equal(erp.requestsTo('GET', '/api/morlane-ai/verify').length, 1);
  });

  test('sign-out stops the gateway it started, signs out and shows the login page', async () => {
    await openDashboard();
    assert.equal(await app.execute(() => window.evolutionAPI.startSidecar()), true);
    // The gateway loads its WhatsApp library first: many seconds on a loaded machine.
    for (const end = Date.now() + 90000; !(await portAnswers(gatewayPort));) {
      assert.ok(Date.now() < end, 'the gateway never listened');
      await sleep(100);
    }
    const token = erp.tokenOf(erp.requestsTo('GET', '/api/morlane-ai/verify').at(-1));
    erp.clearRequests();
    await app.click('#logoutBtn');
    await onPage('login.html');
    const logout = erp.requestsTo('POST', '/api/morlane-ai/logout');
    assert.equal(logout.length, 1);
    assert.equal(logout[0].headers.authorization, 'Bearer ' + token);
    assert.equal(erp.tokens.has(token), false);
    assert.deepEqual(await app.invoke('get_token', {}), { ok: true, value: null });
    for (const end = Date.now() + 30000; await portAnswers(gatewayPort);) {
      assert.ok(Date.now() < end, 'the gateway still runs after sign-out');
      await sleep(100);
    }
  });
});
