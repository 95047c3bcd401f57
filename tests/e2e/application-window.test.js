'use strict';
// The window is an application, not a browser: the keys that reload a browser page
// leave the page as it is, and the pages' alert, confirm and prompt are dialogs of
// the window titled "Zelvo+" (WebKit's own are titled with the page's address).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep, ROOT } = require('./lib/app');
const { windowProperties, requestClose, pressKey } = require('./lib/x11');

const CONTROL = '\uE009';
const SHIFT = '\uE008';
const F5 = '\uE035';

describe('application window, reload keys', () => {
  let app;
  before(async () => { app = await startApp(); });
  after(async () => { if (app) await app.close(); });

  // Presses the keys down in order and lets them go in reverse, as a hand does.
  const chord = (...keys) => app.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [
      ...keys.map((k) => ({ type: 'keyDown', value: k })),
      ...keys.slice().reverse().map((k) => ({ type: 'keyUp', value: k })),
    ] }],
  });

  test('F5, Ctrl+R and their Shift and Ctrl forms do not reload the page', async () => {
    await app.execute(() => {
      window.__kept = 'this page';
      const input = document.createElement('input');
      input.id = 'typed';
      document.body.appendChild(input);
      input.focus();
    });
    const cases = [['F5', [F5]], ['Ctrl+R', [CONTROL, 'r']], ['Ctrl+Shift+R', [CONTROL, SHIFT, 'r']],
      ['Ctrl+F5', [CONTROL, F5]], ['Shift+F5', [SHIFT, F5]]];
    for (const [i, [name, keys]] of cases.entries()) {
      await chord(...keys);
      // A letter after the chord: once the page has it, the chord was handled before it.
      await chord('x');
      await app.waitFor((n) => document.getElementById('typed') && document.getElementById('typed').value.length === n,
        { message: name }, i + 1);
      // A reload started by the chord would have replaced the document before this runs.
      assert.equal(await app.execute(() => window.__kept), 'this page', name);
    }
    assert.equal(await app.execute(() => performance.getEntriesByType('navigation')[0].type), 'navigate');
    assert.equal(await app.url(), 'app://localhost/login.html');
  });
});

// A stand-in for the system browser: a desktop entry for web addresses whose program
// writes each address it is given to a file.
function fakeBrowser(dir) {
  const apps = path.join(dir, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const log = path.join(dir, 'opened.txt');
  const program = path.join(dir, 'browser.sh');
  fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const types = ['http', 'https'].map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(path.join(apps, 'zelvo-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${program} %u\nMimeType=${types.join(';')};\n`);
  fs.writeFileSync(path.join(apps, 'mimeapps.list'),
    `[Default Applications]\n${types.map((t) => `${t}=zelvo-test-browser.desktop`).join('\n')}\n`);
  return () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// The top-level windows titled `title` that process `pid` owns, as "0x..." ids: the
// dialogs (standing for another window: WM_TRANSIENT_FOR) or the others.
function windowsOf(pid, title, dialogs) {
  const ids = [...execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
    .matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)].filter((m) => m[2] === title).map((m) => m[1]);
  return ids.filter((id) => {
    try {
      const props = windowProperties(id);
      return Number((props.match(/^_NET_WM_PID\(CARDINAL\) = (\d+)$/m) || [])[1]) === pid
        && /^WM_TRANSIENT_FOR\(WINDOW\)/m.test(props) === dialogs;
    } catch { return false; }  // gone meanwhile
  });
}
const dialogsOf = (pid, title) => windowsOf(pid, title, true);

// Outside automation mode the pages' dialogs are the window's own; WebDriver cannot
// answer those, so the app starts on its own with a page that opens them at once, and
// the test answers them the way a user's keyboard and window manager would.
describe('application window, the pages\' dialogs', () => {
  const binary = path.resolve(process.env.ZELVO_APP || path.join(ROOT, 'build', 'zelvo-plus'));
  let tmp;
  let app;
  before(() => { tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-dialogs-')); });
  after(() => {
    if (app && app.exitCode === null) app.kill('SIGKILL');
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('alert, confirm and prompt are dialogs titled "Zelvo+", modal to the window, answering the page', async () => {
    const opened = fakeBrowser(tmp);
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    app = spawn(binary, ['--dev'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
        XDG_DATA_DIRS: `${tmp}:/usr/local/share:/usr/share`,
        ZELVO_PAGES_DIR: path.join(__dirname, 'fixtures', 'dialog-page') },
    });
    let log = '';
    app.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => app.once('exit', (code) => resolve(code)));

    // [the user's answer, Return (OK) or the window's close button (cancel)]
    const answers = ['ok', 'ok', 'close', 'ok', 'close'];
    for (const [i, answer] of answers.entries()) {
      let dialog;
      for (const end = Date.now() + 60000; Date.now() < end && !dialog && app.exitCode === null;) {
        await sleep(50);
        [dialog] = dialogsOf(app.pid, 'Zelvo+');
      }
      assert.ok(dialog, `no dialog ${i + 1}; app log:\n${log}`);
      const [main] = windowsOf(app.pid, 'Zelvo+', false);
      const props = windowProperties(dialog);
      assert.match(props, /^_NET_WM_STATE\(ATOM\) = .*\b_NET_WM_STATE_MODAL\b/m, `dialog ${i + 1}`);
      assert.match(props, new RegExp(`^WM_TRANSIENT_FOR\\(WINDOW\\): window id # ${main}$`, 'm'), `dialog ${i + 1}`);
      // Shown some time after it maps, later on a loaded machine: the answer is given
      // again while this same dialog stands.
      for (const end = Date.now() + 60000; Date.now() < end && dialogsOf(app.pid, 'Zelvo+').includes(dialog);) {
        if (answer === 'ok') await pressKey(dialog, 0xff0d).catch(() => {});  // Return; it may close meanwhile
        else await requestClose(dialog).catch(() => {});
        for (const wait = Date.now() + 2000; Date.now() < wait && dialogsOf(app.pid, 'Zelvo+').includes(dialog);) await sleep(50);
      }
      assert.ok(!dialogsOf(app.pid, 'Zelvo+').includes(dialog), `dialog ${i + 1} was not answered`);
    }
    for (const end = Date.now() + 30000; Date.now() < end && opened().length === 0;) await sleep(50);
    const [result] = opened();
    assert.ok(result, `the page did not finish; app log:\n${log}`);
    assert.deepEqual(JSON.parse(decodeURIComponent(result.split('#')[1])),
      ['undefined', true, false, 'Loja Centro', null]);

    const [window] = windowsOf(app.pid, 'Zelvo+', false);
    assert.ok(window);
    await requestClose(window);
    assert.equal(await Promise.race([exited, sleep(30000).then(() => 'still running')]), 0);
  });
});
