'use strict';
// A start that cannot go on says why: the text with which the program stops is on
// standard error and, with a display, in a dialog titled "Zelvo+" that stays until
// the user closes it; without a display, on standard error alone.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep, ROOT } = require('./lib/app');
const { findWindow, windowProperties, requestClose } = require('./lib/x11');

const BUNDLE = 'com.erpbrenvikplus.zelvo-vove';
const binary = path.resolve(process.env.ZELVO_APP || path.join(ROOT, 'build', 'zelvo-plus'));

// The app started on its own (no driver), with a folder where its database file goes.
function startWithUnopenableDatabase(envChanges = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-fatal-'));
  const data = path.join(tmp, 'data');
  fs.mkdirSync(path.join(data, BUNDLE, 'morlane_ai.db'), { recursive: true });
  fs.mkdirSync(path.join(tmp, 'home'));
  const env = { ...process.env, HOME: path.join(tmp, 'home'), XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: path.join(tmp, 'config'), ...envChanges };
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  const child = spawn(binary, ['--dev'], { stdio: ['ignore', 'ignore', 'pipe'], env });
  const app = { child, log: '' };
  child.stderr.on('data', (d) => { app.log += d; });
  app.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  app.ended = (within) => Promise.race([app.exited, sleep(within).then(() => 'still running')]);
  app.cleanup = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  return app;
}

describe('a start that cannot go on', () => {
  test('a database that cannot be opened: a dialog until the user closes it, the text on standard error, status 1', async () => {
    const app = startWithUnopenableDatabase();
    try {
      let dialog;
      for (const end = Date.now() + 60000; Date.now() < end && !dialog && app.child.exitCode === null;) {
        await sleep(50);
        dialog = findWindow(app.child.pid, 'Zelvo+');
      }
      assert.ok(dialog, `no dialog; app log:\n${app.log}`);
      // The message dialog: the window never opens before the database does.
      assert.match(windowProperties(dialog), /^_NET_WM_WINDOW_TYPE\(ATOM\) = _NET_WM_WINDOW_TYPE_DIALOG/m);
      assert.match(app.log, /^Failed to initialize database: DB (Init )?Error: .+$/m);
      assert.equal(app.child.exitCode, null, 'the program waits for the user');
      await requestClose(dialog);
      assert.equal(await app.ended(30000), 1);
    } finally {
      app.cleanup();
    }
  });

  test('without a display: standard error alone, status 1', async () => {
    const app = startWithUnopenableDatabase({ DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
    try {
      assert.equal(await app.ended(60000), 1, app.log);
      assert.match(app.log, /^Failed to run the host: cannot open the display/m);
    } finally {
      app.cleanup();
    }
  });
});
