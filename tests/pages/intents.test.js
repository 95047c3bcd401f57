// The intents page in the real dashboard page: storage per agent with the copy from
// the older key, the cards and the badge, the modal with its attachments, and what is
// published to the pipeline and the engine; the other panels are stubbed.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');

const SRC = path.join(__dirname, '..', '..', 'src');
const plain = (v) => JSON.parse(JSON.stringify(v));


const flush = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setImmediate(r));
};

const ANA = { id: 3, name: 'Ana', role: 'Atendente', context_window_minutes: 60 };
const BIA = { id: 8, name: 'Bia', role: 'Suporte <b>', context_window_minutes: 60 };
const MENU = {
  id: 'm1', name: 'Cardápio', triggers: ['cardápio', 'menu'], responseText: 'Segue!',
  attachments: [{ id: 'a1', type: 'document', fileName: 'cardapio.pdf', mimeType: 'application/pdf', size: 1536, base64: 'data:application/pdf;base64,AA==' }],
};

const windows = [];
test.after(() => windows.forEach((w) => w.close()));

const OTHER_PANELS = [
  'loadConnections', 'loadContacts', 'fetchProfilePicsInBackground', 'fillSettings', 'setupSettingsModels',
  'setupBroadcastEvents', 'initBroadcasts', 'verifyConnectionStatuses', 'loadMessages',
];

// settings: the stored values; fail: key -> Error for getSetting / saveSetting;
// slow: key -> promise that the read of that key waits for.
async function openPage({ settings = {}, failRead = {}, failWrite = false, slow = {} } = {}) {
  const store = new Map(Object.entries(settings));
  const writes = [];
  const dialogs = { alerts: [], confirms: [], confirmAnswer: true };
  const consoleLines = { error: [], warn: [], log: [] };
  const bridge = {
    verifyToken: async () => true,
    getUserData: async () => ({ user: null, subscription: null }),
    getAgentProfile: async () => ANA,
    getAllAgentProfiles: async () => [ANA, BIA],
    logout: async () => ({ success: true }),
    navigate: () => {},
    getSetting: async ({ key } = {}) => { throw new Error('unused'); },
    saveSetting: async (key, value) => {
      if (failWrite) throw 'DB Error: disk full';
      writes.push([key, value]);
      store.set(key, value);
      return true;
    },
  };
  bridge.getSetting = async (key) => {
    if (slow[key]) await slow[key];
    if (failRead[key]) throw failRead[key];
    return store.has(key) ? store.get(key) : null;
  };

  let html = fs.readFileSync(path.join(SRC, 'dashboard.html'), 'utf8');
  html = html.replace(/<script src="[^"]+"><\/script>\s*/g, '');
  html = html.replace('</body>', () => `<script>${dashboardScript()}</script><script>window.__afterScripts()</script></body>`);
  const dom = new JSDOM(html, {
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    beforeParse(w) {
      for (const level of Object.keys(consoleLines)) w.console[level] = (...args) => consoleLines[level].push(args);
      // The shell's refresh timers are not under test here.
      w.setInterval = () => 0;
      w.alert = (text) => dialogs.alerts.push(text);
      w.confirm = (text) => { dialogs.confirms.push(text); return dialogs.confirmAnswer; };
      w.__afterScripts = () => {
        for (const name of OTHER_PANELS) w[name] = async () => {};
        w.aiEngine = { init() {}, intents: [], contextWindowMinutes: 60, mediaRecognition: false };
        w.morlaneAI = bridge;
      };
    },
  });
  const w = dom.window;
  windows.push(w);
  if (w.document.readyState === 'loading') await new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
  await flush();
  const $ = (id) => w.document.getElementById(id);
  const click = async (el) => {
    el.dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true }));
    await flush();
  };
  const cards = () => [...w.document.querySelectorAll('#intentsList .intent-card')];
  const stored = (key = 'intents_agent_3') => (store.has(key) ? JSON.parse(store.get(key)) : undefined);
  // Files chosen in the modal's input, read by the page before it goes on.
  const choose = async (files) => {
    const input = $('attachmentFileInput');
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    input.dispatchEvent(new w.Event('change'));
    for (let i = 0; i < 50 && w.eval('pendingAttachments.length') < files.filter((f) => f.size <= 10485760).length; i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    await flush();
  };
  const file = (name, type, size, content) => new w.File([content !== undefined ? content : new Uint8Array(size)], name, { type });
  const fill = (name, triggers, reply = '') => {
    $('intentName').value = name;
    $('intentTriggers').value = triggers;
    $('intentResponse').value = reply;
  };
  return { w, $, click, cards, stored, store, writes, dialogs, consoleLines, choose, file, fill };
}

test('a new intent with a file: triggers parsed, stored under the agent key, drawn, badge and caches set', async () => {
  const page = await openPage();
  assert.ok(!page.$('intentsEmpty').classList.contains('hidden'));
  assert.ok(page.$('intentsBadge').classList.contains('hidden'));
  await page.click(page.$('newIntentBtn'));
  assert.ok(!page.$('intentModal').classList.contains('hidden'));
  assert.equal(page.$('intentModalTitle').textContent, 'Nova Intenção com Anexos');
  page.fill('  Cardápio  ', 'Cardápio , MENU,, o que tem', '  Aqui está! 📋  ');
  await page.choose([page.file('menu.png', 'image/png', 0, 'PNG')]);
  await page.click(page.$('saveIntentBtn'));

  const [intent] = page.stored();
  assert.deepEqual(Object.keys(intent), ['id', 'name', 'triggers', 'responseText', 'attachments']);
  assert.equal(intent.name, 'Cardápio');
  assert.deepEqual(intent.triggers, ['cardápio', 'menu', 'o que tem']);
  assert.equal(intent.responseText, 'Aqui está! 📋');
  assert.match(intent.id, /^[0-9a-z]{9,}$/);
  assert.deepEqual(Object.keys(intent.attachments[0]), ['id', 'type', 'fileName', 'mimeType', 'size', 'base64']);
  assert.deepEqual({ ...intent.attachments[0], id: null }, {
    id: null, type: 'image', fileName: 'menu.png', mimeType: 'image/png', size: 3, base64: 'data:image/png;base64,UE5H',
  });
  assert.ok(page.$('intentModal').classList.contains('hidden'));
  assert.ok(page.$('intentsEmpty').classList.contains('hidden'));
  assert.equal(page.cards().length, 1);
  assert.equal(page.$('intentsBadge').textContent, '1');
  assert.ok(!page.$('intentsBadge').classList.contains('hidden'));
  assert.deepEqual(plain(page.w._agentIntents[3]), page.stored());
  assert.deepEqual(plain(page.w.aiEngine.intents), page.stored());
});

test('the checks of the modal, in order, each leaving everything typed', async () => {
  const page = await openPage();
  await page.click(page.$('newIntentBtn'));
  for (const [name, triggers, files, alertText] of [
    ['  ', 'menu', 1, 'Informe o nome da intenção.'],
    ['Menu', ' , ,, ', 1, 'Informe pelo menos uma palavra-chave / gatilho.'],
    ['Menu', 'menu', 0, 'Adicione pelo menos um anexo.'],
  ]) {
    page.dialogs.alerts.length = 0;
    page.fill(name, triggers);
    page.w.eval(`pendingAttachments = ${files ? '[{ id: "x", type: "document", fileName: "a.txt" }]' : '[]'}`);
    await page.click(page.$('saveIntentBtn'));
    assert.deepEqual(page.dialogs.alerts, [alertText]);
    assert.ok(!page.$('intentModal').classList.contains('hidden'));
    assert.equal(page.$('intentTriggers').value, triggers);
  }
  assert.deepEqual(page.writes, []);
});

test('the older key is copied to an agent without a list, kept, and copied again for the next agent', async () => {
  const legacy = JSON.stringify([MENU]);
  const page = await openPage({ settings: { intents: legacy, intents_agent_8: '' } });
  assert.deepEqual(page.writes, [['intents_agent_3', legacy]]);
  assert.equal(page.cards().length, 1);
  assert.ok(page.consoleLines.log.some((l) => l[0] === '[Intents] Migrated global intents to agent' && l[1] === 3));
  page.$('intentsAgentSelector').value = '8';
  page.$('intentsAgentSelector').dispatchEvent(new page.w.Event('change'));
  await new Promise((r) => setTimeout(r, 20));
  await Promise.resolve();
  assert.deepEqual(page.writes.map((x) => x[0]), ['intents_agent_3', 'intents_agent_8']);
  assert.equal(page.store.get('intents'), legacy);
  assert.deepEqual(plain(page.w._agentIntents[8]), [MENU]);
  assert.equal(page.w.eval('intentsAgentId'), 8);
});

test('an emptied list ("[]") gets no copy from the older key', async () => {
  const page = await openPage({ settings: { intents: JSON.stringify([MENU]), intents_agent_3: '[]' } });
  assert.deepEqual(page.writes, []);
  assert.equal(page.cards().length, 0);
  assert.ok(!page.$('intentsEmpty').classList.contains('hidden'));
});

test('a list that failed to load shows empty, logs, and is never overwritten by a save', async () => {
  for (const options of [
    { settings: { intents_agent_3: '{not json' } },
    { settings: { intents_agent_3: '{"a":1}' } },
    { failRead: { intents_agent_3: 'DB Error: locked' } },
  ]) {
    const page = await openPage(options);
    assert.ok(!page.$('intentsEmpty').classList.contains('hidden'));
    assert.ok(page.consoleLines.error.some((l) => l[0] === 'Error loading intents:'));
    await page.click(page.$('newIntentBtn'));
    page.fill('Menu', 'menu');
    page.w.eval('pendingAttachments = [{ id: "x", type: "document", fileName: "a.txt" }]');
    await page.click(page.$('saveIntentBtn'));
    assert.deepEqual(page.writes, []);
    assert.equal(page.dialogs.alerts.length, 1);
    assert.ok(!page.$('intentModal').classList.contains('hidden'), 'the modal keeps what was typed');
    assert.equal(page.cards().length, 0);
  }
});

test('a save that fails is told, and neither the page nor the caches show the change', async () => {
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU]) }, failWrite: true });
  const published = page.w._agentIntents[3];
  await page.click(page.$('newIntentBtn'));
  page.fill('Preços', 'preço');
  page.w.eval('pendingAttachments = [{ id: "x", type: "document", fileName: "a.txt" }]');
  await page.click(page.$('saveIntentBtn'));
  assert.equal(page.dialogs.alerts.length, 1);
  assert.ok(page.consoleLines.error.some((l) => l[0] === 'Error saving intents:'));
  assert.equal(page.cards().length, 1);
  assert.equal(page.w._agentIntents[3], published);
  assert.equal(page.w.aiEngine.intents.length, 1);
  assert.ok(!page.$('intentModal').classList.contains('hidden'));
  // A delete that cannot be written leaves the card.
  page.dialogs.alerts.length = 0;
  await page.click(page.cards()[0].querySelector('[data-action="delete"]'));
  assert.equal(page.cards().length, 1);
  assert.equal(page.dialogs.alerts.length, 1);
});

test('a load that finishes after another agent was chosen is dropped', async () => {
  let release;
  const slowRead = new Promise((r) => { release = r; });
  const page = await openPage({
    settings: { intents_agent_3: JSON.stringify([MENU]), intents_agent_8: JSON.stringify([MENU, { ...MENU, id: 'm2' }]) },
  });
  page.w.morlaneAI.getSetting = ((read) => async (key) => {
    if (key === 'intents_agent_3') await slowRead;
    return read(key);
  })(page.w.morlaneAI.getSetting);
  const first = page.w.loadIntents(3);
  await page.w.loadIntents(8);
  release();
  await first;
  assert.equal(page.w.eval('intentsAgentId'), 8);
  assert.equal(page.cards().length, 2);
  assert.equal(page.w.aiEngine.intents.length, 2);
  assert.equal(page.$('intentsBadge').textContent, '2');
});

test('files: the 10 MB boundary, an oversized file among others, a file without a type', async () => {
  const page = await openPage();
  await page.click(page.$('newIntentBtn'));
  await page.choose([
    page.file('exato.bin', 'application/octet-stream', 10485760),
    page.file('grande.mp4', 'video/mp4', 10485761),
    page.file('LEIA-ME', '', 0, 'oi'),
    page.file('voz.ogg', 'audio/ogg', 0, 'x'),
  ]);
  assert.deepEqual(page.dialogs.alerts, ['O arquivo "grande.mp4" excede o limite de 10MB.']);
  const pending = plain(page.w.eval('pendingAttachments')).map((a) => [a.fileName, a.type, a.mimeType, a.size]);
  assert.deepEqual(pending.sort(), [
    ['LEIA-ME', 'document', '', 2], ['exato.bin', 'document', 'application/octet-stream', 10485760], ['voz.ogg', 'audio', 'audio/ogg', 1],
  ]);
  const rows = [...page.$('intentAttachmentsList').querySelectorAll('.pending-attachment-meta')].map((e) => e.textContent);
  assert.ok(rows.includes('document (10.0 MB)') && rows.includes('document (2 B)'), rows.join(' | '));
  assert.equal(page.$('attachmentFileInput').value, '');
});

test('formatFileSize and generateId', async () => {
  const page = await openPage();
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [10485760, '10.0 MB']];
  for (const [bytes, text] of sizes) assert.equal(page.w.formatFileSize(bytes), text, String(bytes));
  const ids = new Set(Array.from({ length: 50 }, () => page.w.generateId()));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-z]{8,14}$/);
});

test('cards: counts, reply preview, icons and chips; every shown text escaped', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">"\'&';
  const long = 'a'.repeat(119) + '😀' + 'b';
  const intents = [
    { id: 'one', name: 'Um ' + evil, triggers: ['x' + evil, 'y'], responseText: long, attachments: [{ id: 'f', type: 'audio', fileName: evil + '.mp3' }] },
    { id: '"><b id="inj">', name: 'Zero', triggers: ['z'], responseText: '', attachments: [] },
    { id: 'two', name: 'Dois', triggers: ['w'], responseText: 'c'.repeat(121),
      attachments: [{ id: 'g', type: 'image', fileName: 'a.png' }, { id: 'h', type: 'other', fileName: 'b.zip' }] },
  ];
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify(intents) } });
  const [one, zero, two] = page.cards();
  assert.equal(page.w.document.querySelector('#intentsList img'), null);
  assert.equal(page.w.document.getElementById('inj'), null);
  assert.equal(page.w.__pwned, undefined);
  assert.equal(one.querySelector('.intent-card-name').textContent, 'Um ' + evil);
  assert.match(one.querySelector('.intent-card-count').textContent, /^1 anexo 🎵$/);
  assert.match(zero.querySelector('.intent-card-count').textContent.trim(), /^0 anexos$/);
  assert.match(two.querySelector('.intent-card-count').textContent, /^2 anexos 🖼️📄$/);
  const lines = (card) => [...card.querySelectorAll('.intent-card-line')].map((l) => l.textContent);
  // 120 units would split the emoji: 119 and "...".
  assert.deepEqual(lines(one), ['Gatilhos: x' + evil + ', y', 'Resposta: ' + 'a'.repeat(119) + '...']);
  assert.deepEqual(lines(zero), ['Gatilhos: z']);
  assert.deepEqual(lines(two), ['Gatilhos: w', 'Resposta: ' + 'c'.repeat(120) + '...']);
  assert.deepEqual([...one.querySelectorAll('.intent-chip')].map((c) => c.textContent), ['🎵 ' + evil + '.mp3']);
  assert.deepEqual([...one.querySelectorAll('button')].map((b) => b.title), ['Editar', 'Excluir']);
  // The handlers get the record id back exactly.
  await page.click(zero.querySelector('[data-action="edit"]'));
  assert.equal(page.w.eval('editingIntentId'), '"><b id="inj">');
  // Options of the agent list: name and role as plain text, the shown agent chosen.
  const options = [...page.$('intentsAgentSelector').options].map((o) => [o.value, o.textContent, o.selected]);
  assert.deepEqual(options, [['3', 'Ana (Atendente)', true], ['8', 'Bia (Suporte <b>)', false]]);
});

test('editing: fields filled, a removed file comes back after cancel, a saved edit keeps its place', async () => {
  const second = { ...MENU, id: 'm2', name: 'Preços', triggers: ['preço'], responseText: '' };
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU, second]) } });
  await page.click(page.cards()[0].querySelector('[data-action="edit"]'));
  assert.equal(page.$('intentModalTitle').textContent, 'Editar Intenção');
  assert.deepEqual([page.$('intentName').value, page.$('intentTriggers').value, page.$('intentResponse').value],
    ['Cardápio', 'cardápio, menu', 'Segue!']);
  const row = page.$('intentAttachmentsList').querySelector('.pending-attachment');
  assert.equal(row.querySelector('.pending-attachment-name').textContent, 'cardapio.pdf');
  assert.equal(row.querySelector('.pending-attachment-meta').textContent, 'document (1.5 KB)');
  assert.equal(row.querySelector('button').title, 'Remover');
  await page.click(row.querySelector('button'));
  assert.equal(page.$('intentAttachmentsList').children.length, 0);
  await page.click(page.$('cancelIntentBtn'));
  assert.ok(page.$('intentModal').classList.contains('hidden'));
  assert.equal(page.w.eval('editingIntentId'), null);
  assert.equal(page.w.eval('allIntents')[0].attachments.length, 1);

  await page.click(page.cards()[0].querySelector('[data-action="edit"]'));
  page.fill('Menu novo', 'MENU');
  await page.click(page.$('saveIntentBtn'));
  assert.deepEqual(page.stored().map((i) => [i.id, i.name, i.triggers]), [['m1', 'Menu novo', ['menu']], ['m2', 'Preços', ['preço']]]);
});

test('delete asks first; declined changes nothing, confirmed removes, saves and redraws', async () => {
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU]) } });
  page.dialogs.confirmAnswer = false;
  await page.click(page.cards()[0].querySelector('[data-action="delete"]'));
  assert.deepEqual(page.dialogs.confirms, ['Tem certeza que deseja excluir esta intenção e todos os seus anexos?']);
  assert.equal(page.cards().length, 1);
  page.dialogs.confirmAnswer = true;
  await page.click(page.cards()[0].querySelector('[data-action="delete"]'));
  assert.equal(page.store.get('intents_agent_3'), '[]');
  assert.equal(page.cards().length, 0);
  assert.ok(page.$('intentsBadge').classList.contains('hidden'));
  assert.deepEqual(plain(page.w.aiEngine.intents), []);
});

test('dropping files on the upload area adds them; dragging over marks it', async () => {
  const page = await openPage();
  await page.click(page.$('newIntentBtn'));
  const area = page.$('attachmentUploadArea');
  area.dispatchEvent(new page.w.Event('dragover', { cancelable: true }));
  assert.ok(area.classList.contains('drag-over'));
  const drop = new page.w.Event('drop', { cancelable: true });
  drop.dataTransfer = { files: [page.file('foto.jpg', 'image/jpeg', 0, 'JPG')] };
  area.dispatchEvent(drop);
  assert.ok(!area.classList.contains('drag-over'));
  for (let i = 0; i < 50 && !page.w.eval('pendingAttachments.length'); i++) await new Promise((r) => setTimeout(r, 10));
  const img = page.$('intentAttachmentsList').querySelector('.pending-attachment-preview img');
  assert.equal(img.getAttribute('src'), 'data:image/jpeg;base64,SlBH');
});

const BIA_LIST = [{ ...MENU, id: 'b1', name: 'Tabela' }];
const ATTACHED = '[{ id: "x", type: "document", fileName: "a.txt" }]';

// Agent 3 shown with MENU; then agent 8 chosen while its read is held.
async function whileBiaLoads() {
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU]), intents_agent_8: JSON.stringify(BIA_LIST) } });
  let release;
  const held = new Promise((r) => { release = r; });
  page.w.morlaneAI.getSetting = ((read) => async (key) => {
    if (key === 'intents_agent_8') await held;
    return read(key);
  })(page.w.morlaneAI.getSetting);
  page.$('intentsAgentSelector').value = '8';
  page.$('intentsAgentSelector').dispatchEvent(new page.w.Event('change'));
  await flush();
  return { page, release: async () => { release(); await flush(); } };
}

test('a save or delete while another agent\'s list loads writes nothing; that list arrives intact', async () => {
  const actions = [
    ['save a new intent', async (page) => {
      await page.click(page.$('newIntentBtn'));
      page.fill('Preços', 'preço');
      page.w.eval(`pendingAttachments = ${ATTACHED}`);
      await page.click(page.$('saveIntentBtn'));
    }],
    ['delete a card', (page) => page.click(page.cards()[0].querySelector('[data-action="delete"]'))],
  ];
  for (const [what, act] of actions) {
    const { page, release } = await whileBiaLoads();
    await act(page);
    assert.deepEqual(page.writes, [], what);
    assert.equal(page.dialogs.alerts.length, 1, what);
    assert.match(page.dialogs.alerts[0], /ainda está carregando/, what);
    await release();
    assert.deepEqual(page.stored('intents_agent_8'), BIA_LIST, what);
    assert.deepEqual(page.stored('intents_agent_3'), [MENU], what);
    assert.deepEqual(page.cards().map((c) => c.querySelector('.intent-card-name').textContent), ['Tabela'], what);
    assert.deepEqual(plain(page.w.aiEngine.intents), BIA_LIST, what);
  }
});

test('while a save is written: a second "Salvar Intenção", a delete and the agent list do nothing', async () => {
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU]), intents_agent_8: JSON.stringify(BIA_LIST) } });
  const write = page.w.morlaneAI.saveSetting;
  const held = [];
  page.w.morlaneAI.saveSetting = (...args) => new Promise((r) => held.push(() => r(write(...args))));
  const reads = [];
  page.w.morlaneAI.getSetting = ((read) => async (key) => { reads.push(key); return read(key); })(page.w.morlaneAI.getSetting);

  await page.click(page.$('newIntentBtn'));
  page.fill('Preços', 'preço');
  page.w.eval(`pendingAttachments = ${ATTACHED}`);
  await page.click(page.$('saveIntentBtn'));
  assert.equal(page.$('saveIntentBtn').disabled, true);
  assert.equal(page.$('intentsAgentSelector').disabled, true);
  await page.click(page.$('saveIntentBtn'));
  await page.click(page.cards()[0].querySelector('[data-action="delete"]'));
  page.$('intentsAgentSelector').value = '8';
  page.$('intentsAgentSelector').dispatchEvent(new page.w.Event('change'));
  await flush();
  assert.equal(held.length, 1);
  assert.deepEqual(page.dialogs.confirms, []);
  assert.deepEqual(reads, []);
  assert.equal(page.$('intentsAgentSelector').value, '3');

  held.shift()();
  await flush();
  assert.deepEqual(page.stored().map((i) => i.name), ['Cardápio', 'Preços']);
  assert.deepEqual(page.stored('intents_agent_8'), BIA_LIST);
  assert.equal(page.cards().length, 2);
  assert.ok(page.$('intentModal').classList.contains('hidden'));
  assert.equal(page.$('saveIntentBtn').disabled, false);
  assert.equal(page.$('intentsAgentSelector').disabled, false);
});

test('a file read that finishes after the modal moved on is dropped; a save waits for reads still running', async () => {
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify([MENU]) } });
  const settle = async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 5));
    await flush();
  };
  await page.click(page.$('newIntentBtn'));
  page.w.handleAttachmentFiles([page.file('perdido.png', 'image/png', 0, 'PNG')]);
  page.w.closeIntentModal();
  page.w.editIntent('m1');
  await settle();
  assert.deepEqual(plain(page.w.eval('pendingAttachments')).map((a) => a.fileName), ['cardapio.pdf']);
  await page.click(page.$('saveIntentBtn'));
  assert.deepEqual(page.stored()[0].attachments.map((a) => a.fileName), ['cardapio.pdf']);

  // Saved right after choosing: the file being read is part of the new intent.
  await page.click(page.$('newIntentBtn'));
  page.fill('Fotos', 'foto');
  page.w.handleAttachmentFiles([page.file('foto.png', 'image/png', 0, 'PNG')]);
  page.$('saveIntentBtn').click();
  await settle();
  assert.deepEqual(page.dialogs.alerts, []);
  assert.deepEqual(page.stored()[1].attachments.map((a) => a.fileName), ['foto.png']);
});

test('stored entries that are not intents are skipped; the start goes on and the rest is shown and saved', async () => {
  const stored = [null, MENU, 7, 'texto', [MENU], { ...MENU, id: 'm2', name: 'Preços' }];
  const page = await openPage({ settings: { intents_agent_3: JSON.stringify(stored) } });
  assert.deepEqual(page.cards().map((c) => c.querySelector('.intent-card-name').textContent), ['Cardápio', 'Preços']);
  assert.equal(page.$('intentsBadge').textContent, '2');
  assert.deepEqual(plain(page.w.aiEngine.intents).map((i) => i.id), ['m1', 'm2']);
  assert.ok(!page.consoleLines.error.some((l) => l[0] === 'Error loading intents:'));
  // The events were wired after the load: the start did not stop there.
  await page.click(page.$('newIntentBtn'));
  assert.ok(!page.$('intentModal').classList.contains('hidden'));
  page.fill('Fotos', 'foto');
  page.w.eval(`pendingAttachments = ${ATTACHED}`);
  await page.click(page.$('saveIntentBtn'));
  assert.deepEqual(page.stored().map((i) => i.id).slice(0, 2), ['m1', 'm2']);
  assert.equal(page.stored().length, 3);
});

test('a name holding "]" is refused, since no reply tag could name it', async () => {
  const page = await openPage();
  await page.click(page.$('newIntentBtn'));
  page.fill('Menu [novo]', 'menu');
  page.w.eval(`pendingAttachments = ${ATTACHED}`);
  await page.click(page.$('saveIntentBtn'));
  assert.deepEqual(page.dialogs.alerts, ['O nome da intenção não pode conter o caractere "]".']);
  assert.deepEqual(page.writes, []);
  assert.ok(!page.$('intentModal').classList.contains('hidden'));
  page.fill('Menu [novo', 'menu');
  await page.click(page.$('saveIntentBtn'));
  assert.equal(page.stored()[0].name, 'Menu [novo');
});
