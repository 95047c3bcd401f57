'use strict';
// The agent settings page in the real window: the form filled from the stored agent,
// the instructions in the visual editor, a new agent through the prompt, a save that
// the store and the pipeline see, a delete that leaves a connection without an agent,
// the last agent kept, and a save whose answer comes late while the user picks another agent.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { startApp, sleep } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');

describe('agent settings page', () => {
  let app;
  let erp;

  before(async () => {
    erp = await startErpFakeWhenFree();
    app = await startApp();
    const saved = await app.settle((p) => window.morlaneAI.saveAgentProfile(p), {
      name: 'Ana', role: 'Vendas', context: '## Loja\n*Bem-vindo*', ai_engine: 'gemini', ai_model: 'gemini-1.5-pro',
      ai_api_key: 'g-key', greeting_message: '', erp_connected: true, context_window_minutes: 45, media_recognition: true,
    });
    assert.ok(saved.ok, JSON.stringify(saved));
    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && !document.getElementById('debugBanner') &&
      document.getElementById('agentSelector').options.length > 0, { timeout: 60000, message: 'dashboard started' });
    await app.click('.nav-item[data-page="settings"]');
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });

  const clickLater = (css) => app.execute((c) => {
    const element = document.querySelector(c);
    setTimeout(() => element.click(), 0);
  }, css);
  const dialogText = async () => {
    for (const end = Date.now() + 30000; Date.now() < end;) {
      try { return await app.wd('GET', '/alert/text'); } catch (e) { if (!/no such alert/.test(e.message)) throw e; }
      await sleep(30);
    }
    throw new Error('no dialog');
  };
  const answer = async (typed) => {
    if (typed !== undefined) await app.wd('POST', '/alert/text', { text: typed });
    await app.wd('POST', '/alert/accept', {});
  };
  const form = () => app.execute(() => {
    const v = (id) => document.getElementById(id);
    return {
      agents: [...v('agentSelector').options].map((o) => o.textContent),
      name: v('settAgentName').value, engine: v('settAiEngine').value, model: v('settAiModel').value,
      models: [...v('settAiModel').options].map((o) => o.value), key: v('settAiApiKey').value,
      erp: v('settErpConnected').checked, delay: v('settResponseDelay').value,
      window: v('settContextWindow').selectedIndex === -1 ? null : v('settContextWindow').value,
      media: v('settMediaRecognition').checked, prefix: v('settNamePrefix').checked,
      engineSwitches: [aiEngine.contextWindowMinutes, aiEngine.mediaRecognition],
      // The pipeline object arrives with the message pipeline; until then nothing is pushed into it.
      pipeline: window.messageHandler ? [messageHandler.responseDelay, messageHandler.namePrefixEnabled] : null,
    };
  });
  const pushed = (f) => (f.pipeline ? [...f.pipeline, ...f.engineSwitches] : [null, null, ...f.engineSwitches]);
  const profiles = async () => (await app.invoke('get_all_agent_profiles', {})).value;

  test('the stored agent fills the form; its instructions show formatted', async () => {
    const shown = await form();
    const havePipeline = shown.pipeline !== null;
    assert.deepEqual(pushed(shown), havePipeline ? [5, false, 45, true] : [null, null, 45, true]);
    delete shown.pipeline;
    delete shown.engineSwitches;
    assert.deepEqual(shown, {
      agents: ['Ana (Vendas)'], name: 'Ana', engine: 'gemini', model: 'gemini-1.5-pro',
      models: ['gemini-2.0-flash', 'gemini-1.5-pro', 'gemini-1.5-flash'], key: 'g-key', erp: true, delay: '5',
      window: null, media: true, prefix: false,
    });
    await app.waitFor(() => document.querySelector('#settContextEditor .rich-editor-wysiwyg h2'),
      { timeout: 60000, message: 'instructions shown formatted' });
    assert.equal(await app.text('#settContextEditor .rich-editor-wysiwyg strong'), 'Bem-vindo');
    assert.equal(await app.execute(() => document.getElementById('settAiApiKey').type), 'password');
    await app.screenshot(path.join(SHOTS, 'settings-page.png'));
    for (const [id, file] of [['settResponseDelay', 'settings-notices.png'], ['saveSettingsBtn', 'settings-bottom.png']]) {
      await app.execute((i) => new Promise((r) => {
        document.getElementById(i).scrollIntoView({ block: 'center' });
        requestAnimationFrame(() => requestAnimationFrame(r));
      }), id);
      await app.screenshot(path.join(SHOTS, file));
    }
    await app.execute(() => { document.querySelector('#page-settings .content-body').scrollTop = 0; });
  });

  test('a new agent through the prompt, saved with a delay and the name prefix', async () => {
    await clickLater('#newAgentBtn');
    assert.equal(await dialogText(), 'Nome do novo agente:');
    await answer('  Caio ');
    assert.equal(await dialogText(), 'Agente criado! Configure os detalhes e salve.');
    await answer();
    const created = (await profiles()).find((p) => p.name === 'Caio');
    assert.equal(created.role, 'Atendente de vendas');
    const shown = await form();
    assert.deepEqual([shown.agents, shown.engine, shown.model, shown.key, shown.delay, shown.window],
      [['Ana (Vendas)', 'Caio (Atendente de vendas)'], 'openai', 'gpt-4o', '', '5', '60']);

    await app.execute(() => {
      document.getElementById('settResponseDelay').value = '200';
      document.getElementById('settNamePrefix').checked = true;
      document.getElementById('settAiApiKey').value = ' sk-caio ';
    });
    await clickLater('#saveSettingsBtn');
    assert.equal(await dialogText(), 'Configurações salvas com sucesso!');
    await answer();
    const saved = (await profiles()).find((p) => p.name === 'Caio');
    assert.deepEqual([saved.response_delay, saved.name_prefix_enabled, saved.ai_api_key], [120, true, 'sk-caio']);
    const after = await form();
    assert.deepEqual(after.engineSwitches, [60, false]);
    if (after.pipeline) assert.deepEqual(after.pipeline, [120, true]);
    assert.equal(await app.execute(() => aiEngine.config.agentName), 'Caio');
    await app.screenshot(path.join(SHOTS, 'settings-saved.png'));
  });

  test('delete: a connection of the agent is left without one; the last agent stays', async () => {
    const caio = (await profiles()).find((p) => p.name === 'Caio');
    const conn = await app.invoke('create_connection', { instanceName: 'Loja', agentId: caio.id });
    assert.ok(conn.ok, JSON.stringify(conn));
    await clickLater('#deleteAgentBtn');
    assert.equal(await dialogText(), 'Excluir o agente "Caio"? Conexões usando este agente ficarão sem agente.');
    await answer();
    await app.waitFor(() => document.getElementById('agentSelector').options.length === 1,
      { timeout: 60000, message: 'agent removed from the list' });
    assert.deepEqual((await profiles()).map((p) => p.name), ['Ana']);
    assert.equal((await app.invoke('get_connections', {})).value[0].agent_id, null);
    assert.equal(await app.execute(() => window._connections[0].agent_id), null);
    const shown = await form();
    assert.equal(shown.name, 'Ana');
    assert.deepEqual(shown.engineSwitches, [45, true]);
    if (shown.pipeline) assert.deepEqual(shown.pipeline, [5, false]);
    // The engine answered as Caio; now it answers as the agent shown.
    assert.equal(await app.execute(() => aiEngine.config.agentName), 'Ana');

    await clickLater('#deleteAgentBtn');
    assert.equal(await dialogText(), 'Você precisa ter pelo menos um agente.');
    await answer();
    assert.equal((await profiles()).length, 1);
  });

  test('a save whose answer is held locks the agent list; each agent keeps its own record', async () => {
    await clickLater('#newAgentBtn');
    assert.equal(await dialogText(), 'Nome do novo agente:');
    await answer('Bia');
    assert.equal(await dialogText(), 'Agente criado! Configure os detalhes e salve.');
    await answer();
    const bia = (await profiles()).find((p) => p.name === 'Bia');
    const ana = (await profiles()).find((p) => p.name === 'Ana');
    const choose = (id) => app.click(`#agentSelector option[value="${id}"]`);
    await choose(ana.id);
    await app.waitFor(() => document.getElementById('settAgentName').value === 'Ana', { message: 'Ana shown' });
    // The store writes at once; its answer reaches the page only when the test lets it.
    await app.execute(() => {
      const save = window.morlaneAI.saveAgentProfile;
      window.__heldAnswers = [];
      window.__saveAgentProfile = save;
      window.morlaneAI.saveAgentProfile = (p) => save(p).then((r) => new Promise((resolve) => window.__heldAnswers.push(() => resolve(r))));
    });
    await app.execute(() => {
      document.getElementById('settAgentName').value = 'Ana Editada';
      document.getElementById('settAiApiKey').value = 'sk-ana-2';
    });
    await app.click('#saveSettingsBtn');
    await app.waitFor(() => window.__heldAnswers.length === 1, { message: 'the save is out' });
    const locked = () => app.execute(() => ['agentSelector', 'newAgentBtn', 'deleteAgentBtn', 'saveSettingsBtn']
      .map((id) => document.getElementById(id).disabled));
    assert.deepEqual(await locked(), [true, true, true, true]);
    const labels = () => app.execute(() => ['.btn-text', '.btn-loading']
      .map((c) => getComputedStyle(document.querySelector('#saveSettingsBtn ' + c)).display).join('|'));
    assert.equal(await labels(), 'none|flex', 'only the busy label shows');
    // The user picks Bia and clicks save again while the answer is out.
    for (const step of [() => choose(bia.id), () => app.click('#saveSettingsBtn')]) {
      try { await step(); } catch (e) { /* a disabled control may refuse the click */ }
    }
    await app.screenshot(path.join(SHOTS, 'settings-save-held.png'));
    assert.equal(await app.execute(() => [window.__heldAnswers.length, document.getElementById('agentSelector').value,
      document.getElementById('settAgentName').value].join('|')), `1|${ana.id}|Ana Editada`);

    await app.execute(() => { setTimeout(() => window.__heldAnswers.shift()(), 0); });
    assert.equal(await dialogText(), 'Configurações salvas com sucesso!');
    await answer();
    assert.deepEqual(await locked(), [false, false, false, false]);
    await app.execute(() => { window.morlaneAI.saveAgentProfile = window.__saveAgentProfile; });

    // Bia is shown and saved with her own fields; Ana's record is what Ana's save wrote.
    await choose(bia.id);
    await app.waitFor(() => document.getElementById('settAgentName').value === 'Bia', { message: 'Bia shown' });
    await app.execute(() => { document.getElementById('settAiApiKey').value = 'sk-bia'; });
    await clickLater('#saveSettingsBtn');
    assert.equal(await dialogText(), 'Configurações salvas com sucesso!');
    await answer();
    const stored = await profiles();
    const pick = (p) => [p.name, p.ai_engine, p.ai_model, p.ai_api_key];
    assert.deepEqual(pick(stored.find((p) => p.id === ana.id)), ['Ana Editada', 'gemini', 'gemini-1.5-pro', 'sk-ana-2']);
    assert.deepEqual(pick(stored.find((p) => p.id === bia.id)), ['Bia', 'openai', 'gpt-4o', 'sk-bia']);
  });
});
