'use strict';
// The intents page in the real window (an intent created with a file through the
// modal, shown in the list and the badge, stored under the agent's key, edited and
// deleted) and the AI engine answering through the vendor fakes, reached through the
// host's origin map, with those intents and the ERP catalogue in its prompt.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');
const { startOpenAIFake, startGeminiFake } = require('../fakes/ai');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');

const AGENT = {
  name: 'Ana', role: 'Atendente de vendas', context: 'Somos a Pizzaria Bella.', ai_engine: 'openai',
  ai_model: 'gpt-4o-mini', ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: false,
};

describe('intents page and AI engine', () => {
  let app;
  let erp;
  let openai;
  let gemini;
  let pdf;

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    erp = await startErpFakeWhenFree();
    openai = await startOpenAIFake();
    gemini = await startGeminiFake();
    app = await startApp({
      env: {
        ZELVO_ORIGIN_MAP: `https://api.openai.com=${openai.url},https://generativelanguage.googleapis.com=${gemini.url}`,
      },
    });
    const stored = await app.settle((agent) => window.morlaneAI.saveAgentProfile(agent), AGENT);
    assert.ok(stored.ok, JSON.stringify(stored));
    pdf = path.join(app.tmp, 'cardápio <2025>.pdf');
    fs.writeFileSync(pdf, '%PDF-1.4\n% cardápio de teste\n');
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      !document.getElementById('debugBanner') && typeof allIntents !== 'undefined' &&
      document.getElementById('intentsAgentSelector').options.length > 0, { timeout: 60000, message: 'dashboard started' });
  });
  after(async () => {
    if (app) await app.close();
    for (const f of [erp, openai, gemini]) if (f) await f.close();
  });

  const textOf = (css) => app.execute((c) => document.querySelector(c).textContent, css);

  const visible = (css) => app.execute((c) => {
    const el = document.querySelector(c);
    return Boolean(el) && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
  }, css);

  // A dialog opened by a click cannot be answered while the click's script waits.
  async function clickAnswering(css, answer) {
    await app.execute((c) => { setTimeout(() => document.querySelector(c).click(), 0); }, css);
    let text;
    for (const end = Date.now() + 30000; Date.now() < end && text === undefined;) {
      try { text = await app.wd('GET', '/alert/text'); } catch (e) { if (!/no such alert/.test(e.message)) throw e; await sleep(30); }
    }
    assert.notEqual(text, undefined, 'no dialog opened');
    await app.wd('POST', `/alert/${answer}`, {});
    return text;
  }

  // The dialog fades in; WebDriver reads no text from it until it is opaque.
  const modalShown = () => app.waitFor(() => {
    const modal = document.getElementById('intentModal');
    return !modal.classList.contains('hidden') && modal.getAnimations().every((a) => a.playState === 'finished');
  }, { message: 'modal shown' });

  const paint = async () => {
    await app.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(200);
  };

  test('an intent created with a file through the modal is listed, counted and stored', async () => {
    await app.click('.nav-item[data-page="intents"]');
    assert.equal(await visible('#intentsEmpty'), true);
    assert.equal(await app.text('#intentsEmpty h3'), 'Nenhuma intenção cadastrada');
    assert.equal(await visible('#intentsBadge'), false);
    assert.equal(await app.text('#intentsAgentSelector option:checked'), 'Ana (Atendente de vendas)');

    await app.click('#newIntentBtn');
    await modalShown();
    assert.equal(await app.text('#intentModalTitle'), 'Nova Intenção com Anexos');
    await app.type('#intentName', 'Cardápio <b>"VIP"</b>');
    await app.type('#intentTriggers', 'Cardápio , MENU,, o que tem');
    // WebDriver types no characters outside the basic plane: the emoji is pasted.
    await app.type('#intentResponse', 'Aqui está o nosso cardápio!');
    await app.execute(() => { document.getElementById('intentResponse').value += ' 📋'; });
    await app.execute(() => { window.__picked = new Promise((r) => document.getElementById('attachmentFileInput').addEventListener('change', r, { once: true })); });
    await app.type('#attachmentFileInput', pdf);
    await app.execute(() => window.__picked);
    await app.waitFor(() => document.querySelectorAll('#intentAttachmentsList .pending-attachment').length === 1, { message: 'file row' });
    // WebDriver reads no text from a line cut with an ellipsis: its content is checked instead.
    assert.equal(await textOf('#intentAttachmentsList .pending-attachment-name'), path.basename(pdf));
    assert.match(await app.text('#intentAttachmentsList .pending-attachment-meta'), /^document \(\d+ B\)$/i);
    await paint();
    await app.screenshot(path.join(SHOTS, 'intents-modal.png'));

    await app.click('#saveIntentBtn');
    await app.waitFor(() => document.querySelectorAll('#intentsList .intent-card').length === 1, { message: 'card' });
    assert.equal(await visible('#intentModal'), false);
    assert.equal(await visible('#intentsEmpty'), false);
    assert.equal(await app.text('#intentsBadge'), '1');
    assert.equal(await visible('#intentsBadge'), true);
    assert.equal(await app.text('.intent-card-name'), 'Cardápio <b>"VIP"</b>');
    assert.equal(await app.execute(() => document.querySelector('#intentsList b')), null);
    assert.match(await app.text('.intent-card-count'), /^1 anexo/);
    assert.equal(await textOf('.intent-chip'), '📄 ' + path.basename(pdf));

    const setting = await app.invoke('get_setting', { key: 'intents_agent_1' });
    assert.ok(setting.ok, JSON.stringify(setting));
    const [intent] = JSON.parse(setting.value);
    assert.deepEqual(intent.triggers, ['cardápio', 'menu', 'o que tem']);
    assert.equal(intent.attachments[0].fileName, path.basename(pdf));
    assert.equal(intent.attachments[0].type, 'document');
    assert.equal(intent.attachments[0].mimeType, 'application/pdf');
    assert.equal(Buffer.from(intent.attachments[0].base64.split(',')[1], 'base64').toString(), fs.readFileSync(pdf, 'utf8'));
    assert.equal(await app.execute(() => aiEngine.intents.length), 1);
    assert.equal(await app.execute(() => window._agentIntents[1][0].name), 'Cardápio <b>"VIP"</b>');
    await paint();
    await app.screenshot(path.join(SHOTS, 'intents-list.png'));
  });

  test('the engine answers through the OpenAI fake with the intents in its prompt', async () => {
    openai.clearRequests();
    openai.reply = 'Claro! Aqui está o nosso cardápio. 📋 [INTENT:Cardápio <b>"VIP"</b>]';
    const answer = await app.execute(() => aiEngine.generateResponse(11, 'Vocês tem cardápio?', 'Maria', '+55 11 98888-7777'));
    assert.equal(answer, 'Claro! Aqui está o nosso cardápio. 📋 [INTENT:Cardápio <b>"VIP"</b>]');
    const req = openai.requests[0];
    assert.equal(req.path, '/v1/chat/completions');
    assert.equal(req.headers.authorization, 'Bearer sk-e2e');
    assert.equal(req.json.model, 'gpt-4o-mini');
    const system = req.json.messages[0].content;
    assert.ok(system.startsWith('Você é Ana, Atendente de vendas.\n\nINSTRUÇÕES GERAIS:\n'));
    assert.ok(system.includes(`\n- Nome: "Cardápio <b>"VIP"</b>" | Gatilhos: cardápio, menu, o que tem | Anexos: ${path.basename(pdf)} | Resposta sugerida: "Aqui está o nosso cardápio! 📋"\n`));
    assert.ok(system.endsWith('- Nome: Maria\n- Telefone: 5511988887777\n'));
    assert.deepEqual(req.json.messages.slice(1), [{ role: 'user', content: 'Vocês tem cardápio?' }]);
    assert.equal(await app.execute(() => aiEngine.conversationHistories[11].length), 2);
  });

  test('vendor failures through the host\'s HTTP client give no answer and keep the customer entry', async () => {
    for (const [fake, engine] of [[openai, 'openai'], [gemini, 'gemini']]) {
      for (const mode of ['unauthorized', 'not-json', 'empty-text', 'no-text']) {
        fake.next(mode);
        const result = await app.execute((e, m) => {
          const config = { ...aiEngine.config, engine: e };
          return aiEngine.generateResponse('f-' + e + m, 'Oi', 'Maria', '', { config, intents: [], contextWindowMinutes: 60 })
            .then((answer) => [answer, aiEngine.conversationHistories['f-' + e + m].map((x) => x.role)]);
        }, engine, mode);
        assert.deepEqual(result, [null, ['user']], `${engine} ${mode}`);
      }
    }
  });

  test('a reply configuration for a Gemini agent linked to the ERP: catalogue in the prompt, sale created', async () => {
    gemini.clearRequests();
    erp.clearRequests();
    gemini.reply = 'Temos Pizza Margherita por R$ 45,00!';
    const answer = await app.execute(() => {
      const config = aiEngine.configFromProfile({
        name: 'Bia', role: 'Vendedora', context: '', ai_engine: 'gemini', ai_model: 'gemini-1.5-flash', ai_api_key: 'g key', erp_connected: true,
      });
      return aiEngine.generateResponse(12, 'Quais pizzas?', 'João', '5511977776666', { config, intents: [], contextWindowMinutes: 30 });
    });
    assert.equal(answer, 'Temos Pizza Margherita por R$ 45,00!');
    const req = gemini.requests[0];
    assert.equal(req.rawUrl, '/v1beta/models/gemini-1.5-flash:generateContent?key=g%20key');
    const system = req.json.system_instruction.parts[0].text;
    assert.ok(system.startsWith('Você é Bia, Vendedora.'));
    assert.ok(system.includes('\n\nDADOS DO ERP:\nCATEGORIAS:\n'));
    assert.ok(system.includes('- ID:5 "Pizza Margherita": R$ 45.00'));
    assert.equal(system.includes('INTENÇÕES COM ANEXOS'), false);
    const catalogue = erp.requests.filter((r) => r.path.startsWith('/api/v1/'));
    assert.equal(catalogue.length, 5);
    const token = erp.tokenOf(catalogue[0]);
    assert.ok(erp.tokens.has(token));
    // The active agent stayed as it was.
    assert.equal(await app.execute(() => aiEngine.config.agentName), 'Ana');

    const sale = await app.execute(() => aiEngine.createERPOrder({
      items: [{ id: 5, type: 'product', quantity: 2 }], order_type: 'delivery', payment_method: 'pix',
      customer_name: 'João', delivery_address: 'Rua ABC 123', delivery_fee: 5,
    }, '5511977776666', 'João'));
    assert.equal(sale.sale_number, 'PED-0001');
    assert.equal(sale.total, 95);
    assert.deepEqual(erp.data.customers.map((c) => [c.name, c.phone]), [['João', '5511977776666']]);
    assert.equal(erp.data.sales[0].customer_id, erp.data.customers[0].id);
  });

  test('an edit keeps the intent in place; a delete asks first and empties the list', async () => {
    await app.click('#intentsList [data-action="edit"]');
    await modalShown();
    assert.equal(await app.text('#intentModalTitle'), 'Editar Intenção');
    assert.equal(await app.execute(() => document.getElementById('intentTriggers').value), 'cardápio, menu, o que tem');
    await app.execute(() => { document.getElementById('intentName').value = ''; });
    await app.type('#intentName', 'Cardápio');
    await app.click('#saveIntentBtn');
    await app.waitFor(() => document.querySelector('.intent-card-name').textContent === 'Cardápio', { message: 'edited card' });

    assert.equal(await clickAnswering('#intentsList [data-action="delete"]', 'dismiss'),
      'Tem certeza que deseja excluir esta intenção e todos os seus anexos?');
    await sleep(200);
    assert.equal(await app.execute(() => document.querySelectorAll('#intentsList .intent-card').length), 1);
    await clickAnswering('#intentsList [data-action="delete"]', 'accept');
    await app.waitFor(() => !document.querySelector('#intentsList .intent-card'), { message: 'card removed' });
    assert.equal(await visible('#intentsEmpty'), true);
    assert.equal(await visible('#intentsBadge'), false);
    assert.deepEqual(await app.invoke('get_setting', { key: 'intents_agent_1' }), { ok: true, value: '[]' });
  });
});
