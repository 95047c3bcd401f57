// ERP customer panel: the open conversation's customer in the ERP (find, register,
// update) and the import of every ERP customer as a contact of one connection.

const CRM_TIMEOUT_SECONDS = 15;
const CRM_PAGE_SIZE = 100;
// An ERP that ignores the page number would otherwise be read for ever.
const CRM_MAX_PAGES = 1000;
// Shorter numbers match far too many others by containment.
const CRM_MIN_MATCH_DIGITS = 8;
const CRM_RELOAD_AFTER_IMPORT_MS = 500;
const TOAST_SHOW_MS = 3500;
const TOAST_FADE_MS = 350;

const CRM_ICONS = {
  userPlus: '<svg class="crm-title-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="9" cy="8" r="4"/><path d="M2 21v-1a7 7 0 0 1 14 0v1"/><path d="M19 8v6M16 11h6"/></svg>',
  userCheck: '<svg class="crm-title-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="9" cy="8" r="4"/><path d="M2 21v-1a7 7 0 0 1 14 0v1"/><path d="m16 11 2 2 4-4"/></svg>',
};

const CRM_FIELDS = ['crmName', 'crmPhone', 'crmEmail', 'crmDocument', 'crmAddress', 'crmCity', 'crmState',
  'crmZipCode', 'crmBirthDate', 'crmNotes'];

// Each opening of the customer modal gets a number; only the latest may fill the form.
let crmOpening = 0;
// The contact whose customer the modal shows (the conversation open when it opened).
let crmContactId = null;
// The save under way per contact id: { done (settles when it ends), registered (the
// customer it registered, once the ERP answered) }. One save per contact at a time.
const crmSaves = new Map();
let erpImportRunning = false;

function normalizePhoneBR(phone) {
  const text = String(phone ?? '').trim();
  const digits = text.replace(/\D/g, '');
  if (!digits) return '';
  // Written with its country code ("+1 202 555 0123"): already whole.
  if (text.startsWith('+')) return digits;
  if (digits.startsWith('55') && digits.length >= 12) return digits;
  if (digits.length === 10 || digits.length === 11) return '55' + digits;
  return digits;
}

async function fetchWhatsAppProfilePic(connectionId, phone) {
  try {
    if (!window.evolutionAPI) return null;
    const conn = connections.find((c) => c.id === connectionId && c.status === 'connected');
    if (!conn) return null;
    const text = String(phone || '');
    const chatId = text.includes('@') ? text : normalizePhoneBR(text) + WHATSAPP_PERSONAL_SUFFIX;
    return (await evolutionAPI.getProfilePic(conn.instance_name, chatId)) || null;
  } catch (error) {
    return null;
  }
}

function showToast(message, type = 'info') {
  const colors = { success: '#22c55e', error: '#ef4444' };
  const toast = document.createElement('div');
  toast.className = 'app-toast';
  toast.style.background = colors[type] || '#6366f1';
  toast.dir = 'auto';
  toast.textContent = withoutBidiControls(message);
  document.body.appendChild(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), TOAST_FADE_MS);
  }, TOAST_SHOW_MS);
}

function errorMessage(error) {
  if (typeof error === 'string') return error;
  return (error && error.message) || '';
}

async function _crmHttpRequest(method, path, body) {
  const http = window.__HOST__ && window.__HOST__.http;
  if (!http || typeof http.fetch !== 'function') throw new Error('Cliente HTTP do aplicativo não está disponível');
  const token = await morlaneAI.getToken();
  const apiUrl = await morlaneAI.getApiUrl();
  if (!token || !apiUrl) throw new Error('Configure a conexão com o ERP nas configurações');

  const request = {
    method,
    headers: { Authorization: 'Bearer ' + token, Accept: 'application/json', 'Content-Type': 'application/json' },
    responseType: 'json',
    timeout: CRM_TIMEOUT_SECONDS,
  };
  if (body !== undefined) request.body = body;
  const response = await http.fetch(apiUrl + path, request);
  if (response.status < 200 || response.status > 299) {
    const data = response.data && typeof response.data === 'object' ? response.data : {};
    throw new Error(data.message || data.error || 'Erro HTTP ' + response.status);
  }
  return response.data;
}

function customerPath(id) {
  return '/v1/customers/' + encodeURIComponent(String(id));
}

function customerList(answer) {
  const list = answer && answer.data !== undefined ? answer.data : answer;
  return Array.isArray(list) ? list : null;
}

function customerPhone(customer) {
  return normalizePhoneBR(customer.phone || customer.whatsapp);
}

function findCustomerByPhone(list, phone) {
  if (!list || phone.length < CRM_MIN_MATCH_DIGITS) return null;
  return list.find((customer) => {
    if (!customer) return false;
    const theirs = customerPhone(customer);
    return theirs.length >= CRM_MIN_MATCH_DIGITS && (theirs.includes(phone) || phone.includes(theirs));
  }) || null;
}

// ---- Customer modal ----

function crmField(id) {
  return document.getElementById(id);
}

function setCrmStatus(color, background, text) {
  crmField('crmStatusBadge').innerHTML =
    `<span class="crm-pill" style="color:${color};background:${background}">${text}</span>`;
}

function setCrmSaveLabel(text) {
  crmField('crmSaveBtn').querySelector('.btn-text').textContent = text;
}

function showCrmNewCustomer(full) {
  setCrmStatus('#eab308', 'rgba(234,179,8,0.15)', full ? 'Novo cliente — ainda não cadastrado no ERP' : 'Novo cliente');
  setCrmSaveLabel('Cadastrar no ERP');
  if (full) crmField('crmModalTitle').innerHTML = CRM_ICONS.userPlus + ' Cadastrar Cliente no CRM';
}

function showCrmFound(customer) {
  setCrmStatus('#22c55e', 'rgba(34,197,94,0.15)', '✓ Cliente encontrado no ERP (ID #' + escapeHtml(withoutBidiControls(customer.id)) + ')');
  setCrmSaveLabel('Atualizar no ERP');
  crmField('crmModalTitle').innerHTML = CRM_ICONS.userCheck + ' Atualizar Cliente no CRM';
}

function fillCrmForm(customer, contactName) {
  const value = (v) => (v === null || v === undefined ? '' : String(v));
  crmField('crmCustomerId').value = value(customer.id);
  crmField('crmName').value = value(customer.name || contactName);
  crmField('crmEmail').value = value(customer.email);
  crmField('crmDocument').value = value(customer.cpf || customer.cnpj || customer.document);
  crmField('crmAddress').value = value(customer.street || customer.address);
  crmField('crmCity').value = value(customer.city);
  crmField('crmState').value = value(customer.state);
  crmField('crmZipCode').value = value(customer.zip_code);
  crmField('crmNotes').value = value(customer.notes);
  crmField('crmBirthDate').value = value(customer.birth_date).slice(0, 10);
}

async function openCrmModal() {
  if (selectedContactId === null || selectedContactId === undefined) return;
  const opening = ++crmOpening;
  const modal = crmField('crmModal');
  modal.classList.remove('hidden');
  crmField('crmLoading').classList.remove('hidden');
  crmField('crmForm').classList.add('hidden');
  crmField('crmError').classList.add('hidden');

  let contact = allContacts.find((c) => c.id === selectedContactId);
  if (!contact) {
    closeModal('crmModal');
    return;
  }
  crmContactId = contact.id;
  setCrmBusy(false);
  const current = () => opening === crmOpening && !modal.classList.contains('hidden');
  // Reopened while this contact's save runs: the form waits for its answer, so that it
  // never offers a second registration or shows what the save is replacing.
  const pending = crmSaves.get(contact.id);
  if (pending) {
    await pending.done;
    if (!current()) return;
    const id = contact.id;
    contact = allContacts.find((c) => c.id === id) || contact; // the list may have been reloaded meanwhile
  }
  const registered = pending ? pending.registered : null;
  const connectionId = selectedConnectionId;
  // A LID chat has no phone to look up: nothing is searched, the form starts empty.
  // A number that came from WhatsApp already holds its country code.
  const phone = contactPhone(contact).replace(/\D/g, '');
  const contactName = contact.name || '';
  for (const id of CRM_FIELDS) crmField(id).value = '';
  crmField('crmCustomerId').value = '';
  crmField('crmName').value = contactName;
  crmField('crmPhone').value = phone;

  try {
    let picture = contact.profile_pic || null;
    if (!picture && connectionId !== null && connectionId !== undefined) {
      picture = await fetchWhatsAppProfilePic(connectionId, phone || contact.remote_jid);
    }
    let match = null;
    if (phone) {
      const answer = await _crmHttpRequest('GET', '/v1/customers?search=' + encodeURIComponent(phone));
      if (!current()) return;
      match = findCustomerByPhone(customerList(answer), phone);
    }
    // The ERP's search may not list a customer registered a moment ago (and a chat
    // without a phone is not searched): the registration's answer names it.
    match = match || registered;
    if (!current()) return;
    if (match) {
      fillCrmForm(match, contactName);
      if (!match.image && picture) {
        try {
          await _crmHttpRequest('PUT', customerPath(match.id), { image: picture });
          console.log('[CRM] Uploaded WhatsApp profile pic to ERP customer', match.id);
        } catch (error) {
          // The customer keeps having no picture; nothing else depends on it.
        }
        if (!current()) return;
      }
      showCrmFound(match);
    } else {
      showCrmNewCustomer(true);
    }
  } catch (error) {
    if (!current()) return;
    console.error('[CRM] Error searching customer:', error);
    if (registered) {
      fillCrmForm(registered, contactName);
      showCrmFound(registered);
    } else {
      showCrmNewCustomer(false);
    }
  }
  crmField('crmLoading').classList.add('hidden');
  crmField('crmForm').classList.remove('hidden');
}

function crmPayload(phone) {
  const optional = (id) => crmField(id).value.trim() || null;
  const state = crmField('crmState').value.trim().toUpperCase();
  return {
    name: crmField('crmName').value.trim(),
    phone,
    email: optional('crmEmail'),
    document: optional('crmDocument'),
    address: optional('crmAddress'),
    city: optional('crmCity'),
    state: state || null,
    zip_code: optional('crmZipCode'),
    birth_date: optional('crmBirthDate'),
    notes: optional('crmNotes'),
  };
}

function setCrmBusy(busy) {
  const button = crmField('crmSaveBtn');
  button.disabled = busy;
  button.querySelector('.btn-text').style.display = busy ? 'none' : 'inline';
  button.querySelector('.btn-loading').style.display = busy ? 'flex' : 'none';
}

async function saveCrmCustomer() {
  const contactId = crmContactId;
  if (crmSaves.has(contactId)) return;
  const errorBox = crmField('crmError');
  errorBox.classList.add('hidden');
  const existingId = crmField('crmCustomerId').value;
  const payload = crmPayload(crmField('crmPhone').value.trim());
  const contact = allContacts.find((c) => c.id === contactId) || null;
  const opening = crmOpening;
  const modal = crmField('crmModal');
  // This save's own form is still the one shown.
  const shown = () => opening === crmOpening && !modal.classList.contains('hidden');
  if (!existingId && contact && contact.profile_pic) payload.image = contact.profile_pic;
  if (!payload.name) {
    errorBox.textContent = 'O nome do cliente é obrigatório.';
    errorBox.classList.remove('hidden');
    return;
  }

  let finish;
  const run = { registered: null, done: new Promise((resolve) => { finish = resolve; }) };
  crmSaves.set(contactId, run);
  setCrmBusy(true);
  try {
    if (existingId) {
      await _crmHttpRequest('PUT', customerPath(existingId), payload);
    } else {
      const created = await _crmHttpRequest('POST', '/v1/customers', payload);
      const newId = (created && created.data && created.data.id) ?? (created && created.id);
      if (newId !== undefined && newId !== null) {
        run.registered = { ...payload, id: newId };
        // The id belongs to this form only; a form opened meanwhile has its own.
        if (opening === crmOpening) crmField('crmCustomerId').value = String(newId);
      }
    }
    if (contact && contact.name !== payload.name) {
      await morlaneAI.upsertContact({
        connection_id: contact.connection_id,
        remote_jid: contact.remote_jid,
        name: payload.name,
        phone: contact.phone,
        profile_pic: contact.profile_pic || null,
        ai_enabled: contact.ai_enabled,
        is_chatting: contact.is_chatting,
        waiting_human: contact.waiting_human,
        last_message: contact.last_message || null,
        last_message_at: contact.last_message_at || null,
      });
      contact.name = payload.name;
    }
    if (opening === crmOpening) closeModal('crmModal');
    showToast(existingId ? 'Cliente atualizado no ERP!' : 'Cliente cadastrado no ERP!', 'success');
  } catch (error) {
    console.error('[CRM] Save error:', error);
    const text = errorMessage(error) || 'Erro ao salvar cliente no ERP.';
    if (shown()) {
      errorBox.textContent = withoutBidiControls(text);
      errorBox.classList.remove('hidden');
    } else {
      showToast(text, 'error');
    }
  } finally {
    crmSaves.delete(contactId);
    if (opening === crmOpening) setCrmBusy(false);
    finish();
  }
}

// ---- Import of the ERP's customers ----

function openSyncErpModal() {
  crmField('syncErpProgress').classList.add('hidden');
  const select = crmField('syncErpConnection');
  const options = [new Option('— Selecione a conexão —', '')];
  for (const conn of connections) options.push(new Option(conn.instance_name, String(conn.id)));
  select.replaceChildren(...options);
  crmField('syncErpModal').classList.remove('hidden');
}

function setImportProgress(percent, status) {
  if (percent !== null) crmField('syncErpBar').style.width = percent + '%';
  crmField('syncErpStatus').textContent = withoutBidiControls(status);
}

// Every page until a short or empty one; a page equal to the one before ends the
// reading too (an ERP that ignores the page number).
async function readAllErpCustomers() {
  const all = [];
  let previous = null;
  for (let page = 1; page <= CRM_MAX_PAGES; page++) {
    const answer = await _crmHttpRequest('GET', `/v1/customers?page=${page}&limit=${CRM_PAGE_SIZE}`);
    const list = customerList(answer);
    if (!list || !list.length) break;
    const signature = JSON.stringify(list);
    if (signature === previous) break;
    previous = signature;
    all.push(...list);
    if (list.length < CRM_PAGE_SIZE) break;
    if (page === CRM_MAX_PAGES) console.warn('[CRM Sync] Stopped after', CRM_MAX_PAGES, 'pages');
  }
  return all;
}

// `taken`: the records this import already wrote, by chat id, so that a later customer
// with the same phone finds the name an earlier one gave.
function importedContact(customer, connectionId, phone, taken) {
  const remoteJid = phone + WHATSAPP_PERSONAL_SUFFIX;
  const existing = (taken && taken.get(remoteJid)) ||
    allContacts.find((c) => c.connection_id === connectionId && c.remote_jid === remoteJid);
  const customerName = String(customer.name ?? '').trim();
  const record = {
    connection_id: connectionId,
    remote_jid: remoteJid,
    name: customerName || 'Sem nome',
    phone,
    profile_pic: null,
    ai_enabled: true,
    is_chatting: false,
    waiting_human: false,
    last_message: null,
    last_message_at: null,
  };
  if (existing) {
    // A customer without a name never takes the name the contact already has.
    if (!customerName) record.name = existing.name || null;
    record.profile_pic = existing.profile_pic || null;
    record.last_message = existing.last_message || null;
    record.last_message_at = existing.last_message_at || null;
    record.is_chatting = Boolean(existing.is_chatting);
  }
  return record;
}

async function fetchImportPicture(instanceName, chatId) {
  try {
    return await evolutionAPI.getProfilePic(instanceName, chatId);
  } catch (error) {
    return null;
  }
}

async function syncAllErpCustomers() {
  // A run under way ignores the button, whatever the reopened modal's choice reads.
  if (erpImportRunning) return;
  const select = crmField('syncErpConnection');
  if (!select.value) {
    showToast('Selecione uma conexão de destino', 'error');
    return;
  }
  erpImportRunning = true;
  const connectionId = Number(select.value);
  const conn = connections.find((c) => c.id === connectionId) || null;
  const button = crmField('syncErpStartBtn');
  button.disabled = true;
  button.textContent = 'Sincronizando...';
  crmField('syncErpProgress').classList.remove('hidden');
  setImportProgress(0, 'Buscando clientes do ERP...');

  try {
    let customers;
    try {
      customers = await readAllErpCustomers();
    } catch (error) {
      console.error('[CRM Sync]', error);
      const text = errorMessage(error) || 'Falha ao sincronizar';
      setImportProgress(null, 'Erro: ' + text);
      showToast('Erro ao sincronizar: ' + text, 'error');
      return;
    }
    if (!customers.length) {
      setImportProgress(null, 'Nenhum cliente encontrado no ERP.');
      return;
    }

    setImportProgress(null, 'Encontrados ' + customers.length + ' clientes. Importando...');
    // What a contact already holds comes from the list: a long list may still be taking
    // in its pages, and a contact not yet in it would lose its data to the import.
    if (typeof contactPagesLoaded === 'function') await contactPagesLoaded();
    const pictureInstance = conn && conn.status === 'connected' ? conn.instance_name : null;
    let skipped = 0;
    // Contacts written, by chat id: customers sharing a phone make one contact, counted once.
    const taken = new Map();
    for (let i = 0; i < customers.length; i++) {
      const customer = customers[i] || {};
      const phone = customerPhone(customer);
      if (phone.length < 10) {
        skipped++;
        continue;
      }
      const record = importedContact(customer, connectionId, phone, taken);
      let stored = false;
      try {
        await morlaneAI.upsertContact(record);
        stored = true;
        taken.set(record.remote_jid, record);
      } catch (error) {
        console.warn('[CRM Sync] Skip contact:', customer.name, errorMessage(error) || error);
        skipped++;
      }
      if (stored && pictureInstance && !customer.image && window.evolutionAPI) {
        const url = await fetchImportPicture(pictureInstance, record.remote_jid);
        if (url) _crmHttpRequest('PUT', customerPath(customer.id), { image: url }).catch(() => {});
      }
      setImportProgress(Math.round(((i + 1) / customers.length) * 100),
        taken.size + ' importados, ' + skipped + ' pulados (' + (i + 1) + '/' + customers.length + ')');
    }
    const imported = taken.size;

    setImportProgress(null, '✓ Concluído! ' + imported + ' contatos sincronizados, ' + skipped + ' pulados.');
    showToast(imported + ' clientes do ERP sincronizados!', 'success');
    setTimeout(loadContacts, CRM_RELOAD_AFTER_IMPORT_MS);
  } finally {
    erpImportRunning = false;
    button.disabled = false;
    button.textContent = 'Iniciar Sincronização';
  }
}

function setupCustomerPanelEvents() {
  const on = (id, handler) => {
    const element = document.getElementById(id);
    if (element) element.addEventListener('click', handler);
  };
  on('openCrmBtn', openCrmModal);
  on('crmSaveBtn', saveCrmCustomer);
  on('syncErpCustomersBtn', openSyncErpModal);
  on('syncErpStartBtn', syncAllErpCustomers);
}
