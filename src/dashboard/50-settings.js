// Agent settings page: the agent list, creating and deleting agents, the form and its
// save, and the shown agent's reply settings handed to the pipeline and the engine.
// The model lists and the default role come from shared/agent-models.js.

const SETTINGS_DELAY_S = 5;
const SETTINGS_DELAY_MIN_S = 5;
const SETTINGS_DELAY_MAX_S = 120;
// What the pipeline starts with; pushed when a shown profile carries no delay.
const PIPELINE_DELAY_S = 15;
const SETTINGS_WINDOW_MINUTES = 60;
const SETTINGS_RESIZE_MS = 50;

// The agent whose settings the engine holds as its active configuration: the first
// agent shown (the shell starts the engine with it), then the last one saved.
let engineAgentId = null;
// A save, create or delete of an agent is under way: the agent list and the agent
// buttons are locked until it ends, so its answer always lands on the agent it began
// for and a second click starts nothing.
let agentOperationBusy = false;
const AGENT_OPERATION_CONTROLS = ['agentSelector', 'newAgentBtn', 'deleteAgentBtn', 'saveSettingsBtn'];

function settingsField(id) {
  return document.getElementById(id);
}

function setAgentOperationBusy(busy) {
  agentOperationBusy = busy;
  for (const id of AGENT_OPERATION_CONTROLS) {
    const control = settingsField(id);
    if (control) control.disabled = busy;
  }
}

function setupSettingsModels() {
  const engine = settingsField('settAiEngine');
  if (engine) engine.addEventListener('change', () => updateSettingsModels(engine.value));
}

function setupSettingsEvents() {
  const on = (id, type, handler) => {
    const element = settingsField(id);
    if (element) element.addEventListener(type, handler);
  };
  on('agentSelector', 'change', (event) => switchAgent(parseInt(event.target.value, 10)));
  on('newAgentBtn', 'click', createNewAgent);
  on('deleteAgentBtn', 'click', deleteCurrentAgent);
  on('saveSettingsBtn', 'click', saveSettings);
}

// A stored model that the vendor's list no longer offers stays offered for the agent
// that has it, so that a save keeps it instead of storing an empty model.
function updateSettingsModels(engine) {
  const select = settingsField('settAiModel');
  if (!select) return;
  const models = modelsForEngine(engine);
  const options = models.map((m) => new Option(m.label, m.value));
  const stored = agentProfile && agentProfile.ai_model;
  if (stored && modelsForEngine(agentProfile.ai_engine || 'openai') === models &&
      !models.some((m) => m.value === stored)) {
    options.push(new Option(stored, stored));
  }
  select.replaceChildren(...options);
}

function populateAgentSelector() {
  const select = settingsField('agentSelector');
  if (select) {
    select.replaceChildren(...allAgents.map((a) => new Option(a.name + ' (' + a.role + ')', String(a.id))));
    if (selectedAgentId != null) select.value = String(selectedAgentId);
  }
  if (typeof populateAgentPickers === 'function') populateAgentPickers();
}

async function switchAgent(agentId) {
  if (agentOperationBusy) {
    // Locked while a save runs: the list goes back to the agent being saved.
    const select = settingsField('agentSelector');
    if (select && selectedAgentId != null) select.value = String(selectedAgentId);
    return;
  }
  const agent = allAgents.find((a) => String(a.id) === String(agentId));
  if (!agent) return;
  selectedAgentId = agent.id;
  agentProfile = agent;
  await fillSettings();
}

async function createNewAgent() {
  if (agentOperationBusy) return;
  const answer = prompt('Nome do novo agente:', 'Assistente');
  if (answer === null || !answer.trim()) return;
  await whileBusy(setAgentOperationBusy, () => createAgentNamed(answer.trim()));
}

async function createAgentNamed(name) {
  try {
    const saved = await morlaneAI.saveAgentProfile({
      name,
      role: DEFAULT_AGENT_ROLE,
      context: '',
      ai_engine: 'openai',
      ai_model: 'gpt-4o',
      ai_api_key: '',
      greeting_message: '',
      erp_connected: false,
      response_delay: SETTINGS_DELAY_S,
      context_window_minutes: SETTINGS_WINDOW_MINUTES,
      media_recognition: false,
      name_prefix_enabled: false,
    });
    allAgents.push(saved);
    if (!window._agentProfiles) window._agentProfiles = {};
    window._agentProfiles[saved.id] = saved;
    agentProfile = saved;
    selectedAgentId = saved.id;
    await fillSettings();
    alert('Agente criado! Configure os detalhes e salve.');
  } catch (error) {
    console.error('Create agent error:', error);
    alert('Erro ao criar agente.');
  }
}

async function deleteCurrentAgent() {
  if (agentOperationBusy || !agentProfile) return;
  if (allAgents.length <= 1) {
    alert('Você precisa ter pelo menos um agente.');
    return;
  }
  const deleted = agentProfile;
  if (!confirm('Excluir o agente "' + deleted.name + '"? Conexões usando este agente ficarão sem agente.')) return;
  await whileBusy(setAgentOperationBusy, () => deleteAgent(deleted));
}

async function deleteAgent(deleted) {
  try {
    await morlaneAI.deleteAgentProfile(deleted.id);
  } catch (error) {
    console.error('Delete agent error:', error);
    alert('Erro ao excluir agente.');
    return;
  }
  allAgents = allAgents.filter((a) => a.id !== deleted.id);
  if (window._agentProfiles) delete window._agentProfiles[deleted.id];
  agentProfile = allAgents[0];
  selectedAgentId = agentProfile.id;
  // The connections that had this agent now answer with the engine's configuration,
  // which must not stay the deleted agent's.
  if (engineAgentId === deleted.id && window.aiEngine) {
    aiEngine.updateConfig(agentProfile);
    engineAgentId = agentProfile.id;
  }
  await fillSettings();
  // The store left the agent's connections without one: the cards say so at once, even
  // when the reload below fails.
  for (const conn of connections) if (conn.agent_id === deleted.id) conn.agent_id = null;
  if (typeof renderConnections === 'function') renderConnections();
  await loadConnections();
}

async function fillSettings() {
  if (!agentProfile) return;
  const profile = agentProfile;
  if (engineAgentId === null) engineAgentId = profile.id;
  populateAgentSelector();

  settingsField('settAgentName').value = profile.name || '';
  settingsField('settAgentRole').value = profile.role || '';
  const context = settingsField('settContext');
  context.value = profile.context || '';
  setTimeout(() => {
    if (typeof triggerResize === 'function') triggerResize(context);
  }, SETTINGS_RESIZE_MS);

  const engine = profile.ai_engine || 'openai';
  settingsField('settAiEngine').value = engine;
  updateSettingsModels(engine);
  settingsField('settAiModel').value = profile.ai_model || '';
  settingsField('settAiApiKey').value = profile.ai_api_key || '';

  settingsField('settErpConnected').checked = Boolean(profile.erp_connected);
  settingsField('settMediaRecognition').checked = Boolean(profile.media_recognition);
  settingsField('settNamePrefix').checked = Boolean(profile.name_prefix_enabled);
  settingsField('settResponseDelay').value = String(profile.response_delay ?? SETTINGS_DELAY_S);
  settingsField('settContextWindow').value = String(profile.context_window_minutes ?? SETTINGS_WINDOW_MINUTES);

  if (window.messageHandler) {
    messageHandler.responseDelay = profile.response_delay ?? PIPELINE_DELAY_S;
    messageHandler.namePrefixEnabled = Boolean(profile.name_prefix_enabled);
  }
  if (window.aiEngine) {
    aiEngine.contextWindowMinutes = profile.context_window_minutes ?? SETTINGS_WINDOW_MINUTES;
    aiEngine.mediaRecognition = Boolean(profile.media_recognition);
  }
}

// The delay as saved: a decimal integer, 5 for nothing or 0, held between 5 and 120.
function readSettingsDelay(text) {
  const delay = parseInt(text, 10) || SETTINGS_DELAY_S;
  return Math.min(SETTINGS_DELAY_MAX_S, Math.max(SETTINGS_DELAY_MIN_S, delay));
}

function readSettingsWindow(text) {
  const minutes = parseInt(text, 10);
  return Number.isNaN(minutes) ? SETTINGS_WINDOW_MINUTES : minutes;
}

function setSaveSettingsBusy(busy) {
  const button = settingsField('saveSettingsBtn');
  button.querySelector('.btn-text').style.display = busy ? 'none' : '';
  button.querySelector('.btn-loading').style.display = busy ? 'flex' : 'none';
}

function readSettingsForm() {
  const profile = {};
  if (agentProfile && agentProfile.id != null) profile.id = agentProfile.id;
  Object.assign(profile, {
    name: settingsField('settAgentName').value.trim() || 'Assistente',
    role: settingsField('settAgentRole').value.trim() || DEFAULT_AGENT_ROLE,
    context: settingsField('settContext').value.trim(),
    ai_engine: settingsField('settAiEngine').value,
    ai_model: settingsField('settAiModel').value,
    ai_api_key: settingsField('settAiApiKey').value.trim(),
    greeting_message: '',
    erp_connected: settingsField('settErpConnected').checked,
    response_delay: readSettingsDelay(settingsField('settResponseDelay').value),
    context_window_minutes: readSettingsWindow(settingsField('settContextWindow').value),
    media_recognition: settingsField('settMediaRecognition').checked,
    name_prefix_enabled: settingsField('settNamePrefix').checked,
  });
  return profile;
}

async function saveSettings() {
  if (agentOperationBusy) return;
  await whileBusy(setSaveSettingsBusy, () => whileBusy(setAgentOperationBusy, saveSettingsForm));
}

async function saveSettingsForm() {
  try {
    const saved = await morlaneAI.saveAgentProfile(readSettingsForm());
    agentProfile = saved;
    selectedAgentId = saved.id;
    const index = allAgents.findIndex((a) => a.id === saved.id);
    if (index >= 0) allAgents[index] = saved;
    else allAgents.push(saved);
    if (!window._agentProfiles) window._agentProfiles = {};
    window._agentProfiles[saved.id] = saved;
    populateAgentSelector();

    if (window.aiEngine) {
      aiEngine.updateConfig(saved);
      engineAgentId = saved.id;
    }
    if (window.messageHandler) {
      messageHandler.responseDelay = saved.response_delay ?? SETTINGS_DELAY_S;
      messageHandler.namePrefixEnabled = Boolean(saved.name_prefix_enabled);
      console.log('[Dashboard] Response delay set to', messageHandler.responseDelay, 'seconds');
      console.log('[Dashboard] Name prefix:', messageHandler.namePrefixEnabled);
    }
    if (window.aiEngine) {
      aiEngine.contextWindowMinutes = saved.context_window_minutes ?? SETTINGS_WINDOW_MINUTES;
      aiEngine.mediaRecognition = Boolean(saved.media_recognition);
      console.log('[Dashboard] Context window set to', aiEngine.contextWindowMinutes, 'minutes');
      console.log('[Dashboard] Media recognition:', aiEngine.mediaRecognition);
    }
    alert('Configurações salvas com sucesso!');
  } catch (error) {
    console.error('Save settings error:', error);
    alert('Erro ao salvar configurações.');
  }
}
