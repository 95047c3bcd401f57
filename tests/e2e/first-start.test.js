'use strict';
// A first start of the real app: the app-data folder and its files are private to the
// user under the usual umask 022, and two first starts at once agree on one gateway key.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, freePort } = require('./lib/app');

const BUNDLE = 'com.erpbrenvikplus.zelvo-vove';
const mode = (p) => (fs.statSync(p).mode & 0o7777).toString(8);

describe('first start', () => {
  test('under umask 022 the folder is 0700 and the database and gateway key 0600', async () => {
    const old = process.umask(0o022);
    let app;
    try {
      app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(await freePort()) } });
      // A write of the real window: the file exists and has been written through.
      assert.equal((await app.invoke('save_setting', { key: 'k', value: 'v' })).ok, true);
      assert.equal(mode(app.appData), '700');
      assert.equal(mode(path.join(app.appData, 'morlane_ai.db')), '600');
      assert.equal(mode(path.join(app.appData, 'gateway.key')), '600');
    } finally {
      process.umask(old);
      if (app) await app.close();
    }
  });

  test('two first starts at the same moment end with one gateway key', async () => {
    const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-shared-'));
    const apps = [];
    try {
      const started = await Promise.allSettled([0, 1].map(async () => startApp({
        env: { XDG_DATA_HOME: shared, ZELVO_GATEWAY_PORT: String(await freePort()) },
      })));
      for (const s of started) if (s.status === 'fulfilled') apps.push(s.value);
      for (const s of started) if (s.status === 'rejected') throw s.reason;
      const file = fs.readFileSync(path.join(shared, BUNDLE, 'gateway.key'), 'utf8');
      assert.match(file, /^[0-9A-F]{32}\n$/);
      for (const app of apps) assert.equal(await app.execute(() => window.__HOST__.gateway.apiKey), file.trim());
    } finally {
      for (const app of apps) await app.close();
      fs.rmSync(shared, { recursive: true, force: true });
    }
  });
});
