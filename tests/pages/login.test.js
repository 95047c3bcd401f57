'use strict';
// The login page with the real bridge over a fake host page API: validation, the
// busy state, the next page, the error box, Enter handling, sign-up, and a console
// that never shows the token.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SRC = path.resolve(__dirname, '..', '..', 'src');
const TEXTS = {
  empty: 'Por favor, preencha todos os campos.',
  refused: 'Erro ao fazer login. Tente novamente.',
  connection: 'Erro de conexão. Verifique sua internet e tente novamente.',
};
const TOKEN = 'tok-3f9a-secret';

// answers: command name -> (args) => value, or a rejected promise for an error.
async function loadLogin(answers = {}, { config } = {}) {
  const html = fs.readFileSync(path.join(SRC, 'login.html'), 'utf8').replace(
    /<script src="([^"]+)"><\/script>/g,
    (_, src) => `<script>${fs.readFileSync(path.join(SRC, src), 'utf8')}</script>`);
  const calls = [];
  const logs = [];
  const pending = [];
  let loaded;
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    url: 'app://localhost/login.html',
    beforeParse(w) {
      for (const level of ['log', 'error', 'warn', 'info']) w.console[level] = (...args) => logs.push({ level, args });
      const invoke = (cmd, args) => {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
        const a = answers[cmd];
        if (a === 'pending') return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
        if (!a) return Promise.reject(`command ${cmd} not found`);
        try { return Promise.resolve(a(args)); } catch (e) { return Promise.reject(e); }
      };
      w.__HOST__ = { invoke, shell: { open: (url) => { calls.push({ open: url }); return Promise.resolve(); } } };
      if (config) w.__HOST__.config = config;
      loaded = new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
    },
  });
  await loaded;
  const w = dom.window;
  const navigations = [];
  w.morlaneAI.navigate = (page) => { navigations.push(page); };
  const $ = (id) => w.document.getElementById(id);
  const page = {
    window: w, calls, logs, pending, navigations, $,
    fill(email, password) { $('email').value = email; $('password').value = password; },
    submit() { $('loginForm').dispatchEvent(new w.Event('submit', { bubbles: true, cancelable: true })); },
    async settle() { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); },
    error() { return $('errorMessage').style.display === 'none' ? null : $('errorText').textContent; },
    busy() {
      const btn = $('loginBtn');
      return {
        text: btn.querySelector('.btn-text').style.display,
        loading: btn.querySelector('.btn-loading').style.display,
        disabled: [btn.disabled, $('email').disabled, $('password').disabled],
      };
    },
    consoleText() { return logs.map((l) => l.args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' ')).join('\n'); },
  };
  return page;
}

const signedIn = () => ({ success: true, message: 'ok', data: { token: TOKEN, user: { name: 'Ana' }, subscription: { plan_name: 'Pro' } } });

test('markup: texts, ids and start state', async () => {
  const p = await loadLogin();
  const d = p.window.document;
  assert.equal(d.title, 'Zelvo+ - Login');
  assert.equal(d.documentElement.lang, 'pt-BR');
  assert.equal(d.body.className, 'login-page');
  const metas = [...d.querySelectorAll('meta[http-equiv]')].map((m) => [m.httpEquiv, m.content]);
  assert.deepEqual(metas, [['Cache-Control', 'no-cache, no-store, must-revalidate'], ['Pragma', 'no-cache'], ['Expires', '0']]);
  const img = d.querySelector('.login-header .logo img');
  assert.equal(img.getAttribute('src'), 'assets/icon.png');
  assert.equal(img.alt, 'Zelvo+');
  assert.equal(d.querySelector('.app-title').textContent, 'Zelvo+');
  assert.equal(d.querySelector('.app-subtitle').textContent, 'Atendimento inteligente via WhatsApp');
  assert.equal(p.$('email').type, 'email');
  assert.equal(p.$('email').required, true);
  assert.equal(p.$('email').autocomplete, 'email');
  assert.equal(p.$('password').type, 'password');
  assert.equal(p.$('password').autocomplete, 'current-password');
  assert.equal(p.$('password').placeholder, '••••••••');
  assert.equal(d.querySelector('label[for=email]').textContent, 'E-mail');
  assert.equal(d.querySelector('label[for=password]').textContent, 'Senha');
  assert.equal(p.$('loginBtn').querySelector('.btn-text').textContent, 'Entrar');
  assert.equal(p.$('loginBtn').querySelector('.btn-loading').textContent.trim(), 'Entrando...');
  assert.equal(p.$('registerBtn').type, 'button');
  assert.equal(p.$('registerBtn').textContent, 'Cadastre-se no ERP Brenvik+');
  assert.equal(d.querySelector('.footer-note').textContent,
    'O Zelvo+ é um recurso exclusivo para assinantes do ERP Brenvik+ com planos compatíveis.');
  assert.equal(d.querySelector('.version-info').textContent, 'Zelvo+ | Desenvolvido por Brenvik+');
  const maker = d.querySelector('.version-info a');
  assert.equal(maker.target, '_blank');
  assert.equal(maker.rel, 'noopener noreferrer');
  const scripts = [...d.querySelectorAll('script')];
  assert.equal(scripts.length, 2);
  assert.equal(p.error(), null);
  assert.equal(d.activeElement, p.$('email'));
});

test('sign-in picks the next page by the first agent profile', async () => {
  for (const [profile, next] of [[null, 'setup'], [{ id: 1, name: 'Ana' }, 'dashboard']]) {
    const p = await loadLogin({ login: signedIn, get_agent_profile: () => profile });
    p.fill('  ana@example.com \t', '  s3nha ');
    p.submit();
    await p.settle();
    assert.deepEqual(p.calls, [
      { cmd: 'login', args: { email: 'ana@example.com', password: '  s3nha ' } },
      { cmd: 'get_agent_profile', args: {} },
    ]);
    assert.deepEqual(p.navigations, [next]);
    assert.equal(p.error(), null);
    assert.deepEqual(p.busy(), { text: 'inline', loading: 'none', disabled: [false, false, false] });
  }
});

test('error box for each failure', async () => {
  const cases = [
    ['blank e-mail', '   ', 'x', {}, TEXTS.empty, 0],
    ['empty password', 'a@b.c', '', {}, TEXTS.empty, 0],
    ['refused with a message', 'a@b.c', 'x', { login: () => ({ success: false, message: 'Senha <b>incorreta</b>' }) },
      'Senha <b>incorreta</b>', 1],
    ['refused with an empty message', 'a@b.c', 'x', { login: () => ({ success: false, message: '' }) }, TEXTS.refused, 1],
    ['refused without a message', 'a@b.c', 'x', { login: () => ({ success: false }) }, TEXTS.refused, 1],
    ['sign-in rejected', 'a@b.c', 'x', { login: () => { throw 'Erro de conexão: Failed to connect'; } }, TEXTS.connection, 1],
    // Until the agent-profile commands exist the dispatch answers "not found".
    ['profile check rejected', 'a@b.c', 'x', { login: signedIn }, TEXTS.connection, 2],
  ];
  for (const [name, email, password, answers, shown, calls] of cases) {
    const p = await loadLogin(answers);
    p.fill(email, password);
    p.submit();
    await p.settle();
    assert.equal(p.error(), shown, name);
    assert.equal(p.$('errorMessage').style.display, 'flex', name);
    assert.equal(p.$('errorText').children.length, 0, `${name}: shown as text`);
    assert.equal(p.calls.length, calls, name);
    assert.deepEqual(p.navigations, [], name);
    // A validation stop never entered the busy state, so the label keeps its own display.
    const label = calls ? 'inline' : '';
    assert.deepEqual(p.busy(), { text: label, loading: 'none', disabled: [false, false, false] }, name);
  }
});

test('a rejected sign-in logs the native text, never shows it', async () => {
  const p = await loadLogin({ login: () => { throw 'Erro de conexão: Connection refused'; } });
  p.fill('a@b.c', 'x');
  p.submit();
  await p.settle();
  const err = p.logs.find((l) => l.level === 'error');
  assert.deepEqual(err.args, ['[Login] Error:', 'Erro de conexão: Connection refused']);
  assert.equal(p.error(), TEXTS.connection);
});

test('busy while signing in; the error box hides until the answer; one sign-in at a time', async () => {
  const p = await loadLogin({ login: 'pending', get_agent_profile: () => null });
  p.fill('a@b.c', '');
  p.submit();
  assert.equal(p.error(), TEXTS.empty);
  p.fill('a@b.c', 'x');
  p.submit();
  assert.deepEqual(p.busy(), { text: 'none', loading: 'flex', disabled: [true, true, true] });
  assert.equal(p.error(), null);
  // A submit that reaches the form anyway while the first one waits starts nothing.
  p.submit();
  await p.settle();
  assert.equal(p.pending.length, 1);
  p.pending[0].resolve({ success: false, message: 'Conta suspensa' });
  await p.settle();
  assert.equal(p.error(), 'Conta suspensa');
  assert.deepEqual(p.busy(), { text: 'inline', loading: 'none', disabled: [false, false, false] });
});

test('Enter in the password field signs in once, e-mail as typed', async () => {
  const p = await loadLogin({ login: () => ({ success: false, message: 'E-mail inválido' }) });
  p.fill('not-an-email', 'pw');
  const key = new p.window.KeyboardEvent('keypress', { key: 'Enter', bubbles: true, cancelable: true });
  p.$('password').dispatchEvent(key);
  assert.equal(p.$('loginBtn').disabled, true, 'busy before the first wait');
  await p.settle();
  assert.deepEqual(p.calls, [{ cmd: 'login', args: { email: 'not-an-email', password: 'pw' } }]);
  assert.equal(p.error(), 'E-mail inválido');

  // Other keys do nothing.
  p.$('password').dispatchEvent(new p.window.KeyboardEvent('keypress', { key: 'a', bubbles: true }));
  await p.settle();
  assert.equal(p.calls.length, 1);
});

test('the console shows the sign-in result without its token', async () => {
  const p = await loadLogin({ login: signedIn, get_agent_profile: () => ({ id: 1 }) });
  p.fill('a@b.c', 'x');
  p.submit();
  await p.settle();
  const text = p.consoleText();
  assert.ok(!text.includes(TOKEN), text);
  const line = p.logs.find((l) => l.args[0] === '[Login] Login result:');
  assert.deepEqual(JSON.parse(line.args[1]),
    { success: true, message: 'ok', data: { user: { name: 'Ana' }, subscription: { plan_name: 'Pro' } } });
  for (const expected of ['[Login] Calling login...', '[Login] Checking agent profile...', '[Login] Navigating to dashboard...']) {
    assert.ok(text.includes(expected), expected);
  }
  assert.ok(p.logs.some((l) => l.args[0] === '[Login] Profile exists:' && l.args[1] === true));
});

test('sign-up opens the ERP web host /cadastro in the system browser', async () => {
  const p = await loadLogin({}, { config: { erpWebUrl: 'https://app.erp.example/', makerSiteUrl: 'https://maker.example' } });
  p.$('registerBtn').click();
  assert.deepEqual(p.calls, [{ open: 'https://app.erp.example/cadastro' }]);
  assert.equal(p.window.document.querySelector('.version-info a').href, 'https://maker.example/');

  const bare = await loadLogin();
  bare.$('registerBtn').click();
  assert.deepEqual(bare.calls, [], 'nothing opens without the address');
  assert.ok(bare.logs.some((l) => l.level === 'error'));
});
