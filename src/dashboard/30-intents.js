// Intents with attachments: each agent's list under its own settings key (with the
// copy from the older single key), the intents page, its modal with attachments, and
// the lists published to the pipeline and the AI engine.

const INTENTS_LEGACY_KEY = 'intents';
const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;
const INTENT_REPLY_PREVIEW = 120;
const TYPE_ICONS = { image: '🖼️', audio: '🎵', video: '🎬', document: '📄' };

let allIntents = [];
let intentsAgentId = null;
let editingIntentId = null;
let pendingAttachments = [];
// The shown list could not be read: saving over it would erase what is stored.
let intentsLoadFailed = false;
// Only the newest load may publish: an older one finishing late is dropped.
let intentsLoadSeq = 0;
// The shown agent's list is still being read: `allIntents` is another agent's list,
// and writing it under the shown agent's key would erase that agent's intents.
let intentsLoading = false;
// A change of the list is being written: one at a time, the agent list locked meanwhile.
let intentsSaving = false;
// Each opening and closing of the modal gets a number; a file read that finishes
// after the modal moved on is dropped instead of joining another intent.
let intentModalSession = 0;
// The modal's file reads still running (a save waits for them).
let intentReads = new Set();

function getIntentsKey(agentId) {
  return agentId ? 'intents_agent_' + agentId : INTENTS_LEGACY_KEY;
}

function generateId() {
  return Date.now().toString(36) + Math.random().toString(36).substring(2, 8);
}

function attachmentTypeOf(mimeType) {
  const mime = mimeType || '';
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('audio/')) return 'audio';
  if (mime.startsWith('video/')) return 'video';
  return 'document';
}

function typeIcon(type) {
  return TYPE_ICONS[type] || TYPE_ICONS.document;
}

// The first `max` UTF-16 units, never half of a surrogate pair.
function cutText(text, max) {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

function parseTriggers(text) {
  return String(text || '')
    .split(',')
    .map((piece) => piece.trim().toLowerCase())
    .filter((piece) => piece);
}

function publishIntents() {
  if (intentsAgentId) {
    if (!window._agentIntents) window._agentIntents = {};
    window._agentIntents[intentsAgentId] = allIntents;
  }
  if (window.aiEngine) aiEngine.intents = allIntents;
}

async function readIntentsValue(agentId) {
  const key = getIntentsKey(agentId);
  let value = await morlaneAI.getSetting(key);
  if (!value && agentId) {
    const legacy = await morlaneAI.getSetting(INTENTS_LEGACY_KEY);
    if (legacy) {
      await morlaneAI.saveSetting(key, legacy);
      console.log('[Intents] Migrated global intents to agent', agentId);
      value = legacy;
    }
  }
  if (!value) return [];
  const list = JSON.parse(value);
  if (!Array.isArray(list)) throw new Error('stored intents are not a list');
  // The engine skips entries that are not intents; so does the page, showing the rest.
  const intents = list.filter((entry) => entry !== null && typeof entry === 'object' && !Array.isArray(entry));
  if (intents.length !== list.length) {
    console.warn('[Intents] Skipped stored entries that are not intents:', list.length - intents.length);
  }
  return intents;
}

async function loadIntents(agentId) {
  if (agentId) intentsAgentId = agentId;
  if (!intentsAgentId && selectedAgentId) intentsAgentId = selectedAgentId;
  const shownAgent = intentsAgentId;
  const seq = ++intentsLoadSeq;
  intentsLoading = true;

  let list;
  let failed = false;
  try {
    list = await readIntentsValue(shownAgent);
  } catch (error) {
    console.error('Error loading intents:', error);
    list = [];
    failed = true;
  }
  if (seq !== intentsLoadSeq) return;

  intentsLoading = false;
  allIntents = list;
  intentsLoadFailed = failed;
  renderIntents();
  updateIntentsBadge();
  populateIntentsAgentSelector();
  publishIntents();
}

// Writes the shown list; true when it was stored.
async function saveIntents() {
  if (intentsLoading) {
    alert('A lista de intenções deste agente ainda está carregando; nada foi salvo. Tente novamente em instantes.');
    return false;
  }
  if (intentsLoadFailed) {
    alert('A lista de intenções deste agente não pôde ser carregada; nada foi salvo para não apagar as intenções guardadas. Escolha o agente de novo ou reabra o aplicativo.');
    return false;
  }
  const agentId = intentsAgentId;
  const list = allIntents;
  try {
    await morlaneAI.saveSetting(getIntentsKey(agentId), JSON.stringify(list));
    if (agentId === intentsAgentId && list === allIntents) publishIntents();
    else if (agentId) (window._agentIntents || (window._agentIntents = {}))[agentId] = list;
    return true;
  } catch (error) {
    console.error('Error saving intents:', error);
    alert('Erro ao salvar as intenções. A alteração não foi guardada.');
    return false;
  }
}

function populateIntentsAgentSelector() {
  const selector = document.getElementById('intentsAgentSelector');
  if (!selector) return;
  selector.innerHTML = '';
  for (const agent of allAgents) {
    const option = document.createElement('option');
    option.value = agent.id;
    option.textContent = agent.name + ' (' + agent.role + ')';
    if (String(agent.id) === String(intentsAgentId)) option.selected = true;
    selector.appendChild(option);
  }
}

function intentCardHtml(intent) {
  const attachments = Array.isArray(intent.attachments) ? intent.attachments : [];
  const triggers = Array.isArray(intent.triggers) ? intent.triggers : [];
  const count = attachments.length;
  const icons = attachments.map((a) => `<span class="intent-type-icon">${typeIcon(a && a.type)}</span>`).join('');
  const replyText = typeof intent.responseText === 'string' ? intent.responseText : '';
  const reply = replyText
    ? `<div class="intent-card-line"><span class="intent-card-label">Resposta:</span> ${escapeHtml(cutText(replyText, INTENT_REPLY_PREVIEW))}${replyText.length > INTENT_REPLY_PREVIEW ? '...' : ''}</div>`
    : '';
  const chips = attachments
    .map((a) => `<span class="chip intent-chip">${typeIcon(a && a.type)} <bdi>${escapeHtml(withoutBidiControls(a && a.fileName))}</bdi></span>`)
    .join('');
  const id = escapeHtml(intent.id);
  return `
    <div class="intent-card" data-intent-id="${id}">
      <div class="intent-card-header">
        <div class="intent-card-title">
          <strong class="intent-card-name">${escapeHtml(intent.name)}</strong>
          <span class="intent-card-count">${count} anexo${count === 1 ? '' : 's'} ${icons}</span>
        </div>
        <div class="intent-card-actions">
          <button type="button" class="intent-action" title="Editar" data-action="edit" data-id="${id}">✏️</button>
          <button type="button" class="intent-action intent-action-danger" title="Excluir" data-action="delete" data-id="${id}">🗑️</button>
        </div>
      </div>
      <div class="intent-card-line"><span class="intent-card-label">Gatilhos:</span> ${escapeHtml(triggers.join(', '))}</div>
      ${reply}
      <div class="intent-card-chips">${chips}</div>
    </div>`;
}

function renderIntents() {
  const list = document.getElementById('intentsList');
  const empty = document.getElementById('intentsEmpty');
  list.innerHTML = '';
  if (!allIntents.length) {
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  list.innerHTML = allIntents.map(intentCardHtml).join('');
}

function updateIntentsBadge() {
  const badge = document.getElementById('intentsBadge');
  if (!badge) return;
  badge.textContent = String(allIntents.length);
  badge.classList.toggle('hidden', allIntents.length === 0);
}

function setIntentsSaving(saving) {
  intentsSaving = saving;
  const button = document.getElementById('saveIntentBtn');
  if (button) button.disabled = saving;
  const selector = document.getElementById('intentsAgentSelector');
  if (selector) selector.disabled = saving;
  for (const action of document.querySelectorAll('#intentsList button[data-action]')) action.disabled = saving;
}

function newIntentModalSession() {
  intentModalSession++;
  intentReads = new Set();
}

function showIntentModal(title, name, triggers, reply) {
  document.getElementById('intentModalTitle').textContent = title;
  document.getElementById('intentName').value = name;
  document.getElementById('intentTriggers').value = triggers;
  document.getElementById('intentResponse').value = reply;
  renderPendingAttachments();
  document.getElementById('intentModal').classList.remove('hidden');
}

function openNewIntentModal() {
  newIntentModalSession();
  editingIntentId = null;
  pendingAttachments = [];
  showIntentModal('Nova Intenção com Anexos', '', '', '');
}

function editIntent(id) {
  const intent = allIntents.find((i) => i.id === id);
  if (!intent) return;
  newIntentModalSession();
  editingIntentId = id;
  pendingAttachments = Array.isArray(intent.attachments) ? intent.attachments.slice() : [];
  const triggers = Array.isArray(intent.triggers) ? intent.triggers.join(', ') : '';
  showIntentModal('Editar Intenção', intent.name || '', triggers, intent.responseText || '');
}

async function deleteIntent(id) {
  if (intentsSaving) return;
  if (!confirm('Tem certeza que deseja excluir esta intenção e todos os seus anexos?')) return;
  const previous = allIntents;
  const next = allIntents.filter((i) => i.id !== id);
  allIntents = next;
  const saved = await whileBusy(setIntentsSaving, saveIntents);
  // A load of another list that finished meanwhile keeps its own list on screen.
  if (allIntents !== next) return;
  if (!saved) allIntents = previous;
  renderIntents();
  updateIntentsBadge();
}

function closeIntentModal() {
  newIntentModalSession();
  document.getElementById('intentModal').classList.add('hidden');
  editingIntentId = null;
  pendingAttachments = [];
}

function formatFileSize(bytes) {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1048576).toFixed(1) + ' MB';
}

function handleAttachmentFiles(files) {
  const session = intentModalSession;
  const reads = intentReads;
  for (const file of Array.from(files || [])) {
    if (file.size > MAX_ATTACHMENT_BYTES) {
      alert('O arquivo "' + file.name + '" excede o limite de 10MB.');
      continue;
    }
    const reader = new FileReader();
    let finish;
    const read = new Promise((resolve) => { finish = resolve; });
    reads.add(read);
    const done = () => {
      reads.delete(read);
      finish();
    };
    reader.onload = () => {
      done();
      if (session !== intentModalSession) return;
      pendingAttachments.push({
        id: generateId(),
        type: attachmentTypeOf(file.type),
        fileName: file.name,
        mimeType: file.type || '',
        size: file.size,
        base64: reader.result,
      });
      renderPendingAttachments();
    };
    reader.onerror = () => {
      done();
      console.error('[Intents] Could not read file', file.name, reader.error);
    };
    reader.onabort = done;
    reader.readAsDataURL(file);
  }
}

function renderPendingAttachments() {
  const list = document.getElementById('intentAttachmentsList');
  list.innerHTML = pendingAttachments
    .map((a, index) => {
      const preview = a.type === 'image' && a.base64
        ? `<img src="${escapeHtml(a.base64)}" alt="">`
        : `<span class="pending-attachment-icon">${typeIcon(a.type)}</span>`;
      const size = typeof a.size === 'number' ? ` (${formatFileSize(a.size)})` : '';
      return `
        <div class="pending-attachment">
          <div class="pending-attachment-preview">${preview}</div>
          <div class="pending-attachment-info">
            <div class="pending-attachment-name" dir="auto">${escapeHtml(withoutBidiControls(a.fileName))}</div>
            <div class="pending-attachment-meta">${escapeHtml(a.type)}${size}</div>
          </div>
          <button type="button" class="pending-attachment-remove" title="Remover" data-index="${index}">✕</button>
        </div>`;
    })
    .join('');
}

function removePendingAttachment(index) {
  pendingAttachments.splice(index, 1);
  renderPendingAttachments();
}

async function saveIntent() {
  if (intentsSaving) return;
  await whileBusy(setIntentsSaving, saveIntentFromModal);
}

async function saveIntentFromModal() {
  // Files still being read belong to this intent: wait for them before checking.
  const session = intentModalSession;
  while (intentReads.size) await Promise.all([...intentReads]);
  if (session !== intentModalSession) return;

  const name = document.getElementById('intentName').value.trim();
  const triggersText = document.getElementById('intentTriggers').value.trim();
  const responseText = document.getElementById('intentResponse').value.trim();
  const triggers = parseTriggers(triggersText);

  if (!name) return alert('Informe o nome da intenção.');
  // A reply names an intent as [INTENT:name], which ends at the first "]".
  if (name.includes(']')) return alert('O nome da intenção não pode conter o caractere "]".');
  if (!triggers.length) return alert('Informe pelo menos uma palavra-chave / gatilho.');
  if (!pendingAttachments.length) return alert('Adicione pelo menos um anexo.');

  const attachments = pendingAttachments.slice();
  const previous = allIntents;
  if (editingIntentId) {
    allIntents = allIntents.map((i) => (i.id === editingIntentId ? { ...i, name, triggers, responseText, attachments } : i));
  } else {
    allIntents = [...allIntents, { id: generateId(), name, triggers, responseText, attachments }];
  }
  const next = allIntents;
  const saved = await saveIntents();
  if (allIntents !== next) return;
  // A change that was not stored is not shown either; the modal keeps what was typed.
  if (!saved) {
    allIntents = previous;
    return;
  }
  renderIntents();
  updateIntentsBadge();
  closeIntentModal();
}

function setupIntentEvents() {
  document.getElementById('newIntentBtn').addEventListener('click', openNewIntentModal);
  document.getElementById('intentsAgentSelector').addEventListener('change', (event) => {
    // Locked while a change is written: the list stays on the agent being saved.
    if (intentsSaving) {
      event.target.value = String(intentsAgentId);
      return;
    }
    loadIntents(Number(event.target.value));
  });
  document.getElementById('intentsList').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    if (button.dataset.action === 'edit') editIntent(button.dataset.id);
    else if (button.dataset.action === 'delete') deleteIntent(button.dataset.id);
  });

  document.getElementById('cancelIntentBtn').addEventListener('click', closeIntentModal);
  document.getElementById('saveIntentBtn').addEventListener('click', saveIntent);

  const input = document.getElementById('attachmentFileInput');
  document.getElementById('addAttachmentBtn').addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    handleAttachmentFiles(input.files);
    input.value = '';
  });
  document.getElementById('intentAttachmentsList').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-index]');
    if (button) removePendingAttachment(parseInt(button.dataset.index, 10));
  });

  const area = document.getElementById('attachmentUploadArea');
  area.addEventListener('dragover', (event) => {
    event.preventDefault();
    area.classList.add('drag-over');
  });
  area.addEventListener('dragleave', () => area.classList.remove('drag-over'));
  area.addEventListener('drop', (event) => {
    event.preventDefault();
    area.classList.remove('drag-over');
    handleAttachmentFiles(event.dataTransfer && event.dataTransfer.files);
  });
}
