'use strict';
// Signing in in the real window against the ERP fake on 127.0.0.1:8000 (the --dev
// API base): the next page, the ERP's refusal, an unreachable ERP, and the page's look.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, freePort } = require('./lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');

const SCREENSHOT = path.join(os.tmpdir(), 'zelvo-e2e', 'login-page.png');
const CONNECTION_TEXT = 'Erro de conexão. Verifique sua internet e tente novamente.';

describe('login page', () => {
  let app;
  let erp;

  before(async () => {
    erp = await startErpFake({ port: 8000 });
    app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(await freePort()) } });
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });

  async function openLogin() {
    if ((await app.url()).replace(/\?.*$/, '') !== 'app://localhost/login.html') {
      await app.execute(() => window.morlaneAI.navigate('login'));
    }
    await app.waitFor(() => location.pathname === '/login.html' && document.readyState === 'complete' &&
      !!window.morlaneAI, { message: 'login page ready' });
  }

  async function signIn(email, password, { enter = false } = {}) {
    for (const css of ['#email', '#password']) await app.wd('POST', `/element/${await app.find(css)}/clear`, {});
    await app.type('#email', email);
    await app.type('#password', enter ? password + '\uE007' : password);
    if (!enter) await app.click('#loginBtn');
  }

  const errorShown = () => app.waitFor(() => {
    const box = document.getElementById('errorMessage');
    return box.style.display === 'flex' && !document.getElementById('loginBtn').disabled &&
      document.getElementById('errorText').textContent;
  }, { message: 'error box' });

  test('the login page at 1280x860 looks as designed', async () => {
    await openLogin();
    assert.equal(await app.execute(() => document.activeElement.id), 'email');
    await app.wd('POST', '/window/rect', { width: 1280, height: 860 });
    // The resize and the logo's load each lay the page out again: measure once both are done.
    await app.waitFor(() => {
      const card = document.querySelector('.login-container').getBoundingClientRect();
      const logo = document.querySelector('.login-header .logo img');
      return logo.complete && logo.naturalWidth > 0 && Math.abs((card.top + card.bottom) / 2 - innerHeight / 2) <= 1;
    }, { message: 'login page laid out at its new size' });
    const layout = await app.execute(() => {
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      const card = r('.login-container');
      const logo = r('.login-header .logo img');
      const version = r('.version-info');
      return {
        viewport: [innerWidth, innerHeight],
        card: { left: card.left, right: card.right, top: card.top, bottom: card.bottom, width: card.width },
        logo: [logo.width, logo.height],
        version: { centre: (version.left + version.right) / 2, bottom: version.bottom },
        background: getComputedStyle(document.body).backgroundColor,
        button: getComputedStyle(document.getElementById('loginBtn')).backgroundImage,
        logoLoaded: document.querySelector('.login-header .logo img').naturalWidth,
      };
    });
    const [vw, vh] = layout.viewport;
    assert.equal(layout.card.width, 420);
    assert.ok(Math.abs((layout.card.left + layout.card.right) / 2 - vw / 2) <= 1, 'card centred across');
    assert.ok(Math.abs((layout.card.top + layout.card.bottom) / 2 - vh / 2) <= 1, 'card centred down');
    assert.deepEqual(layout.logo, [64, 64]);
    assert.equal(layout.logoLoaded, 1024);
    assert.ok(Math.abs(layout.version.centre - vw / 2) <= 1);
    assert.ok(Math.abs(vh - 12 - layout.version.bottom) <= 1);
    assert.equal(layout.background, 'rgb(244, 244, 245)');
    assert.match(layout.button, /linear-gradient/);
    await app.screenshot(SCREENSHOT);
    assert.ok(fs.statSync(SCREENSHOT).size > 1000);

    // A window shorter than the card (at the window's minimum height) scrolls under
    // the mouse wheel; the card's top stays reachable.
    await app.wd('POST', '/window/rect', { width: 1280, height: 650 });
    const start = await app.execute(() => {
      const r = document.querySelector('.login-container').getBoundingClientRect();
      return { viewport: innerHeight, top: r.top, height: r.height };
    });
    assert.ok(start.viewport < start.height, `window shorter than the card (${start.viewport} < ${start.height})`);
    assert.ok(start.top >= 0, `card top visible at the start (${start.top})`);
    await app.wd('POST', '/actions', { actions: [{ type: 'wheel', id: 'wheel', actions: [
      { type: 'scroll', x: 640, y: 300, deltaX: 0, deltaY: 2000, origin: 'viewport' }] }] });
    const end = await app.waitFor(() => document.scrollingElement.scrollTop > 0 &&
      document.querySelector('.login-container').getBoundingClientRect().bottom, { message: 'page scrolled' });
    assert.ok(Math.abs(end - start.viewport) <= 1, `card bottom reachable (${end})`);
    await app.execute(() => window.scrollTo(0, 0));
    await app.wd('POST', '/window/rect', { width: 1280, height: 860 });
  });

  test('a wrong password shows the ERP message and stays on the page', async () => {
    await openLogin();
    erp.clearRequests();
    await signIn(DEMO_ACCOUNT.email, 'wrong-password');
    assert.equal(await errorShown(), 'E-mail ou senha inválidos');
    assert.equal(new URL(await app.url()).pathname, '/login.html');
    const logins = erp.requestsTo('POST', '/api/morlane-ai/login');
    assert.equal(logins.length, 1);
    assert.deepEqual(logins[0].json, { email: DEMO_ACCOUNT.email, password: 'wrong-password' });
    assert.deepEqual(await app.invoke('get_token', {}), { ok: true, value: null });
  });

  test('signing in without an agent profile opens the setup page, signed in', async () => {
    await openLogin();
    erp.clearRequests();
    await signIn('  ' + DEMO_ACCOUNT.email + ' ', DEMO_ACCOUNT.password, { enter: true });
    await app.waitFor(() => location.pathname === '/setup.html', { message: 'setup page' });
    assert.match(await app.url(), /^app:\/\/localhost\/setup\.html\?_=\d{13}$/);
    assert.equal(erp.requestsTo('POST', '/api/morlane-ai/login').length, 1, 'one Enter, one sign-in');
    const token = (await app.invoke('get_token', {})).value;
    assert.ok(erp.tokens.has(token), 'the fake issued the held token');
    assert.deepEqual((await app.invoke('get_user_data', {})).value,
      { user: DEMO_ACCOUNT.user, subscription: DEMO_ACCOUNT.subscription });
    assert.deepEqual(await app.invoke('verify_token', {}), { ok: true, value: true });
  });

  test('signing in with an agent profile opens the dashboard', async () => {
    const saved = await app.invoke('save_agent_profile', { profile: {
      name: 'Ana', role: 'Atendente', context: 'Seja cordial.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
      ai_api_key: 'sk-test', greeting_message: '', erp_connected: false,
    } });
    assert.equal(saved.ok, true, JSON.stringify(saved));
    await openLogin();
    await signIn(DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    await app.waitFor(() => location.pathname === '/dashboard.html', { message: 'dashboard' });
    assert.match(await app.url(), /^app:\/\/localhost\/dashboard\.html\?_=\d{13}$/);
  });

  test('the sign-up button and the maker link use the built-in addresses', async () => {
    await openLogin();
    const seen = await app.execute(() => {
      const opened = [];
      window.morlaneAI.openExternal = (url) => { opened.push(url); };
      document.getElementById('registerBtn').click();
      return { opened, config: window.__HOST__.config, maker: document.getElementById('makerLink').href };
    });
    assert.match(seen.config.erpWebUrl, /^https:\/\/[^/]+$/);
    assert.deepEqual(seen.opened, [seen.config.erpWebUrl + '/cadastro']);
    assert.equal(seen.maker.replace(/\/$/, ''), seen.config.makerSiteUrl);
  });

  test('an unreachable ERP shows the connection error', async () => {
    await openLogin();
    await erp.close();
    try {
      await signIn(DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
      assert.equal(await errorShown(), CONNECTION_TEXT);
      assert.equal(new URL(await app.url()).pathname, '/login.html');
    } finally {
      erp = await startErpFake({ port: 8000 });
    }
  });
});
