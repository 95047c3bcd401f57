'use strict';
// Fakes of the two AI vendors on loopback: OpenAI's chat completions
// (POST /v1/chat/completions) and Gemini's generateContent
// (POST /v1beta/models/<model>:generateContent?key=...). Both record every request
// (tests/fakes/lib) and answer with `fake.reply`, a text or a function of the parsed
// request body; by default an echo, or the handover (with its tag) when the system prompt
// asks for it and the customer asks for a person. `fake.next(kind, {times})` scripts the
// next answers:
//   'unauthorized' (401), 'server-error' (500), 'empty-text', 'no-text' (a body
//   without the answer path), 'not-json' (200 with a body that is not JSON),
//   'never' (the request is held open and never answered).
// The Gemini fake refuses, as Gemini does, with 400 contents that do not open with a
// "user" turn or whose turns do not alternate between "user" and "model".
const { startFake } = require('../lib');

// The last customer message of the conversation, for the default answer.
function lastUserText(kind, body) {
  if (!body) return '';
  if (kind === 'openai') {
    const users = (body.messages || []).filter((m) => m.role === 'user');
    return users.length ? String(users[users.length - 1].content) : '';
  }
  const users = (body.contents || []).filter((c) => c.role === 'user');
  const parts = users.length ? users[users.length - 1].parts || [] : [];
  return parts.length ? String(parts[0].text) : '';
}

// The system prompt as the request carries it.
function systemText(kind, body) {
  if (!body) return '';
  if (kind === 'openai') return (body.messages || []).filter((m) => m.role === 'system').map((m) => String(m.content)).join('\n');
  const parts = (body.system_instruction && body.system_instruction.parts) || (body.systemInstruction && body.systemInstruction.parts) || [];
  return parts.map((p) => String(p.text)).join('\n');
}

// A customer asking for a person, in the ways the app's handover instructions name.
const ASKS_FOR_A_PERSON = /atendente|humano|pessoa real|falar com (uma pessoa|algu[eé]m)|rob[oô]|me transfer|suporte humano/i;
const HANDOFF_TAG = '[HANDOFF]';

// The default answer: what a model following the system prompt would say. When the prompt
// asks for the handover tag and the customer asks for a person, the handover; else an echo.
const defaultReply = (kind) => (body) => {
  const text = lastUserText(kind, body);
  if (systemText(kind, body).includes(HANDOFF_TAG) && ASKS_FOR_A_PERSON.test(text)) {
    return `Entendi! Vou transferir você agora para um dos nossos atendentes. Aguarde um momento, por favor. 😊 ${HANDOFF_TAG}`;
  }
  return `Olá! Recebi sua mensagem: "${text}". Como posso ajudar? 😊`;
};

function answerOf(kind, text) {
  if (kind === 'openai') {
    return {
      id: 'chatcmpl-fake', object: 'chat.completion', model: 'fake',
      choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
    };
  }
  return { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP' }] };
}

function errorOf(kind, status) {
  if (kind === 'openai') {
    return { error: { message: status === 401 ? 'Incorrect API key provided' : 'The server had an error', type: 'fake', code: status } };
  }
  return { error: { code: status, message: status === 401 ? 'API key not valid' : 'Internal error', status: status === 401 ? 'UNAUTHENTICATED' : 'INTERNAL' } };
}

// Gemini refuses a conversation that does not open with the user or whose turns do not
// alternate between user and model; null when the contents are acceptable.
function turnsRefusal(body) {
  const contents = body && Array.isArray(body.contents) ? body.contents : [];
  if (!contents.length) return '* GenerateContentRequest.contents: contents is not specified';
  const roles = contents.map((c) => c && c.role);
  if (roles[0] !== 'user' || roles.some((r, i) => i > 0 && r === roles[i - 1])) {
    return 'Please ensure that multiturn requests alternate between user and model.';
  }
  return null;
}

async function startVendorFake(kind, { port = 0, host = '127.0.0.1' } = {}) {
  const fake = await startFake({ port, host, name: kind });
  fake.reply = defaultReply(kind);
  fake._script = [];
  fake.next = (mode, { times = 1 } = {}) => {
    fake._script.push({ mode, times });
    return fake;
  };
  const baseReset = fake.reset.bind(fake);
  fake.reset = () => {
    fake._script = [];
    fake.reply = defaultReply(kind);
    return baseReset();
  };

  const handle = async (req) => {
    const step = fake._script.find((s) => s.times > 0);
    if (step) step.times -= 1;
    switch (step && step.mode) {
      case 'unauthorized': return { status: 401, json: errorOf(kind, 401) };
      case 'server-error': return { status: 500, json: errorOf(kind, 500) };
      case 'empty-text': return { json: answerOf(kind, '') };
      case 'no-text': return { json: kind === 'openai' ? { choices: [] } : { candidates: [{ content: {} }] } };
      case 'not-json': return { status: 200, text: 'upstream says hello' };
      case 'never': return new Promise(() => {});
      default: {
        const text = typeof fake.reply === 'function' ? await fake.reply(req.json, req) : fake.reply;
        return { json: answerOf(kind, text) };
      }
    }
  };

  if (kind === 'openai') {
    fake.route('POST /v1/chat/completions', handle);
  } else {
    // One path segment: the percent-encoded model name followed by ":generateContent".
    fake.route('POST /v1beta/models/:call', (req) => {
      const m = /^(.*):generateContent$/.exec(req.params.call);
      if (!m) return { status: 404, json: { error: { code: 404, message: 'unknown method' } } };
      req.params.model = m[1];
      const refusal = turnsRefusal(req.json);
      if (refusal) return { status: 400, json: { error: { code: 400, message: refusal, status: 'INVALID_ARGUMENT' } } };
      return handle(req);
    });
  }
  return fake;
}

const startOpenAIFake = (opts) => startVendorFake('openai', opts);
const startGeminiFake = (opts) => startVendorFake('gemini', opts);

module.exports = { startOpenAIFake, startGeminiFake };
