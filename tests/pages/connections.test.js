// The connections page: the cards as drawn from the stored records, the connection
// list and its filter, creating, renaming, the agent picker, the AI switch, test
// numbers, disconnecting and deleting.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./connections-harness');

const info = (page, id) => [...page.card(id).querySelectorAll('.connection-info > div')].map((d) => d.textContent.trim());
const actions = (page, id) => [...page.card(id).querySelectorAll('.connection-actions button')].map((b) => b.textContent);

test('cards: status badge, status action, AI, agent and test-mode lines', async () => {
  const cases = [
    [{ status: 'connected' }, 'status-badge connected', 'Conectado', ['Desconectar', 'Pausar IA', 'Excluir']],
    [{ status: 'connecting' }, 'status-badge connecting', 'Conectando...', ['Pausar IA', 'Excluir']],
    [{ status: 'disconnected' }, 'status-badge disconnected', 'Desconectado', ['Conectar', 'Pausar IA', 'Excluir']],
    [{ status: 'qr', ai_active: false }, 'status-badge qr', 'Desconectado', ['Ativar IA', 'Excluir']],
  ];
  for (const [fields, badgeClass, badgeText, buttons] of cases) {
    const page = await loadPage({ rows: [fields] });
    await page.run('loadConnections');
    const badge = page.card(1).querySelector('.status-badge');
    assert.equal(badge.className, badgeClass);
    assert.equal(badge.querySelector('.connection-status').textContent, badgeText);
    assert.deepEqual(actions(page, 1), buttons, fields.status);
    assert.equal(info(page, 1)[1], fields.ai_active === false ? 'IA:  Pausada' : 'IA:  Ativa');
  }

  const lines = [
    [{ agent_id: 3, phone_number: '5511999998888' }, ['5511999998888', 'IA:  Ativa', 'Agente: Ana'], '3'],
    [{ agent_id: null }, ['Aguardando conexão', 'IA:  Ativa', 'Agente: Nenhum'], ''],
    [{ agent_id: 99 }, ['Aguardando conexão', 'IA:  Ativa', 'Agente: Nenhum'], ''],
    [{ test_mode: true, test_number: '5511999998888,5521988887777' },
      ['Aguardando conexão', 'IA:  Ativa', 'Agente: Nenhum', 'Modo Teste — só responde: 5511999998888, 5521988887777'], ''],
    [{ test_mode: true, test_number: '' },
      ['Aguardando conexão', 'IA:  Ativa', 'Agente: Nenhum', 'Modo Teste — só responde: ?'], ''],
  ];
  for (const [fields, expected, picked] of lines) {
    const page = await loadPage({ rows: [fields] });
    await page.run('loadConnections');
    assert.deepEqual(info(page, 1), expected);
    const picker = page.card(1).querySelector('.conn-agent-select');
    assert.deepEqual([...picker.options].map((o) => [o.value, o.textContent]),
      [['', '— Nenhum —'], ['3', 'Ana (Vendas)'], ['8', 'Bia (Suporte)']]);
    assert.equal(picker.value, picked);
    const tags = page.card(1).querySelector('.test-numbers-tags');
    assert.equal(tags.classList.contains('off'), !fields.test_mode);
    assert.equal(page.card(1).querySelector('.test-mode-toggle').checked, Boolean(fields.test_mode));
  }
});

test('record texts are shown as typed and run nothing; controls carry ids only', async () => {
  const names = ['<img src=x onerror=alert(1)>', 'a"b\'c'];
  const page = await loadPage({
    rows: [
      { id: 1, instance_name: names[0], phone_number: '<b>9</b>', test_mode: true, test_number: '1"><img src=y>' },
      { id: 2, instance_name: names[1], status: '"><img src=z>' },
    ],
    dialogs: { prompt: [null, null] },
    contactsPage: '<select id="connectionFilter"><option value="">Todas as conexões</option></select>',
  });
  await page.run('loadConnections');
  assert.equal(page.doc.querySelectorAll('#connectionsGrid img').length, 0);
  assert.deepEqual([...page.doc.querySelectorAll('.connection-name-text')].map((e) => e.textContent), names);
  assert.equal(info(page, 1)[0], '<b>9</b>');
  assert.equal(page.card(1).querySelector('.test-number-tag').firstChild.textContent, '1"><img src=y>');
  assert.deepEqual([...page.$('#connectionFilter').options].map((o) => o.textContent), ['Todas as conexões', ...names]);
  const inline = [...page.doc.querySelectorAll('.connection-card, .connection-card *')]
    .flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')));
  assert.deepEqual(inline, []);

  // The rename prompt gets the name from the record, whatever its characters.
  for (const id of [1, 2]) await page.click(page.card(id).querySelector('.connection-name'));
  assert.deepEqual(page.shown.prompt.map((p) => p[1]), names);
  assert.equal(page.shown.alert.length, 0);
});

test('loadConnections: one list for the page and the pipeline, cards before the add card, filter kept', async () => {
  const filter = '<select id="connectionFilter"><option value="">Todas as conexões</option></select>';
  const page = await loadPage({ rows: [{ id: 5, instance_name: 'B' }, { id: 2, instance_name: 'A' }], contactsPage: filter });
  await page.run('loadConnections');
  assert.equal(page.w._connections, page.pageVar('connections'));
  assert.deepEqual([...page.$('#connectionsGrid').children].map((c) => c.id || c.dataset.connId), ['5', '2', 'addConnectionCard']);
  const select = page.$('#connectionFilter');
  assert.deepEqual([...select.options].map((o) => [o.value, o.textContent]), [['', 'Todas as conexões'], ['5', 'B'], ['2', 'A']]);

  select.value = '2';
  page.store.unshift({ ...page.store[0], id: 7, instance_name: 'C' });
  await page.run('loadConnections');
  assert.equal(select.value, '2');
  assert.equal(page.doc.querySelectorAll('.connection-card').length, 3);

  page.store.splice(page.store.findIndex((r) => r.id === 2), 1);
  await page.run('loadConnections');
  assert.equal(select.selectedIndex, -1);

  // A failed read leaves list, cache and cards as they were.
  const before = page.pageVar('connections');
  page.store.splice(0);
  page.w.morlaneAI.getConnections = async () => Promise.reject('DB Error: disk I/O error');
  await page.run('loadConnections');
  assert.equal(page.pageVar('connections'), before);
  assert.equal(page.w._connections, before);
  assert.equal(page.doc.querySelectorAll('.connection-card').length, 2);
  assert.deepEqual(page.consoleLines.error.at(-1), ['Error loading connections:', 'DB Error: disk I/O error']);
});

test('new connection: agent picker, blank name, stored, name in use', async () => {
  const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja' }] });
  await page.run('loadConnections');
  for (const opener of ['#newConnectionBtn', '#addConnectionCard']) {
    page.$('#newConnName').value = 'old text';
    await page.click(page.$(opener));
    assert.ok(page.visible(page.$('#newConnModal')));
    assert.equal(page.$('#newConnName').value, '');
    assert.equal(page.doc.activeElement, page.$('#newConnName'));
    assert.deepEqual([...page.$('#newConnAgent').options].map((o) => [o.value, o.textContent]),
      [['', '— Selecione um agente —'], ['3', 'Ana (Vendas)'], ['8', 'Bia (Suporte)']]);
  }

  page.$('#newConnName').value = '   ';
  await page.click(page.$('#createConnBtn'));
  assert.deepEqual(page.callsOf('createConnection'), []);
  assert.ok(page.visible(page.$('#newConnModal')));

  page.$('#newConnName').value = '  Loja';
  await page.click(page.$('#createConnBtn'));
  assert.deepEqual(page.callsOf('createConnection'), [['Loja', null]]);
  assert.deepEqual(page.shown.alert, ['Erro ao criar conexão. O nome pode já existir.']);
  assert.ok(page.visible(page.$('#newConnModal')));
  assert.equal(page.$('#newConnName').value, '  Loja');
  assert.equal(page.consoleLines.error.at(-1)[0], 'Create connection error:');

  page.$('#newConnName').value = ' Comercial ';
  page.$('#newConnAgent').value = '8';
  await page.click(page.$('#createConnBtn'));
  assert.deepEqual(page.callsOf('createConnection').at(-1), ['Comercial', 8]);
  assert.equal(page.visible(page.$('#newConnModal')), false);
  assert.equal(page.$('#createConnBtn').disabled, false);
  assert.deepEqual([...page.doc.querySelectorAll('.connection-name-text')].map((e) => e.textContent), ['Comercial', 'Loja']);
  assert.deepEqual(page.calls.filter((c) => c[0].startsWith('gw.')), []);
});

test('rename: cancel, blank and unchanged do nothing; a new name is trimmed; a refusal is shown', async () => {
  const cases = [
    [null, null, []],
    ['   ', null, []],
    [' Loja ', null, []],
    ['  Loja Centro ', 'Loja Centro', []],
    ['Outra', null, ['Erro ao renomear conexão: DB Error: UNIQUE constraint failed: whatsapp_connections.instance_name']],
  ];
  for (const [answer, stored, alerts] of cases) {
    const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja' }, { id: 2, instance_name: 'Outra' }],
      dialogs: { prompt: [answer] } });
    await page.run('loadConnections');
    await page.click(page.card(1).querySelector('.connection-name'));
    assert.deepEqual(page.shown.prompt, [['Novo nome para a conexão:', 'Loja']]);
    const renames = page.callsOf('renameConnection');
    if (stored) assert.deepEqual(renames, [[1, stored]]);
    else if (!alerts.length) assert.deepEqual(renames, []);
    assert.deepEqual(page.shown.alert, alerts);
    assert.equal(page.card(1).querySelector('.connection-name-text').textContent, stored || 'Loja');
  }
});

test('agent picker stores the choice into the shared record without redrawing', async () => {
  const page = await loadPage({ rows: [{ id: 1, agent_id: 3 }] });
  await page.run('loadConnections');
  const select = page.card(1).querySelector('.conn-agent-select');
  const cardBefore = page.card(1);
  for (const [value, agentId] of [['8', 8], ['', null]]) {
    select.value = value;
    select.dispatchEvent(new page.w.Event('change'));
    await page.settle();
    assert.deepEqual(page.callsOf('updateConnectionAgent').at(-1), [1, agentId]);
    assert.equal(page.w._connections[0].agent_id, agentId);
  }
  assert.equal(page.card(1), cardBefore);
  assert.equal(page.callsOf('getConnections').length, 1);

  page.w.morlaneAI.updateConnectionAgent = async () => Promise.reject('DB Error: locked');
  select.value = '3';
  select.dispatchEvent(new page.w.Event('change'));
  await page.settle();
  assert.deepEqual(page.shown.alert, ['Erro ao alterar agente.']);
  assert.equal(page.w._connections[0].agent_id, null);
  assert.equal(page.consoleLines.error.at(-1)[0], 'Update connection agent error:');
});

test('pausing and resuming the AI of a connection', async () => {
  const page = await loadPage({ rows: [{ id: 1, ai_active: true }] });
  await page.run('loadConnections');
  const button = () => [...page.card(1).querySelectorAll('.connection-actions button')].find((b) => /IA$/.test(b.textContent));
  await page.click(button());
  assert.deepEqual(page.callsOf('toggleConnectionAi'), [[1, false]]);
  assert.equal(button().textContent, 'Ativar IA');
  assert.equal(info(page, 1)[1], 'IA:  Pausada');
  await page.click(button());
  assert.deepEqual(page.callsOf('toggleConnectionAi').at(-1), [1, true]);
  assert.equal(button().textContent, 'Pausar IA');
});

const TEST_PROMPT = 'Informe o número de teste (somente dígitos, com DDD e código do país).\nExemplo: 5511999998888';

test('test mode switch: asks for a first number, keeps stored ones, clears them when off', async () => {
  const cases = [
    ['on, no numbers, cancelled', { test_mode: false, test_number: null }, true, [null], [], [], false, null],
    ['on, no numbers, empty answer', { test_mode: false, test_number: null }, true, [''], [], [], false, null],
    ['on, no numbers, letters', { test_mode: false, test_number: null }, true, ['abc'], [],
      ['Número inválido. Use somente dígitos.'], false, null],
    ['on, no numbers, formatted number', { test_mode: false, test_number: null }, true, ['+55 (11) 99999-8888'],
      [[1, true, '5511999998888']], [], true, '5511999998888'],
    ['on, numbers stored', { test_mode: false, test_number: '5511,5522' }, true, [], [[1, true, '5511,5522']], [], true, '5511,5522'],
    ['off', { test_mode: true, test_number: '5511' }, false, [], [[1, false, null]], [], false, null],
  ];
  for (const [name, fields, switchedOn, answers, stores, alerts, mode, numbers] of cases) {
    const page = await loadPage({ rows: [{ id: 1, ...fields }], dialogs: { prompt: answers } });
    await page.run('loadConnections');
    const toggle = page.card(1).querySelector('.test-mode-toggle');
    toggle.checked = switchedOn;
    toggle.dispatchEvent(new page.w.Event('change'));
    await page.settle();
    assert.deepEqual(page.shown.prompt.map((p) => p[0]), answers.length ? [TEST_PROMPT] : [], name);
    assert.deepEqual(page.callsOf('updateConnectionTestMode'), stores, name);
    assert.deepEqual(page.shown.alert, alerts, name);
    assert.equal(page.card(1).querySelector('.test-mode-toggle').checked, mode, name);
    assert.equal(page.w._connections[0].test_number, numbers, name);
  }
});

test('test numbers: add by button or Enter, duplicates and non-digits refused, removing the last ends test mode', async () => {
  const page = await loadPage({ rows: [{ id: 1, test_mode: false, test_number: null }] });
  await page.run('loadConnections');
  const field = () => page.card(1).querySelector('.test-number-input');
  const addButton = () => page.card(1).querySelector('[data-action="add-number"]');
  const tags = () => [...page.card(1).querySelectorAll('.test-number-tag')].map((t) => t.firstChild.textContent);

  field().value = '(11) 9999-8888';
  await page.click(addButton());
  assert.deepEqual(page.callsOf('updateConnectionTestMode').at(-1), [1, true, '1199998888']);
  assert.deepEqual(tags(), ['1199998888']);
  assert.equal(page.card(1).querySelector('.test-mode-toggle').checked, true);

  field().value = '5521 98888-7777';
  field().dispatchEvent(new page.w.KeyboardEvent('keydown', { key: 'Enter' }));
  await page.settle();
  assert.deepEqual(tags(), ['1199998888', '5521988887777']);
  assert.equal(page.w._connections[0].test_number, '1199998888,5521988887777');

  for (const [typed, alert] of [['11 9999 8888', 'Número já adicionado.'], ['abc', 'Número inválido. Use somente dígitos.']]) {
    const before = page.callsOf('updateConnectionTestMode').length;
    field().value = typed;
    await page.click(addButton());
    assert.equal(page.shown.alert.at(-1), alert);
    assert.equal(field().value, '');
    assert.equal(page.callsOf('updateConnectionTestMode').length, before);
  }

  await page.click(page.card(1).querySelector('.test-number-remove[data-number="1199998888"]'));
  assert.deepEqual(page.callsOf('updateConnectionTestMode').at(-1), [1, true, '5521988887777']);
  await page.click(page.card(1).querySelector('.test-number-remove'));
  assert.deepEqual(page.callsOf('updateConnectionTestMode').at(-1), [1, false, null]);
  assert.deepEqual(tags(), []);
  assert.equal(page.card(1).querySelector('.test-mode-toggle').checked, false);

  // Off again, the switch asks for a number once more.
  const toggle = page.card(1).querySelector('.test-mode-toggle');
  toggle.checked = true;
  toggle.dispatchEvent(new page.w.Event('change'));
  await page.settle();
  assert.deepEqual(page.shown.prompt.map((p) => p[0]), [TEST_PROMPT]);

  // A store failure is only written down.
  page.w.morlaneAI.updateConnectionTestMode = async () => Promise.reject('DB Error: busy');
  field().value = '5511';
  await page.click(addButton());
  assert.deepEqual(page.consoleLines.error.at(-1), ['Add test number error:', 'DB Error: busy']);
});

test('disconnect logs the number out and stores it disconnected, also when the gateway refuses', async () => {
  for (const answer of [true, false]) {
    const page = await loadPage({ rows: [{ id: 4, instance_name: 'Loja 1', status: 'connected' }],
      gateway: { disconnectInstance: answer } });
    await page.run('loadConnections');
    await page.click(page.card(4).querySelector('[data-action="disconnect"]'));
    assert.deepEqual(page.callsOf('gw.disconnectInstance'), [['Loja 1']]);
    assert.deepEqual(page.callsOf('updateConnectionStatus'), [[4, 'disconnected', null]]);
    assert.equal(page.card(4).querySelector('.connection-status').textContent, 'Desconectado');
    assert.equal(page.shown.confirm.length, 0);
  }
});

test('delete asks first, removes the gateway instance, the record and reloads the contacts', async () => {
  const QUESTION = 'Tem certeza que deseja excluir esta conexão e todos os seus contatos e mensagens?';
  const refused = await loadPage({ rows: [{ id: 1 }], dialogs: { confirm: false } });
  await refused.run('loadConnections');
  await refused.click(refused.card(1).querySelector('[data-action="delete"]'));
  assert.deepEqual(refused.shown.confirm, [QUESTION]);
  assert.deepEqual(refused.callsOf('deleteConnection'), []);

  for (const gateway of [{ deleteInstance: false }, null]) {
    const page = await loadPage({ rows: [{ id: 1, instance_name: 'Loja' }, { id: 2, instance_name: 'Outra' }], gateway });
    await page.run('loadConnections');
    page.clearCalls();
    await page.click(page.card(1).querySelector('[data-action="delete"]'));
    assert.deepEqual(page.calls.map((c) => c[0]),
      [...(gateway ? ['gw.deleteInstance'] : []), 'deleteConnection', 'getConnections', 'loadContacts']);
    assert.equal(page.card(1), null);
  }

  const failing = await loadPage({ rows: [{ id: 1 }], fail: { deleteConnection: 'DB Error: FOREIGN KEY constraint failed' } });
  await failing.run('loadConnections');
  await failing.click(failing.card(1).querySelector('[data-action="delete"]'));
  assert.deepEqual(failing.consoleLines.error.at(-1), ['Delete error:', 'DB Error: FOREIGN KEY constraint failed']);
  assert.deepEqual(failing.shown.alert, []);
});

test('populateAgentPickers follows the agent list', async () => {
  const page = await loadPage();
  page.w.eval('allAgents = [{ id: 12, name: "Caio", role: "" }]');
  page.w.populateAgentPickers();
  assert.deepEqual([...page.$('#newConnAgent').options].map((o) => o.textContent), ['— Selecione um agente —', 'Caio ()']);
});
