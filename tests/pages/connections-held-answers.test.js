// The connections page while answers are held open: a state check of the pairing
// dialog, a new code, "Conectar", the card actions and the 30 s check answer after
// the user closed the dialog, opened another one, clicked again or changed the
// status. For each: what is sent, stored and shown.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./connections-harness');

function held() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

// A gateway member that answers from a queue (values or gates), then `rest`.
function queued(rest) {
  const queue = [];
  const answer = () => {
    if (!queue.length) return rest;
    const next = queue.shift();
    return next && next.promise ? next.promise : next;
  };
  answer.queue = queue;
  return answer;
}

// Holds every call of a bridge method until the test releases it; `gates` tells how
// many calls came.
function holdBridge(page, name) {
  const original = page.w.morlaneAI[name];
  const gates = [];
  page.w.morlaneAI[name] = async (...args) => {
    const gate = held();
    gates.push(gate);
    await gate.promise;
    return original(...args);
  };
  return gates;
}

const TWO = [{ id: 1, instance_name: 'Loja 1' }, { id: 2, instance_name: 'Loja 2' }];
const statusOf = (page, id) => page.card(id).querySelector('.connection-status').textContent;
const storedFor = (page, id) => page.callsOf('updateConnectionStatus').filter((c) => c[0] === id).map((c) => c[1]);
const control = (page, id, css) => page.card(id).querySelector(css);

async function connect(page, id) {
  await page.run('loadConnections');
  await page.click(control(page, id, '[data-action="connect"]'));
}

test('a state check in flight when its dialog closed acts only while its own dialog, connection and code are open', async () => {
  // What happens while the check that will answer "open" is held.
  const cases = [
    ['Fechar', async (p) => p.click(p.$('#qrModal .qr-actions .btn-secondary')), { hidden: true, one: ['connecting', 'disconnected'] }],
    ['Fechar, then the dialog of another connection', async (p) => {
      await p.click(p.$('#qrModal .qr-actions .btn-secondary'));
      await p.click(control(p, 2, '[data-action="connect"]'));
    }, { hidden: false, one: ['connecting', 'disconnected'], dialogFor: 2 }],
    ['a click beside the dialog', async (p) => p.click(p.$('#qrModal')), { hidden: true, one: ['connecting'] }],
    ['the code expired and a new one was made', async (p) => {
      await p.timers.advance(30000 - 3000);
      await p.click(p.$('#qrRefreshBtn'));
    }, { hidden: false, one: ['connecting', 'disconnected', 'connecting'], dialogFor: 1 }],
  ];
  for (const [name, act, expect] of cases) {
    const states = queued('connecting');
    const check = held();
    states.queue.push(check);
    const page = await loadPage({ rows: TWO, gateway: { getInstanceStatus: states, getQRCode: 'payload-text-2' } });
    await connect(page, 1);
    await page.timers.advance(3000);
    assert.equal(page.callsOf('gw.getInstanceStatus').length, 1, name);
    await act(page);
    const countdown = page.$('#qrCountdownValue').textContent;
    check.release('open');
    await page.settle();

    assert.deepEqual(storedFor(page, 1), expect.one, name);
    assert.deepEqual(page.callsOf('startListening'), [], name);
    assert.equal(page.visible(page.$('#qrModal')), !expect.hidden, name);
    if (expect.dialogFor) {
      assert.equal(page.pageVar('qrCurrentConnectionId'), expect.dialogFor, name);
      // Its countdown goes on.
      await page.timers.advance(1000);
      assert.equal(page.$('#qrCountdownValue').textContent, String(Number(countdown) - 1), name);
      // The dialog on show still sees its own scan.
      states.queue.push('open');
      await page.timers.advance(2000);
      assert.equal(page.visible(page.$('#qrModal')), false, name);
      assert.deepEqual(page.callsOf('startListening'), [[`Loja ${expect.dialogFor}`, expect.dialogFor]], name);
    }
  }
});

test('a new code asked for and answered after its dialog closed opens nothing and stores nothing', async () => {
  for (const how of ['Fechar', 'beside']) {
    const code = held();
    const page = await loadPage({ rows: TWO, gateway: { getQRCode: () => code.promise } });
    await connect(page, 1);
    await page.timers.advance(30000);
    await page.click(page.$('#qrRefreshBtn'));
    // A second click while it runs does nothing.
    await page.click(page.$('#qrRefreshBtn'));
    page.w.refreshQRCode();
    await page.settle();
    assert.equal(page.callsOf('gw.getQRCode').length, 1, how);
    await page.click(how === 'Fechar' ? page.$('#qrModal .qr-actions .btn-secondary') : page.$('#qrModal'));
    code.release('payload-text-2');
    await page.settle();
    assert.equal(page.visible(page.$('#qrModal')), false, how);
    assert.equal(storedFor(page, 1).at(-1), 'disconnected', how);
    assert.deepEqual(page.timers.running(), [], how);
    assert.deepEqual(page.shown.alert, [], how);
    assert.equal(page.$('#qrRefreshBtn').disabled, false, how);
  }
});

test('"Conectar": a second click while it runs does nothing; a later one owns the dialog', async () => {
  const start = held();
  const page = await loadPage({ rows: TWO, gateway: { ensureRunning: () => start.promise } });
  await page.run('loadConnections');
  const button = control(page, 1, '[data-action="connect"]');
  button.dispatchEvent(new page.w.MouseEvent('click', { bubbles: true }));
  button.dispatchEvent(new page.w.MouseEvent('click', { bubbles: true }));
  await page.settle();
  // Connection 2 is paired meanwhile; its gateway start answers first.
  const first = start;
  const second = held();
  page.w.evolutionAPI.ensureRunning = async () => { page.calls.push(['gw.ensureRunning']); return second.promise; };
  await page.click(control(page, 2, '[data-action="connect"]'));
  second.release({ success: true });
  await page.settle();
  assert.equal(page.pageVar('qrCurrentConnectionId'), 2);
  first.release({ success: true });
  await page.settle();

  assert.equal(page.callsOf('gw.ensureRunning').length, 2);
  assert.deepEqual(page.callsOf('gw.createInstance'), [['Loja 2'], ['Loja 1']]);
  assert.deepEqual(storedFor(page, 1), ['connecting', 'disconnected']);
  assert.equal(statusOf(page, 1), 'Desconectado');
  assert.equal(page.visible(page.$('#qrModal')), true);
  assert.equal(page.pageVar('qrCurrentConnectionId'), 2);
  assert.equal(page.$('#qrCountdownValue').textContent, '30');
});

test('"Conectar": an earlier one still shows its code when the later one failed; none acts for a deleted connection', async () => {
  const first = held();
  const page = await loadPage({ rows: TWO });
  await page.run('loadConnections');
  page.w.evolutionAPI.ensureRunning = () => first.promise;
  await page.click(control(page, 1, '[data-action="connect"]'));
  page.w.evolutionAPI.ensureRunning = async () => ({ success: false, error: 'Servidor WhatsApp não respondeu a tempo. Tente novamente.' });
  await page.click(control(page, 2, '[data-action="connect"]'));
  first.release({ success: true });
  await page.settle();
  assert.equal(page.visible(page.$('#qrModal')), true);
  assert.equal(page.pageVar('qrCurrentConnectionId'), 1);
  assert.deepEqual(storedFor(page, 1), ['connecting']);

  for (const answers of [{ createInstance: 'payload-text-1' }, { createInstance: null, getInstanceStatus: 'open' }]) {
    const start = held();
    const other = await loadPage({ rows: TWO, gateway: { ...answers, ensureRunning: () => start.promise } });
    await connect(other, 1);
    await other.click(control(other, 1, '[data-action="delete"]'));
    start.release({ success: true });
    await other.settle();
    assert.equal(other.visible(other.$('#qrModal')), false);
    assert.deepEqual(other.callsOf('startListening'), []);
    assert.deepEqual(storedFor(other, 1), ['connecting']);
    assert.deepEqual(other.store.map((r) => r.id), [2]);
  }
});

test('a code closed by a click beside it ends when the dialog of another connection opens', async () => {
  // Another connection's dialog: the first one is stored disconnected, as its expiry would.
  const page = await loadPage({ rows: TWO });
  await connect(page, 1);
  await page.click(page.$('#qrModal'));
  await page.timers.advance(5000);
  await page.click(control(page, 2, '[data-action="connect"]'));
  assert.deepEqual(storedFor(page, 1), ['connecting', 'disconnected']);
  assert.equal(statusOf(page, 1), 'Desconectado');
  await page.timers.advance(30000);
  assert.deepEqual(storedFor(page, 1), ['connecting', 'disconnected']);
  assert.deepEqual(storedFor(page, 2), ['connecting', 'disconnected']);
});

test('card actions: a second click while the first one is stored does nothing', async () => {
  const cases = [
    ['Pausar IA', 'toggleConnectionAi', (p) => control(p, 1, '[data-action="toggle-ai"]'), (p) => {
      assert.deepEqual(p.callsOf('toggleConnectionAi'), [[1, false]]);
      assert.equal(control(p, 1, '[data-action="toggle-ai"]').textContent, 'Ativar IA');
    }],
    ['Desconectar', 'updateConnectionStatus', (p) => control(p, 1, '[data-action="disconnect"]'), (p) => {
      assert.equal(p.callsOf('gw.disconnectInstance').length, 1);
      assert.deepEqual(storedFor(p, 1), ['disconnected']);
    }],
    ['Excluir', 'deleteConnection', (p) => control(p, 1, '[data-action="delete"]'), (p) => {
      assert.equal(p.shown.confirm.length, 1);
      assert.deepEqual(p.callsOf('deleteConnection'), [[1]]);
      assert.equal(p.callsOf('loadContacts').length, 1);
    }],
    ['the agent picker', 'updateConnectionAgent', (p) => control(p, 1, '.conn-agent-select'), (p) => {
      assert.deepEqual(p.callsOf('updateConnectionAgent'), [[1, 8]]);
    }, (p, el) => { el.value = '8'; el.dispatchEvent(new p.w.Event('change', { bubbles: true })); }],
    ['the name', 'renameConnection', (p) => control(p, 1, '[data-action="rename"]'), (p) => {
      assert.equal(p.shown.prompt.length, 1);
      assert.deepEqual(p.callsOf('renameConnection'), [[1, 'Loja Nova']]);
    }],
  ];
  for (const [name, method, find, check, activate] of cases) {
    const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja 1', status: 'connected' }], dialogs: { prompt: ['Loja Nova', 'Outra'] } });
    await page.run('loadConnections');
    const gates = holdBridge(page, method);
    const act = async () => {
      const element = find(page);
      if (activate) activate(page, element);
      else element.dispatchEvent(new page.w.MouseEvent('click', { bubbles: true }));
      await page.settle();
    };
    await act();
    assert.equal(gates.length, 1, name);
    if (name !== 'the name') assert.equal(find(page).disabled, true, `${name}: disabled while stored`);
    // Also on a card drawn again meanwhile, as the 30 s check or another action does.
    await page.run('loadConnections');
    if (name !== 'the name') assert.equal(find(page).disabled, true, `${name}: disabled after a redraw`);
    await act();
    assert.equal(gates.length, 1, name);
    gates[0].release();
    await page.settle();
    check(page);
  }
});

test('test numbers: a change while one is stored waits for it, keeping what was typed, and none is lost', async () => {
  const page = await loadPage({ rows: [{ id: 1, test_mode: false }] });
  await page.run('loadConnections');
  const gates = holdBridge(page, 'updateConnectionTestMode');
  const type = async (text) => {
    const field = control(page, 1, '.test-number-input');
    field.value = text;
    field.dispatchEvent(new page.w.KeyboardEvent('keydown', { key: 'Enter' }));
    await page.settle();
  };
  await type('5511 1111-1111');
  await type('5522 2222-2222');
  assert.equal(gates.length, 1);
  assert.equal(control(page, 1, '.test-number-input').value, '5522 2222-2222');
  // The switch flipped meanwhile goes back and stores nothing.
  const toggle = control(page, 1, '.test-mode-toggle');
  toggle.checked = false;
  toggle.dispatchEvent(new page.w.Event('change', { bubbles: true }));
  await page.settle();
  assert.equal(gates.length, 1);
  gates[0].release();
  await page.settle();
  await type(control(page, 1, '.test-number-input').value || '5522 2222-2222');
  gates[1].release();
  await page.settle();
  assert.deepEqual(page.callsOf('updateConnectionTestMode'), [[1, true, '551111111111'], [1, true, '551111111111,552222222222']]);
  assert.deepEqual([...page.card(1).querySelectorAll('.test-number-tag')].map((t) => t.firstChild.textContent),
    ['551111111111', '552222222222']);
  assert.equal(page.store[0].test_mode, true);
});

test('the 30 s check: one at a time, and an answer older than a status stored meanwhile changes nothing', async () => {
  const states = queued('open');
  const answer = held();
  states.queue.push(answer);
  const page = await loadPage({
    rows: [{ id: 1, instance_name: 'Loja 1', status: 'connected' }],
    gateway: { getInstanceStatus: states, createInstance: null },
  });
  await page.run('loadConnections');
  const check = page.w.verifyConnectionStatuses();
  await page.settle();
  await page.run('verifyConnectionStatuses');
  assert.equal(page.callsOf('gw.ensureRunning').length, 1);
  // Meanwhile the user disconnects and connects again: the instance is open.
  await page.click(control(page, 1, '[data-action="disconnect"]'));
  await page.click(control(page, 1, '[data-action="connect"]'));
  assert.equal(statusOf(page, 1), 'Conectado');
  answer.release('close');
  await check;
  await page.settle();
  assert.deepEqual(storedFor(page, 1), ['disconnected', 'connecting', 'connected']);
  assert.equal(page.store[0].status, 'connected');
  // The next check runs again.
  await page.run('verifyConnectionStatuses');
  assert.equal(page.callsOf('gw.ensureRunning').length, 3);
});

test('"Criar Conexão" while the first create is stored creates nothing more', async () => {
  const page = await loadPage();
  const gates = holdBridge(page, 'createConnection');
  page.w.openNewConnectionModal();
  page.$('#newConnName').value = 'Vendas';
  page.w.createNewConnection();
  page.w.createNewConnection();
  await page.settle();
  assert.equal(gates.length, 1);
  gates[0].release();
  await page.settle();
  assert.deepEqual(page.store.map((r) => r.instance_name), ['Vendas']);
  assert.equal(page.visible(page.$('#newConnModal')), false);
});

test('"Excluir" while its code is shown and the gateway\'s delete is slow: the dialog closes, nothing is stored, paired or listened', async () => {
  for (const how of ['scan', 'Conectar again', 'new code']) {
    const del = held();
    const states = queued('connecting');
    const page = await loadPage({ rows: TWO, gateway: { getInstanceStatus: states, deleteInstance: () => del.promise, getQRCode: null } });
    await connect(page, 1);
    assert.equal(page.visible(page.$('#qrModal')), true, how);
    await page.click(control(page, 1, '[data-action="delete"]'));
    assert.equal(page.visible(page.$('#qrModal')), false, how + ': the dialog closes at once');
    await page.click(control(page, 2, '[data-action="delete"]'));
    assert.equal(control(page, 2, '[data-action="connect"]').disabled, true, how + ': "Conectar" waits for the delete');
    if (how === 'Conectar again') page.w.connectWhatsApp(1, 'Loja 1');
    if (how === 'new code') page.w.refreshQRCode();
    states.queue.push('open');
    await page.timers.advance(6000);
    del.release(true);
    await page.settle();
    await page.timers.advance(40000);
    assert.deepEqual(storedFor(page, 1), ['connecting'], how);
    assert.deepEqual(page.callsOf('startListening'), [], how);
    assert.deepEqual(page.callsOf('gw.createInstance'), [['Loja 1']], how + ': no instance made again');
    assert.equal(page.visible(page.$('#qrModal')), false, how);
    assert.deepEqual(page.timers.running(), [], how);
    assert.deepEqual(page.store.map((r) => r.id), [], how);
  }
});
