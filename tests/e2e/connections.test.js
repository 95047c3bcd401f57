'use strict';
// The connections page in the real window against the gateway program on its simulated
// WhatsApp network: create, pair by a scan (the drawn code read back from a screenshot),
// countdown expiry and refresh, rename, agent picker, test numbers, pausing the AI, the
// 30 s check against a hanging and a restarted gateway and a dropped link, disconnect
// (also one the gateway refuses, across a reload), delete with the gateway down.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const jsQR = require('jsqr');
const { startApp, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');
const { gatewayControl } = require('../fakes/gateway');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');
const GATEWAY = 'http://127.0.0.1:8080';

const agent = (name, role) => ({
  name, role, context: 'Atenda com cordialidade.', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: 'sk-test',
  greeting_message: '', erp_connected: false,
});

// Reads the QR symbol inside a rectangle of a window screenshot.
function decodeQr(png, rect) {
  const image = PNG.sync.read(png);
  const x0 = Math.max(0, Math.floor(rect.x) - 20);
  const y0 = Math.max(0, Math.floor(rect.y) - 20);
  const w = Math.min(image.width - x0, Math.ceil(rect.width) + 40);
  const h = Math.min(image.height - y0, Math.ceil(rect.height) + 40);
  const pixels = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    const from = ((y0 + y) * image.width + x0) * 4;
    pixels.set(image.data.subarray(from, from + w * 4), y * w * 4);
  }
  const found = jsQR(pixels, w, h);
  return found && found.data;
}

describe('connections page and QR pairing', () => {
  let app;
  let erp;
  let sim;
  let agents;

  before(async () => {
    erp = await startErpFakeWhenFree();
    app = await startApp();
    for (const a of [agent('Ana', 'Vendas'), agent('Bia', 'Suporte')]) {
      const saved = await app.settle((p) => window.morlaneAI.saveAgentProfile(p), a);
      assert.ok(saved.ok, JSON.stringify(saved));
    }
    agents = (await app.invoke('get_all_agent_profiles', {})).value;
    sim = gatewayControl({ url: GATEWAY, keyFile: path.join(app.appData, 'gateway.key') });
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      !document.getElementById('debugBanner') && document.getElementById('userPlan').textContent !== 'Carregando...',
    { timeout: 60000, message: 'dashboard started' });
    await app.click('.nav-item[data-page="connections"]');
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });

  const stored = async (name) => (await app.invoke('get_connections', {})).value.find((c) => c.instance_name === name);
  const cardOf = (name) => app.execute((n) => {
    const card = [...document.querySelectorAll('.connection-card')]
      .find((c) => c.querySelector('.connection-name-text').textContent === n);
    if (!card) return null;
    return {
      id: Number(card.dataset.connId),
      status: card.querySelector('.connection-status').textContent,
      info: [...card.querySelectorAll('.connection-info > div')].map((d) => d.textContent.trim()),
      actions: [...card.querySelectorAll('.connection-actions button')].map((b) => b.textContent),
      tags: [...card.querySelectorAll('.test-number-tag')].map((t) => t.firstChild.textContent),
      testMode: card.querySelector('.test-mode-toggle').checked,
    };
  }, name);
  const waitForCard = (name, status) => app.waitFor((n, s) => {
    const card = [...document.querySelectorAll('.connection-card')]
      .find((c) => c.querySelector('.connection-name-text').textContent === n);
    return card && card.querySelector('.connection-status').textContent === s;
  }, { timeout: 60000, message: `${name} ${status}` }, name, status);
  const cardButton = (name, label) => app.execute((n, l) => {
    const card = [...document.querySelectorAll('.connection-card')]
      .find((c) => c.querySelector('.connection-name-text').textContent === n);
    const button = [...card.querySelectorAll('button, .connection-name')].find((b) => b.textContent.trim() === l);
    button.setAttribute('data-e2e', 'target');
  }, name, label).then(() => '[data-e2e="target"]');
  // A card's button clicked from a timer (the click opens a dialog, and a script cannot
  // return past one), found when the timer runs: a refresh may have drawn the card anew.
  const clickCardButtonLater = (name, label) => app.execute((n, l) => {
    setTimeout(() => {
      const card = [...document.querySelectorAll('.connection-card')]
        .find((c) => c.querySelector('.connection-name-text').textContent === n);
      const button = card && [...card.querySelectorAll('button, .connection-name')].find((b) => b.textContent.trim() === l);
      if (button) button.click();
    }, 0);
  }, name, label);
  // Clicks from a timer: the click opens a dialog, and a script cannot return past one.
  const clickLater = (css) => app.execute((c) => {
    const element = document.querySelector(c);
    setTimeout(() => {
      element.removeAttribute('data-e2e');
      element.click();
    }, 0);
  }, css);
  const click = async (css) => {
    await app.click(css);
    await app.execute((c) => { const e = document.querySelector(c); if (e) e.removeAttribute('data-e2e'); }, css);
  };
  const dialogText = async () => {
    for (const end = Date.now() + 30000; Date.now() < end;) {
      try { return await app.wd('GET', '/alert/text'); } catch (e) { if (!/no such alert/.test(e.message)) throw e; }
      await sleep(30);
    }
    throw new Error('no dialog');
  };
  const answer = async (typed) => {
    if (typed !== undefined) await app.wd('POST', '/alert/text', { text: typed });
    await app.wd('POST', '/alert/accept', {});
  };
  const noDialog = async () => {
    await sleep(300);
    await assert.rejects(app.wd('GET', '/alert/text'), /no such alert/);
  };
  const modalShown = (id) => app.execute((i) => !document.getElementById(i).classList.contains('hidden'), id);
  const qrShown = () => app.waitFor(() => {
    const img = document.querySelector('#qrCodeImage img');
    return !document.getElementById('qrModal').classList.contains('hidden') && img && img.complete && img.naturalWidth > 0;
  }, { timeout: 60000, message: 'QR code shown' });

  test('create: a blank name does nothing, a name in use is refused, names are shown as typed', async () => {
    await app.click('#newConnectionBtn');
    assert.equal(await modalShown('newConnModal'), true);
    assert.deepEqual(await app.execute(() => [...document.querySelectorAll('#newConnAgent option')].map((o) => o.textContent)),
      ['— Selecione um agente —', 'Ana (Vendas)', 'Bia (Suporte)']);
    await app.type('#newConnName', '   ');
    await app.click('#createConnBtn');
    assert.equal(await modalShown('newConnModal'), true);
    assert.equal((await app.invoke('get_connections', {})).value.length, 0);

    await app.execute(() => { document.getElementById('newConnName').value = ''; });
    await app.type('#newConnName', ' Loja Centro ');
    await app.execute((id) => { document.getElementById('newConnAgent').value = String(id); }, agents[0].id);
    await app.click('#createConnBtn');
    await waitForCard('Loja Centro', 'Desconectado');
    assert.equal(await modalShown('newConnModal'), false);
    assert.deepEqual((await cardOf('Loja Centro')).info, ['Aguardando conexão', 'IA:  Ativa', 'Agente: Ana']);
    assert.equal((await stored('Loja Centro')).agent_id, agents[0].id);

    await app.click('#addConnectionCard');
    await app.type('#newConnName', 'Loja Centro');
    await clickLater('#createConnBtn');
    assert.equal(await dialogText(), 'Erro ao criar conexão. O nome pode já existir.');
    await answer();
    assert.equal(await modalShown('newConnModal'), true);
    assert.equal(await app.execute(() => document.getElementById('newConnName').value), 'Loja Centro');

    await app.click('#newConnModal .modal-actions .btn-secondary');
    assert.equal(await modalShown('newConnModal'), false);
    for (const name of ['<img src=x onerror=alert(1)>', 'a"b\'c']) {
      await app.click('#newConnectionBtn');
      await app.type('#newConnName', name);
      await app.click('#createConnBtn');
      await waitForCard(name, 'Desconectado');
    }
    await noDialog();
    assert.equal(await app.execute(() => document.querySelectorAll('#connectionsGrid img').length), 0);
    // Rows created within one second have no order among themselves.
    const names = await app.execute(() => [...document.querySelectorAll('.connection-name-text')].map((e) => e.textContent));
    assert.deepEqual(names.sort(), ['<img src=x onerror=alert(1)>', 'Loja Centro', 'a"b\'c']);
    await app.screenshot(path.join(SHOTS, 'connections-page.png'));
  });

  test('pairing: the drawn code decodes to the gateway payload, the scan makes it Conectado', async () => {
    await click(await cardButton('Loja Centro', 'Conectar'));
    await qrShown();
    const issued = (await sim.overview()).instances.find((i) => i.instanceName === 'Loja Centro');
    assert.match(issued.qr, /^ZELVO-SIM:/);
    assert.equal((await stored('Loja Centro')).status, 'connecting');
    const rect = await app.execute(() => document.querySelector('#qrCodeImage img').getBoundingClientRect().toJSON());
    assert.deepEqual([Math.round(rect.width), Math.round(rect.height)], [240, 240]);
    await app.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const file = path.join(SHOTS, 'connections-qr-dialog.png');
    await app.screenshot(file);
    assert.equal(decodeQr(require('node:fs').readFileSync(file), rect), issued.qr);
    const seconds = Number(await app.text('#qrCountdownValue'));
    assert.ok(seconds > 20 && seconds <= 30, String(seconds));

    await sim.scan({ instance: 'Loja Centro' });
    await waitForCard('Loja Centro', 'Conectado');
    assert.equal(await modalShown('qrModal'), false);
    assert.equal((await stored('Loja Centro')).status, 'connected');
    assert.deepEqual((await cardOf('Loja Centro')).actions, ['Desconectar', 'Pausar IA', 'Excluir']);
  });

  test('countdown expiry offers a new code, and the refresh shows one for 30 s more', async () => {
    await click(await cardButton('a"b\'c', 'Conectar'));
    await qrShown();
    const first = (await sim.overview()).instances.find((i) => i.instanceName === 'a"b\'c').qr;
    await app.waitFor(() => document.getElementById('qrCodeImage').textContent.includes('QR Code expirado'),
      { timeout: 35000, interval: 250, message: 'code expired' });
    assert.equal(await app.execute(() => document.getElementById('qrCountdown').classList.contains('hidden')), true);
    assert.equal(await app.execute(() => document.getElementById('qrRefreshBtn').classList.contains('hidden')), false);
    await waitForCard('a"b\'c', 'Desconectado');
    await app.screenshot(path.join(SHOTS, 'connections-qr-expired.png'));

    await app.click('#qrRefreshBtn');
    await qrShown();
    assert.equal(await app.execute(() => document.getElementById('qrRefreshBtn').classList.contains('hidden')), true);
    const seconds = Number(await app.text('#qrCountdownValue'));
    assert.ok(seconds >= 29, String(seconds));
    assert.equal((await stored('a"b\'c')).status, 'connecting');
    const fresh = (await sim.overview()).instances.find((i) => i.instanceName === 'a"b\'c').qr;
    assert.ok(fresh && fresh !== first);

    await app.click('#qrModal .qr-actions .btn-secondary');
    assert.equal(await modalShown('qrModal'), false);
    await waitForCard('a"b\'c', 'Desconectado');
  });

  test('rename, agent picker, test numbers and the AI switch', async () => {
    await clickCardButtonLater('Loja Centro', 'Loja Centro');
    assert.equal(await dialogText(), 'Novo nome para a conexão:');
    await answer('  Loja Central ');
    await waitForCard('Loja Central', 'Conectado');
    assert.ok(await stored('Loja Central'));

    await app.execute((id) => {
      const card = [...document.querySelectorAll('.connection-card')]
        .find((c) => c.querySelector('.connection-name-text').textContent === 'Loja Central');
      const select = card.querySelector('.conn-agent-select');
      select.value = String(id);
      select.dispatchEvent(new Event('change'));
    }, agents[1].id);
    await app.waitFor((id) => window._connections.find((c) => c.instance_name === 'Loja Central').agent_id === id,
      { message: 'agent stored' }, agents[1].id);
    assert.equal((await stored('Loja Central')).agent_id, agents[1].id);

    const toggle = await app.execute(() => {
      const card = [...document.querySelectorAll('.connection-card')]
        .find((c) => c.querySelector('.connection-name-text').textContent === 'Loja Central');
      card.querySelector('.conn-switch').setAttribute('data-e2e', 'target');
      return '[data-e2e="target"]';
    });
    await clickLater(toggle);
    assert.equal(await dialogText(),
      'Informe o número de teste (somente dígitos, com DDD e código do país).\nExemplo: 5511999998888');
    await answer('+55 (11) 98888-7777');
    await app.waitFor(() => document.querySelector('.test-number-tag'), { message: 'first tag' });
    let card = await cardOf('Loja Central');
    assert.deepEqual(card.tags, ['5511988887777']);
    assert.equal(card.testMode, true);
    assert.equal(card.info[3], 'Modo Teste — só responde: 5511988887777');

    // Cards are drawn anew after each change: the field is looked up each time.
    const field = () => app.execute(() => {
      const c = [...document.querySelectorAll('.connection-card')]
        .find((e) => e.querySelector('.connection-name-text').textContent === 'Loja Central');
      c.querySelector('.test-number-input').setAttribute('data-e2e', 'field');
      return '[data-e2e="field"]';
    });
    await app.type(await field(), '5521 97777-6666\uE007');
    await app.waitFor(() => document.querySelectorAll('.test-number-tag').length === 2, { message: 'second tag' });
    await app.type(await field(), '5511988887777');
    await clickCardButtonLater('Loja Central', '+ Adicionar');
    assert.equal(await dialogText(), 'Número já adicionado.');
    await answer();
    assert.deepEqual((await stored('Loja Central')).test_number, '5511988887777,5521977776666');

    for (let left = 2; left > 0; left--) {
      await app.execute(() => document.querySelector('.test-number-remove').setAttribute('data-e2e', 'x'));
      await app.click('[data-e2e="x"]');
      await app.waitFor((n) => document.querySelectorAll('.test-number-tag').length === n - 1, { message: 'tag removed' }, left);
    }
    card = await cardOf('Loja Central');
    assert.equal(card.testMode, false);
    const afterRemoval = await stored('Loja Central');
    assert.deepEqual([afterRemoval.test_mode, afterRemoval.test_number], [false, null]);

    await click(await cardButton('Loja Central', 'Pausar IA'));
    await app.waitFor(() => [...document.querySelectorAll('.connection-card button')].some((b) => b.textContent === 'Ativar IA'),
      { message: 'AI paused' });
    card = await cardOf('Loja Central');
    assert.equal(card.info[1], 'IA:  Pausada');
    assert.equal((await stored('Loja Central')).ai_active, false);
    await app.screenshot(path.join(SHOTS, 'connections-card-edited.png'));
  });

  test('the 30 s check: a hanging gateway marks Desconectado; Conectar finds the number still paired', async () => {
    // The gateway keeps the instance under the name it was paired with.
    await clickCardButtonLater('Loja Central', 'Loja Central');
    await dialogText();
    await answer('Loja Centro');
    await waitForCard('Loja Centro', 'Conectado');

    await sim.fault({ route: 'GET /instance/connectionState/*', kind: 'delay', ms: 12000, times: 1 });
    const started = Date.now();
    await app.settle(() => verifyConnectionStatuses());
    assert.ok(Date.now() - started >= 9000, 'waited for the time-out');
    await waitForCard('Loja Centro', 'Desconectado');
    assert.equal((await stored('Loja Centro')).status, 'disconnected');
    await sim.clearFaults();

    await click(await cardButton('Loja Centro', 'Conectar'));
    await waitForCard('Loja Centro', 'Conectado');
    assert.equal(await modalShown('qrModal'), false);
    await noDialog();
  });

  test('a gateway that exits is started again by the next check', async () => {
    const pid = await app.execute(() => window.evolutionAPI._sidecarProcess && window.evolutionAPI._sidecarProcess.pid);
    assert.ok(pid, 'the page started the gateway');
    process.kill(pid, 'SIGKILL');
    await app.waitFor(() => window.evolutionAPI._sidecarProcess === null, { message: 'exit noticed' });
    await app.settle(() => verifyConnectionStatuses());
    const again = await app.execute(() => window.evolutionAPI._sidecarProcess && window.evolutionAPI._sidecarProcess.pid);
    assert.ok(again && again !== pid);
    assert.equal((await sim.overview()).instances.find((i) => i.instanceName === 'Loja Centro').state, 'open');
    assert.equal((await cardOf('Loja Centro')).status, 'Conectado');
  });

  const listenedOn = (id) => app.execute((i) => Object.keys(window.messageHandler._listening).some((k) => k.startsWith(i + ':')), id);
  const gatewayState = async (name) => (await sim.overview()).instances.find((i) => i.instanceName === name).state;

  test('a link dropped for 45 s: the 30 s check marks it Desconectado and leaves it so once the link is back; Conectar brings it back', async () => {
    const offered = () => app.execute(() => [...document.querySelectorAll('#broadcastConnection option')].map((o) => o.textContent));
    await sim.drop('Loja Centro', 45000);
    const dropped = Date.now();
    await app.waitFor((n) => {
      const card = [...document.querySelectorAll('.connection-card')].find((c) => c.querySelector('.connection-name-text').textContent === n);
      return card && card.querySelector('.connection-status').textContent === 'Desconectado';
    }, { timeout: 45000, interval: 500, message: 'marked Desconectado by the timer' }, 'Loja Centro');
    assert.ok(Date.now() - dropped < 45000, 'marked while the link was down');
    await app.screenshot(path.join(SHOTS, 'connections-link-dropped.png'));
    for (const end = Date.now() + 90000; (await gatewayState('Loja Centro')) !== 'open';) {
      assert.ok(Date.now() < end, 'the link came back');
      await sleep(500);
    }
    // The gateway holds the number again; the check does not store it connected.
    await app.settle(() => verifyConnectionStatuses());
    assert.equal((await cardOf('Loja Centro')).status, 'Desconectado');
    assert.equal((await stored('Loja Centro')).status, 'disconnected');
    await app.execute(() => navigateTo('broadcasts'));
    assert.equal((await offered()).includes('Loja Centro'), false);
    await app.execute(() => navigateTo('connections'));

    await click(await cardButton('Loja Centro', 'Conectar'));
    await waitForCard('Loja Centro', 'Conectado');
    assert.equal(await modalShown('qrModal'), false);
    assert.equal(await listenedOn((await stored('Loja Centro')).id), true);
    await app.execute(() => navigateTo('broadcasts'));
    assert.ok((await offered()).includes('Loja Centro'), 'the bulk page offers it again');
    await app.execute(() => navigateTo('connections'));
  });

  test('Desconectar whose logout the gateway refuses: Desconectado, and after a reload neither connected nor listened on', async () => {
    await sim.fault({ route: 'DELETE /instance/logout/*', kind: 'error', status: 500, times: 1 });
    await click(await cardButton('Loja Centro', 'Desconectar'));
    await waitForCard('Loja Centro', 'Desconectado');
    await sim.clearFaults();
    assert.equal(await gatewayState('Loja Centro'), 'open', 'the gateway still holds the number');
    const id = (await stored('Loja Centro')).id;
    const gatewayPid = await app.execute(() => window.evolutionAPI._sidecarProcess && window.evolutionAPI._sidecarProcess.pid);
    assert.ok(gatewayPid, 'the page started the gateway');

    await app.execute(() => { window.__beforeReload = true; setTimeout(() => location.reload(), 0); });
    await app.waitFor(() => !window.__beforeReload && location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      document.getElementById('userPlan').textContent !== 'Carregando...', { timeout: 60000, message: 'dashboard reloaded' });
    await app.click('.nav-item[data-page="connections"]');
    await app.settle(() => verifyConnectionStatuses());
    await app.settle(() => verifyConnectionStatuses());
    assert.equal((await stored('Loja Centro')).status, 'disconnected');
    assert.equal((await cardOf('Loja Centro')).status, 'Desconectado');
    assert.equal(await listenedOn(id), false);

    // The reloaded page did not start the gateway that runs on: it goes, so that the
    // page's own "Conectar" starts the one the next tests stop.
    process.kill(gatewayPid, 'SIGKILL');
    await app.waitFor(() => window.evolutionAPI.isRunning().then((up) => !up), { message: 'gateway down' });
    await click(await cardButton('Loja Centro', 'Conectar'));
    await waitForCard('Loja Centro', 'Conectado');
    assert.equal(await listenedOn(id), true);
  });

  test('disconnect logs the number out; delete works with the gateway down', async () => {
    await click(await cardButton('Loja Centro', 'Desconectar'));
    await waitForCard('Loja Centro', 'Desconectado');
    await noDialog();
    assert.equal((await sim.overview()).instances.find((i) => i.instanceName === 'Loja Centro').state, 'close');

    const id = (await stored('Loja Centro')).id;
    const contact = await app.invoke('upsert_contact', {
      contact: { id: null, connection_id: id, remote_jid: '5511988887777@s.whatsapp.net', name: 'Ana', phone: '5511988887777',
        profile_pic: null, ai_enabled: true, is_chatting: false, waiting_human: false, last_message: null,
        last_message_at: null, created_at: null },
    });
    assert.ok(contact.ok, JSON.stringify(contact));
    await app.execute(() => window.evolutionAPI.stopSidecar());
    await app.waitFor(() => window.evolutionAPI.isRunning().then((up) => !up), { message: 'gateway down' });

    await clickCardButtonLater('Loja Centro', 'Excluir');
    assert.equal(await dialogText(), 'Tem certeza que deseja excluir esta conexão e todos os seus contatos e mensagens?');
    await answer();
    await app.waitFor(() => ![...document.querySelectorAll('.connection-name-text')].some((e) => e.textContent === 'Loja Centro'),
      { message: 'card removed' });
    assert.equal(await stored('Loja Centro'), undefined);
    assert.deepEqual((await app.invoke('get_contacts', { connectionId: id })).value, []);
    await noDialog();
  });
});
