// Connections page: the cards and their actions, the new-connection modal, the 30 s check.

// One 30-second check at a time.
let connectionCheckRunning = false;
// Raised for a connection by every status this page stores, so that a check that
// waited on the gateway does not overwrite a newer status.
const connectionStatusStamps = new Map();
// Card actions under way, by connection id and kind: a second click on the same
// control while one runs does nothing.
const connectionActionsBusy = new Set();
// Connections the user chose to delete, by id, with their instance name: from the
// confirmation on nothing is stored for them, paired as them or listened on them.
const connectionsBeingDeleted = new Map();
const CONNECTION_ACTION_CONTROLS = {
  status: ['[data-action="connect"]', '[data-action="disconnect"]'],
  ai: ['[data-action="toggle-ai"]'],
  delete: ['[data-action="delete"]'],
  tests: ['.test-mode-toggle', '.test-number-remove', '[data-action="add-number"]'],
  agent: ['.conn-agent-select'],
  name: [],
};

const CONNECTION_STATES = {
  connected: { text: 'Conectado', action: 'disconnect' },
  connecting: { text: 'Conectando...', action: null },
  disconnected: { text: 'Desconectado', action: 'connect' },
};

const connectionIcon = (body, size = 14) =>
  `<svg class="conn-icon" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" ` +
  `stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;
const CONNECTION_ICONS = {
  pencil: connectionIcon('<path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/>', 12),
  phone: connectionIcon('<rect x="6" y="2" width="12" height="20" rx="2"/><path d="M11 18h2"/>'),
  check: connectionIcon('<path d="M20 6L9 17l-5-5"/>'),
  pause: connectionIcon('<path d="M9 5v14M15 5v14"/>'),
  robot: connectionIcon('<rect x="4" y="8" width="16" height="12" rx="2"/><path d="M12 8V4"/><circle cx="12" cy="3" r="1"/>' +
    '<path d="M9 13v1M15 13v1M9 17h6"/>'),
  flask: connectionIcon('<path d="M9 3h6M10 3v6L4.5 19a1.5 1.5 0 0 0 1.3 2h12.4a1.5 1.5 0 0 0 1.3-2L14 9V3"/><path d="M7 15h10"/>'),
  alert: connectionIcon('<circle cx="12" cy="12" r="10"/><path d="M12 7v6M12 17h.01"/>', 48),
};

const isOpenInstanceState = (state) => state === 'open' || state === 'connected';

const connectionErrorText = (error) => (error && error.message) || String(error);

const testNumberDigits = (text) => String(text || '').replace(/\D/g, '');

function splitTestNumbers(text) {
  return String(text || '')
    .split(',')
    .map((n) => n.trim())
    .filter((n) => n !== '');
}

function connectionById(connectionId) {
  return connections.find((c) => c.id === connectionId) || null;
}

const connectionAgentLabel = (agent) => agent.name + ' (' + agent.role + ')';

// Stores a status change (this page never learns a phone number) and mirrors it into
// the shared record, which the pipeline reads before the next reload.
async function storeConnectionStatus(connectionId, status) {
  if (connectionsBeingDeleted.has(connectionId)) return;
  connectionStatusStamps.set(connectionId, (connectionStatusStamps.get(connectionId) || 0) + 1);
  await morlaneAI.updateConnectionStatus(connectionId, status, null);
  const conn = connectionById(connectionId);
  if (conn) {
    conn.status = status;
    conn.phone_number = null;
  }
}

const connectionActionKey = (connectionId, kind) => kind + ':' + connectionId;

function connectionActionBusy(connectionId, kind) {
  return connectionActionsBusy.has(connectionActionKey(connectionId, kind));
}

function setConnectionControlsDisabled(card, kind, disabled) {
  for (const selector of CONNECTION_ACTION_CONTROLS[kind]) {
    card.querySelectorAll(selector).forEach((control) => {
      control.disabled = disabled;
    });
  }
}

function cardOfConnection(connectionId) {
  return document.querySelector(`.connection-card[data-conn-id="${String(connectionId)}"]`);
}

// Runs one card action unless one of its kind runs for that connection; its controls
// stay disabled meanwhile, also on a card drawn again before it ends.
async function runConnectionAction(connectionId, kind, action) {
  const key = connectionActionKey(connectionId, kind);
  if (connectionActionsBusy.has(key)) return;
  connectionActionsBusy.add(key);
  const before = cardOfConnection(connectionId);
  if (before) setConnectionControlsDisabled(before, kind, true);
  try {
    await action();
  } finally {
    connectionActionsBusy.delete(key);
    const after = cardOfConnection(connectionId);
    if (after) setConnectionControlsDisabled(after, kind, false);
  }
}

// The pipeline comes later than this page; until it exists a pairing ends at the card.
function listenOnConnection(instanceName, connectionId) {
  if (connectionsBeingDeleted.has(connectionId) || !connectionById(connectionId)) return;
  if (window.messageHandler && typeof window.messageHandler.startListening === 'function') {
    window.messageHandler.startListening(instanceName, connectionId);
  }
}

async function reloadContactsOfConnections() {
  if (typeof loadContacts === 'function') await loadContacts();
}

async function loadConnections() {
  try {
    const list = await morlaneAI.getConnections();
    connections = Array.isArray(list) ? list : [];
    // An id the store gave again to a new connection is that connection's own.
    for (const conn of connections) {
      const deleted = connectionsBeingDeleted.get(conn.id);
      if (deleted !== undefined && deleted !== conn.instance_name) connectionsBeingDeleted.delete(conn.id);
    }
    window._connections = connections;
    renderConnections();
    updateConnectionFilter();
  } catch (error) {
    console.error('Error loading connections:', error);
  }
}

function updateConnectionFilter() {
  const select = document.getElementById('connectionFilter');
  if (!select) return;
  const chosen = select.value;
  select.replaceChildren(
    new Option('Todas as conexões', ''),
    ...connections.map((conn) => new Option(conn.instance_name, String(conn.id))),
  );
  select.value = chosen;
}

function populateAgentPickers() {
  const select = document.getElementById('newConnAgent');
  if (!select) return;
  select.replaceChildren(
    new Option('— Selecione um agente —', ''),
    ...allAgents.map((agent) => new Option(connectionAgentLabel(agent), String(agent.id))),
  );
}

function renderConnections() {
  const grid = document.getElementById('connectionsGrid');
  if (!grid) return;
  grid.querySelectorAll('.connection-card').forEach((card) => card.remove());
  const addCard = document.getElementById('addConnectionCard');
  for (const conn of connections) grid.insertBefore(buildConnectionCard(conn), addCard);
}

function connectionCardMarkup(conn) {
  const state = CONNECTION_STATES[conn.status] || { text: 'Desconectado', action: null };
  const profiles = window._agentProfiles || {};
  const agent = conn.agent_id != null ? profiles[conn.agent_id] : null;
  const numbers = splitTestNumbers(conn.test_number);
  const agentOptions = allAgents
    .map((a) => `<option value="${escapeHtml(String(a.id))}"${a.id === conn.agent_id ? ' selected' : ''}>` +
      `${escapeHtml(connectionAgentLabel(a))}</option>`)
    .join('');
  const tags = numbers
    .map((n) => `<span class="test-number-tag">${escapeHtml(n)}` +
      `<button type="button" class="test-number-remove" data-number="${escapeHtml(n)}" title="Remover">×</button></span>`)
    .join('');
  const statusAction = {
    connect: '<button type="button" class="btn-primary btn-small" data-action="connect">Conectar</button>',
    disconnect: '<button type="button" class="btn-secondary btn-small" data-action="disconnect">Desconectar</button>',
  }[state.action] || '';

  return `
    <div class="connection-header">
      <div class="connection-name" data-action="rename" title="Clique para renomear">
        <span class="connection-name-text">${escapeHtml(conn.instance_name)}</span>${CONNECTION_ICONS.pencil}
      </div>
      <span class="status-badge ${escapeHtml(conn.status)}"><span class="connection-status">${state.text}</span></span>
    </div>
    <div class="connection-info">
      <div>${CONNECTION_ICONS.phone} ${conn.phone_number ? escapeHtml(conn.phone_number) : 'Aguardando conexão'}</div>
      <div>IA: ${conn.ai_active ? CONNECTION_ICONS.check + ' Ativa' : CONNECTION_ICONS.pause + ' Pausada'}</div>
      <div>${CONNECTION_ICONS.robot} Agente: <strong>${agent ? escapeHtml(agent.name) : 'Nenhum'}</strong></div>
      ${conn.test_mode ? `<div>${CONNECTION_ICONS.flask} <strong>Modo Teste</strong> — só responde: ` +
        `${conn.test_number ? escapeHtml(conn.test_number.replace(/,/g, ', ')) : '?'}</div>` : ''}
    </div>
    <div class="connection-agent">
      <label class="connection-agent-label">Agente desta conexão</label>
      <select class="conn-agent-select"><option value="">— Nenhum —</option>${agentOptions}</select>
    </div>
    <div class="connection-test">
      <div class="connection-test-head">
        <label class="conn-switch">
          <input type="checkbox" class="test-mode-toggle"${conn.test_mode ? ' checked' : ''}>
          <span class="conn-switch-slider"></span>
        </label>
        <div>
          <strong>${CONNECTION_ICONS.flask} Modo Teste</strong>
          <div class="connection-test-hint">IA responde só os números abaixo. Outros são capturados mas sem resposta automática.</div>
        </div>
      </div>
      <div class="test-numbers-tags${conn.test_mode ? '' : ' off'}">${tags}</div>
      <div class="test-number-add">
        <input type="text" class="test-number-input" placeholder="Ex: 5511999998888">
        <button type="button" class="btn-secondary btn-small" data-action="add-number">+ Adicionar</button>
      </div>
    </div>
    <div class="connection-actions">
      ${statusAction}
      <button type="button" class="btn-secondary btn-small" data-action="toggle-ai">${conn.ai_active ? 'Pausar IA' : 'Ativar IA'}</button>
      <button type="button" class="btn-danger btn-small" data-action="delete">Excluir</button>
    </div>`;
}

// Controls get the connection's id; names and numbers are read from the record when
// the control is used.
function buildConnectionCard(conn) {
  const id = conn.id;
  const card = document.createElement('div');
  card.className = 'connection-card';
  card.dataset.connId = String(id);
  card.innerHTML = connectionCardMarkup(conn);
  for (const kind of Object.keys(CONNECTION_ACTION_CONTROLS)) {
    if (connectionActionBusy(id, kind)) setConnectionControlsDisabled(card, kind, true);
  }
  if (connectionsBeingDeleted.has(id)) setConnectionControlsDisabled(card, 'status', true);

  const current = () => connectionById(id) || conn;
  const on = (selector, event, handler) => {
    const element = card.querySelector(selector);
    if (element) element.addEventListener(event, handler);
  };
  on('[data-action="rename"]', 'click', () => runConnectionAction(id, 'name', () => renameConnection(id, current().instance_name)));
  on('[data-action="connect"]', 'click', () => runConnectionAction(id, 'status', () => connectWhatsApp(id, current().instance_name)));
  on('[data-action="disconnect"]', 'click', () => runConnectionAction(id, 'status', () => disconnectWhatsApp(id, current().instance_name)));
  // The opposite of the stored state when the click comes, not of the card as drawn.
  on('[data-action="toggle-ai"]', 'click', () => runConnectionAction(id, 'ai', () => toggleConnectionAI(id, !current().ai_active)));
  on('[data-action="delete"]', 'click', () => runConnectionAction(id, 'delete', () => deleteConnectionConfirm(id)));
  on('.test-mode-toggle', 'change', (event) => {
    if (connectionActionBusy(id, 'tests')) {
      event.target.checked = !event.target.checked;
      return;
    }
    runConnectionAction(id, 'tests', () => toggleTestMode(id, event.target.checked));
  });
  on('.conn-agent-select', 'change', (event) => runConnectionAction(id, 'agent', () => changeConnectionAgent(id, event.target.value)));
  card.querySelectorAll('.test-number-remove').forEach((button) => {
    button.addEventListener('click', () => runConnectionAction(id, 'tests', () => removeTestNumber(id, button.dataset.number)));
  });

  // Every test-number change starts from the list the last one stored, so none is lost;
  // while one is stored the typed number stays in its field.
  const field = card.querySelector('.test-number-input');
  const addTyped = () => {
    if (connectionActionBusy(id, 'tests')) return;
    const typed = field.value;
    field.value = '';
    runConnectionAction(id, 'tests', () => addTestNumber(id, typed));
  };
  on('[data-action="add-number"]', 'click', addTyped);
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addTyped();
  });
  return card;
}

async function changeConnectionAgent(connectionId, value) {
  const agentId = value ? parseInt(value, 10) : null;
  try {
    await morlaneAI.updateConnectionAgent(connectionId, agentId);
    const conn = connectionById(connectionId);
    if (conn) conn.agent_id = agentId;
  } catch (error) {
    console.error('Update connection agent error:', error);
    alert('Erro ao alterar agente.');
  }
}

function openNewConnectionModal() {
  populateAgentPickers();
  document.getElementById('newConnModal').classList.remove('hidden');
  const name = document.getElementById('newConnName');
  name.value = '';
  name.focus();
}

let connectionCreating = false;

async function createNewConnection() {
  if (connectionCreating) return;
  const name = document.getElementById('newConnName').value.trim();
  if (!name) return;
  const agentValue = document.getElementById('newConnAgent').value;
  const agentId = agentValue ? parseInt(agentValue, 10) : null;
  // A second click while the first create runs would only meet the name in use.
  const button = document.getElementById('createConnBtn');
  connectionCreating = true;
  if (button) button.disabled = true;
  try {
    await morlaneAI.createConnection(name, agentId);
    closeModal('newConnModal');
    await loadConnections();
  } catch (error) {
    console.error('Create connection error:', error);
    alert('Erro ao criar conexão. O nome pode já existir.');
  } finally {
    connectionCreating = false;
    if (button) button.disabled = false;
  }
}

async function renameConnection(connectionId, currentName) {
  const answer = prompt('Novo nome para a conexão:', currentName);
  if (answer === null) return;
  const name = answer.trim();
  if (!name || name === currentName) return;
  try {
    await morlaneAI.renameConnection(connectionId, name);
    await loadConnections();
  } catch (error) {
    console.error('Rename error:', error);
    alert('Erro ao renomear conexão: ' + connectionErrorText(error));
  }
}

async function toggleConnectionAI(connectionId, active) {
  try {
    await morlaneAI.toggleConnectionAi(connectionId, active);
    const conn = connectionById(connectionId);
    if (conn) conn.ai_active = active;
    await loadConnections();
  } catch (error) {
    console.error('Toggle AI error:', error);
  }
}

async function saveTestNumbers(connectionId, testMode, testNumber) {
  await morlaneAI.updateConnectionTestMode(connectionId, testMode, testNumber);
  const conn = connectionById(connectionId);
  if (conn) {
    conn.test_mode = testMode;
    conn.test_number = testNumber;
  }
  await loadConnections();
}

async function toggleTestMode(connectionId, enabled) {
  const conn = connectionById(connectionId);
  const stored = (conn && conn.test_number) || '';
  try {
    let numbers = enabled ? stored : null;
    if (enabled && !stored) {
      const answer = prompt('Informe o número de teste (somente dígitos, com DDD e código do país).\nExemplo: 5511999998888');
      if (!answer) {
        await loadConnections();
        return;
      }
      numbers = testNumberDigits(answer);
      if (!numbers) {
        alert('Número inválido. Use somente dígitos.');
        await loadConnections();
        return;
      }
    }
    await saveTestNumbers(connectionId, enabled, numbers);
  } catch (error) {
    console.error('Toggle test mode error:', error);
  }
}

async function addTestNumber(connectionId, rawNumber) {
  const number = testNumberDigits(rawNumber);
  if (!number) {
    alert('Número inválido. Use somente dígitos.');
    return;
  }
  const conn = connectionById(connectionId);
  const numbers = splitTestNumbers(conn && conn.test_number);
  if (numbers.includes(number)) {
    alert('Número já adicionado.');
    return;
  }
  numbers.push(number);
  try {
    await saveTestNumbers(connectionId, true, numbers.join(','));
  } catch (error) {
    console.error('Add test number error:', error);
  }
}

async function removeTestNumber(connectionId, number) {
  const conn = connectionById(connectionId);
  const rest = splitTestNumbers(conn && conn.test_number).filter((n) => n !== number);
  const testMode = Boolean(conn && conn.test_mode) && rest.length > 0;
  try {
    await saveTestNumbers(connectionId, testMode, rest.length ? rest.join(',') : null);
  } catch (error) {
    console.error('Remove test number error:', error);
  }
}

async function disconnectWhatsApp(connectionId, instanceName) {
  try {
    // The gateway's answer does not matter: the number is let go here in any case.
    if (window.evolutionAPI) await evolutionAPI.disconnectInstance(instanceName);
    await storeConnectionStatus(connectionId, 'disconnected');
    await loadConnections();
  } catch (error) {
    console.error('Disconnect error:', error);
  }
}

async function deleteConnectionConfirm(connectionId) {
  if (!confirm('Tem certeza que deseja excluir esta conexão e todos os seus contatos e mensagens?')) return;
  const conn = connectionById(connectionId);
  connectionsBeingDeleted.set(connectionId, conn ? conn.instance_name : null);
  endPairingOfDeleted(connectionId);
  const card = cardOfConnection(connectionId);
  if (card) setConnectionControlsDisabled(card, 'status', true);
  try {
    // A gateway that is down or refuses must not keep the connection here.
    if (conn && window.evolutionAPI) await evolutionAPI.deleteInstance(conn.instance_name);
    await morlaneAI.deleteConnection(connectionId);
  } catch (error) {
    console.error('Delete error:', error);
    // Still stored: the connection is the user's again.
    connectionsBeingDeleted.delete(connectionId);
    const after = cardOfConnection(connectionId);
    if (after) setConnectionControlsDisabled(after, 'status', false);
    return;
  }
  if (conn && window.messageHandler && typeof window.messageHandler.stopListening === 'function') {
    window.messageHandler.stopListening(conn.instance_name, connectionId);
  }
  try {
    await loadConnections();
    await reloadContactsOfConnections();
  } catch (error) {
    console.error('Delete error:', error);
  }
}

async function verifyConnectionStatuses() {
  if (!window.evolutionAPI || connectionCheckRunning) return;
  const connected = connections.filter((c) => c.status === 'connected');
  if (connected.length === 0) return;
  connectionCheckRunning = true;
  try {
    await checkConnectedStates(connected);
  } finally {
    connectionCheckRunning = false;
  }
}

async function checkConnectedStates(connected) {
  // A status stored here or by a pairing while the gateway was asked is newer than
  // the answer: that connection is left as it is.
  const stamps = new Map(connected.map((c) => [c.id, connectionStatusStamps.get(c.id) || 0]));
  const unchanged = (conn) => (connectionStatusStamps.get(conn.id) || 0) === stamps.get(conn.id);

  let start;
  try {
    start = await evolutionAPI.ensureRunning((text) => console.log('[VerifyStatus] ensureRunning:', text));
  } catch (error) {
    console.error('[VerifyStatus] ensureRunning error:', error);
    return;
  }

  let stored = false;
  const markDisconnected = async (conn) => {
    if (!unchanged(conn)) return;
    try {
      await storeConnectionStatus(conn.id, 'disconnected');
      stored = true;
    } catch (error) {
      console.error('[VerifyStatus] Update status error:', error);
    }
  };

  if (!start || !start.success) {
    for (const conn of connected) await markDisconnected(conn);
    await loadConnections();
    return;
  }
  for (const conn of connected) {
    let state = null;
    try {
      state = await evolutionAPI.getInstanceStatus(conn.instance_name);
    } catch (error) {
      state = null;
    }
    if (!isOpenInstanceState(state)) await markDisconnected(conn);
  }
  if (stored) await loadConnections();
}
