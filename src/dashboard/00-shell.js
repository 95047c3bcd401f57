// Dashboard shell: page variables shared by the panels, the start sequence, page
// switching, the two refresh timers, the message listeners, sign-out and the small
// helpers every panel uses. The panels live in the files after this one.

let currentPage = 'contacts';
let agentProfile = null;
let allAgents = [];
let selectedAgentId = null;
let connections = [];
let allContacts = [];
let selectedContactId = null;
let selectedConnectionId = null;
let pollInterval = null;
let profilePicCache = {};

const CONTACTS_REFRESH_MS = 5000;
const CONNECTION_CHECK_MS = 30000;

async function initDashboard() {
  console.log('[Dashboard] Starting');
  const banner = document.getElementById('debugBanner');
  if (banner) banner.remove();

  try {
    const valid = await morlaneAI.verifyToken();
    if (!valid) {
      morlaneAI.navigate('login');
      return;
    }

    const userData = await morlaneAI.getUserData();
    if (userData && userData.subscription) {
      document.getElementById('userPlan').textContent = userData.subscription.plan_name || 'Plano Ativo';
    }

    agentProfile = await morlaneAI.getAgentProfile();
    if (!agentProfile) {
      morlaneAI.navigate('setup');
      return;
    }
    allAgents = await morlaneAI.getAllAgentProfiles();
    selectedAgentId = agentProfile.id;
    window._agentProfiles = {};
    for (const agent of allAgents) window._agentProfiles[agent.id] = agent;

    await loadConnections();
    await loadContacts();
    fetchProfilePicsInBackground();

    await fillSettings();
    setupEvents();
    await setupSettingsModels();

    if (window.aiEngine) {
      await aiEngine.init(agentProfile);
      aiEngine.contextWindowMinutes = agentProfile.context_window_minutes ?? 60;
      aiEngine.mediaRecognition = agentProfile.media_recognition || false;
    }

    await loadIntents();
    await setupIntentEvents();

    await setupBroadcastEvents();
    await initBroadcasts();

    await verifyConnectionStatuses();

    startMessageListeners();
    startPolling();
  } catch (error) {
    console.error('[Dashboard] Init error:', error);
  }
}

function navigateTo(page) {
  currentPage = page;
  document.querySelectorAll('.nav-item[data-page]').forEach((item) => {
    item.classList.toggle('active', item.dataset.page === page);
  });
  document.querySelectorAll('.page-content').forEach((p) => p.classList.add('hidden'));
  const target = document.getElementById('page-' + page);
  if (target) target.classList.remove('hidden');
  if (page === 'broadcasts') initBroadcasts();
}

// The one place where the dashboard's controls get their handlers; runs once.
// Panel controls are wired between sign-out and dialog closing, in this order:
// contact search and connection filter, agent selector and agent buttons, chat
// composer, contact AI switch and resolve button, new-connection buttons, settings save.
function setupEvents() {
  document.getElementById('logoutBtn').addEventListener('click', signOut);
  if (typeof setupContactEvents === 'function') setupContactEvents();
  if (typeof setupSettingsEvents === 'function') setupSettingsEvents();

  document.querySelectorAll('.modal-overlay').forEach((overlay) => {
    overlay.addEventListener('click', (event) => {
      if (event.target !== overlay) return;
      overlay.classList.add('hidden');
      clearCheckInterval(overlay);
    });
  });
}

// Set on the first click on "Sair": a second click while the sign-out runs does nothing.
let signingOut = false;

async function signOut() {
  if (signingOut) return;
  signingOut = true;
  stopPolling();
  if (typeof stopBroadcastForSignOut === 'function') stopBroadcastForSignOut();
  if (window.evolutionAPI) await evolutionAPI.stopSidecar();
  try {
    await morlaneAI.logout();
  } catch (error) {
    // Leave anyway: staying on a dashboard the user asked to leave helps nobody.
    console.error('[Dashboard] Logout error:', error);
  }
  morlaneAI.navigate('login');
}

function startPolling() {
  pollInterval = setInterval(async () => {
    if (currentPage !== 'contacts') return;
    await loadContacts();
    if (selectedContactId) await loadMessages(selectedContactId);
  }, CONTACTS_REFRESH_MS);

  setInterval(async () => {
    try {
      await verifyConnectionStatuses();
    } catch (error) {
      console.warn('[Polling] Connection check error:', error);
    }
  }, CONNECTION_CHECK_MS);
}

function stopPolling() {
  if (pollInterval) {
    clearInterval(pollInterval);
    pollInterval = null;
  }
}

async function startMessageListeners() {
  if (!window.messageHandler) return;

  const anyConnected = connections.some((c) => c.status === 'connected');
  if (anyConnected && window.evolutionAPI) {
    const result = await evolutionAPI.ensureRunning((text) => {
      console.log('[Dashboard] ensureRunning (auto):', text);
    });
    if (!result || !result.success) {
      console.error('[Dashboard] Could not start sidecar:', result && result.error);
      return;
    }
  }

  for (const conn of connections) {
    if (conn.status === 'connected') messageHandler.startListening(conn.instance_name, conn.id);
  }
}

function clearCheckInterval(element) {
  if (element.dataset.checkInterval) clearInterval(parseInt(element.dataset.checkInterval, 10));
}

// Runs `work` with its controls marked busy, and frees them however it ends.
async function whileBusy(setBusy, work) {
  setBusy(true);
  try {
    return await work();
  } finally {
    setBusy(false);
  }
}

// A text written again, even the same, replaces its node and makes the engine lay the
// page out anew: what a refresh shows every 5 s is written only when it differs.
function setTextIfChanged(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function closeModal(id) {
  const element = document.getElementById(id);
  if (!element) return;
  element.classList.add('hidden');
  clearCheckInterval(element);
}

function escapeHtml(value) {
  if (!value) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Outside texts (names, messages, file names, ERP fields) are drawn without explicit
// direction controls, each in an element of its own with dir="auto": an override or an
// embedding left open in a push name or a message would reverse or reorder the rest.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

function withoutBidiControls(value) {
  if (!value) return value;
  return String(value).replace(BIDI_CONTROLS, '');
}

function renderWhatsAppMarkdown(text) {
  if (!text) return '';
  return escapeHtml(text)
    .replace(/\*([^*\n]+)\*/g, '<strong>$1</strong>')
    .replace(/_([^_\n]+)_/g, '<em>$1</em>')
    .replace(/~([^~\n]+)~/g, '<s>$1</s>')
    .replace(/\n/g, '<br>');
}

// The same texts as toLocaleTimeString and toLocaleDateString with these options, but
// each of those builds a formatter per call (about a millisecond here): a list draws
// dozens of times at once.
const TIME_FORMAT = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit' });
const DAY_FORMAT = new Intl.DateTimeFormat('pt-BR', { day: '2-digit', month: '2-digit' });

function formatTime(dateText) {
  try {
    let text = String(dateText);
    // The database's own form carries no zone but is UTC.
    if (!text.includes('T') && !text.includes('Z') && !text.includes('+')) text = text.replace(' ', 'T') + 'Z';
    const date = new Date(text);
    if (isNaN(date.getTime())) return '';

    const now = new Date();
    const age = now.getTime() - date.getTime();
    if (age < 60000) return 'agora';
    if (age < 3600000) return Math.floor(age / 60000) + 'min';

    const time = TIME_FORMAT.format(date);
    if (sameLocalDay(date, now)) return time;
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    if (sameLocalDay(date, yesterday)) return 'ontem ' + time;
    return DAY_FORMAT.format(date) + ' ' + time;
  } catch (error) {
    return '';
  }
}

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

document.addEventListener('DOMContentLoaded', () => {
  if (window.morlaneAI) initDashboard();
  else window.addEventListener('morlaneAI:ready', initDashboard, { once: true });
});
