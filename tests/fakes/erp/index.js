'use strict';
// A fake of the maker's ERP web API on loopback (127.0.0.1:8000, paths under /api,
// the development API base): the account endpoints with a few accounts and real
// tokens, and the business data of catalog.js under /api/v1. Suites add or replace
// /api/v1 routes behind `erp.guard(...)` so the bearer check stays in front.
const crypto = require('node:crypto');
const { startFake } = require('../lib');
const { installCatalog } = require('./catalog');
const { installCustomerRoutes } = require('./customers');

const DEMO_ACCOUNT = Object.freeze({
  email: 'demo@zelvo.test',
  password: 'demo1234',
  user: { id: 1, name: 'Conta Demonstração', email: 'demo@zelvo.test' },
  subscription: { plan_name: 'Plano Profissional', status: 'active' },
});

const MESSAGES = {
  ok: 'Login realizado com sucesso',
  invalid: 'E-mail ou senha inválidos',
  required: 'E-mail e senha são obrigatórios',
  unauthorized: 'Token inválido ou expirado',
};

async function startErpFake({ port = 8000, host = '127.0.0.1', accounts = [DEMO_ACCOUNT] } = {}) {
  const fake = await startFake({ port, host, name: 'erp' });
  fake.accounts = new Map();
  fake.tokens = new Map(); // token -> e-mail

  fake.addAccount = ({ email, password, user = { id: fake.accounts.size + 1, name: email, email }, subscription = null }) => {
    fake.accounts.set(email, { email, password, user, subscription });
    return fake;
  };
  for (const a of accounts) fake.addAccount(a);

  fake.tokenOf = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    return m ? m[1] : null;
  };
  fake.accountOf = (req) => {
    const token = fake.tokenOf(req);
    const email = token && fake.tokens.get(token);
    return email ? fake.accounts.get(email) : null;
  };
  // Wraps an answer so that only a request with a live token gets it.
  fake.guard = (answer) => async (req) => {
    if (!fake.accountOf(req)) return { status: 401, json: { success: false, message: MESSAGES.unauthorized, error_code: 'UNAUTHORIZED' } };
    return typeof answer === 'function' ? answer(req) : answer;
  };
  fake.revokeAll = () => { fake.tokens.clear(); return fake; };
  // Sign-ins with these e-mails are never answered (the connection stays open and
  // silent until the fake closes), without a timer that keeps the test process alive.
  fake.silent = new Set();


  fake.route('POST /api/morlane-ai/login', (req) => {
    const { email, password } = req.json || {};
    if (fake.silent.has(email)) return new Promise(() => {});
    if (typeof email !== 'string' || typeof password !== 'string' || !email || !password) {
      return { status: 422, json: { success: false, message: MESSAGES.required, error_code: 'VALIDATION_ERROR' } };
    }
    const account = fake.accounts.get(email);
    if (!account || account.password !== password) {
      return { status: 401, json: { success: false, message: MESSAGES.invalid, error_code: 'INVALID_CREDENTIALS' } };
    }
    const token = 'tok_' + crypto.randomBytes(16).toString('hex');
    fake.tokens.set(token, email);
    return { json: { success: true, message: MESSAGES.ok, data: { token, user: account.user, subscription: account.subscription } } };
  });

  fake.route('POST /api/morlane-ai/logout', (req) => {
    const token = fake.tokenOf(req);
    if (token) fake.tokens.delete(token);
    return { json: { success: true, message: 'Logout realizado' } };
  });

  fake.route('GET /api/morlane-ai/verify', fake.guard((req) => ({ json: { success: true, data: { user: fake.accountOf(req).user } } })));

  installCatalog(fake);
  installCustomerRoutes(fake);

  return fake;
}

module.exports = { startErpFake, DEMO_ACCOUNT, MESSAGES };
