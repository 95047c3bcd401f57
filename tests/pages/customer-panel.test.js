'use strict';
// ERP customer panel: phone normalisation, finding the conversation's customer
// (answer shapes, the 8-digit match rule, the picture upload), saving (checks,
// payload, one save at a time, the contact's new name), the import (paging and its
// bound, skipped phones, existing contacts, pictures, a failing page), and answers held
// while the modal is closed and reopened or the import's button is pressed again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadContactsPage } = require('./contacts-harness');

const API = 'http://127.0.0.1:8000/api';
const CONNECTIONS = [
  { id: 1, instance_name: 'loja', status: 'connected', agent_id: null },
  { id: 2, instance_name: 'filial', status: 'disconnected', agent_id: null },
];

// An ERP stand-in: `routes` maps "METHOD /path" (query left out) to an answer or a
// function of the request.
function erpOf(routes) {
  return async (url, options) => {
    const { pathname } = new URL(url);
    const key = options.method + ' ' + pathname.replace('/api', '');
    const route = routes[key] || routes[options.method + ' ' + pathname.replace('/api', '').replace(/\/\d+$/, '/:id')];
    if (!route) return { ok: false, status: 404, data: { message: 'not found' } };
    const answer = typeof route === 'function' ? await route(url, options) : route;
    return { ok: answer.status === undefined || answer.status < 300, status: answer.status || 200, data: answer.data };
  };
}

async function openPage({ routes = {}, contacts = [{ connection_id: 1, name: 'Ana', phone: '5511911110000' }], open = true } = {}) {
  const page = await loadContactsPage({ connections: CONNECTIONS, erp: erpOf(routes) });
  for (const c of contacts) page.store.addContact(c);
  await page.run('loadContacts()');
  if (open) await page.openContact(page.store.contacts[0].id);
  page.gateway.calls.length = 0;
  return page;
}

const value = (page, id) => page.$(id).value;

test('normalizePhoneBR', async () => {
  const page = await loadContactsPage();
  for (const [input, want] of [
    ['(11) 99999-8888', '5511999998888'], ['11 9999 8888', '551199998888'], ['5511999998888', '5511999998888'],
    ['551199998888', '551199998888'], ['55119999888', '5555119999888'], ['999998888', '999998888'],
    [null, ''], [undefined, ''], ['', ''], ['abc', ''], [11999998888, '5511999998888'],
    // Written with its country code: kept whole.
    ['+1 202 555 0123', '12025550123'], [' +55 11 99999-8888', '5511999998888'],
  ]) {
    assert.equal(page.w.normalizePhoneBR(input), want, String(input));
  }
});

test('the search match: normalised phone or whatsapp, containment both ways, at least 8 digits on both sides', async () => {
  const page = await loadContactsPage();
  const find = (list, phone) => {
    const found = page.w.findCustomerByPhone(list, phone);
    return found ? found.id : null;
  };
  const cases = [
    [[{ id: 1, phone: '(11) 91111-0000' }], '5511911110000', 1],
    [[{ id: 1, phone: '', whatsapp: '11911110000' }], '5511911110000', 1],
    [[{ id: 1, phone: '911110000' }], '5511911110000', 1],
    [[{ id: 1, phone: '0000' }, { id: 2, phone: '11911110000' }], '5511911110000', 2],
    [[{ id: 1, phone: '' }, { id: 2, phone: null, whatsapp: null }], '5511911110000', null],
    [[{ id: 1, phone: '5511911110000' }], '0000', null],
    [[{ id: 1, phone: '21922220000' }], '5511911110000', null],
    [null, '5511911110000', null],
  ];
  for (const [list, phone, want] of cases) assert.equal(find(list, phone), want, JSON.stringify([list, phone]));
  assert.equal(page.w.customerList({ data: [{ id: 3 }] })[0].id, 3);
  assert.equal(page.w.customerList([{ id: 4 }])[0].id, 4);
  assert.equal(page.w.customerList({ items: [] }), null);
});

const FOUND = {
  id: 42, name: 'Ana ERP', phone: '11911110000', email: 'ana@ex.com', cpf: null, cnpj: '12.345', street: null,
  address: 'Rua A, 1', city: 'São Paulo', state: 'SP', zip_code: '01000-000', birth_date: '1990-05-06T00:00:00Z', notes: 'vip',
  image: null,
};

test('opening the modal finds the customer in either answer shape, fills the form and sends the picture', async () => {
  for (const shape of [(list) => ({ data: list }), (list) => list]) {
    const page = await openPage({
      routes: { 'GET /v1/customers': { data: shape([{ id: 1, phone: '21900000000' }, FOUND]) }, 'PUT /v1/customers/:id': { data: {} } },
      contacts: [{ connection_id: 1, name: 'Ana', phone: '5511911110000', profile_pic: 'https://p/ana.jpg' }],
    });
    page.click('openCrmBtn');
    assert.equal(page.isHidden('crmModal'), false);
    assert.equal(page.isHidden('crmLoading'), false);
    assert.equal(page.isHidden('crmForm'), true);
    await page.flush();
    assert.equal(page.isHidden('crmLoading'), true);
    assert.equal(page.isHidden('crmForm'), false);
    assert.equal(page.requests[0].url, API + '/v1/customers?search=5511911110000');
    assert.deepEqual(JSON.parse(JSON.stringify(page.requests[0].headers)),
      { Authorization: 'Bearer tok_1', Accept: 'application/json', 'Content-Type': 'application/json' });
    assert.equal(page.requests[0].timeout, 15);
    assert.deepEqual(['crmCustomerId', 'crmName', 'crmPhone', 'crmEmail', 'crmDocument', 'crmAddress', 'crmCity', 'crmState',
      'crmZipCode', 'crmBirthDate', 'crmNotes'].map((id) => value(page, id)),
    ['42', 'Ana ERP', '5511911110000', 'ana@ex.com', '12.345', 'Rua A, 1', 'São Paulo', 'SP', '01000-000', '1990-05-06', 'vip']);
    assert.equal(page.requests[1].method, 'PUT');
    assert.equal(page.requests[1].url, API + '/v1/customers/42');
    assert.deepEqual(JSON.parse(JSON.stringify(page.requests[1].body)), { image: 'https://p/ana.jpg' });
    assert.equal(page.$('crmStatusBadge').textContent, '✓ Cliente encontrado no ERP (ID #42)');
    assert.equal(page.$('crmSaveBtn').querySelector('.btn-text').textContent, 'Atualizar no ERP');
    assert.equal(page.$('crmModalTitle').textContent, ' Atualizar Cliente no CRM');
  }
});

test('no match, or a failed search, leaves a new-customer form; a refused picture upload changes nothing', async () => {
  const page = await openPage({ routes: { 'GET /v1/customers': { data: { data: [] } } } });
  page.gateway.pictures['5511911110000@s.whatsapp.net'] = 'https://p/wa.jpg';
  page.click('openCrmBtn');
  await page.flush();
  assert.deepEqual(page.gateway.callsOf('getProfilePic'), [['loja', '5511911110000@s.whatsapp.net']]);
  assert.equal(page.$('crmStatusBadge').textContent, 'Novo cliente — ainda não cadastrado no ERP');
  assert.equal(page.$('crmModalTitle').textContent, ' Cadastrar Cliente no CRM');
  assert.equal(page.$('crmSaveBtn').querySelector('.btn-text').textContent, 'Cadastrar no ERP');
  assert.deepEqual([value(page, 'crmCustomerId'), value(page, 'crmName')], ['', 'Ana']);

  const failing = await openPage({ routes: { 'GET /v1/customers': { status: 500, data: { message: 'falhou' } } } });
  failing.$('crmModalTitle').textContent = 'antes';
  failing.click('openCrmBtn');
  await failing.flush();
  assert.equal(failing.$('crmStatusBadge').textContent, 'Novo cliente');
  assert.equal(failing.$('crmModalTitle').textContent, 'antes');
  assert.equal(failing.consoleLines.error.at(-1)[0], '[CRM] Error searching customer:');

  const refused = await openPage({
    routes: { 'GET /v1/customers': { data: [FOUND] }, 'PUT /v1/customers/:id': { status: 403, data: {} } },
    contacts: [{ connection_id: 1, name: 'Ana', phone: '5511911110000', profile_pic: 'https://p/ana.jpg' }],
  });
  refused.click('openCrmBtn');
  await refused.flush();
  assert.equal(refused.$('crmStatusBadge').textContent, '✓ Cliente encontrado no ERP (ID #42)');
});

test('an opening whose answer comes after the modal was closed leaves the form alone', async () => {
  let release;
  const page = await openPage({ routes: { 'GET /v1/customers': () => new Promise((r) => { release = () => r({ data: [FOUND] }); }) } });
  page.click('openCrmBtn');
  await page.flush();
  page.w.closeModal('crmModal');
  release();
  await page.flush();
  assert.equal(value(page, 'crmCustomerId'), '');
  assert.equal(page.isHidden('crmForm'), true);
});

test('saving: a blank name sends nothing; the payload is trimmed, upper-cased and nulled; one save at a time', async () => {
  let release;
  const page = await openPage({
    routes: {
      'GET /v1/customers': { data: [] },
      'POST /v1/customers': () => new Promise((r) => { release = () => r({ data: { data: { id: 77 } } }); }),
    },
    contacts: [{ connection_id: 1, name: 'Ana', phone: '5511911110000', profile_pic: 'https://p/ana.jpg', last_message: 'oi',
      is_chatting: true, last_message_at: '2026-02-02T00:00:00Z' }],
  });
  page.click('openCrmBtn');
  await page.flush();
  page.requests.length = 0;
  page.$('crmName').value = '   ';
  page.click('crmSaveBtn');
  await page.flush();
  assert.equal(page.$('crmError').textContent, 'O nome do cliente é obrigatório.');
  assert.equal(page.isHidden('crmError'), false);
  assert.equal(page.requests.length, 0);

  page.$('crmName').value = ' Ana Souza ';
  page.$('crmState').value = ' sp ';
  page.$('crmEmail').value = '  ';
  page.$('crmBirthDate').value = '1990-05-06';
  page.$('crmNotes').value = ' nota ';
  page.click('crmSaveBtn');
  page.click('crmSaveBtn');
  await page.flush();
  assert.equal(page.requests.length, 1, 'the second click does not submit again');
  assert.equal(page.$('crmSaveBtn').disabled, true);
  assert.equal(page.$('crmSaveBtn').querySelector('.btn-loading').style.display, 'flex');
  const sent = page.requests[0];
  assert.equal(sent.url, API + '/v1/customers');
  assert.equal(JSON.stringify(sent.body), JSON.stringify({
    name: 'Ana Souza', phone: '5511911110000', email: null, document: null, address: null, city: null, state: 'SP',
    zip_code: null, birth_date: '1990-05-06', notes: 'nota', image: 'https://p/ana.jpg',
  }));
  release();
  await page.flush();
  assert.equal(page.isHidden('crmModal'), true);
  assert.equal(page.$('crmSaveBtn').disabled, false);
  assert.equal(page.$('crmSaveBtn').querySelector('.btn-text').style.display, 'inline');
  assert.equal(page.w.document.querySelector('.app-toast').textContent, 'Cliente cadastrado no ERP!');
  const [[stored]] = page.store.callsOf('upsertContact');
  assert.deepEqual(stored, {
    connection_id: 1, remote_jid: '5511911110000@s.whatsapp.net', name: 'Ana Souza', phone: '5511911110000',
    profile_pic: 'https://p/ana.jpg', ai_enabled: true, is_chatting: true, waiting_human: false, last_message: 'oi',
    last_message_at: '2026-02-02T00:00:00Z',
  });
  assert.equal(value(page, 'crmCustomerId'), '77');
  await page.timers.advance(3500 + 350);
  assert.equal(page.w.document.querySelector('.app-toast'), null);
});

test('a failed save keeps the modal with the message; after a registration the next save updates', async () => {
  const page = await openPage({
    routes: {
      'GET /v1/customers': { data: [] },
      'POST /v1/customers': { data: { id: 9 } },
      'PUT /v1/customers/:id': { status: 422, data: { error: 'CPF inválido' } },
    },
  });
  page.store.fail.upsertContact = 'DB Error: busy';
  page.click('openCrmBtn');
  await page.flush();
  page.$('crmName').value = 'Outro Nome';
  page.click('crmSaveBtn');
  await page.flush();
  assert.equal(page.$('crmError').textContent, 'DB Error: busy');
  assert.equal(page.isHidden('crmModal'), false);
  assert.equal(value(page, 'crmCustomerId'), '9');
  page.click('crmSaveBtn');
  await page.flush();
  assert.equal(page.requests.at(-1).method, 'PUT');
  assert.equal(page.requests.at(-1).url, API + '/v1/customers/9');
  assert.equal(page.$('crmError').textContent, 'CPF inválido');

  page.store.token = null;
  page.click('crmSaveBtn');
  await page.flush();
  assert.equal(page.$('crmError').textContent, 'Configure a conexão com o ERP nas configurações');
});

function customers(from, count, extra = {}) {
  return Array.from({ length: count }, (_, i) => ({ id: from + i, name: 'C' + (from + i), phone: '119' + String(10000000 + from + i), ...extra }));
}

async function runImport(page, connectionId = '1') {
  page.click('syncErpCustomersBtn');
  page.$('syncErpConnection').value = connectionId;
  page.click('syncErpStartBtn');
  await page.flush();
  await page.timers.advance(600);
}

const pagesOf = (page) => page.requests.filter((r) => r.method === 'GET').map((r) => new URL(r.url).searchParams.get('page'));

test('import paging: 250 customers take 3 pages; 200 take a third, empty one; a repeated page or the bound ends it', async () => {
  const all = customers(1, 250);
  const paged = (list) => (url) => {
    const p = Number(new URL(url).searchParams.get('page'));
    assert.equal(new URL(url).searchParams.get('limit'), '100');
    return { data: { data: list.slice((p - 1) * 100, p * 100) } };
  };
  let page = await openPage({ routes: { 'GET /v1/customers': paged(all) }, open: false });
  await runImport(page);
  assert.deepEqual(pagesOf(page), ['1', '2', '3']);
  assert.equal(page.store.callsOf('upsertContact').length, 250);
  assert.equal(page.$('syncErpStatus').textContent, '✓ Concluído! 250 contatos sincronizados, 0 pulados.');
  assert.equal(page.$('syncErpBar').style.width, '100%');

  page = await openPage({ routes: { 'GET /v1/customers': paged(all.slice(0, 200)) }, open: false });
  await runImport(page);
  assert.deepEqual(pagesOf(page), ['1', '2', '3']);

  // An ERP that ignores the page number.
  page = await openPage({ routes: { 'GET /v1/customers': { data: all.slice(0, 100) } }, open: false });
  await runImport(page);
  assert.deepEqual(pagesOf(page), ['1', '2']);
  assert.equal(page.store.callsOf('upsertContact').length, 100);

  // An ERP that never ends (every page new and full) stops at the bound.
  page = await openPage({ routes: { 'GET /v1/customers': (url) => {
    const p = Number(new URL(url).searchParams.get('page'));
    return { data: customers(p * 100, 100, { phone: '' }) };
  } }, open: false });
  await runImport(page);
  assert.equal(pagesOf(page).length, 1000);
  assert.equal(page.$('syncErpStatus').textContent, '✓ Concluído! 0 contatos sincronizados, 100000 pulados.');
});

test('import: skipped phones, an existing contact keeps its data and name, pictures only for a connected target', async () => {
  const list = [
    { id: 1, name: 'Curto', phone: '999998888' },
    { id: 2, name: null, phone: '(11) 91111-0000' },
    { id: 3, name: 'Novo', phone: '', whatsapp: '11922220000' },
    { id: 4, name: 'Com foto', phone: '11933330000', image: 'https://erp/4.jpg' },
    { id: 5, name: 'Falha', phone: '11944440000' },
  ];
  const page = await openPage({
    routes: { 'GET /v1/customers': { data: list }, 'PUT /v1/customers/:id': { data: {} } },
    contacts: [{ connection_id: 1, name: 'Ana Zap', phone: '5511911110000', profile_pic: 'https://p/ana.jpg',
      last_message: 'oi', last_message_at: '2026-02-02T00:00:00Z', is_chatting: true, waiting_human: true, ai_enabled: false }],
    open: false,
  });
  page.gateway.pictures['5511922220000@s.whatsapp.net'] = 'https://p/novo.jpg';
  page.store.fail.upsertContact = (c) => (c.name === 'Falha' ? 'DB Error: x' : null);
  page.click('syncErpCustomersBtn');
  assert.deepEqual([...page.$('syncErpConnection').options].map((o) => [o.value, o.textContent]),
    [['', '— Selecione a conexão —'], ['1', 'loja'], ['2', 'filial']]);
  page.click('syncErpStartBtn');
  await page.flush();
  assert.equal(page.w.document.querySelector('.app-toast').textContent, 'Selecione uma conexão de destino');
  assert.equal(page.requests.length, 0);

  await runImport(page);
  const ana = page.store.contacts[0];
  assert.deepEqual([ana.name, ana.profile_pic, ana.last_message, ana.last_message_at, ana.is_chatting, ana.waiting_human, ana.ai_enabled],
    ['Ana Zap', 'https://p/ana.jpg', 'oi', '2026-02-02T00:00:00Z', true, true, false]);
  const novo = page.store.contacts.find((c) => c.phone === '5511922220000');
  assert.deepEqual([novo.name, novo.remote_jid, novo.ai_enabled, novo.is_chatting, novo.profile_pic],
    ['Novo', '5511922220000@s.whatsapp.net', true, false, null]);
  assert.deepEqual(page.gateway.callsOf('getProfilePic').map((c) => c[1]),
    ['5511911110000@s.whatsapp.net', '5511922220000@s.whatsapp.net']);
  const put = page.requests.filter((r) => r.method === 'PUT');
  assert.deepEqual(put.map((r) => [r.url, JSON.stringify(r.body)]), [[API + '/v1/customers/3', '{"image":"https://p/novo.jpg"}']]);
  assert.equal(page.$('syncErpStatus').textContent, '✓ Concluído! 3 contatos sincronizados, 2 pulados.');
  assert.deepEqual(page.w.document.querySelector('.app-toast:last-of-type').textContent, '3 clientes do ERP sincronizados!');
  assert.equal(page.$('syncErpStartBtn').textContent, 'Iniciar Sincronização');
  assert.equal(page.$('syncErpStartBtn').disabled, false);
  assert.ok(page.consoleLines.warn.some((l) => l[0] === '[CRM Sync] Skip contact:' && l[1] === 'Falha'));

  // Into a connection that is not connected: stored, no pictures asked.
  page.gateway.calls.length = 0;
  await runImport(page, '2');
  assert.equal(page.gateway.callsOf('getProfilePic').length, 0);
  assert.ok(page.store.contacts.some((c) => c.connection_id === 2 && c.name === 'Sem nome'));
});

test('the import waits for a long contact list\'s pages: a contact on a later page keeps its data', async () => {
  const page = await loadContactsPage({ connections: CONNECTIONS, erp: erpOf({
    'GET /v1/customers': { data: [{ id: 9, name: 'Zé do ERP', phone: '11900009999' }] }, 'PUT /v1/customers/:id': { data: {} } }) });
  // Older than the first page's 1,000: on a page still to come.
  page.store.addContact({ connection_id: 1, name: 'Zé', phone: '5511900009999', profile_pic: 'https://p/ze.jpg',
    last_message: 'antigo', last_message_at: '2020-01-01T00:00:00.000Z', is_chatting: false });
  for (let i = 0; i < 1500; i++) {
    page.store.addContact({ connection_id: 1, name: 'Pessoa ' + i, phone: String(5511800000000 + i),
      last_message_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() });
  }
  const releases = [];
  page.store.fail.getContacts = (id, options) => {
    if (options && options.after) releases.push(page.store.hold('getContacts'));
    return null;
  };
  await page.run('loadContacts()');
  assert.equal(page.get('allContacts').length, 1000);
  page.store.fail.getContacts = null;
  await runImport(page);
  assert.equal(page.store.callsOf('upsertContact').length, 0, 'nothing written while the list is not whole');
  releases.shift()();
  await page.flush();
  await page.timers.advance(600);
  const ze = page.store.contacts[0];
  assert.deepEqual([ze.name, ze.profile_pic, ze.last_message, ze.last_message_at], ['Zé do ERP', 'https://p/ze.jpg', 'antigo', '2020-01-01T00:00:00.000Z']);
});

test('import: a failing second page stores nothing and tells the failure', async () => {
  const page = await openPage({
    routes: { 'GET /v1/customers': (url) => (new URL(url).searchParams.get('page') === '1'
      ? { data: customers(1, 100) } : { status: 500, data: { message: 'Erro interno' } }) },
    open: false,
  });
  await runImport(page);
  assert.equal(page.store.callsOf('upsertContact').length, 0);
  assert.equal(page.$('syncErpStatus').textContent, 'Erro: Erro interno');
  assert.equal(page.w.document.querySelector('.app-toast').textContent, 'Erro ao sincronizar: Erro interno');

  const empty = await openPage({ routes: { 'GET /v1/customers': { data: [] } }, open: false });
  await runImport(empty);
  assert.equal(empty.$('syncErpStatus').textContent, 'Nenhum cliente encontrado no ERP.');

  const down = await openPage({ routes: { 'GET /v1/customers': () => { throw new Error(''); } }, open: false });
  await runImport(down);
  assert.equal(down.$('syncErpStatus').textContent, 'Erro: Falha ao sincronizar');
});

test('a chat addressed by its LID: no phone in the form, no customer searched, the picture asked by the LID', async () => {
  // Stored before the app knew LID chats: the LID's digits sit in `phone`.
  for (const phone of ['', '123456789012345@lid']) {
    const page = await openPage({
      routes: { 'GET /v1/customers': { data: [{ ...FOUND, phone: '123456789012345' }] } },
      contacts: [{ connection_id: 1, name: 'Bia', phone, remote_jid: '123456789012345@lid' }],
    });
    page.gateway.pictures['123456789012345@lid'] = 'https://p/bia.jpg';
    page.click('openCrmBtn');
    await page.flush();
    assert.deepEqual(page.requests, [], 'nothing asked of the ERP');
    assert.deepEqual(page.gateway.callsOf('getProfilePic'), [['loja', '123456789012345@lid']]);
    assert.deepEqual([value(page, 'crmCustomerId'), value(page, 'crmName'), value(page, 'crmPhone')], ['', 'Bia', '']);
    assert.equal(page.$('crmStatusBadge').textContent, 'Novo cliente — ainda não cadastrado no ERP');
    assert.equal(page.isHidden('crmLoading'), true);
    assert.equal(page.isHidden('crmForm'), false);
  }
});

test('a save answered after the modal was opened again for another contact leaves that form alone', async () => {
  for (const outcome of ['registered', 'refused']) {
    let release;
    const page = await openPage({
      routes: {
        'GET /v1/customers': { data: [] },
        'POST /v1/customers': () => new Promise((r) => {
          release = () => r(outcome === 'registered' ? { data: { id: 55 } } : { status: 422, data: { message: 'Telefone inválido' } });
        }),
      },
      contacts: [{ connection_id: 1, name: 'Ana', phone: '5511911110000' }, { connection_id: 1, name: 'Bia', phone: '5511922220000' }],
    });
    const [ana, bia] = page.store.contacts;
    page.click('openCrmBtn');
    await page.flush();
    page.$('crmName').value = 'Ana Souza';
    page.click('crmSaveBtn');
    await page.flush();
    page.w.closeModal('crmModal');
    await page.openContact(bia.id);
    page.click('openCrmBtn');
    await page.flush();
    release();
    await page.flush();
    assert.equal(page.isHidden('crmModal'), false, outcome);
    assert.deepEqual([value(page, 'crmCustomerId'), value(page, 'crmName')], ['', 'Bia'], outcome);
    assert.equal(page.isHidden('crmError'), true, outcome);
    const toast = page.w.document.querySelector('.app-toast').textContent;
    if (outcome === 'registered') {
      assert.equal(toast, 'Cliente cadastrado no ERP!');
      // The name went to the contact the modal was opened for.
      assert.deepEqual(page.store.callsOf('upsertContact').map(([c]) => [c.remote_jid, c.name]), [[ana.remote_jid, 'Ana Souza']]);
    } else {
      assert.equal(toast, 'Telefone inválido');
      assert.equal(page.store.callsOf('upsertContact').length, 0);
    }
  }
});

// An ERP that keeps its customers. Its search lists those whose phone holds the searched
// digits ('lists'), none ('empty': its index lags behind) or fails ('fails'); POST
// registers with the next id (or refuses with `refuse`), PUT changes a customer. Every
// POST and PUT is held until `release()` (oldest first).
function customerErp({ customers = [], search = 'lists', refuse = null } = {}) {
  const erp = { customers: customers.map((c) => ({ ...c })), nextId: 55, search, refuse, holds: [] };
  const held = () => new Promise((resolve) => erp.holds.push(resolve));
  const bodyOf = (options) => JSON.parse(JSON.stringify(options.body));
  erp.release = async (page) => {
    erp.holds.shift()();
    await page.flush();
  };
  erp.routes = {
    'GET /v1/customers': (url) => {
      if (erp.search === 'fails') return { status: 500, data: { message: 'busca indisponível' } };
      const digits = new URL(url).searchParams.get('search');
      return { data: erp.search === 'lists' ? erp.customers.filter((c) => c.phone && c.phone.includes(digits)) : [] };
    },
    'POST /v1/customers': async (url, options) => {
      await held();
      if (erp.refuse) return { status: 422, data: { message: erp.refuse } };
      const customer = { ...bodyOf(options), id: erp.nextId++ };
      erp.customers.push(customer);
      return { data: { data: customer } };
    },
    'PUT /v1/customers/:id': async (url, options) => {
      await held();
      const customer = erp.customers.find((c) => String(c.id) === url.split('/').pop());
      Object.assign(customer, bodyOf(options));
      return { data: { data: customer } };
    },
  };
  return erp;
}

const sentOf = (page) => page.requests.map((r) => r.method + ' ' + r.url.slice(API.length).split('?')[0]);
const toasts = (page) => [...page.w.document.querySelectorAll('.app-toast')].map((t) => t.textContent);
const badge = (page) => page.$('crmStatusBadge').textContent;
const ANA_LID = { connection_id: 1, name: 'Ana', phone: '', remote_jid: '123456789012345@lid' };

test('a save still under way when the modal is reopened for the same contact: the form waits for it, never a second registration', async () => {
  const registered = { id: '55', badge: '✓ Cliente encontrado no ERP (ID #55)', name: 'Ana Souza', email: 'ana@ex.com', next: 'PUT /v1/customers/55',
    inErp: 1 };
  const cases = [
    ['registered; the search lists the new customer', {}, registered],
    ['registered; the search does not list it yet', { search: 'empty' }, registered],
    ['registered; the search fails', { search: 'fails' }, registered],
    ['registered; storing the new name fails', { search: 'empty', storeFails: true }, { ...registered, toast: 'DB Error: busy' }],
    ['registered; a chat addressed by its LID (nothing searched)', { contact: ANA_LID, search: 'empty' }, registered],
    ['refused', { refuse: 'Telefone inválido' },
      { id: '', badge: 'Novo cliente — ainda não cadastrado no ERP', name: 'Ana', email: '', next: 'POST /v1/customers', toast: 'Telefone inválido',
        inErp: 0 }],
    ['an update', { customers: [{ ...FOUND, phone: '5511911110000', image: 'https://erp/42.jpg', email: 'old@ex.com' }] },
      { id: '42', badge: '✓ Cliente encontrado no ERP (ID #42)', name: 'Ana Souza', email: 'ana@ex.com', next: 'PUT /v1/customers/42',
        toast: 'Cliente atualizado no ERP!', inErp: 1 }],
  ];
  for (const [name, { contact, storeFails, ...erpOptions }, want] of cases) {
    const erp = customerErp(erpOptions);
    const page = await openPage({ routes: erp.routes, ...(contact ? { contacts: [contact] } : {}) });
    page.click('openCrmBtn');
    await page.flush();
    if (storeFails) page.store.fail.upsertContact = 'DB Error: busy';
    page.$('crmName').value = 'Ana Souza';
    page.$('crmEmail').value = 'ana@ex.com';
    page.click('crmSaveBtn');
    await page.flush();
    page.w.closeModal('crmModal');
    page.requests.length = 0;
    page.click('openCrmBtn');
    await page.flush();
    assert.deepEqual([page.isHidden('crmModal'), page.isHidden('crmLoading'), page.isHidden('crmForm')], [false, false, true], name);
    page.click('crmSaveBtn');
    await page.flush();
    assert.deepEqual(sentOf(page), [], `${name}: nothing asked of the ERP while the save runs`);

    await erp.release(page);
    assert.deepEqual(toasts(page), [want.toast || 'Cliente cadastrado no ERP!'], name);
    assert.deepEqual([page.isHidden('crmLoading'), page.isHidden('crmForm'), page.isHidden('crmError')], [true, false, true], name);
    assert.deepEqual([value(page, 'crmCustomerId'), badge(page), value(page, 'crmName'), value(page, 'crmEmail')],
      [want.id, want.badge, want.name, want.email], name);
    assert.equal(page.$('crmSaveBtn').querySelector('.btn-text').textContent, want.id ? 'Atualizar no ERP' : 'Cadastrar no ERP', name);
    assert.deepEqual([page.$('crmSaveBtn').disabled, page.$('crmSaveBtn').querySelector('.btn-loading').style.display], [false, 'none'], name);

    page.requests.length = 0;
    page.click('crmSaveBtn');
    await page.flush();
    assert.deepEqual(sentOf(page), [want.next], name);
    assert.equal(erp.customers.length, want.inErp, `${name}: customers in the ERP`);
  }
});

test('a save answered after the modal was closed tells its outcome in a toast', async () => {
  const cases = [
    [{ refuse: 'Telefone inválido' }, 'Telefone inválido'],
    [{}, 'Cliente cadastrado no ERP!'],
  ];
  for (const [erpOptions, toast] of cases) {
    const erp = customerErp(erpOptions);
    const page = await openPage({ routes: erp.routes });
    page.click('openCrmBtn');
    await page.flush();
    page.click('crmSaveBtn');
    await page.flush();
    page.w.closeModal('crmModal');
    await erp.release(page);
    assert.deepEqual(toasts(page), [toast]);
    assert.equal(page.isHidden('crmModal'), true);
  }
});

test('another contact\'s form opened while a save runs can be saved at once; each answer keeps to its own form', async () => {
  const erp = customerErp();
  const page = await openPage({
    routes: erp.routes,
    contacts: [{ connection_id: 1, name: 'Ana', phone: '5511911110000' }, { connection_id: 1, name: 'Bia', phone: '5511922220000' }],
  });
  const [ana, bia] = page.store.contacts;
  page.click('openCrmBtn');
  await page.flush();
  page.$('crmName').value = 'Ana Souza';
  page.click('crmSaveBtn');
  await page.flush();
  page.w.closeModal('crmModal');
  await page.openContact(bia.id);
  page.click('openCrmBtn');
  await page.flush();
  const button = page.$('crmSaveBtn');
  assert.deepEqual([button.disabled, button.querySelector('.btn-text').style.display], [false, 'inline'], 'Bia\'s form is not busy');
  page.$('crmName').value = 'Bia Lima';
  page.click('crmSaveBtn');
  await page.flush();
  assert.deepEqual(page.requests.filter((r) => r.method === 'POST').map((r) => r.body.name), ['Ana Souza', 'Bia Lima']);

  await erp.release(page); // Ana's answer
  assert.deepEqual([page.isHidden('crmModal'), button.disabled, value(page, 'crmCustomerId')], [false, true, ''], 'Bia\'s save still runs');
  await erp.release(page); // Bia's
  assert.deepEqual([page.isHidden('crmModal'), button.disabled, value(page, 'crmCustomerId')], [true, false, '56']);
  assert.deepEqual(toasts(page), ['Cliente cadastrado no ERP!', 'Cliente cadastrado no ERP!']);
  assert.deepEqual(erp.customers.map((c) => [c.id, c.name, c.phone]), [[55, 'Ana Souza', '5511911110000'], [56, 'Bia Lima', '5511922220000']]);
  assert.deepEqual(page.store.callsOf('upsertContact').map(([c]) => [c.remote_jid, c.name]),
    [[ana.remote_jid, 'Ana Souza'], [bia.remote_jid, 'Bia Lima']]);
});

test('the import ignores its button while it runs, also from the reopened modal; the run keeps its connection', async () => {
  let release;
  const page = await openPage({
    routes: { 'GET /v1/customers': () => new Promise((r) => { release = () => r({ data: customers(1, 3) }); }) },
    open: false,
  });
  page.click('syncErpCustomersBtn');
  page.$('syncErpConnection').value = '1';
  page.click('syncErpStartBtn');
  page.click('syncErpStartBtn');
  await page.flush();
  page.w.closeModal('syncErpModal');
  page.click('syncErpCustomersBtn');
  assert.equal(page.isHidden('syncErpProgress'), true);
  page.click('syncErpStartBtn');
  page.$('syncErpConnection').value = '2';
  page.click('syncErpStartBtn');
  await page.flush();
  assert.deepEqual(toasts(page), [], 'no "choose a connection" while the run goes on');
  assert.deepEqual(pagesOf(page), ['1']);
  assert.deepEqual([page.$('syncErpStartBtn').disabled, page.$('syncErpStartBtn').textContent], [true, 'Sincronizando...']);

  release();
  await page.flush();
  await page.timers.advance(600);
  assert.deepEqual(page.store.callsOf('upsertContact').map(([c]) => c.connection_id), [1, 1, 1]);
  assert.equal(page.$('syncErpStatus').textContent, '✓ Concluído! 3 contatos sincronizados, 0 pulados.');
  assert.deepEqual(toasts(page), ['3 clientes do ERP sincronizados!']);
  assert.deepEqual([page.$('syncErpStartBtn').disabled, page.$('syncErpStartBtn').textContent], [false, 'Iniciar Sincronização']);
});

test('import: customers sharing a phone make one contact with the name given, counted once; a blank name is no name', async () => {
  const list = [
    { id: 1, name: 'Maria Souza', phone: '(11) 95555-0000' },
    { id: 2, name: null, phone: '11955550000' },
    { id: 3, name: '   ', phone: '11966660000' },
    { id: 4, name: 'US', phone: '+1 202 555 0123' },
    { id: 5, name: 'Maria S.', phone: '5511955550000' },
  ];
  const page = await openPage({ routes: { 'GET /v1/customers': { data: list }, 'PUT /v1/customers/:id': { data: {} } }, contacts: [], open: false });
  page.click('syncErpCustomersBtn');
  await runImport(page);
  const byPhone = Object.fromEntries(page.store.contacts.map((c) => [c.phone, c.name]));
  assert.deepEqual(byPhone, { '5511955550000': 'Maria S.', '5511966660000': 'Sem nome', '12025550123': 'US' });
  assert.equal(page.$('syncErpStatus').textContent, '✓ Concluído! 3 contatos sincronizados, 0 pulados.');

  // Without the last one the nameless duplicate keeps the name the first gave.
  const again = await openPage({ routes: { 'GET /v1/customers': { data: list.slice(0, 2) }, 'PUT /v1/customers/:id': { data: {} } }, contacts: [], open: false });
  again.click('syncErpCustomersBtn');
  await runImport(again);
  assert.deepEqual(again.store.contacts.map((c) => c.name), ['Maria Souza']);
});

test('the customer panel keeps a WhatsApp number as it came: an 11-digit +1 number gets no "55"', async () => {
  const page = await openPage({ routes: { 'GET /v1/customers': { data: [] } }, contacts: [{ connection_id: 1, name: 'Joe', phone: '12025550123' }] });
  page.click('openCrmBtn');
  await page.flush();
  assert.equal(page.$('crmPhone').value, '12025550123');
});
