'use strict';
// What the web view offers the pages, in the real window: the dialogs, file picking,
// links and windows that go to the system browser, and the save dialog of downloads.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep, ROOT } = require('./lib/app');
const { findWindow, windowProperties, requestClose, pressKey } = require('./lib/x11');

// A stand-in for the system browser: a desktop entry for web, mail and telephone
// addresses whose program writes each address it is given to a file.
function fakeBrowser(dir) {
  const apps = path.join(dir, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const log = path.join(dir, 'opened.txt');
  const program = path.join(dir, 'browser.sh');
  fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const types = ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(path.join(apps, 'zelvo-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${program} %u\nMimeType=${types.join(';')};\n`);
  fs.writeFileSync(path.join(apps, 'mimeapps.list'),
    `[Default Applications]\n${types.map((t) => `${t}=zelvo-test-browser.desktop`).join('\n')}\n`);
  return { log, opened: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) };
}

describe('page facilities', () => {
  let app;
  let browser;
  let tmp;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-facilities-'));
    browser = fakeBrowser(tmp);
    app = await startApp({ env: { XDG_DATA_DIRS: `${tmp}:/usr/local/share:/usr/share` } });
  });
  after(async () => {
    if (app) await app.close();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  // Opens the dialog from a timer: a WebDriver script cannot return while one is open.
  const openDialog = async (kind, text) => {
    await app.execute((k, t) => {
      window.__dialog = { done: false };
      setTimeout(() => {
        const value = window[k](t);
        window.__dialog = { done: true, type: typeof value, value };
      }, 0);
    }, kind, text);
    for (const end = Date.now() + 30000; Date.now() < end;) {
      try { return await app.wd('GET', '/alert/text'); } catch (e) { if (!/no such alert/.test(e.message)) throw e; }
      await sleep(30);
    }
    throw new Error(`no ${kind} dialog`);
  };

  test('alert, confirm and prompt show their text and answer the page', async () => {
    const cases = [
      ['alert', 'Agente salvo!', 'accept', undefined, 'undefined'],
      ['confirm', 'Excluir este agente?', 'accept', undefined, true],
      ['confirm', 'Excluir este agente?', 'dismiss', undefined, false],
      ['prompt', 'Nome da lista:', 'accept', 'Clientes VIP', 'Clientes VIP'],
      ['prompt', 'Nome da lista:', 'dismiss', 'ignorado', null],
    ];
    for (const [kind, text, answer, typed, expected] of cases) {
      const name = `${kind} ${answer}`;
      assert.equal(await openDialog(kind, text), text, name);
      if (typed !== undefined) await app.wd('POST', '/alert/text', { text: typed });
      await app.wd('POST', `/alert/${answer}`, {});
      const result = await app.waitFor(() => window.__dialog.done && window.__dialog, { message: name });
      assert.deepEqual(kind === 'alert' ? result.type : result.value, expected, name);
    }
    assert.equal(await app.url(), 'app://localhost/login.html');
  });

  test('a file chosen in a file input is read by the page as text and as a data URL', async () => {
    const csv = path.join(app.tmp, 'lista de contatos.csv');
    fs.writeFileSync(csv, 'numero;nome\n5511999990000;Ana Júlia\n');
    const png = path.join(app.tmp, 'foto.png');
    const pngBytes = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');
    fs.writeFileSync(png, pngBytes);
    await app.execute(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'picked';
      input.multiple = true;
      document.body.appendChild(input);
      window.__changed = new Promise((resolve) => input.addEventListener('change', resolve, { once: true }));
    });
    // WebDriver's way of choosing files: one path per line.
    await app.type('#picked', `${csv}\n${png}`);
    const files = await app.execute(async () => {
      await window.__changed;
      const read = (file, how) => new Promise((resolve, reject) => {
        const r = new FileReader();
        r.onload = () => resolve(r.result);
        r.onerror = () => reject(r.error);
        r[how](file);
      });
      const [text, image] = document.getElementById('picked').files;
      return { text: [text.name, text.size, await read(text, 'readAsText')], image: [image.name, image.type, await read(image, 'readAsDataURL')] };
    });
    assert.deepEqual(files.text, ['lista de contatos.csv', fs.statSync(csv).size, 'numero;nome\n5511999990000;Ana Júlia\n']);
    assert.deepEqual(files.image, ['foto.png', 'image/png', `data:image/png;base64,${pngBytes.toString('base64')}`]);
  });

  test('links and windows meant for elsewhere open in the system browser, only under the rule', async () => {
    // Links the user clicks.
    await app.execute(() => {
      for (const [id, href] of [['help', 'https://www.example.com/ajuda'], ['local', 'file:///etc/passwd']]) {
        const a = document.createElement('a');
        Object.assign(a, { id, href, target: '_blank', textContent: id });
        a.style.cssText = 'position:fixed;top:0;left:0;z-index:9999;display:block;padding:10px;background:#fff';
        document.body.appendChild(a);
      }
      document.getElementById('local').style.left = '200px';
    });
    await app.click('#help');
    await app.click('#local');
    // Windows a script opens, with no click behind them.
    await app.execute(() => {
      document.getElementById('help').remove();
      document.getElementById('local').remove();
      window.open('https://wa.me/5511999990000', '_blank');
      window.open('ftp://example.com/lista.csv');
    });
    assert.equal(await app.settle(() => window.__HOST__.shell.open('mailto:suporte@example.com')).then((r) => r.ok), true);
    assert.equal(await app.settle(() => window.__HOST__.shell.open('tel:5511999990000')).then((r) => r.ok), true);
    // A navigation of the window itself to another site goes there too.
    await app.execute(() => { location.href = 'https://www.example.org/termos'; });
    const expected = ['https://www.example.com/ajuda', 'https://wa.me/5511999990000', 'mailto:suporte@example.com',
      'tel:5511999990000', 'https://www.example.org/termos'];
    for (const end = Date.now() + 30000; Date.now() < end && browser.opened().length < expected.length;) await sleep(50);
    await sleep(300);  // nothing else arrives late
    assert.deepEqual(browser.opened().sort(), expected.sort());
    assert.equal((await app.wd('GET', '/window/handles')).length, 1);
    assert.equal(await app.url(), 'app://localhost/login.html');
    assert.equal(await app.execute(() => typeof window.__HOST__), 'object');
  });
});

// Outside automation mode a download asks where to save it. WebDriver cannot drive
// that run, so the app starts on its own with a page that downloads at once, and the
// test answers the dialog the way a user's keyboard and window manager would.
describe('page facilities, the save dialog of a download', () => {
  const binary = path.resolve(process.env.ZELVO_APP || path.join(ROOT, 'build', 'zelvo-plus'));

  async function withPlainApp(fn) {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-save-'));
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    const app = spawn(binary, ['--dev'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(tmp, 'data'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
        ZELVO_PAGES_DIR: path.join(__dirname, 'fixtures', 'download-page') },
    });
    let log = '';
    app.stderr.on('data', (d) => { log += d; });
    const exited = new Promise((resolve) => app.once('exit', (code) => resolve(code)));
    try {
      let dialog;
      for (const end = Date.now() + 60000; Date.now() < end && !dialog && app.exitCode === null;) {
        await sleep(50);
        dialog = findWindow(app.pid, 'Salvar arquivo');
      }
      assert.ok(dialog, `no save dialog; app log:\n${log}`);
      // The dialog's state is set on it soon after it shows, later on a loaded machine.
      const modal = /^_NET_WM_STATE\(ATOM\) = _NET_WM_STATE_MODAL$/m;
      let props = windowProperties(dialog);
      for (const end = Date.now() + 30000; Date.now() < end && !modal.test(props); props = windowProperties(dialog)) await sleep(50);
      assert.match(props, modal);
      assert.match(props, new RegExp(`^WM_TRANSIENT_FOR\\(WINDOW\\): window id # ${findWindow(app.pid, 'Zelvo+')}$`, 'm'));
      await fn({ dialog, downloads: path.join(home, 'Downloads'), pid: app.pid });
      await requestClose(findWindow(app.pid, 'Zelvo+'));
      assert.equal(await Promise.race([exited, sleep(30000).then(() => 'still running')]), 0);
    } finally {
      if (app.exitCode === null) app.kill('SIGKILL');
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }

  const savedFiles = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir) : []);

  test('Enter saves under the proposed name in the Downloads folder, made when missing', () => withPlainApp(async ({ dialog, downloads, pid }) => {
    // The dialog is filled in some time after it shows, later on a loaded machine: a
    // Return before that saves nothing, so it is pressed again while the dialog stands.
    for (const end = Date.now() + 60000; Date.now() < end && savedFiles(downloads).length === 0;) {
      if (findWindow(pid, 'Salvar arquivo') !== dialog) break;
      await pressKey(dialog, 0xff0d).catch(() => {});  // Return; the dialog may close meanwhile
      for (const wait = Date.now() + 2000; Date.now() < wait && savedFiles(downloads).length === 0;) await sleep(50);
    }
    await sleep(200);
    assert.deepEqual(savedFiles(downloads), ['modelo-disparos.csv']);
    assert.equal(fs.readFileSync(path.join(downloads, 'modelo-disparos.csv'), 'utf8'), 'numero;nome\n5511999990000;Ana\n');
  }));

  test('closing the dialog saves nothing', () => withPlainApp(async ({ dialog, downloads, pid }) => {
    await requestClose(dialog);
    for (const end = Date.now() + 30000; Date.now() < end && findWindow(pid, 'Salvar arquivo') === dialog;) await sleep(50);
    assert.notEqual(findWindow(pid, 'Salvar arquivo'), dialog, 'the dialog closed');
    assert.deepEqual(savedFiles(downloads), []);
  }));
});
