'use strict';
// The page-side HTTP client in the real window, against fakes standing in for
// outside hosts through the development origin map.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp } = require('./lib/app');
const { startFake } = require('../fakes/lib');

describe('page-side HTTP client', () => {
  let app;
  let openai;
  let docs;
  let outsider;
  before(async () => {
    openai = await startFake({ name: 'openai' });
    docs = await startFake({ name: 'docs' });
    outsider = await startFake({ name: 'outsider' });
    openai.route('GET /json', { json: { choices: [{ message: { content: 'olá' } }], z: 1, a: 2 } });
    openai.route('POST /echo', (req) => ({ json: { method: req.method, type: req.headers['content-type'], auth: req.headers.authorization, body: req.json } }));
    openai.route('GET /empty', { status: 200, body: '' });
    openai.route('GET /no-content', { status: 204, body: '' });
    openai.route('GET /page', { html: '<!DOCTYPE html><html><body>login</body></html>' });
    openai.route('GET /broken', { status: 500, text: 'Internal Server Error' });
    openai.route('GET /refused-json', { status: 401, json: { error: { message: 'bad key' } } });
    openai.route('GET /slow', { json: {} });
    openai.route('GET /to-docs', { status: 302, headers: { Location: 'https://docs.google.com/csv' } });
    openai.route('GET /to-outsider', () => ({ status: 302, headers: { Location: `${outsider.url}/x` } }));
    docs.route('GET /csv', { text: 'nome,telefone\nAna,5511999990000\n' });
    app = await startApp({ env: { ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url},https://docs.google.com=${docs.url}` } });
  });
  after(async () => {
    if (app) await app.close();
    for (const f of [openai, docs, outsider]) if (f) await f.close();
  });

  const fetchFromPage = (url, options) => app.settle((u, o) => window.__HOST__.http.fetch(u, o), url, options);

  test('answers status and data for every status', async () => {
    const cases = [
      ['https://api.openai.com/json', undefined, { status: 200, data: { choices: [{ message: { content: 'olá' } }], z: 1, a: 2 } }],
      ['https://api.openai.com/empty', undefined, { status: 200, data: {} }],
      ['https://api.openai.com/no-content', undefined, { status: 204, data: {} }],
      ['https://api.openai.com/broken', undefined, { status: 500, data: 'Internal Server Error' }],
      ['https://api.openai.com/refused-json', undefined, { status: 401, data: { error: { message: 'bad key' } } }],
      ['https://api.openai.com/page', { responseType: 'text' }, { status: 200, data: '<!DOCTYPE html><html><body>login</body></html>' }],
      ['https://api.openai.com/to-docs', { responseType: 'text' }, { status: 200, data: 'nome,telefone\nAna,5511999990000\n' }],
    ];
    for (const [url, options, expected] of cases) {
      const r = await fetchFromPage(url, options);
      assert.equal(r.ok, true, `${url}: ${r.error}`);
      assert.equal(r.value.status, expected.status, url);
      assert.equal(r.value.ok, expected.status >= 200 && expected.status <= 299, url);
      assert.deepEqual(r.value.data, expected.data, url);
    }
    // Key order as the server wrote it (read in the page: WebDriver's own answer does not keep it).
    const keys = await app.settle(() => window.__HOST__.http.fetch('https://api.openai.com/json').then((r) => Object.keys(r.data)));
    assert.deepEqual(keys, { ok: true, value: ['choices', 'z', 'a'] });
  });

  test('sends method, headers and a JSON body', async () => {
    const r = await fetchFromPage('https://api.openai.com/echo',
      { method: 'POST', headers: { Authorization: 'Bearer sk-test' }, body: { model: 'gpt-4o-mini', n: 1 }, timeout: 60 });
    assert.equal(r.ok, true, r.error);
    assert.deepEqual(r.value.data, { method: 'POST', type: 'application/json', auth: 'Bearer sk-test', body: { model: 'gpt-4o-mini', n: 1 } });
  });

  test('an HTML 2xx answer, a time-out and refused requests reject with an Error without message', async () => {
    // Held far longer than the 1 s time-out, so that a loaded machine's delays cannot
    // pass for the time-out.
    openai.delay('GET /slow', 10000);
    const start = Date.now();
    const slow = await fetchFromPage('https://api.openai.com/slow', { timeout: 1 });
    assert.ok(Date.now() - start < 8000, 'the time-out ended the request');
    const outsiderPort = new URL(outsider.url).port;
    const cases = [
      ['HTML 2xx', await fetchFromPage('https://api.openai.com/page')],
      ['time-out', slow],
      ['gateway on 8081', await fetchFromPage('http://127.0.0.1:8081/instance/fetchInstances')],
      ['loopback port outside the list', await fetchFromPage(`http://127.0.0.1:${outsiderPort}/x`)],
      ['http instead of https', await fetchFromPage('http://api.openai.com/json')],
      ['user information trick', await fetchFromPage(`https://api.openai.com@127.0.0.1:${outsiderPort}/x`)],
      ['redirect to a host outside the list', await fetchFromPage('https://api.openai.com/to-outsider')],
      ['not a URL', await fetchFromPage('file:///etc/passwd')],
    ];
    for (const [name, r] of cases) {
      assert.deepEqual(r, { ok: false, isString: false, isError: true, error: '' }, name);
    }
    assert.equal(outsider.requests.length, 0, 'nothing reached the host outside the list');
  });
});
