// First-run setup: three steps that create the first agent profile, then the dashboard.
// The model lists and the default role come from shared/agent-models.js, which the
// build puts in front of this file.

// Where each vendor hands out API keys.
var AI_KEY_PAGES = {
  openai: { host: 'platform.openai.com', url: 'https://platform.openai.com/api-keys' },
  gemini: { host: 'aistudio.google.com', url: 'https://aistudio.google.com/app/apikey' },
};

var currentStep = 1;
var setupStarted = false;

function goToStep(step) {
  currentStep = step;
  for (var i = 1; i <= 3; i++) {
    var bar = document.getElementById('stepIndicator' + i);
    bar.classList.toggle('done', i < step);
    bar.classList.toggle('active', i === step);
    document.getElementById('step' + i).classList.toggle('active', i === step);
  }
  hideError();
}

function showError(message) {
  document.getElementById('setupErrorText').textContent = message;
  document.getElementById('setupError').classList.remove('hidden');
}

function hideError() {
  document.getElementById('setupError').classList.add('hidden');
}

function setFinishBusy(busy) {
  var btn = document.getElementById('finishSetup');
  btn.querySelector('.btn-text').style.display = busy ? 'none' : 'inline';
  btn.querySelector('.btn-loading').style.display = busy ? 'flex' : 'none';
  btn.disabled = busy;
}

async function finishSetup() {
  // A save already running owns the button.
  if (document.getElementById('finishSetup').disabled) return;
  var name = document.getElementById('agentName').value.trim();
  var role = document.getElementById('agentRole').value.trim();
  var context = document.getElementById('agentContext').value.trim();
  var engine = document.getElementById('aiEngine').value;
  var model = document.getElementById('aiModel').value;
  var apiKey = document.getElementById('aiApiKey').value.trim();
  var erpConnected = document.getElementById('erpConnected').checked;

  if (!name) {
    goToStep(1);
    showError('Informe o nome do agente.');
    return;
  }
  if (!apiKey) {
    goToStep(2);
    showError('Informe a chave da API da IA.');
    return;
  }

  setFinishBusy(true);
  try {
    await window.morlaneAI.saveAgentProfile({
      name: name,
      role: role || DEFAULT_AGENT_ROLE,
      context: context,
      ai_engine: engine,
      ai_model: model,
      ai_api_key: apiKey,
      greeting_message: '',
      erp_connected: erpConnected,
      context_window_minutes: 60,
      media_recognition: false,
    });
    hideError();
    window.morlaneAI.navigate('dashboard');
  } catch (e) {
    console.error('Setup error:', e);
    showError('Erro ao salvar configurações. Tente novamente.');
  } finally {
    setFinishBusy(false);
  }
}

function initSetup() {
  if (setupStarted) return;
  setupStarted = true;

  var context = document.getElementById('agentContext');
  if (!context.value) {
    context.value = typeof DEFAULT_AI_INSTRUCTIONS !== 'undefined' ? DEFAULT_AI_INSTRUCTIONS : '';
    if (typeof triggerResize === 'function') triggerResize(context);
  }

  var engineSelect = document.getElementById('aiEngine');
  var modelSelect = document.getElementById('aiModel');
  var platformLink = document.getElementById('aiPlatformLink');

  function updateModels() {
    var engine = engineSelect.value;
    var models = modelsForEngine(engine);
    modelSelect.innerHTML = '';
    models.forEach(function (m) {
      var option = document.createElement('option');
      option.value = m.value;
      option.textContent = m.label;
      modelSelect.appendChild(option);
    });
    modelSelect.value = models[0].value;
    var page = engine === 'openai' ? AI_KEY_PAGES.openai : AI_KEY_PAGES.gemini;
    platformLink.textContent = page.host;
    platformLink.href = page.url;
  }

  engineSelect.addEventListener('change', updateModels);
  updateModels();

  platformLink.addEventListener('click', function (e) {
    e.preventDefault();
    var opened = window.morlaneAI.openExternal(platformLink.href);
    if (opened && typeof opened.catch === 'function') {
      opened.catch(function (err) {
        console.error('[Setup] could not open the browser:', err);
      });
    }
  });

  document.querySelectorAll('[data-goto-step]').forEach(function (btn) {
    btn.addEventListener('click', function () {
      goToStep(Number(btn.getAttribute('data-goto-step')));
    });
  });

  document.getElementById('finishSetup').addEventListener('click', finishSetup);
}

document.addEventListener('DOMContentLoaded', function () {
  if (window.morlaneAI) initSetup();
  else window.addEventListener('morlaneAI:ready', initSetup);
});
