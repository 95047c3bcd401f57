// Pairing a number: "Conectar" through the gateway start, the dialog with its QR code,
// 30 s countdown and 3 s state poll, expiry and refresh, closing, and the 30 s check of
// connected states, under fake timers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./connections-harness');

const statusOf = (page, id) => page.card(id).querySelector('.connection-status').textContent;
const stored = (page) => page.callsOf('updateConnectionStatus').map((c) => c[1]);

async function connect(page, id = 1) {
  await page.run('loadConnections');
  await page.click(page.card(id).querySelector('[data-action="connect"]'));
}

test('Conectar: start failures, a code, an instance still paired, no code, a throw', async () => {
  const cases = [
    ['gateway does not start', { ensureRunning: { success: false, error: 'Servidor WhatsApp não respondeu a tempo. Tente novamente.' } },
      ['connecting', 'disconnected'], ['Servidor WhatsApp não respondeu a tempo. Tente novamente.'], false, 'Desconectado'],
    ['start failure without a text', { ensureRunning: { success: false } },
      ['connecting', 'disconnected'], ['Não foi possível iniciar o servidor WhatsApp.'], false, 'Desconectado'],
    ['a code', {}, ['connecting'], [], true, 'Servidor WhatsApp online ✓'],
    ['no code, instance open', { createInstance: null, getInstanceStatus: 'open' }, ['connecting', 'connected'], [], false, 'Conectado'],
    ['no code, instance connected', { createInstance: null, getInstanceStatus: 'connected' },
      ['connecting', 'connected'], [], false, 'Conectado'],
    ['no code, not open', { createInstance: null, getInstanceStatus: 'close' }, ['connecting', 'disconnected'],
      ['Não foi possível obter o QR Code. Tente novamente.'], false, 'Desconectado'],
    ['a throw', { ensureRunning: new Error('boom') }, ['connecting', 'disconnected'], ['Erro ao conectar: boom'], false, 'Desconectado'],
  ];
  for (const [name, gateway, statuses, alerts, dialog, badge] of cases) {
    const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja 1' }], gateway });
    await connect(page);
    assert.deepEqual(stored(page), statuses, name);
    assert.ok(page.callsOf('updateConnectionStatus').every((c) => c[2] === null), name);
    assert.deepEqual(page.shown.alert, alerts, name);
    assert.equal(page.visible(page.$('#qrModal')), dialog, name);
    assert.equal(statusOf(page, 1), badge, name);
    const listening = page.callsOf('startListening');
    assert.deepEqual(listening, badge === 'Conectado' ? [['Loja 1', 1]] : [], name);
  }
});

test('an instance still paired ends in Conectado also before the pipeline exists', async () => {
  const page = await loadPage({ rows: [{ id: 1 }], gateway: { createInstance: null, getInstanceStatus: 'open' }, listener: false });
  await connect(page);
  assert.equal(statusOf(page, 1), 'Conectado');
  assert.deepEqual(page.shown.alert, []);
});

test('without a gateway client Conectar only says so', async () => {
  const page = await loadPage({ rows: [{ id: 1 }], gateway: null });
  await connect(page);
  assert.deepEqual(page.shown.alert, ['Módulo da Evolution API não encontrado.']);
  assert.deepEqual(stored(page), []);
});

test('the start progress shows in the card badge', async () => {
  let release;
  const page = await loadPage({
    rows: [{ id: 1 }, { id: 2 }],
    gateway: {
      ensureRunning: (onProgress) => {
        onProgress('Iniciando servidor WhatsApp...');
        onProgress('Aguardando servidor iniciar...');
        return new Promise((r) => { release = r; });
      },
    },
  });
  await connect(page);
  assert.equal(statusOf(page, 1), 'Aguardando servidor iniciar...');
  assert.equal(statusOf(page, 2), 'Desconectado');
  release({ success: true });
  await page.settle();
});

test('the dialog draws text payloads as QR symbols and shows image payloads as they come', async () => {
  const payloads = [
    ['2@AbC+/=,xyz,ÁÉ', (src) => src.startsWith('data:image/gif;base64,')],
    ['data:image/png;base64,iVBORw0KGgo=', (src) => src === 'data:image/png;base64,iVBORw0KGgo='],
    ['https://gateway.example/qr.png?a=1&b=2', (src) => src === 'https://gateway.example/qr.png?a=1&b=2'],
    ['<img src=x onerror=alert(1)>', (src) => src.startsWith('data:image/gif;base64,')],
  ];
  for (const [payload, check] of payloads) {
    const page = await loadPage({ rows: [{ id: 1 }], gateway: { createInstance: payload } });
    await connect(page);
    const images = page.$('#qrCodeImage').querySelectorAll('img');
    assert.equal(images.length, 1, payload);
    assert.ok(check(images[0].getAttribute('src')), payload + ' → ' + images[0].getAttribute('src').slice(0, 60));
    assert.equal(images[0].width, 240);
    assert.equal(images[0].height, 240);
  }
  // A drawn symbol is a GIF of at most the box, with whole pixels per module.
  const page = await loadPage({ rows: [{ id: 1 }], gateway: { createInstance: '2@' + 'x'.repeat(230) } });
  await connect(page);
  const gif = Buffer.from(page.$('#qrCodeImage img').src.split(',')[1], 'base64');
  assert.equal(gif.subarray(0, 6).toString(), 'GIF87a');
  const [width, height] = [gif.readUInt16LE(6), gif.readUInt16LE(8)];
  assert.equal(width, height);
  assert.ok(width <= 240 && width >= 239, String(width));
});

test('countdown from 30, poll every 3 s until the phone has scanned', async () => {
  let state = 'connecting';
  const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja 1' }], gateway: { getInstanceStatus: () => state } });
  await connect(page);
  const modal = page.$('#qrModal');
  assert.ok(page.visible(modal));
  assert.equal(page.$('#qrCountdownValue').textContent, '30');
  assert.ok(page.visible(page.$('#qrCountdown')));
  assert.equal(page.visible(page.$('#qrRefreshBtn')), false);
  assert.ok(modal.dataset.checkInterval);

  await page.timers.advance(7000);
  assert.equal(page.$('#qrCountdownValue').textContent, '23');
  assert.deepEqual(page.callsOf('gw.getInstanceStatus'), [['Loja 1'], ['Loja 1']]);
  assert.equal(statusOf(page, 1), 'Servidor WhatsApp online ✓');

  state = 'open';
  await page.timers.advance(2000);
  assert.equal(page.visible(modal), false);
  assert.deepEqual(stored(page), ['connecting', 'connected']);
  assert.equal(statusOf(page, 1), 'Conectado');
  assert.deepEqual(page.callsOf('startListening'), [['Loja 1', 1]]);
  // Countdown and poll are over.
  assert.deepEqual(page.timers.running(), []);
  await page.timers.advance(60000);
  assert.deepEqual(stored(page), ['connecting', 'connected']);
});

test('expiry: code replaced, countdown hidden, refresh offered, card Desconectado; refresh gives 30 s more', async () => {
  const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja' }], gateway: { getQRCode: 'payload-text-2' } });
  await connect(page);
  await page.timers.advance(30000);
  assert.equal(page.$('#qrCodeImage').textContent.trim(), 'QR Code expirado');
  assert.ok(page.$('#qrCodeImage .qr-expired svg'));
  assert.equal(page.visible(page.$('#qrCountdown')), false);
  assert.ok(page.visible(page.$('#qrRefreshBtn')));
  assert.equal(page.$('#qrModal').dataset.checkInterval, undefined);
  assert.deepEqual(stored(page), ['connecting', 'disconnected']);
  assert.equal(statusOf(page, 1), 'Desconectado');
  assert.deepEqual(page.timers.running(), []);

  await page.click(page.$('#qrRefreshBtn'));
  assert.deepEqual(page.callsOf('gw.getQRCode'), [['Loja']]);
  assert.deepEqual(page.callsOf('gw.createInstance'), [['Loja']]);
  assert.deepEqual(stored(page), ['connecting', 'disconnected', 'connecting']);
  assert.equal(page.$('#qrCountdownValue').textContent, '30');
  assert.ok(page.$('#qrCodeImage img'));
  assert.equal(page.visible(page.$('#qrRefreshBtn')), false);
  assert.equal(page.$('#qrRefreshBtn').textContent, 'Gerar Novo QR Code');
  assert.equal(page.$('#qrRefreshBtn').disabled, false);
  assert.deepEqual(page.timers.running().sort(), [1000, 3000]);
});

test('refresh: created again when the instance is gone, alerts when nothing comes or it throws', async () => {
  const cases = [
    ['instance gone', { getQRCode: null, createInstance: ['payload-text-1', 'again'] }, [], true],
    ['nothing', { getQRCode: null, createInstance: ['payload-text-1', null] },
      ['Não foi possível gerar um novo QR Code. Feche e tente novamente.'], false],
    ['a throw', { getQRCode: new Error('sem rede') }, ['Erro ao gerar novo QR Code: sem rede'], false],
  ];
  for (const [name, answers, alerts, fresh] of cases) {
    const queue = Array.isArray(answers.createInstance) ? [...answers.createInstance] : null;
    const gateway = { ...answers, createInstance: queue ? () => queue.shift() : 'payload-text-1' };
    let refreshing;
    const page = await loadPage({ rows: [{ id: 1 }], gateway: { ...gateway, getQRCode: async () => {
      refreshing = [page.$('#qrRefreshBtn').disabled, page.$('#qrRefreshBtn').textContent, page.$('#qrCodeImage').textContent];
      return answers.getQRCode;
    } } });
    await connect(page);
    await page.timers.advance(30000);
    await page.click(page.$('#qrRefreshBtn'));
    assert.deepEqual(refreshing, [true, 'Gerando...', 'Gerando novo QR Code...'], name);
    assert.deepEqual(page.shown.alert, alerts, name);
    assert.equal(page.$('#qrRefreshBtn').disabled, false, name);
    assert.equal(page.$('#qrRefreshBtn').textContent, 'Gerar Novo QR Code', name);
    assert.equal(stored(page).at(-1), fresh ? 'connecting' : 'disconnected', name);
    if (name === 'a throw') assert.equal(page.consoleLines.error.at(-1)[0], 'Refresh QR error:');
  }
});

test('Fechar stops both timers, stores disconnected and forgets the connection', async () => {
  const page = await loadPage({ rows: [{ id: 1 }] });
  await connect(page);
  await page.click(page.$('#qrModal .qr-actions .btn-secondary'));
  assert.equal(page.visible(page.$('#qrModal')), false);
  assert.deepEqual(page.timers.running(), []);
  assert.equal(page.$('#qrModal').dataset.checkInterval, undefined);
  assert.deepEqual(stored(page), ['connecting', 'disconnected']);
  assert.equal(statusOf(page, 1), 'Desconectado');
  // Forgotten: a refresh does nothing and a second close stores nothing.
  await page.run('refreshQRCode');
  await page.run('closeQRModal');
  assert.deepEqual(page.callsOf('gw.getQRCode'), []);
  assert.deepEqual(stored(page), ['connecting', 'disconnected']);
});

test('an overlay click hides the dialog and stops the poll; the countdown still ends in Desconectado', async () => {
  const page = await loadPage({ rows: [{ id: 1 }], gateway: { getInstanceStatus: 'open' } });
  await connect(page);
  const modal = page.$('#qrModal');
  await page.click(modal.querySelector('.qr-code-container'));
  assert.ok(page.visible(modal), 'a click inside does not close');
  await page.click(modal);
  assert.equal(page.visible(modal), false);
  assert.deepEqual(page.timers.running(), [1000]);
  await page.timers.advance(30000);
  assert.deepEqual(page.callsOf('gw.getInstanceStatus'), []);
  assert.deepEqual(stored(page), ['connecting', 'disconnected']);
  assert.equal(statusOf(page, 1), 'Desconectado');
});

test('30 s check: only stored connected connections, marked when the gateway is down or does not report them open', async () => {
  const rows = [
    { id: 1, instance_name: 'open', status: 'connected' },
    { id: 2, instance_name: 'closed', status: 'connected' },
    { id: 3, instance_name: 'alsoConnected', status: 'connected' },
    { id: 4, instance_name: 'throws', status: 'connected' },
    { id: 5, instance_name: 'pairing', status: 'connecting' },
    { id: 6, instance_name: 'off', status: 'disconnected' },
  ];
  const states = { open: 'open', closed: 'close', alsoConnected: 'connected', throws: new Error('x'), pairing: 'open', off: 'open' };
  const cases = [
    ['gateway answers', { getInstanceStatus: (name) => states[name] }, [[2, 'disconnected'], [4, 'disconnected']], true],
    ['gateway does not start', { ensureRunning: { success: false, error: 'x' } },
      [[1, 'disconnected'], [2, 'disconnected'], [3, 'disconnected'], [4, 'disconnected']], true],
    ['ensureRunning throws', { ensureRunning: new Error('bug') }, [], false],
    ['all open', { getInstanceStatus: 'open' }, [], false],
  ];
  for (const [name, gateway, marks, reloaded] of cases) {
    const page = await loadPage({ rows, gateway });
    await page.run('loadConnections');
    page.clearCalls();
    await page.run('verifyConnectionStatuses');
    assert.deepEqual(page.callsOf('updateConnectionStatus').map((c) => c.slice(0, 2)), marks, name);
    assert.equal(page.callsOf('getConnections').length, reloaded ? 1 : 0, name);
    assert.deepEqual(page.callsOf('startListening'), [], name);
    if (name === 'gateway answers') {
      assert.deepEqual(page.callsOf('gw.getInstanceStatus').map((c) => c[0]), ['open', 'closed', 'alsoConnected', 'throws']);
      assert.ok(page.consoleLines.log.some((l) => l[0] === '[VerifyStatus] ensureRunning:'));
    }
    if (name === 'ensureRunning throws') assert.equal(page.consoleLines.error.at(-1)[0], '[VerifyStatus] ensureRunning error:');
  }

  const none = await loadPage({ rows: [{ id: 1, status: 'connecting' }] });
  await none.run('loadConnections');
  await none.run('verifyConnectionStatuses');
  assert.deepEqual(none.callsOf('gw.ensureRunning'), []);

  const noClient = await loadPage({ rows: [{ id: 1, status: 'connected' }], gateway: null });
  await noClient.run('loadConnections');
  await noClient.run('verifyConnectionStatuses');
  assert.deepEqual(noClient.callsOf('updateConnectionStatus'), []);
});

test('30 s check never stores "connected": a number let go, closed or left after a scan stays off until "Conectar"', async () => {
  // "Desconectar" whose logout the gateway refused (the client answers false to a 500):
  // the gateway still reports the number open, in this page and after a reload.
  const open = { getInstanceStatus: 'open', createInstance: null, disconnectInstance: false };
  const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja', status: 'connected' }], gateway: open });
  await page.run('loadConnections');
  await page.click(page.card(1).querySelector('[data-action="disconnect"]'));
  assert.deepEqual(stored(page), ['disconnected']);
  const reloaded = await loadPage({ rows: page.store, gateway: open });
  await reloaded.run('loadConnections');
  for (const checked of [page, reloaded]) {
    checked.clearCalls();
    await checked.run('verifyConnectionStatuses');
    await checked.run('verifyConnectionStatuses');
    assert.deepEqual(checked.callsOf('updateConnectionStatus'), []);
    assert.deepEqual(checked.callsOf('startListening'), []);
    assert.equal(statusOf(checked, 1), 'Desconectado');
  }
  assert.equal(reloaded.store[0].status, 'disconnected');

  // "Fechar" right after the scan, and a scan after an overlay click that the countdown
  // ends: the gateway holds the number, the card stays "Desconectado".
  const ends = {
    Fechar: (p) => p.click(p.$('#qrModal .qr-actions .btn-secondary')),
    'overlay click': async (p) => {
      await p.click(p.$('#qrModal'));
      await p.timers.advance(30000);
    },
  };
  for (const [name, end] of Object.entries(ends)) {
    let scanned = false;
    const pairing = await loadPage({ rows: [{ id: 1, instance_name: 'Loja' }], gateway: {
      getInstanceStatus: () => (scanned ? 'open' : 'close'),
      createInstance: () => (scanned ? null : 'payload-text-1'),
    } });
    await connect(pairing);
    scanned = true;
    await end(pairing);
    assert.deepEqual(stored(pairing), ['connecting', 'disconnected'], name);
    await pairing.run('verifyConnectionStatuses');
    await pairing.timers.advance(60000);
    await pairing.run('verifyConnectionStatuses');
    assert.deepEqual(stored(pairing), ['connecting', 'disconnected'], name);
    assert.deepEqual(pairing.callsOf('startListening'), [], name);
    assert.equal(statusOf(pairing, 1), 'Desconectado', name);
    // "Conectar" is the way back: the instance is open, so no dialog is needed.
    await pairing.click(pairing.card(1).querySelector('[data-action="connect"]'));
    assert.equal(statusOf(pairing, 1), 'Conectado', name);
    assert.deepEqual(pairing.callsOf('startListening'), [['Loja', 1]], name);
    assert.equal(pairing.visible(pairing.$('#qrModal')), false, name);
  }
});
