'use strict';
// The window host end to end: page API, commands, sidecar, open-in-browser, page
// facilities, served pages and the window itself.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startApp, freePort, sleep, ROOT } = require('./lib/app');
const { findWindow, windowProperties, requestClose } = require('./lib/x11');

const SCREENSHOT = path.join(os.tmpdir(), 'zelvo-e2e', 'login-window.png');

describe('window host', () => {
  let app;
  let gatewayPort;
  before(async () => {
    // The gateway fake the sidecar runs listens here instead of 8080, so that suites
    // running side by side on one machine do not collide.
    gatewayPort = await freePort();
    app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(gatewayPort) } });
  });
  after(async () => { if (app) await app.close(); });

  test('the window: first page, size, minimum size, one window', async () => {
    assert.equal(await app.url(), 'app://localhost/login.html');
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [1280, 860]);
    const small = await app.wd('POST', '/window/rect', { width: 400, height: 300 });
    assert.deepEqual([small.width, small.height], [900, 650]);
    await app.wd('POST', '/window/rect', { width: 1280, height: 860 });
    assert.equal((await app.wd('GET', '/window/handles')).length, 1);
  });

  test('the window as the desktop sees it: maximized, title, role, minimum size, icon', async () => {
    // The page's own <title> never renames the window.
    assert.equal(await app.title(), 'Zelvo+ - Login');
    await app.execute(() => { document.title = 'outro'; });
    const id = findWindow(app.appPid(), 'Zelvo+');
    assert.ok(id, 'no window titled "Zelvo+"');
    const props = windowProperties(id);
    const state = (props.match(/^_NET_WM_STATE\(ATOM\) = (.*)$/m) || [])[1] || '';
    assert.deepEqual(state.split(', ').sort(), ['_NET_WM_STATE_MAXIMIZED_HORZ', '_NET_WM_STATE_MAXIMIZED_VERT'], props);
    assert.match(props, /^_NET_WM_NAME\(UTF8_STRING\) = "Zelvo\+"$/m);
    assert.match(props, /^WM_WINDOW_ROLE\(STRING\) = "main"$/m);
    assert.match(props, /program specified minimum size: 900 by 650/);
    assert.match(props, /_NET_WM_ICON\(CARDINAL\) = \s*Icon \(16 x 16\)/);
    await app.execute(() => { document.title = 'Zelvo+ - Login'; });
  });

  test('commands resolve with their JSON result and reject with the plain text', async () => {
    assert.deepEqual(await app.invoke('get_api_url', {}), { ok: true, value: 'http://127.0.0.1:8000/api' });
    assert.deepEqual(await app.invoke('save_setting', { key: 'e2e', value: 'olá ✓' }), { ok: true, value: true });
    assert.deepEqual(await app.invoke('get_setting', { key: 'e2e' }), { ok: true, value: 'olá ✓' });
    assert.deepEqual(await app.invoke('get_setting', { key: 'absent' }), { ok: true, value: null });
    const cases = [
      ['nosuch', {}, 'command nosuch not found'],
      ['Get_api_url', {}, 'command Get_api_url not found'],
      ['save_setting', { key: 'k' }, 'invalid args `value` for command `save_setting`: command save_setting missing required key value'],
      // Answered from a worker thread (an async command).
      ['login', { email: 'a@b.c' }, 'invalid args `password` for command `login`: command login missing required key password'],
    ];
    for (const [cmd, args, text] of cases) {
      assert.deepEqual(await app.invoke(cmd, args), { ok: false, isString: true, isError: false, error: text }, cmd);
    }
  });

  test('the nested module form and the raw message channel reach the same dispatch', async () => {
    assert.deepEqual(await app.settle(() => window.__HOST__.core.invoke('get_api_url')),
      { ok: true, value: 'http://127.0.0.1:8000/api' });
    const viaIpc = (cmd, args) => app.settle((c, a) => new Promise((resolve, reject) => {
      const ok = 1000 + Math.floor(Math.random() * 1e6);
      const bad = ok + 1;
      window['_' + ok] = resolve;
      window['_' + bad] = reject;
      window.__HOST_IPC__({ cmd: c, callback: ok, error: bad, ...a });
    }), cmd, args);
    assert.deepEqual(await viaIpc('get_setting', { key: 'e2e' }), { ok: true, value: 'olá ✓' });
    assert.deepEqual(await viaIpc('nosuch', {}), { ok: false, isString: true, isError: false, error: 'command nosuch not found' });
  });

  test('the gateway key is per installation, private, and given to the page', async () => {
    const file = path.join(app.appData, 'gateway.key');
    const key = fs.readFileSync(file, 'utf8').trim();
    assert.match(key, /^[0-9A-F]{32}$/);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    assert.equal(await app.execute(() => window.__HOST__.gateway.apiKey), key);
  });

  test('sidecar: output lines, kill, and the close event reach the page', async () => {
    await app.execute(() => {
      window.__events = [];
      return window.__HOST__.sidecar.spawn('binaries/whatsapp-server', {
        onStdout: (l) => window.__events.push(['out', l]),
        onStderr: (l) => window.__events.push(['err', l]),
        onError: (t) => window.__events.push(['error', t]),
        onClose: (c) => window.__events.push(['close', c]),
      }).then((child) => { window.__child = child; return child.pid; });
    });
    const events = await app.waitFor(() => {
      const e = window.__events;
      return e.some(([k]) => k === 'out') && e.some(([k]) => k === 'err') && e;
    }, { message: 'gateway fake output' });
    assert.ok(events.find(([k, l]) => k === 'out' && l.includes(`listening on http://127.0.0.1:${gatewayPort}`)), JSON.stringify(events));

    // The running fake answers with this installation's key only.
    const key = fs.readFileSync(path.join(app.appData, 'gateway.key'), 'utf8').trim();
    const good = await fetch(`http://127.0.0.1:${gatewayPort}/`, { headers: { apikey: key } });
    assert.equal(good.status, 200);
    assert.equal((await good.json()).status, 200);
    assert.equal((await fetch(`http://127.0.0.1:${gatewayPort}/`, { headers: { apikey: 'WRONG' } })).status, 401);

    await app.execute(() => window.__child.kill());
    const close = await app.waitFor(() => (window.__events.find(([k]) => k === 'close') || [])[1], { message: 'close event' });
    assert.deepEqual(close, { code: null, signal: 9 });
  });

  test('sidecar: an exit code reaches the page', async () => {
    // The fake exits with 1 when its port is taken.
    const blocker = net.createServer().listen(gatewayPort, '127.0.0.1');
    await new Promise((r) => blocker.once('listening', r));
    try {
      const close = await app.settle(() => new Promise((resolve, reject) => {
        const lines = [];
        window.__HOST__.sidecar.spawn('binaries/whatsapp-server', {
          onStderr: (l) => lines.push(l),
          onClose: (c) => resolve({ ...c, lines }),
        }).catch(reject);
      }));
      assert.equal(close.ok, true);
      assert.equal(close.value.code, 1);
      assert.equal(close.value.signal, null);
      assert.ok(close.value.lines.some((l) => l.includes('could not start')), JSON.stringify(close.value.lines));
    } finally {
      blocker.close();
    }
  });

  test('sidecar: every other program is refused', async () => {
    for (const program of ['/bin/sh', 'whatsapp-server', 'binaries/../binaries/whatsapp-server', './binaries/whatsapp-server', 'binaries/whatsapp-server ']) {
      assert.deepEqual(await app.settle((p) => window.__HOST__.sidecar.spawn(p, {}), program),
        { ok: false, isString: true, isError: false, error: `program not allowed: ${program}` }, program);
    }
  });

  test('open-in-browser refuses what the rule does not allow; no second window opens', async () => {
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'ftp://example.com/x', 'https://']) {
      assert.deepEqual(await app.settle((u) => window.__HOST__.shell.open(u), url),
        { ok: false, isString: true, isError: false, error: `URL not allowed to open: ${url}` }, url);
    }
    await app.execute(() => {
      window.open('javascript:void(0)', '_blank');
      const a = document.createElement('a');
      a.href = 'javascript:void(0)';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
    });
    await sleep(300);
    assert.equal((await app.wd('GET', '/window/handles')).length, 1);
    assert.equal(await app.url(), 'app://localhost/login.html');
  });

  test('served pages: the built-in table, content types, 404 for anything else', async () => {
    const answers = await app.execute(() => Promise.all(
      ['/login.html', '/setup.html', '/dashboard.html', '/styles.css', '/assets/icon.png', '/assets/icon.svg',
        '/login.js', '/setup.js', '/dashboard.js', '/host-api.js', '/evolution.js', '/ai-engine.js',
        '/message-handler.js', '/rich-editor.js', '/nope.html', '/src/login.html', '/dashboard/00-shell.js']
        .map((p) => fetch(p).then((r) => [p, r.status, r.headers.get('content-type')]))));
    const type = { html: 'text/html', css: 'text/css', js: 'text/javascript', png: 'image/png', svg: 'image/svg+xml' };
    for (const [p, status, contentType] of answers.slice(0, 14)) {
      assert.equal(status, 200, p);
      assert.equal(contentType.split(';')[0], type[p.split('.').pop()], p);
    }
    for (const [p, status] of answers.slice(14)) assert.equal(status, 404, p);
    // The query that defeats caching does not change what is served.
    assert.equal(await app.execute(() => fetch('/login.html?_=' + Date.now()).then((r) => r.status)), 200);
  });

  test('downloads of object and data URLs land in the Downloads folder', async () => {
    const cases = [
      ['object URL', 'modelo-disparos.csv', 'numero;nome\n5511999999999;Ana\n'],
      ['data URL', 'ola.txt', 'olá'],
      ['object URL, same name again', 'modelo-disparos.csv', 'segunda\n'],
    ];
    for (const [kind, name, text] of cases) {
      await app.execute((k, n, t) => {
        const a = document.createElement('a');
        a.href = k.startsWith('data') ? 'data:text/plain;base64,' + btoa(String.fromCharCode(...new TextEncoder().encode(t)))
          : URL.createObjectURL(new Blob([t], { type: 'text/csv' }));
        a.download = n;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }, kind, name, text);
      const files = () => (fs.existsSync(app.downloads) ? fs.readdirSync(app.downloads) : []);
      const before = cases.indexOf(cases.find((c) => c[0] === kind));
      for (const end = Date.now() + 30000; Date.now() < end && files().length <= before;) await sleep(50);
      await sleep(100);
    }
    const read = (n) => fs.readFileSync(path.join(app.downloads, n), 'utf8');
    assert.equal(read('modelo-disparos.csv'), 'numero;nome\n5511999999999;Ana\n');
    assert.equal(read('ola.txt'), 'olá');
    // A second file of the same name never overwrites the first.
    assert.equal(read('modelo-disparos (1).csv'), 'segunda\n');
  });

  test('the microphone is granted and a voice note can be recorded', async () => {
    const r = await app.settle(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const rec = new MediaRecorder(stream);
      const chunks = [];
      rec.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((res) => { rec.onstop = res; });
      rec.start();
      await new Promise((res) => setTimeout(res, 500));
      rec.stop();
      await stopped;
      stream.getTracks().forEach((t) => t.stop());
      return { size: new Blob(chunks).size, type: rec.mimeType };
    });
    assert.equal(r.ok, true, r.error);
    assert.ok(r.value.size > 0);
    assert.match(r.value.type, /^audio\//);
  });

  test('the clipboard works for page scripts', async () => {
    assert.deepEqual(await app.settle(async () => {
      await navigator.clipboard.writeText('copiado ✓');
      return navigator.clipboard.readText();
    }), { ok: true, value: 'copiado ✓' });
  });

  test('a screenshot of the login window is written', async () => {
    await app.screenshot(SCREENSHOT);
    const png = fs.readFileSync(SCREENSHOT);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.ok(png.readUInt32BE(16) >= 900 && png.readUInt32BE(20) >= 600, 'screenshot size');
  });
});

describe('window host, pages from a folder (--dev)', () => {
  let app;
  before(async () => {
    app = await startApp({ env: { ZELVO_PAGES_DIR: path.join(__dirname, 'fixtures', 'early-pages') } });
  });
  after(async () => { if (app) await app.close(); });

  test('the page API exists before the first page script runs', async () => {
    assert.deepEqual(await app.execute(() => window.__seenAtFirstScript), { host: 'object', invoke: 'function', ipc: 'function' });
    assert.equal(await app.text('#marker'), 'served from the pages folder');
  });

  test('paths outside the table are not served from the folder either', async () => {
    assert.equal(await app.execute(() => fetch('/../../etc/passwd').then((r) => r.status)), 404);
    assert.equal(await app.execute(() => fetch('/setup.html').then((r) => r.status)), 404);  // not in the fixture folder
  });
});

describe('window host, the end of the application', () => {
  // The gateway fake the page starts; resolves with its pid once it listens.
  const startSidecar = (app) => app.execute(() => new Promise((resolve, reject) => {
    window.__HOST__.sidecar.spawn('binaries/whatsapp-server', {
      onStdout: (l) => { if (l.includes('listening')) resolve(window.__sidecarPid); },
    }).then((child) => { window.__sidecarPid = child.pid; }, reject);
  }));
  // Gone, or a zombie nobody reaps (containers whose first process does not reap).
  const ended = (pid) => {
    try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '')[0] === 'Z'; } catch { return true; }
  };
  const waitEnded = async (pid, what) => {
    for (const end = Date.now() + 30000; Date.now() < end && !ended(pid);) await sleep(50);
    assert.ok(ended(pid), `${what} (pid ${pid}) still running`);
  };

  const cases = [
    ['closing the window ends the app and its child', async (app) => requestClose(findWindow(app.appPid(), 'Zelvo+'))],
    // The driver kills the app outright, so no clean-up code runs (it then answers
    // "no such window").
    ['a killed app takes its child along', async (app) => app.wd('DELETE', `/session/${app.session}`).catch(() => {})],
  ];
  for (const [name, end] of cases) {
    test(name, async () => {
      const port = await freePort();
      const app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(port) } });
      try {
        const appPid = app.appPid();
        const child = await startSidecar(app);
        assert.ok(child > 0 && !ended(child));
        await end(app);
        await waitEnded(appPid, 'the app');
        await waitEnded(child, 'the sidecar');
        app.session = null;
      } finally {
        await app.close();
      }
    });
  }
});
