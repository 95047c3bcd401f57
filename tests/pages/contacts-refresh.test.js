'use strict';
// The contact list's refresh asks the store only for the contacts written since the
// version it holds: an unchanged refresh leaves the list alone, changed contacts take
// their sorted place, and whatever happens the list equals a whole load sorted anew.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadContactsPage } = require('./contacts-harness');

const CONNECTIONS = [
  { id: 1, instance_name: 'loja', status: 'disconnected', agent_id: null },
  { id: 2, instance_name: 'filial', status: 'disconnected', agent_id: null },
];

// A small seeded generator, so that a failure can be replayed.
function random(seed) {
  let x = seed;
  return (n) => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x % n;
  };
}

let clock = 0;
const nextTime = () => new Date(Date.UTC(2026, 0, 1) + (clock += 60000)).toISOString();

// What a whole load shows: waiting, chatting, latest first, then connection order;
// ties as the store answers them.
function expectedOrder(page) {
  const order = page.get('connections').map((c) => c.id);
  const time = (c) => (Date.parse(c.last_message_at) || 0);
  return page.store.contacts
    .filter((c) => order.includes(c.connection_id))
    .sort(page.store.inListOrder)
    .sort((a, b) => (b.waiting_human - a.waiting_human) || (b.is_chatting - a.is_chatting) || (time(b) - time(a)) ||
      (order.indexOf(a.connection_id) - order.indexOf(b.connection_id)))
    .map((c) => c.id);
}

function assertListMatchesStore(page, label) {
  const shown = page.get('allContacts');
  assert.deepEqual(shown.map((c) => c.id), expectedOrder(page), label + ': order');
  const rows = new Map(page.store.contacts.map((c) => [c.id, c]));
  for (const c of shown) assert.deepEqual(c, rows.get(c.id), label + ': record ' + c.id);
  const count = (flag) => shown.filter((c) => c[flag]).length;
  const counter = (id) => (page.isHidden(id) ? 0 : Number(page.$(id).textContent));
  assert.equal(counter('chattingBadge'), count('is_chatting'), label + ': chatting counter');
  assert.equal(counter('waitingHumanBadge'), count('waiting_human'), label + ': waiting counter');
}

async function pageWith(count) {
  const page = await loadContactsPage({ connections: CONNECTIONS });
  for (let i = 0; i < count; i++) {
    page.store.addContact({ connection_id: 1 + (i % 2), name: 'Pessoa ' + i, phone: String(5511900000000 + i),
      is_chatting: i % 7 === 0, waiting_human: i % 31 === 0, last_message: 'Mensagem ' + i, last_message_at: nextTime() });
  }
  await page.run('loadContacts()');
  return page;
}

test('an unchanged refresh asks from the version it holds and leaves the list, its records and its rows alone', async () => {
  const page = await pageWith(2000);
  assertListMatchesStore(page, 'first load');
  const firstAsks = page.store.callsOf('getContacts');
  assert.deepEqual(firstAsks.filter((a) => !a[1].after).map((a) => a[1].changedSince), [0, 0], 'the first load asks for everything');

  page.w.eval('window.__list = allContacts; window.__row = document.querySelector(".contact-item")');
  page.store.calls.length = 0;
  await page.run('loadContacts()');
  const asks = page.store.callsOf('getContacts');
  assert.deepEqual(asks.map(([id, options]) => [id, options.changedSince]), [[1, page.store.version]],
    'nothing written anywhere: the first connection tells for all');
  assert.equal(page.w.eval('allContacts === window.__list'), true, 'the same list');
  assert.equal(page.w.eval('document.querySelector(".contact-item") === window.__row'), true, 'the same rows');
});

test('with a conversation open, an unchanged refresh writes nothing in the document', async () => {
  const page = await pageWith(2000);
  const first = page.get('allContacts')[0];
  await page.openContact(first.id);
  // The rows due after the first ones, and the older bubbles, drawn.
  await page.timers.advance(1000);
  page.w.eval(`window.__writes = [];
    new MutationObserver((list) => { for (const m of list) window.__writes.push(m.type + ' ' + (m.target.id || m.target.nodeName)); })
      .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
  // What the dashboard's 5 s timer runs.
  await page.run('(async () => { await loadContacts(); await loadMessages(selectedContactId); })()');
  assert.equal(page.store.callsOf('getMessages').length > 1, true, 'the conversation was read again');
  assert.deepEqual(page.get('window.__writes'), [], 'no node written');
});

test('a message moving its contact up keeps the rows it passes and makes only its own', async () => {
  const page = await pageWith(2000);
  await page.timers.advance(1000);
  const rows = () => [...page.w.document.querySelectorAll('#contactsList .contact-item')];
  const before = new Map(rows().map((e) => [e.dataset.contactId, e]));
  assert.ok(before.size >= 40, 'a window of rows drawn');
  const moved = page.get('shownContacts')[30];
  Object.assign(page.store.contacts.find((c) => c.id === moved.id), { last_message: 'Nova', last_message_at: nextTime() });
  await page.run('loadContacts()');
  await page.timers.advance(1000);
  const after = rows();
  assert.deepEqual(after.map((e) => Number(e.dataset.contactId)), page.get('shownContacts').slice(0, after.length).map((c) => c.id),
    'the rows in the list\'s order');
  const now = after.findIndex((e) => e.dataset.contactId === String(moved.id));
  assert.ok(now >= 0 && now < 30, `moved up from 30, at ${now}`);
  assert.ok(after[now].textContent.includes('Nova'), 'with its message');
  const made = after.filter((e) => before.get(e.dataset.contactId) !== e).map((e) => Number(e.dataset.contactId));
  assert.deepEqual(made, [moved.id], 'only its row made anew');
});

test('changed and new contacts take their sorted place, whatever changes, as a whole load would show them', async () => {
  const page = await pageWith(600);
  const pick = random(23);
  const changes = [
    (c) => { c.waiting_human = !c.waiting_human; },
    (c) => { c.is_chatting = !c.is_chatting; },
    (c) => { c.ai_enabled = !c.ai_enabled; },
    (c) => { Object.assign(c, { last_message: 'Nova', last_message_at: nextTime(), is_chatting: true }); },
    (c) => { c.last_message_at = new Date(Date.UTC(2025, 0, 1) + pick(100000) * 1000).toISOString(); },
    (c) => { c.name = 'Renomeado ' + c.id; },
  ];
  for (let round = 0; round < 40; round++) {
    const n = 1 + pick(4);
    for (let k = 0; k < n; k++) changes[pick(changes.length)](page.store.contacts[pick(page.store.contacts.length)]);
    if (round % 5 === 0) {
      page.store.addContact({ connection_id: 1 + pick(2), name: 'Nova ' + round, phone: '55' + round, last_message_at: nextTime() });
    }
    // A search typed before the refresh narrows the refreshed list too.
    const term = ['', 'renomeado', 'pessoa 1', '55119000001'][round % 4];
    page.type('contactSearch', term);
    page.store.calls.length = 0;
    await page.run('loadContacts()');
    assert.ok(page.store.callsOf('getContacts').every(([, o]) => o.changedSince > 0), 'only changes asked for');
    assertListMatchesStore(page, 'round ' + round);
    const rows = new Map(page.store.contacts.map((c) => [c.id, c]));
    const matching = expectedOrder(page).filter((id) => String(rows.get(id).name || '').toLowerCase().includes(term) ||
      rows.get(id).phone.includes(term));
    assert.deepEqual(page.get('filteredContacts().map((c) => c.id)'), matching, `round ${round}: search "${term}"`);
  }
  page.type('contactSearch', '');
  // Many changes at once (an import) sort the list once instead.
  for (const c of page.store.contacts.slice(0, 300)) c.last_message_at = nextTime();
  await page.run('loadContacts()');
  assertListMatchesStore(page, 'three hundred changed');
});

test('what the store cannot tell by changes is read whole: other writers, removed contacts, other connections', async () => {
  const page = await pageWith(300);
  const steps = [
    ['a write the store could not follow', () => {
      page.store.contacts[5].waiting_human = true;
      page.store.forgetChanges();
    }],
    ['a removed contact', () => page.store.contacts.splice(10, 1)],
    ['a new connection', () => {
      page.store.addContact({ connection_id: 3, name: 'Terceira', phone: '3', last_message_at: nextTime() });
      page.w.eval('connections.push({ id: 3, instance_name: "nova", status: "disconnected", agent_id: null })');
    }],
    ['connections in another order', () => page.w.eval('connections.reverse()')],
    ['a connection gone', () => page.w.eval('connections.splice(0, 1)')],
  ];
  for (const [label, act] of steps) {
    act();
    await page.run('loadContacts()');
    assertListMatchesStore(page, label);
  }
});

test('overlapping refreshes: an older answer that arrives last never replaces a newer one', async () => {
  const page = await pageWith(50);
  const contact = page.store.contacts[2]; // on the first connection, whose answer is held
  Object.assign(contact, { last_message: 'antes', last_message_at: nextTime() });
  const releaseOld = page.store.hold('getContacts');
  const older = page.w.eval('loadContacts()');
  await page.flush();
  // The pipeline stores a message after the older load was answered.
  Object.assign(contact, { last_message: 'depois', last_message_at: nextTime(), is_chatting: true });
  await page.run('loadContacts()');
  assert.equal(page.get('allContacts').find((c) => c.id === contact.id).last_message, 'depois');
  releaseOld();
  await older;
  await page.flush();
  assertListMatchesStore(page, 'after the older load ended');
  assert.equal(page.get('allContacts').find((c) => c.id === contact.id).last_message, 'depois');
});

test('a failed refresh changes nothing; the next one catches up', async () => {
  const page = await pageWith(40);
  const contact = page.store.contacts[1];
  contact.waiting_human = true;
  page.store.fail.getContacts = (id) => (id === 2 ? 'DB Error: database is locked' : null);
  await page.run('loadContacts()');
  assert.equal(page.get('allContacts').find((c) => c.id === contact.id).waiting_human, false);
  assert.equal(page.consoleLines.error.at(-1)[0], 'Error loading contacts:');
  page.store.fail.getContacts = null;
  await page.run('loadContacts()');
  assertListMatchesStore(page, 'after the failure');
});

test('every connection is asked at once; the list waits for all of them and keeps connection order', async () => {
  const connections = [1, 2, 3].map((id) => ({ id, instance_name: 'c' + id, status: 'disconnected', agent_id: null }));
  const page = await loadContactsPage({ connections });
  const time = nextTime();
  // The same time everywhere: only connection order tells them apart.
  for (const id of [3, 1, 2]) page.store.addContact({ connection_id: id, name: 'Conexão ' + id, phone: '55119000' + id, last_message_at: time });
  const release = page.store.hold('getContacts');
  const load = page.w.eval('loadContacts()');
  await page.flush();
  assert.deepEqual(page.store.callsOf('getContacts').map(([id]) => id), [1, 2, 3], 'all asked before the first answered');
  assert.equal(page.get('allContacts').length, 0, 'nothing shown before every answer is in');
  release();
  await load;
  assert.deepEqual(page.get('allContacts').map((c) => c.connection_id), [1, 2, 3]);
  assertListMatchesStore(page, 'after the held answer');
});

// The store answers in its own order, which sorts the time's text: written alike, it
// is the list's order; in two forms, or unreadable, the page's order differs from it.
test('a whole load comes out as one stable sort of the store\'s answers, however their times are written', async () => {
  const connections = [1, 2, 3].map((id) => ({ id, instance_name: 'c' + id, status: 'disconnected', agent_id: null }));
  const pick = random(7);
  const day = (i) => new Date(Date.UTC(2026, 0, 1 + i));
  const iso = (i) => day(i).toISOString();
  const plain = (i) => day(i).toISOString().replace('T', ' ').slice(0, 19);
  const cases = [
    // Few times, so that ties within and across connections are common.
    ['written alike', () => [null, ...Array.from({ length: 6 }, (_, i) => iso(i))]],
    ['some missing or unreadable', () => [null, 'não é data', '', ...Array.from({ length: 6 }, (_, i) => iso(i))]],
    ['in two forms', () => Array.from({ length: 6 }, (_, i) => (i % 2 ? iso(i) : plain(i)))],
    // Many distinct times in two forms: more runs than are merged.
    ['many times in two forms', () => Array.from({ length: 400 }, (_, i) => (pick(2) ? iso(i) : plain(i)))],
  ];
  for (const [label, timesOf] of cases) {
    const times = timesOf();
    const page = await loadContactsPage({ connections });
    for (let i = 0; i < 3000; i++) {
      page.store.addContact({ connection_id: 1 + pick(3), name: 'Pessoa ' + i, phone: String(5511900000000 + i),
        is_chatting: pick(4) === 0, waiting_human: pick(9) === 0, ai_enabled: pick(2) === 0, last_message_at: times[pick(times.length)],
        remote_jid: [undefined, i + '@lid', i + '@g.us'][pick(3)] });
    }
    await page.run('loadContacts()');
    assertListMatchesStore(page, label);
  }
});

test('with many connections an unchanged refresh asks one of them; a write on any connection asks them all', async () => {
  const connections = Array.from({ length: 50 }, (_, i) => ({ id: i + 1, instance_name: 'c' + (i + 1), status: 'disconnected', agent_id: null }));
  const page = await loadContactsPage({ connections });
  for (let i = 0; i < 500; i++) {
    page.store.addContact({ connection_id: 1 + (i % 50), name: 'Pessoa ' + i, phone: String(5511900000000 + i), last_message_at: nextTime() });
  }
  await page.run('loadContacts()');
  const refresh = async () => {
    page.store.calls.length = 0;
    await page.run('loadContacts()');
    return page.store.callsOf('getContacts').map(([id]) => id);
  };
  const cases = [
    ['nothing written', () => {}, 1],
    ['a contact of the last connection written', () => { page.store.contacts.find((c) => c.connection_id === 50).waiting_human = true; }, 50],
    ['nothing written after that', () => {}, 1],
    ['a contact of the first connection written', () => { page.store.contacts[0].last_message_at = nextTime(); }, 50],
    ['a write the store could not follow', () => page.store.forgetChanges(), 50],
    ['a connection gone', () => page.w.eval('connections.pop()'), 49],
    ['nothing written after that', () => {}, 1],
  ];
  for (const [label, act, asked] of cases) {
    act();
    assert.equal((await refresh()).length, asked, label);
    assertListMatchesStore(page, label);
  }
  // A load still under way when a write lands: its answers are older than the next load's.
  const contact = page.store.contacts.find((c) => c.connection_id === 30);
  const release = page.store.hold('getContacts');
  const older = page.w.eval('loadContacts()');
  await page.flush();
  Object.assign(contact, { last_message: 'depois', last_message_at: nextTime(), is_chatting: true });
  assert.equal((await refresh()).length, 49, 'the write seen by the newer load');
  release();
  await older;
  await page.flush();
  assertListMatchesStore(page, 'after the older load ended');
  assert.equal(page.get('allContacts').find((c) => c.id === contact.id).last_message, 'depois');
});

// ---- A whole list a page at a time ----

// Every page ask (one with `after`) held while `holding` is on; release() lets them go.
function holdPages(page) {
  const held = { holding: true, releases: [], fail: null };
  page.store.fail.getContacts = (id, options) => {
    if (!options || !options.after) return null;
    if (held.fail) return held.fail(id, options);
    if (held.holding) held.releases.push(page.store.hold('getContacts'));
    return null;
  };
  held.release = async () => {
    held.holding = false;
    while (held.releases.length) {
      held.releases.shift()();
      await page.flush();
      await page.timers.advance(0);
    }
  };
  return held;
}

function seedMany(page, count) {
  for (let i = 0; i < count; i++) {
    page.store.addContact({ connection_id: 1 + (i % 2), name: 'Pessoa ' + i, phone: String(5511900000000 + i),
      is_chatting: i % 97 === 0, waiting_human: i % 211 === 0, last_message_at: nextTime() });
  }
}

const keysInStep = 'searchIndex.list === allContacts && searchIndex.keys.length === allContacts.length && ' +
  'searchIndex.keys.every((k, i) => k === searchKey(allContacts[i]))';

const pageAsks = (page, connectionId) => page.store.callsOf('getContacts')
  .filter(([id, o]) => id === connectionId && o.changedSince === 0).map(([, o]) => [o.limit, o.after ?? null]);

test('a long list shows its first page of every connection, then takes in the rest a page at a time', async () => {
  const page = await loadContactsPage({ connections: CONNECTIONS });
  seedMany(page, 7000);
  const held = holdPages(page);
  await page.run('loadContacts()');
  const shown = page.get('allContacts');
  assert.equal(shown.length, 2000, 'the first page of each connection');
  assert.deepEqual(shown.slice(0, 1000).map((c) => c.id), expectedOrder(page).slice(0, 1000), 'the top of the list is the whole list\'s top');
  const counter = (id) => Number(page.$(id).textContent);
  assert.equal(counter('waitingHumanBadge'), page.store.contacts.filter((c) => c.waiting_human).length, 'every waiting contact is on the first pages');
  assert.equal(page.shownNames().length > 0, true, 'rows drawn');
  page.w.eval('searchKeys()');
  // A page's answer is placed in a task after the one it arrived in (whose time its
  // parse took).
  held.holding = false;
  held.releases.shift()();
  await page.flush();
  assert.equal(page.get('allContacts').length, 2000, 'not placed in the task the answer came in');
  await page.timers.advance(0);
  assert.equal(page.get('allContacts').length > 2000, true, 'placed in the next task');

  await held.release();
  assertListMatchesStore(page, 'after the last page');
  assert.equal(page.w.eval(keysInStep), true, 'search keys kept in step, page by page');
  for (const id of [1, 2]) {
    const asks = pageAsks(page, id);
    assert.deepEqual(asks.map(([limit]) => limit), [1000, 2000, 4000], 'pages double: connection ' + id);
    assert.equal(asks[0][1], null);
    for (const [, after] of asks.slice(1)) assert.equal(after.length, 4, 'each page after the key the one before handed on');
  }
  // The list is whole: the refresh asks only for changes.
  page.store.calls.length = 0;
  await page.run('loadContacts()');
  assert.deepEqual(page.store.callsOf('getContacts').map(([, o]) => o.changedSince > 0), [true]);
});

test('writes while the pages load: nobody is left out or shown twice, and a page answered before a refresh does not undo it', async () => {
  const page = await loadContactsPage({ connections: CONNECTIONS });
  seedMany(page, 9000);
  const held = holdPages(page);
  await page.run('loadContacts()');
  const order = expectedOrder(page);
  const rows = new Map(page.store.contacts.map((c) => [c.id, c]));
  // Contacts already shown move down past the pages still to come, and others move up.
  // order[3000] is on a page asked (and answered) before the writes.
  const moved = [order[10], order[500], order[8000], order[8500], order[3000]];
  Object.assign(rows.get(moved[0]), { last_message_at: '2000-01-01T00:00:00.000Z' });
  Object.assign(rows.get(moved[1]), { last_message_at: '2000-01-02T00:00:00.000Z', last_message: 'desceu' });
  Object.assign(rows.get(moved[2]), { last_message_at: '2099-01-01T00:00:00.000Z', last_message: 'subiu' });
  Object.assign(rows.get(moved[3]), { is_chatting: true, last_message_at: nextTime() });
  Object.assign(rows.get(moved[4]), { waiting_human: true, last_message: 'espera' });
  page.store.addContact({ connection_id: 1, name: 'Nova', phone: '5511988887777', last_message_at: nextTime() });
  // The next pages were asked before these writes; the refresh reads after them.
  page.w.eval('searchKeys()');
  await page.run('loadContacts()');
  const mid = page.get('allContacts');
  assert.equal(new Set(mid.map((c) => c.id)).size, mid.length, 'nobody twice while the pages load');
  assert.equal(mid.find((c) => c.id === moved[2]).last_message, 'subiu', 'the refresh placed a contact not yet paged');
  await held.release();
  const all = page.get('allContacts');
  assert.equal(new Set(all.map((c) => c.id)).size, all.length, 'nobody twice');
  assertListMatchesStore(page, 'after the last page');
  assert.equal(page.w.eval(keysInStep), true, 'search keys kept in step');
});

test('a page that fails leaves the list as it is, and the next load asks that connection\'s whole list again', async () => {
  const page = await loadContactsPage({ connections: CONNECTIONS });
  seedMany(page, 5000);
  const held = holdPages(page);
  held.fail = (id) => (id === 2 ? 'DB Error: database is locked' : null);
  held.holding = false;
  await page.run('loadContacts()');
  assert.equal(page.consoleLines.error.at(-1)[0], 'Error loading contacts:');
  const shown = page.get('allContacts');
  assert.equal(shown.filter((c) => c.connection_id === 1).length, 2500, 'the other connection loads whole');
  assert.equal(shown.filter((c) => c.connection_id === 2).length, 1000, 'what was loaded stays');
  held.fail = null;
  page.store.calls.length = 0;
  await page.run('loadContacts()');
  assert.deepEqual(page.store.callsOf('getContacts').filter(([, o]) => !o.after).map(([id, o]) => [id, o.changedSince === 0]),
    [[1, false], [2, true]]);
  assertListMatchesStore(page, 'after the next load');
});

test('a newer whole answer or a connection gone ends the pages under way; two loads at once make one list', async () => {
  const cases = [
    ['two first loads at once', async (page) => { await page.run('Promise.all([loadContacts(), loadContacts()])'); }],
    ['a write the store could not follow', async (page) => {
      await page.run('loadContacts()');
      page.store.forgetChanges();
      await page.run('loadContacts()');
    }],
    ['a connection gone', async (page) => {
      await page.run('loadContacts()');
      page.w.eval('connections.pop()');
      await page.run('loadContacts()');
    }],
  ];
  for (const [label, act] of cases) {
    const page = await loadContactsPage({ connections: CONNECTIONS });
    seedMany(page, 6000);
    const held = holdPages(page);
    await act(page);
    await held.release();
    const all = page.get('allContacts');
    assert.equal(new Set(all.map((c) => c.id)).size, all.length, label + ': nobody twice');
    assertListMatchesStore(page, label);
    if (label === 'a connection gone') assert.equal(pageAsks(page, 2).length, 2, label + ': no page asked after it went');
  }
});

test('a list read whole again keeps what its first page does not reach until the pages come', async () => {
  const cases = [
    ['nothing changed', () => {}],
    ['contacts moved and two removed', (page, order) => {
      const rows = new Map(page.store.contacts.map((c) => [c.id, c]));
      const waiting = page.store.contacts.find((c) => c.waiting_human);
      Object.assign(waiting, { waiting_human: false, is_chatting: false, last_message_at: '2000-01-01T00:00:00.000Z' });
      Object.assign(rows.get(order[5000]), { is_chatting: true, last_message: 'subiu' });
      // One the pages pass, and the last one, which only the end of the pages removes.
      const gone = [order[4000], order.at(-1)];
      for (const id of gone) page.store.contacts.splice(page.store.contacts.indexOf(rows.get(id)), 1);
      return { gone, movedDown: waiting.id };
    }],
    // Read again once more while the first read's pages are still coming.
    ['read again twice', () => ({ again: true })],
  ];
  for (const [label, write] of cases) {
    const page = await loadContactsPage({ connections: CONNECTIONS });
    seedMany(page, 6000);
    await page.run('loadContacts()');
    const order = expectedOrder(page);
    const { gone = [], movedDown, again } = write(page, order) || {};
    page.store.forgetChanges();
    const held = holdPages(page);
    await page.run('loadContacts()');
    if (again) {
      held.releases.shift()();
      await page.flush();
      await page.timers.advance(0);
      page.store.forgetChanges();
      await page.run('loadContacts()');
    }
    // Page by page: nobody twice, nobody lost who is still stored, nobody shown in a
    // place the pages have already read past (a contact that moved down shows again
    // when the page of its new place comes).
    const check = (step) => {
      const all = page.get('allContacts');
      const ids = all.map((c) => c.id);
      assert.equal(new Set(ids).size, ids.length, `${label}, ${step}: nobody twice`);
      const written = (id) => gone.includes(id) || id === movedDown;
      assert.equal(all.filter((c) => !written(c.id)).length, page.store.contacts.filter((c) => !written(c.id)).length,
        `${label}, ${step}: the list never shrinks`);
      const moved = all.find((c) => c.id === movedDown);
      assert.equal(moved ? moved.waiting_human : false, false, `${label}, ${step}: not in its old place`);
      assert.equal(page.w.eval(keysInStep), true, `${label}, ${step}: search keys in step`);
    };
    page.w.eval('searchKeys()');
    check('the first pages');
    held.holding = false;
    for (let step = 1; held.releases.length; step++) {
      held.releases.shift()();
      await page.flush();
      await page.timers.advance(0);
      check('page ' + step);
    }
    assertListMatchesStore(page, label + ': after the last page');
  }
});

test('the pictures asked for at sign-in wait for the whole list', async () => {
  const connections = CONNECTIONS.map((c) => ({ ...c, status: 'connected' }));
  const page = await loadContactsPage({ connections });
  seedMany(page, 4000);
  const held = holdPages(page);
  await page.run('loadContacts()');
  const pictures = page.w.eval('fetchProfilePicsInBackground()');
  await page.flush();
  assert.deepEqual(page.gateway.callsOf('getProfilePic'), [], 'nothing asked while pages load');
  await held.release();
  await page.timers.advance(300 * 4000);
  await pictures;
  assert.equal(page.gateway.callsOf('getProfilePic').length, 4000, 'every contact without a picture');
});
