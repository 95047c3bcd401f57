// Model lists per AI vendor and the default role, shared by the setup wizard and the
// agent settings page. Not served on its own: the build puts it at the head of
// setup.js and dashboard.js.

var openaiModels = [
  { value: 'gpt-4o', label: 'GPT-4o' },
  { value: 'gpt-4o-mini', label: 'GPT-4o Mini' },
  { value: 'gpt-4-turbo', label: 'GPT-4 Turbo' },
  { value: 'gpt-3.5-turbo', label: 'GPT-3.5 Turbo' },
];

var geminiModels = [
  { value: 'gemini-2.0-flash', label: 'Gemini 2.0 Flash' },
  { value: 'gemini-1.5-pro', label: 'Gemini 1.5 Pro' },
  { value: 'gemini-1.5-flash', label: 'Gemini 1.5 Flash' },
];

// Every vendor other than OpenAI gets the Gemini list.
function modelsForEngine(engine) {
  return engine === 'openai' ? openaiModels : geminiModels;
}

// The same phrase as the database's default role.
var DEFAULT_AGENT_ROLE = 'Atendente de vendas';
