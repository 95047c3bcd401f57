// Contact list: every connection's contacts read in pages, merged, sorted, searched and drawn.

const WHATSAPP_PERSONAL_SUFFIX = '@s.whatsapp.net';

// The list markup last written, so that an unchanged refresh costs no layout.
let renderedContactsHtml = null;

const ICONS = {
  hand: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M18 11V6a2 2 0 0 0-4 0v5M14 10V4a2 2 0 0 0-4 0v6M10 10.5V6a2 2 0 0 0-4 0v8"/><path d="M18 8a2 2 0 1 1 4 0v6a8 8 0 0 1-8 8h-2c-2.8 0-4.5-.9-6-2.4l-3.6-3.6a2 2 0 0 1 2.8-2.8L7 15"/></svg>',
  pause: '<svg viewBox="0 0 24 24" fill="currentColor"><rect x="6" y="4" width="4" height="16" rx="1"/><rect x="14" y="4" width="4" height="16" rx="1"/></svg>',
  robot: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><rect x="4" y="8" width="16" height="12" rx="2"/><path d="M12 4v4M9 13h.01M15 13h.01M9 17h6"/></svg>',
  download: '<svg class="doc-download" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 4v12M7 11l5 5 5-5M5 20h14"/></svg>',
};

function personalChatId(phone) {
  return String(phone || '') + WHATSAPP_PERSONAL_SUFFIX;
}

// A chat WhatsApp addresses by its LID: its digits are an account id, not a phone.
function isLidChat(remoteJid) {
  return /@lid$/i.test(String(remoteJid || ''));
}

// The phone shown for a contact; none for a LID chat, whatever was stored for it.
function contactPhone(contact) {
  return isLidChat(contact.remote_jid) ? '' : String(contact.phone || '');
}

function contactInitial(contact) {
  const text = withoutBidiControls(String(contact.name || contactPhone(contact)));
  return text ? Array.from(text)[0].toUpperCase() : '?';
}

function findContact(id) {
  return allContacts.find((c) => c.id === id) || null;
}

function findConnection(id) {
  return connections.find((c) => c.id === id) || null;
}

// The store's version of each connection's contacts that `allContacts` holds, and the
// connections it was built from, in order: a refresh asks only for the contacts
// written since, so that with nothing new it costs the same for 10 or 100,000 contacts.
const contactVersions = new Map();
let contactsConnectionIds = [];
// Above this many changed contacts one sort of the whole list is cheaper than placing
// each of them.
const CONTACT_CHANGES_PLACED_ONE_BY_ONE = 200;

async function loadContacts() {
  try {
    applyLoadedContacts(await askContacts(connections.slice()));
  } catch (error) {
    console.error('Error loading contacts:', error);
  }
}

// A whole list comes a page at a time: the first page of every connection is drawn,
// then the rest follows in the background, each page twice the one before up to the
// largest, so that the first rows show after about what 1,000 contacts cost and no
// page holds the page thread for long.
const CONTACTS_FIRST_PAGE = 1000;
const CONTACTS_LARGEST_PAGE = 16000;
// The pages under way, one run per connection: a newer whole answer for the
// connection, or the connection gone, ends the older run.
const contactPageRuns = new Map();
// Connections whose pages failed: their next load asks the whole list again.
const contactListsToReload = new Set();

async function askConnectionContacts(conn) {
  const changedSince = contactListsToReload.has(conn.id) ? 0 : contactVersions.get(conn.id) ?? 0;
  const answer = await morlaneAI.getContacts(conn.id, { changedSince, compact: true, limit: CONTACTS_FIRST_PAGE });
  return { connectionId: conn.id, answer: contactsAnswer(conn.id, answer) };
}

let contactPagesWaiters = [];

// `stale`: the records the list held for the connection past its new first page,
// kept in their places until the pages read them again or pass them.
function startContactPages(connectionId, after, stale = new Set()) {
  const run = { stale };
  contactPageRuns.set(connectionId, run);
  readContactPages(connectionId, run, after);
}

function endContactPages(connectionId, run = contactPageRuns.get(connectionId)) {
  if (!run || contactPageRuns.get(connectionId) !== run) return;
  contactPageRuns.delete(connectionId);
  if (contactPageRuns.size) return;
  const waiters = contactPagesWaiters;
  contactPagesWaiters = [];
  for (const resolve of waiters) resolve();
}

// Resolves once no connection's pages are under way: what goes through the whole
// list at sign-in waits for it.
function contactPagesLoaded() {
  if (!contactPageRuns.size) return Promise.resolve();
  return new Promise((resolve) => contactPagesWaiters.push(resolve));
}

async function readContactPages(connectionId, run, after) {
  const current = () => contactPageRuns.get(connectionId) === run && contactsConnectionIds.includes(connectionId);
  const ask = (from, limit) => morlaneAI.getContacts(connectionId, { changedSince: 0, compact: true, limit, after: from })
    .then((answer) => contactsAnswer(connectionId, answer));
  let limit = Math.min(CONTACTS_FIRST_PAGE * 2, CONTACTS_LARGEST_PAGE);
  let asked = ask(after, limit);
  try {
    for (;;) {
      const answer = await asked;
      if (!current()) return endContactPages(connectionId, run);
      // The worker reads the next page while this one is placed and drawn.
      if (answer.next) {
        limit = Math.min(limit * 2, CONTACTS_LARGEST_PAGE);
        asked = ask(answer.next, limit);
      }
      // Placed in a task of its own: the answer's parse took the task it came in.
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (!current()) {
        await asked.catch(() => {});
        return endContactPages(connectionId, run);
      }
      addContactPage(connectionId, answer, run.stale);
      if (!answer.next) break;
    }
    endContactPages(connectionId, run);
  } catch (error) {
    const failed = current();
    endContactPages(connectionId, run);
    if (!failed) return;
    contactListsToReload.add(connectionId);
    console.error('Error loading contacts:', error);
  }
}

// One page's contacts merged into the list in their sorted places (the list, and
// its search keys when they are made, are in order already: a sort of the whole list
// per page took 50 ms at 100,000). A contact the list holds already was written
// between two pages: the record read later wins (the refresh brings every contact
// written since the list's version, and a page read after that version is newer than
// anything the list holds). A record kept from before the list was read again is
// older than any page: it goes once its page comes, once the pages are past its
// place (it moved or went away), or with the last page.
function addContactPage(connectionId, answer, stale) {
  const position = new Map(contactsConnectionIds.map((id, i) => [id, i]));
  let list = allContacts;
  let keys = searchIndex.list === allContacts ? searchIndex.keys : null;
  let rows = answer.contacts;
  const last = rows[rows.length - 1];
  const newer = !(answer.version < contactVersions.get(connectionId));
  const paged = new Set(rows.map((c) => c.id));
  const dropped = (c) => (stale.has(c) ? !answer.next || paged.has(c.id) || compareContacts(c, last, position) < 0
    : newer && paged.has(c.id));
  if (!newer) {
    const held = new Set();
    for (const c of list) if (!stale.has(c)) held.add(c.id);
    rows = rows.filter((c) => !held.has(c.id));
  }
  if ((stale.size || newer) && list.some(dropped)) {
    const kept = [];
    const keptKeys = keys && [];
    list.forEach((c, i) => {
      if (dropped(c)) {
        stale.delete(c);
        return;
      }
      kept.push(c);
      if (keptKeys) keptKeys.push(keys[i]);
    });
    list = kept;
    keys = keptKeys;
  }
  if (!answer.next) stale.clear();
  if (!rows.length) {
    if (list === allContacts) return;
    allContacts = list;
    if (keys) searchIndex = { list, keys };
  } else {
    rows = sortContacts(rows, position);
    // On a tie the list's record goes first, as in a sort of the list with the page after it.
    const at = sortedPosition(list, rows[0], position);
    const merged = list.slice(0, at);
    const mergedKeys = keys && keys.slice(0, at);
    let i = at;
    let j = 0;
    while (i < list.length || j < rows.length) {
      const fromList = j === rows.length || (i < list.length && compareContacts(list[i], rows[j], position) <= 0);
      if (fromList) {
        if (mergedKeys) mergedKeys.push(keys[i]);
        merged.push(list[i++]);
      } else {
        if (mergedKeys) mergedKeys.push(searchKey(rows[j]));
        merged.push(rows[j++]);
      }
    }
    allContacts = merged;
    if (mergedKeys) searchIndex = { list: merged, keys: mergedKeys };
  }
  renderContacts();
  updateChattingBadge();
}

// The store keeps one version for the contacts of every connection. When the list
// holds every connection at one version and the first connection's answer is still at
// it, nothing was written anywhere since: the refresh costs one round trip whatever the
// number of connections. Otherwise every connection is asked at once (one after
// another took as many round trips as there are connections); the answers keep
// connection order.
async function askContacts(asked) {
  const held = contactVersions.get(asked.length ? asked[0].id : undefined);
  const sameList = asked.length > 1 && held !== undefined && asked.length === contactsConnectionIds.length &&
    asked.every((conn, i) => conn.id === contactsConnectionIds[i] && contactVersions.get(conn.id) === held &&
      !contactListsToReload.has(conn.id));
  if (!sameList) return Promise.all(asked.map(askConnectionContacts));
  const first = await askConnectionContacts(asked[0]);
  const { version, complete, contacts } = first.answer;
  if (!complete && version === held && !contacts.length) {
    return asked.map((conn, i) => (i === 0 ? first : { connectionId: conn.id, answer: { version, complete: false, contacts: [] } }));
  }
  return [first, ...await Promise.all(asked.slice(1).map(askConnectionContacts))];
}

// The store's compact rows (docs/page-api.md, "Contacts") as the Contact records every
// reader of `allContacts` uses: half the text of the records for the bridge to carry
// and the page to read.
function contactsAnswer(connectionId, answer) {
  const rows = answer.contacts || [];
  const contacts = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    const flags = r[5];
    contacts[i] = {
      id: r[0],
      connection_id: connectionId,
      remote_jid: r[1] === 0 ? r[3] + WHATSAPP_PERSONAL_SUFFIX : r[1],
      name: r[2],
      phone: r[3],
      profile_pic: r[4],
      ai_enabled: (flags & 1) !== 0,
      is_chatting: (flags & 2) !== 0,
      waiting_human: (flags & 4) !== 0,
      last_message: r[6],
      last_message_at: r[7],
      created_at: r[8],
    };
  }
  return { version: answer.version, complete: answer.complete, contacts, next: answer.next ?? null };
}

// The one place where loaded contact records arrive: every connection's answer of one
// load, applied at once, so that overlapping loads never mix. An answer older than
// what the list already holds for its connection (a slower load finishing last) is
// left out.
function applyLoadedContacts(answers) {
  const ids = answers.map((a) => a.connectionId);
  const sameConnections = ids.length === contactsConnectionIds.length && ids.every((id, i) => id === contactsConnectionIds[i]);
  const fresh = answers.filter((a) => !(a.answer.version < contactVersions.get(a.connectionId)));
  const changed = [];
  for (const a of fresh) if (!a.answer.complete) changed.push(...(a.answer.contacts || []));
  const rebuild = !sameConnections || fresh.some((a) => a.answer.complete) || changed.length > CONTACT_CHANGES_PLACED_ONE_BY_ONE;

  const position = new Map(ids.map((id, i) => [id, i]));
  const staleAfter = new Map();
  if (rebuild) {
    const complete = new Map(fresh.filter((a) => a.answer.complete).map((a) => [a.connectionId, a.answer]));
    const changedIds = new Set(changed.map((c) => c.id));
    const loaded = [];
    for (const id of ids) {
      if (complete.has(id)) {
        const { contacts, next } = complete.get(id);
        for (const c of contacts) loaded.push(c);
        // Read again while the list holds it (another program wrote to the file): what
        // the first page does not reach stays shown until its page comes, so the list
        // never shrinks to its first page under the user's eyes.
        if (!next || !contacts.length) continue;
        const read = new Set(contacts.map((c) => c.id));
        const last = contacts[contacts.length - 1];
        const kept = new Set();
        for (const c of allContacts) {
          if (c.connection_id !== id || read.has(c.id) || compareContacts(c, last, position) < 0) continue;
          loaded.push(c);
          kept.add(c);
        }
        staleAfter.set(id, kept);
        continue;
      }
      for (const c of allContacts) if (c.connection_id === id && !changedIds.has(c.id)) loaded.push(c);
      for (const c of changed) if (c.connection_id === id) loaded.push(c);
    }
    allContacts = sortContacts(loaded, position);
  } else if (changed.length) {
    const list = allContacts.slice();
    const keys = searchIndex.list === allContacts ? searchIndex.keys.slice() : null;
    for (const contact of changed) {
      const old = list.findIndex((c) => c.id === contact.id);
      if (old >= 0) {
        list.splice(old, 1);
        if (keys) keys.splice(old, 1);
      }
      const at = sortedPosition(list, contact, position);
      list.splice(at, 0, contact);
      if (keys) keys.splice(at, 0, searchKey(contact));
    }
    allContacts = list;
    if (keys) searchIndex = { list, keys };
  }
  for (const a of fresh) contactVersions.set(a.connectionId, a.answer.version);
  for (const id of contactsConnectionIds) {
    if (position.has(id)) continue;
    contactVersions.delete(id);
    contactListsToReload.delete(id);
  }
  contactsConnectionIds = ids;
  for (const a of fresh) {
    if (!a.answer.complete) continue;
    contactListsToReload.delete(a.connectionId);
    if (a.answer.next) startContactPages(a.connectionId, a.answer.next, staleAfter.get(a.connectionId));
    else endContactPages(a.connectionId);
  }
  for (const id of [...contactPageRuns.keys()]) if (!position.has(id)) endContactPages(id);
  // Nothing new: only the rows in view are drawn again, for their relative times.
  if (!rebuild && !changed.length) {
    drawContactRows();
  } else {
    renderContacts();
    updateChattingBadge();
  }
  // The open conversation's header follows its contact's stored state and its
  // connection's switch, which may change without the contact.
  refreshOpenContactHeader();
}

// Parsing a date costs more than comparing: each record is parsed once.
const contactTimes = new WeakMap();

function contactTime(contact) {
  let time = contactTimes.get(contact);
  if (time !== undefined) return time;
  time = contact.last_message_at ? Date.parse(contact.last_message_at) : 0;
  if (isNaN(time)) time = 0;
  contactTimes.set(contact, time);
  return time;
}

// Waiting first, then chatting, then latest message first, then connection order.
function compareContacts(a, b, position) {
  return (b.waiting_human ? 1 : 0) - (a.waiting_human ? 1 : 0) ||
    (b.is_chatting ? 1 : 0) - (a.is_chatting ? 1 : 0) ||
    contactTime(b) - contactTime(a) ||
    (position.get(a.connection_id) ?? 0) - (position.get(b.connection_id) ?? 0);
}

// Ties keep load order (the store's order within a connection). The store answers
// each connection in this order already when its times are written alike, so the
// list is taken as runs already in order and merged; only a list of many runs is
// sorted whole.
const CONTACT_RUNS_MERGED = 64;

function sortContacts(list, position) {
  const n = list.length;
  const rank = new Uint8Array(n);
  const time = new Float64Array(n);
  const connection = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    const c = list[i];
    rank[i] = (c.waiting_human ? 2 : 0) + (c.is_chatting ? 1 : 0);
    const t = c.last_message_at ? Date.parse(c.last_message_at) : 0;
    time[i] = isNaN(t) ? 0 : t;
    connection[i] = position.get(c.connection_id) ?? 0;
  }
  const compare = (a, b) => rank[b] - rank[a] || time[b] - time[a] || connection[a] - connection[b];
  const runs = [0];
  for (let i = 1; i < n; i++) {
    if (compare(i - 1, i) > 0 && runs.push(i) > CONTACT_RUNS_MERGED) break;
  }
  let order;
  if (runs.length > CONTACT_RUNS_MERGED) {
    order = Array.from({ length: n }, (_, i) => i).sort((a, b) => compare(a, b) || a - b);
  } else {
    runs.push(n);
    order = new Int32Array(n);
    for (let i = 0; i < n; i++) order[i] = i;
    let from = order;
    let to = new Int32Array(n);
    // Adjacent runs merged pairwise; on a tie the earlier run's record goes first.
    while (runs.length > 2) {
      const merged = [0];
      for (let r = 0; r + 1 < runs.length; r += 2) {
        const lo = runs[r];
        const mid = runs[r + 1];
        const hi = r + 2 < runs.length ? runs[r + 2] : mid;
        let i = lo;
        let j = mid;
        let k = lo;
        while (i < mid && j < hi) to[k++] = compare(from[j], from[i]) < 0 ? from[j++] : from[i++];
        while (i < mid) to[k++] = from[i++];
        while (j < hi) to[k++] = from[j++];
        merged.push(hi);
      }
      if (merged[merged.length - 1] !== n) merged.push(n);
      runs.length = 0;
      runs.push(...merged);
      [from, to] = [to, from];
    }
    order = from;
  }
  const sorted = new Array(n);
  for (let i = 0; i < n; i++) sorted[i] = list[order[i]];
  return sorted;
}

// Where a changed contact goes in the sorted list: after every contact that sorts
// before it or ties with it.
function sortedPosition(list, contact, position) {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (compareContacts(list[mid], contact, position) <= 0) low = mid + 1;
    else high = mid;
  }
  return low;
}

// A search runs over one text per contact, its name in lower case and its phone
// (kept in step with the list): lower-casing 100,000 names on each keystroke would
// hold the window for a good part of a second. The separator never occurs in a term.
let searchIndex = { list: null, keys: [] };

function searchKey(contact) {
  return String(contact.name || '').toLowerCase() + '\u0001' + contactPhone(contact);
}

function searchKeys() {
  if (searchIndex.list !== allContacts) searchIndex = { list: allContacts, keys: allContacts.map(searchKey) };
  return searchIndex.keys;
}

// The keys joined into one text, with where each starts: one scan of the text finds
// the few contacts a term matches far sooner than a test of each key. A term never
// holds a separator, so a match never runs over from one key into the next.
let joinedSearchKeys = { keys: null, text: '', starts: null };

function joinedKeys(keys) {
  if (joinedSearchKeys.keys !== keys) {
    const starts = new Int32Array(keys.length + 1);
    let at = 0;
    for (let i = 0; i < keys.length; i++) {
      starts[i] = at;
      at += keys[i].length + 1;
    }
    starts[keys.length] = at;
    joinedSearchKeys = { keys, text: keys.join('\u0002'), starts };
  }
  return joinedSearchKeys;
}

// The indexes of the keys that hold the term, in order.
function matchingKeys(keys, term, each) {
  const { text, starts } = joinedKeys(keys);
  let i = 0;
  for (let at = text.indexOf(term); at >= 0; at = text.indexOf(term, starts[i])) {
    while (starts[i + 1] <= at) i++;
    each(i);
    i++;
    if (i >= keys.length) break;
  }
}

function filteredContacts() {
  const search = document.getElementById('contactSearch');
  const filter = document.getElementById('connectionFilter');
  const term = search ? search.value.toLowerCase() : '';
  const connectionId = filter && filter.value ? Number(filter.value) : null;
  if (!term && connectionId === null) return allContacts;
  const shown = [];
  if (!term) {
    for (const c of allContacts) if (c.connection_id === connectionId) shown.push(c);
    return shown;
  }
  if (term.includes('\u0001') || term.includes('\u0002')) return shown;
  const list = allContacts;
  matchingKeys(searchKeys(), term, (i) => {
    const c = list[i];
    if (connectionId === null || c.connection_id === connectionId) shown.push(c);
  });
  return shown;
}

// Labels older than an hour change only at midnight, and formatting one takes about a
// millisecond here: lists and conversations must not format every date on each refresh.
const timeLabelCache = new Map();
let timeLabelDay = null;

function timeLabel(text) {
  if (!text) return '';
  const today = new Date().toDateString();
  if (timeLabelDay !== today) {
    timeLabelCache.clear();
    timeLabelDay = today;
  }
  const cached = timeLabelCache.get(text);
  if (cached !== undefined) return cached;
  const label = formatTime(text);
  if (label && label !== 'agora' && !/^\d+min$/.test(label)) timeLabelCache.set(text, label);
  return label;
}

function contactAvatarHtml(contact) {
  const initial = escapeHtml(contactInitial(contact));
  const picture = safeMediaUrl(contact.profile_pic || profilePicCache[contact.id]);
  if (!picture) return `<div class="contact-avatar">${initial}</div>`;
  return `<div class="contact-avatar" data-initial="${initial}"><img src="${escapeHtml(picture)}" alt="" loading="lazy"></div>`;
}

function contactItemHtml(contact) {
  const classes = 'contact-item' + (contact.id === selectedContactId ? ' active' : '');
  const name = escapeHtml(withoutBidiControls(contact.name || contactPhone(contact)));
  const lastMessage = escapeHtml(withoutBidiControls(contact.last_message)) || 'Sem mensagens';
  const waiting = contact.waiting_human
    ? `<span class="waiting-badge" title="Aguardando atendente humano">${ICONS.hand}</span>` : '';
  const chatting = contact.is_chatting ? '<span class="chatting-badge"></span>' : '';
  const ai = contactAiAnswers(contact)
    ? '<span class="ai-badge active">IA</span>'
    : `<span class="ai-badge paused">${ICONS.pause}</span>`;
  return `<div class="${classes}" data-contact-id="${escapeHtml(String(contact.id))}">` +
    contactAvatarHtml(contact) +
    `<div class="contact-info"><div class="contact-name" dir="auto">${name}</div><div class="contact-last-msg" dir="auto">${lastMessage}</div></div>` +
    `<div class="contact-meta"><span class="time">${escapeHtml(timeLabel(contact.last_message_at))}</span>` +
    `${waiting}${chatting}${ai}</div></div>`;
}

// Long lists draw only the rows in view (plus a margin) between two spacers: laying
// out thousands of rows, and formatting their times, would freeze the window.
const CONTACT_ROWS_DRAWN_WHOLE = 150;
const CONTACT_ROWS_MARGIN = 20;
const CONTACT_ROW_HEIGHT_PX = 73;
// A new list (a keystroke, a filter, a changed refresh) first draws this many rows
// from the top of the view, enough to fill it; the rest of the rows follow in the next
// task, after the frame that shows the first ones.
const CONTACT_ROWS_FIRST_DRAWN = 20;
let shownContacts = [];
let contactRowHeight = 0;
let contactWindowQueued = false;
// The rows drawn now: of which list, from and to which index, and the rows still to
// be added after the first ones (null when none are due).
let drawnContacts = { list: null, first: 0, last: 0 };
let contactRowsDue = null;

function renderContacts() {
  shownContacts = filteredContacts();
  drawContactRows(true);
  queueSearchIndex();
}

// A new list's search keys (100,000 names in lower case, joined) are made ahead, a
// part per task, so that the next keystroke finds them ready.
const SEARCH_KEYS_PER_TASK = 10000;
let searchIndexDue = null;

function queueSearchIndex() {
  if (searchIndexDue && searchIndexDue.list === allContacts) return;
  if (searchIndex.list === allContacts && joinedSearchKeys.keys === searchIndex.keys) return;
  const due = { list: allContacts, keys: [] };
  searchIndexDue = due;
  const turn = () => {
    if (searchIndexDue !== due) return;
    // A newer list queues its own.
    if (due.list !== allContacts) {
      searchIndexDue = null;
      return;
    }
    if (searchIndex.list !== due.list) {
      const end = Math.min(due.list.length, due.keys.length + SEARCH_KEYS_PER_TASK);
      for (let i = due.keys.length; i < end; i++) due.keys.push(searchKey(due.list[i]));
      if (end === due.list.length) searchIndex = { list: due.list, keys: due.keys };
      setTimeout(turn, 0);
      return;
    }
    searchIndexDue = null;
    joinedKeys(searchIndex.keys);
  };
  setTimeout(turn, 0);
}

function contactRowsRange(list, shown) {
  if (shown.length <= CONTACT_ROWS_DRAWN_WHOLE) return { first: 0, last: shown.length, whole: true };
  const height = contactRowHeight || CONTACT_ROW_HEIGHT_PX;
  const first = Math.max(0, Math.floor(list.scrollTop / height) - CONTACT_ROWS_MARGIN);
  const last = Math.min(shown.length, first + Math.ceil(list.clientHeight / height) + 2 * CONTACT_ROWS_MARGIN);
  return { first, last, whole: false };
}

function contactRowsHtml(shown, first, last, whole, rows = shown.slice(first, last).map(contactItemHtml)) {
  const height = contactRowHeight || CONTACT_ROW_HEIGHT_PX;
  if (whole && last === shown.length) return rows.join('');
  return `<div class="contacts-spacer" style="height:${first * height}px"></div>` + rows.join('') +
    `<div class="contacts-spacer" style="height:${(shown.length - last) * height}px"></div>`;
}

// The markup of each row drawn now (from drawnContacts.first on), and the spacers'
// place they were drawn for: a redraw that lands on the same places keeps every row
// whose markup it draws again, moved where it now goes, and makes only the others (a
// message moves its contact to the top and shifts the rows above its old place).
let drawnRows = { rows: [], length: -1, whole: false, height: 0 };

function patchContactRows(list, rows, length, whole) {
  const height = contactRowHeight || CONTACT_ROW_HEIGHT_PX;
  const drawn = drawnRows;
  if (drawn.length !== length || drawn.whole !== whole || drawn.height !== height || drawn.rows.length !== rows.length) return false;
  const items = [...list.getElementsByClassName('contact-item')];
  if (!items.length || items.length !== rows.length) return false;
  const byMarkup = new Map();
  items.forEach((item, i) => {
    const same = byMarkup.get(drawn.rows[i]);
    if (same) same.push(item);
    else byMarkup.set(drawn.rows[i], [item]);
  });
  const kept = rows.map((row) => {
    const same = byMarkup.get(row);
    return same && same.length ? same.shift() : null;
  });
  if (kept.reduce((n, item) => n + (item ? 0 : 1), 0) > CONTACT_ROWS_FIRST_DRAWN) return false;
  let place = items[0].previousSibling;
  const staying = new Set(kept);
  for (const item of items) if (!staying.has(item)) item.remove();
  const made = document.createElement('template');
  for (let i = 0; i < rows.length; i++) {
    let item = kept[i];
    if (!item) {
      made.innerHTML = rows[i];
      item = made.content.firstElementChild;
    }
    const next = place ? place.nextSibling : list.firstChild;
    if (item !== next) list.insertBefore(item, next);
    place = item;
  }
  drawn.rows = rows;
  return true;
}

// firstOnly: draw the rows from the top of the view first and the others in a later task.
function drawContactRows(firstOnly = false) {
  const list = document.getElementById('contactsList');
  const empty = document.getElementById('noContacts');
  if (!list || !empty) return;
  // Rows still due are added first, so that the rows already drawn stay.
  if (!firstOnly && contactRowsDue) {
    contactRowsDue = null;
    addDueContactRows();
  }
  const shown = shownContacts;
  const range = contactRowsRange(list, shown);
  const height = contactRowHeight || CONTACT_ROW_HEIGHT_PX;
  // The same places drawn whole before: only the rows that changed are made, when they
  // are few (opening a contact moves its mark; a refresh changes a row or two).
  if (shown.length && drawnContacts.first === range.first && drawnContacts.last === range.last && !contactRowsDue &&
      empty.classList.contains('hidden')) {
    const rows = shown.slice(range.first, range.last).map(contactItemHtml);
    if (patchContactRows(list, rows, shown.length, range.whole)) {
      drawnContacts = { list: shown, first: range.first, last: range.last };
      renderedContactsHtml = contactRowsHtml(shown, range.first, range.last, range.whole, rows);
      return;
    }
  }
  let { last } = range;
  if (firstOnly) {
    const fromView = range.whole ? 0 : Math.max(range.first, Math.floor(list.scrollTop / height));
    last = Math.min(last, fromView + Math.max(CONTACT_ROWS_FIRST_DRAWN, Math.ceil(list.clientHeight / height) + 2));
  }
  const rows = shown.slice(range.first, last).map(contactItemHtml);
  const html = contactRowsHtml(shown, range.first, last, range.whole, rows);
  if (last < range.last) queueContactRowsDue();
  else contactRowsDue = null;
  if (html === renderedContactsHtml && list.querySelector('.contact-item, #noContacts:not(.hidden)')) return;
  renderedContactsHtml = html;
  drawnContacts = { list: shown, first: range.first, last };
  drawnRows = { rows, length: shown.length, whole: range.whole, height };

  while (empty.nextSibling) empty.nextSibling.remove();
  while (empty.previousSibling) empty.previousSibling.remove();
  if (!shown.length) {
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  list.insertAdjacentHTML('beforeend', html);
  if (!contactRowHeight && shown.length > CONTACT_ROWS_DRAWN_WHOLE) {
    const row = list.querySelector('.contact-item');
    if (row && row.offsetHeight) {
      contactRowHeight = row.offsetHeight;
      if (contactRowHeight !== CONTACT_ROW_HEIGHT_PX) {
        renderedContactsHtml = null;
        drawnRows = { rows: [], length: -1, whole: false, height: 0 };
        drawContactRows(firstOnly);
      }
    }
  }
}

// The rows after the first ones are added, not redrawn: the ones on screen stay. They
// come a few per frame: laying out and painting a hundred new rows at once held the
// window for 50 ms and more.
const CONTACT_ROWS_ADDED_PER_FRAME = 20;

function queueContactRowsDue() {
  const due = {};
  contactRowsDue = due;
  requestAnimationFrame(() => setTimeout(() => {
    if (contactRowsDue !== due) return;
    contactRowsDue = null;
    if (addDueContactRows(CONTACT_ROWS_ADDED_PER_FRAME)) queueContactRowsDue();
  }, 0));
}

// Adds up to `limit` of the rows due; true when some are still due after them.
function addDueContactRows(limit = Infinity) {
  const list = document.getElementById('contactsList');
  if (!list) return false;
  const shown = shownContacts;
  const range = contactRowsRange(list, shown);
  const drawn = drawnContacts;
  const rows = [...list.children].filter((e) => e.classList.contains('contact-item'));
  // Moved meanwhile (a scroll): drawn again for where the view is now.
  if (drawn.list !== shown || drawn.first !== range.first || drawn.last > range.last || rows.length !== drawn.last - drawn.first) {
    drawContactRows();
    return false;
  }
  if (drawn.last === range.last) return false;
  const last = Math.min(range.last, drawn.last + limit);
  const addedRows = shown.slice(drawn.last, last).map(contactItemHtml);
  const added = addedRows.join('');
  const bottom = list.lastElementChild && list.lastElementChild.classList.contains('contacts-spacer') ? list.lastElementChild : null;
  if (bottom) bottom.insertAdjacentHTML('beforebegin', added);
  else list.insertAdjacentHTML('beforeend', added);
  if (range.whole && last === shown.length) {
    for (const spacer of list.querySelectorAll('.contacts-spacer')) spacer.remove();
  } else if (bottom) {
    bottom.style.height = (shown.length - last) * (contactRowHeight || CONTACT_ROW_HEIGHT_PX) + 'px';
  }
  drawnContacts = { list: shown, first: range.first, last };
  const rowsNow = drawnRows.rows.concat(addedRows);
  drawnRows = { rows: rowsNow, length: shown.length, whole: range.whole, height: contactRowHeight || CONTACT_ROW_HEIGHT_PX };
  renderedContactsHtml = contactRowsHtml(shown, range.first, last, range.whole, rowsNow);
  return last < range.last;
}

function onContactsListScroll() {
  if (shownContacts.length <= CONTACT_ROWS_DRAWN_WHOLE || contactWindowQueued) return;
  contactWindowQueued = true;
  requestAnimationFrame(() => {
    contactWindowQueued = false;
    drawContactRows();
  });
}

function updateChattingBadge() {
  let chatting = 0;
  let waiting = 0;
  for (const c of allContacts) {
    if (c.is_chatting) chatting++;
    if (c.waiting_human) waiting++;
  }
  setCounter('chattingBadge', chatting);
  setCounter('waitingHumanBadge', waiting);
}

function setCounter(id, count) {
  const badge = document.getElementById(id);
  if (!badge) return;
  setTextIfChanged(badge, String(count));
  badge.classList.toggle('hidden', count <= 0);
}

// A picture that fails to load gives way to the initial (error events do not bubble,
// so the list listens while they travel down).
function onAvatarError(event) {
  const img = event.target;
  if (!(img instanceof HTMLImageElement)) return;
  const avatar = img.parentElement;
  if (!avatar || !avatar.classList.contains('contact-avatar')) return;
  avatar.textContent = avatar.dataset.initial || '?';
}

function onContactsListClick(event) {
  const item = event.target.closest('.contact-item');
  if (!item) return;
  const contact = findContact(Number(item.dataset.contactId));
  if (contact) selectContact(contact);
}

// Wired once by the shell's event setup: the list's own events, then the open
// conversation's, the AI switch's and the customer panel's.
function setupContactEvents() {
  const on = (id, type, handler) => {
    const element = document.getElementById(id);
    if (element) element.addEventListener(type, handler);
  };
  on('contactSearch', 'input', renderContacts);
  on('connectionFilter', 'change', renderContacts);
  const list = document.getElementById('contactsList');
  if (list) {
    list.addEventListener('click', onContactsListClick);
    list.addEventListener('scroll', onContactsListScroll);
    list.addEventListener('error', onAvatarError, true);
  }
  setupConversationEvents();
  setupContactAiEvents();
  if (typeof setupCustomerPanelEvents === 'function') setupCustomerPanelEvents();
}
