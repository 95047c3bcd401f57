'use strict';
// Account calls against a hostile ERP: silent calls overlap (a sign-in never waits
// behind earlier silent ones) and closing the window ends the app at once while they
// wait; an answer past the bound fails fast and leaves the login page usable.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startApp, freePort, sleep, until } = require('./lib/app');
const { findWindow, requestClose } = require('./lib/x11');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');

const SILENT_CALLS = 6;

// Gone, or a zombie nobody reaps (containers whose first process does not reap).
const ended = (pid) => {
  try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '')[0] === 'Z'; } catch { return true; }
};

describe('account calls and the end of the application', () => {
  test('a sign-in answers beside six silent ones, and closing the window ends the app at once', async () => {
    const erp = await startErpFake({ port: 8000 });
    const app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(await freePort()) } });
    try {
      erp.silent.add('silent@zelvo.test');
      await app.execute((n) => {
        for (let i = 0; i < n; i++) window.morlaneAI.login('silent@zelvo.test', 'x').catch(() => {});
      }, SILENT_CALLS);
      // Every silent call reaches the ERP: none waits for a free thread.
      await until(() => erp.requestsTo('POST', '/api/morlane-ai/login').length >= SILENT_CALLS, { message: 'the silent calls' });
      assert.equal(erp.requestsTo('POST', '/api/morlane-ai/login').length, SILENT_CALLS);

      const started = Date.now();
      const answer = await app.execute((email, password) => window.morlaneAI.login(email, password),
        DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
      assert.equal(answer.success, true);
      // Behind the silent ones it would wait for their 60 s bound: the margin holds on a loaded machine.
      assert.ok(Date.now() - started < 30000, `the sign-in took ${Date.now() - started} ms`);

      const pid = app.appPid();
      const closing = Date.now();
      await requestClose(findWindow(pid, 'Zelvo+'));
      // Waiting for the silent calls it would run until their 60 s bound.
      while (!ended(pid) && Date.now() - closing < 30000) await sleep(25);
      assert.ok(ended(pid), `the app still runs ${Date.now() - closing} ms after its window was closed`);
      app.session = null;
    } finally {
      await app.close();
      await erp.close();
    }
  });

  test('a 401 with a 100 MB message fails the sign-in at once and the login page stays usable', async () => {
    const erp = await startErpFake({ port: 8000 });
    const app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(await freePort()) } });
    try {
      const huge = Buffer.concat([Buffer.from('{"success":false,"message":"'), Buffer.alloc(100 * 1024 * 1024, 'x'),
        Buffer.from('"}')]);
      erp.fail('POST /api/morlane-ai/login', 401, { headers: { 'Content-Type': 'application/json' }, body: huge }, { times: 1 });
      const rejected = await app.settle(() => window.morlaneAI.login('a@b.c', 'x'));
      assert.deepEqual([rejected.ok, rejected.isString], [false, true]);
      assert.equal(rejected.error, 'Erro ao ler resposta: the answer is larger than 1048576 bytes');

      // The same through the form: the page shows its connection text and signs in next.
      erp.fail('POST /api/morlane-ai/login', 401, { headers: { 'Content-Type': 'application/json' }, body: huge }, { times: 1 });
      const type = async (css, text) => {
        await app.wd('POST', `/element/${await app.find(css)}/clear`, {});
        await app.type(css, text);
      };
      await type('#email', DEMO_ACCOUNT.email);
      await type('#password', DEMO_ACCOUNT.password);
      const clicked = Date.now();
      await app.click('#loginBtn');
      const shown = await app.waitFor(() => {
        const box = document.getElementById('errorMessage');
        return box.style.display === 'flex' && !document.getElementById('loginBtn').disabled &&
          document.getElementById('errorText').textContent;
      }, { timeout: 30000, message: 'error box' });
      assert.equal(shown, 'Erro de conexão. Verifique sua internet e tente novamente.');
      assert.ok(Date.now() - clicked < 30000, `the page waited ${Date.now() - clicked} ms`);
      await app.click('#loginBtn');
      await app.waitFor(() => location.pathname !== '/login.html', { timeout: 30000, message: 'next page' });
    } finally {
      await app.close();
      await erp.close();
    }
  });
});
