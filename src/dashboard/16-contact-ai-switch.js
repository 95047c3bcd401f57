// The open contact's AI switch and handoff: header badge and buttons, switch and resolve.

// The badge says whether the AI answers this chat; the button names what a click does
// to the contact's own switch (a paused connection answers nobody, whatever it says).
// Written only where they differ: the refresh shows the header every 5 s.
function showContactAiState(enabled, answering = enabled) {
  const badge = document.getElementById('chatAiBadge');
  const badgeClass = answering ? 'ai-badge active' : 'ai-badge paused';
  if (badge.className !== badgeClass) badge.className = badgeClass;
  setTextIfChanged(badge, answering ? 'IA Ativa' : 'IA Pausada');
  setTextIfChanged(document.getElementById('toggleContactAiBtn'), enabled ? 'Pausar IA' : 'Ativar IA');
}

function contactAiAnswers(contact) {
  const conn = findConnection(contact.connection_id);
  return Boolean(contact.ai_enabled) && !(conn && conn.ai_active === false);
}

function showContactHeaderState(contact) {
  showContactAiState(Boolean(contact.ai_enabled), contactAiAnswers(contact));
  showWaitingHuman(Boolean(contact.waiting_human));
  showContactActionsBusy();
  if (typeof showComposerSending === 'function') showComposerSending();
}

// The open conversation's header follows the stored state as the list does, so a
// handoff made by the pipeline while the chat is open shows within one refresh.
function refreshOpenContactHeader() {
  if (selectedContactId === null) return;
  const contact = findContact(selectedContactId);
  if (contact) showContactHeaderState(contact);
}

// The button does what its label says, never the opposite of a copy that may be stale.
function contactAiSwitchTarget() {
  return document.getElementById('toggleContactAiBtn').textContent === 'Ativar IA';
}

function showWaitingHuman(waiting) {
  document.getElementById('waitingHumanBanner').classList.toggle('hidden', !waiting);
  document.getElementById('resolveWaitingBtn').classList.toggle('hidden', !waiting);
}

// A switch or a resolve being stored, per contact: that contact's button takes no
// second click until then, while another contact's buttons stay free.
const contactActionsRunning = new Set();

function contactActionKey(buttonId, contactId) {
  return buttonId + ':' + contactId;
}

// The header's buttons show the open contact's own actions under way.
function showContactActionsBusy() {
  for (const buttonId of ['toggleContactAiBtn', 'resolveWaitingBtn']) {
    const button = document.getElementById(buttonId);
    if (!button) continue;
    const busy = selectedContactId !== null && contactActionsRunning.has(contactActionKey(buttonId, selectedContactId));
    button.disabled = busy;
    if (busy) button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  }
}

async function runContactAction(buttonId, action) {
  const contact = selectedContactId !== null ? findContact(selectedContactId) : null;
  if (!contact) return;
  const key = contactActionKey(buttonId, contact.id);
  if (contactActionsRunning.has(key)) return;
  contactActionsRunning.add(key);
  showContactActionsBusy();
  try {
    await action(contact);
  } finally {
    contactActionsRunning.delete(key);
    showContactActionsBusy();
  }
}

// The contact as the list holds it now: a refresh during the wait replaces the objects.
function contactsToUpdate(contact) {
  const current = findContact(contact.id);
  return current && current !== contact ? [contact, current] : [contact];
}

function toggleOpenContactAi() {
  return runContactAction('toggleContactAiBtn', switchContactAi);
}

async function switchContactAi(contact) {
  const enabled = contactAiSwitchTarget();
  try {
    await morlaneAI.toggleContactAi(contact.id, enabled);
  } catch (error) {
    console.error('[Contacts] AI switch failed:', error);
    return;
  }
  for (const c of contactsToUpdate(contact)) c.ai_enabled = enabled;
  if (contact.id === selectedContactId) showContactHeaderState(findContact(contact.id) || contact);
  renderContacts();
}

function resolveOpenContactWaiting() {
  return runContactAction('resolveWaitingBtn', resolveContact);
}

async function resolveContact(contact) {
  try {
    await morlaneAI.setContactWaitingHuman(contact.id, false);
  } catch (error) {
    console.error('[Contacts] Resolve failed:', error);
    return;
  }
  for (const c of contactsToUpdate(contact)) {
    c.waiting_human = false;
    c.ai_enabled = true;
  }
  if (contact.id === selectedContactId) showContactHeaderState(findContact(contact.id) || contact);
  renderContacts();
  updateChattingBadge();
}

function setupContactAiEvents() {
  for (const [id, handler] of [['toggleContactAiBtn', toggleOpenContactAi], ['resolveWaitingBtn', resolveOpenContactWaiting]]) {
    const button = document.getElementById(id);
    if (button) button.addEventListener('click', handler);
  }
}
