'use strict';
// The first-run wizard in the real window: the first sign-in against the ERP fake
// leads to it, its three steps create the first agent (API key protected on disk) and
// open the dashboard; the next sign-in goes straight to the dashboard.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startApp, freePort } = require('./lib/app');
const { startErpFakeWhenFree, DEMO_ACCOUNT } = require('../fakes/erp');

const SHOTS = path.join(os.tmpdir(), 'zelvo-e2e');
const API_KEY = 'AIzaSyE2E-Wizard-Key-0123456789abcdef';

describe('setup wizard', () => {
  let app;
  let erp;

  before(async () => {
    erp = await startErpFakeWhenFree();
    app = await startApp({ env: { ZELVO_GATEWAY_PORT: String(await freePort()) } });
  });
  after(async () => {
    if (app) await app.close();
    if (erp) await erp.close();
  });

  async function signIn() {
    await app.waitFor(() => location.pathname === '/login.html' && document.readyState === 'complete' &&
      !!window.morlaneAI && document.activeElement === document.getElementById('email'), { message: 'login page ready' });
    await app.type('#email', DEMO_ACCOUNT.email);
    await app.type('#password', DEMO_ACCOUNT.password);
    await app.click('#loginBtn');
  }

  // Which step panel is shown, and what the three bars say.
  const steps = () => app.execute(() => ({
    shown: [1, 2, 3].filter((i) => getComputedStyle(document.getElementById('step' + i)).display !== 'none'),
    bars: [1, 2, 3].map((i) => {
      const c = document.getElementById('stepIndicator' + i).classList;
      return c.contains('done') ? 'done' : c.contains('active') ? 'active' : '-';
    }),
    error: getComputedStyle(document.getElementById('setupError')).display === 'none'
      ? null : document.getElementById('setupErrorText').textContent,
  }));

  async function shot(name) {
    // The step's fade-in ended.
    await app.waitFor(() => document.getAnimations().every((a) => a.playState !== 'running'), { message: 'fade-in ended' });
    const file = await app.screenshot(path.join(SHOTS, name));
    assert.ok(fs.statSync(file).size > 5000, file);
  }

  test('the first sign-in opens the wizard with the template formatted', async () => {
    await signIn();
    await app.waitFor(() => location.pathname === '/setup.html' && document.readyState === 'complete' &&
      document.querySelectorAll('#contextEditor .rich-editor-wysiwyg h2').length === 5, { message: 'wizard ready' });
    assert.equal(await app.title(), 'Zelvo+ - Configuração Inicial');
    const view = await app.execute(() => {
      const v = document.querySelector('#contextEditor .rich-editor-wysiwyg');
      return {
        headings: [...v.querySelectorAll('h2')].map((h) => [h.textContent, getComputedStyle(h).fontSize]),
        boxHidden: getComputedStyle(document.getElementById('agentContext')).display === 'none',
        boxIsTemplate: document.getElementById('agentContext').value === DEFAULT_AI_INSTRUCTIONS,
        name: document.getElementById('agentName').value,
        role: document.getElementById('agentRole').value,
      };
    });
    assert.deepEqual(view.headings.map((h) => h[0]),
      ['Sobre o Negócio', 'Horário de Atendimento', 'Diretrizes de Atendimento', 'Informações Importantes', 'O que NÃO fazer']);
    assert.ok(view.headings.every((h) => h[1] === '18px'));
    assert.equal(view.boxHidden, true);
    assert.equal(view.boxIsTemplate, true);
    assert.deepEqual([view.name, view.role], ['Assistente', 'Atendente de vendas']);
    assert.deepEqual(await steps(), { shown: [1], bars: ['active', '-', '-'], error: null });
    await shot('setup-step1.png');
  });

  // Runs in the page: whether the shown step's buttons lie whole inside the window and
  // take a click at their centre, the page itself unscrolled, both at the step's top and
  // scrolled to its end; and whether its last field then shows whole above the buttons.
  function stepFits() {
    const step = document.querySelector('.step-content.active');
    const actions = step.querySelector('.setup-actions');
    const view = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    const inside = (r, o) => r.top >= o.top - 0.5 && r.left >= o.left - 0.5 && r.bottom <= o.bottom + 0.5 && r.right <= o.right + 0.5;
    const problems = [];
    const page = document.scrollingElement;
    if (page.scrollHeight > page.clientHeight + 1) problems.push(`the page scrolls (${page.scrollHeight} > ${page.clientHeight})`);
    const buttons = (where) => {
      for (const button of actions.querySelectorAll('button')) {
        const r = button.getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        const name = `"${button.textContent.trim()}" ${where}`;
        if (!inside(r, view)) problems.push(`${name} outside the window (bottom ${Math.round(r.bottom)} of ${innerHeight})`);
        else if (!hit || !button.contains(hit)) problems.push(`${name} covered`);
      }
    };
    buttons('at the top');
    step.scrollTop = step.scrollHeight;
    buttons('at the end');
    const last = actions.previousElementSibling.getBoundingClientRect();
    const foot = actions.getBoundingClientRect().top;
    if (last.bottom > Math.min(foot, innerHeight) + 0.5) problems.push(`the last field ends at ${Math.round(last.bottom)}, below the buttons at ${Math.round(foot)}`);
    step.scrollTop = 0;
    return problems;
  }

  test('each step fits the window at 1280×860 and 900×650, or scrolls its fields with the buttons in view', async () => {
    const initial = await app.windowRect();
    const problems = [];
    const check = async (what) => {
      await app.waitFor(() => document.querySelector('.step-content.active').getAnimations({ subtree: true })
        .every((a) => a.playState !== 'running'), { message: `${what}: the step shown` });
      problems.push(...(await app.execute(stepFits)).map((p) => `${what}: ${p}`));
    };
    try {
      for (const [width, height] of [[1280, 860], [900, 650]]) {
        const size = await app.wd('POST', '/window/rect', { width, height });
        assert.deepEqual([size.width, size.height], [width, height]);
        await app.waitFor((w, h) => innerWidth === w && innerHeight <= h, { message: 'viewport resized' }, width, height);
        const at = `${width}×${height}`;
        await check(`${at} step 1`);
        await shot(`setup-step1-${width}x${height}.png`);
        // The code mode's box at its greatest height, and the error box shown under the buttons.
        await app.click('#contextEditor [data-format="code"]');
        await app.execute(() => showError('Informe o nome do agente.'));
        await check(`${at} step 1, code mode and an error`);
        await app.execute(() => hideError());
        await app.click('#contextEditor [data-format="code"]');
        await app.click('#step1 [data-goto-step="2"]');
        await check(`${at} step 2`);
        await app.click('#step2 [data-goto-step="3"]');
        await check(`${at} step 3`);
        await app.click('#step3 [data-goto-step="2"]');
        await app.click('#step2 [data-goto-step="1"]');
      }
    } finally {
      await app.wd('POST', '/window/rect', { width: initial.width, height: initial.height });
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(await steps(), { shown: [1], bars: ['active', '-', '-'], error: null });
  });

  test('the instructions editor formats in the real web view', async () => {
    const result = await app.execute(() => {
      const ta = document.getElementById('agentContext');
      ta.value = 'Olá cliente\n## Regras';
      triggerResize(ta);
      const view = document.querySelector('#contextEditor .rich-editor-wysiwyg');
      view.focus();
      const range = document.createRange();
      range.setStart(view.firstChild, 4);
      range.setEnd(view.firstChild, 11);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return view.innerHTML;
    });
    assert.equal(result, 'Olá cliente<h2>Regras</h2>');
    await app.click('#contextEditor [data-format="bold"]');
    await app.click('#contextEditor [data-format="strike"]');
    assert.equal(await app.execute(() => document.getElementById('agentContext').value), 'Olá *~cliente~*\n## Regras');

    // Code mode: raw text, help line, automatic height.
    await app.click('#contextEditor [data-format="code"]');
    const code = await app.execute(() => {
      const ta = document.getElementById('agentContext');
      const sizes = [];
      for (const lines of [40, 0]) {
        ta.value = Array.from({ length: lines }, (_, i) => 'linha ' + i).join('\n');
        ta.dispatchEvent(new Event('input'));
        sizes.push([ta.offsetHeight, ta.scrollHeight > ta.clientHeight]);
      }
      ta.value = 'a < b & c > d\n### *Fim*';
      ta.dispatchEvent(new Event('input'));
      return {
        sizes,
        help: getComputedStyle(document.querySelector('.format-help')).display,
        hint: document.querySelector('#contextEditor .toolbar-hint').textContent,
        focused: document.activeElement === ta,
      };
    });
    assert.deepEqual(code.sizes, [[500, true], [100, false]]);
    assert.notEqual(code.help, 'none');
    assert.equal(code.hint, '*negrito*  _itálico_  ~tachado~');
    assert.equal(code.focused, true);
    await app.click('#contextEditor [data-format="code"]');
    assert.equal(await app.execute(() => document.querySelector('#contextEditor .rich-editor-wysiwyg').innerHTML),
      'a &lt; b &amp; c &gt; d<h3><strong>Fim</strong></h3>');
  });

  test('finishing without a key routes to step 2; the vendor switch swaps the models', async () => {
    for (const css of ['#agentName']) await app.wd('POST', `/element/${await app.find(css)}/clear`, {});
    await app.type('#agentName', 'Ana Paula');
    await app.click('#step1 [data-goto-step="2"]');
    await app.click('#step2 [data-goto-step="3"]');
    await app.click('#finishSetup');
    assert.deepEqual(await steps(), { shown: [2], bars: ['done', 'active', '-'], error: 'Informe a chave da API da IA.' });

    await app.click('#aiEngine option[value="gemini"]');
    const models = await app.execute(() => ({
      values: [...document.getElementById('aiModel').options].map((o) => o.value),
      chosen: document.getElementById('aiModel').value,
      link: document.getElementById('aiPlatformLink').textContent,
    }));
    assert.deepEqual(models, {
      values: ['gemini-2.0-flash', 'gemini-1.5-pro', 'gemini-1.5-flash'], chosen: 'gemini-2.0-flash', link: 'aistudio.google.com',
    });
    await app.click('#aiModel option[value="gemini-1.5-flash"]');
    await app.type('#aiApiKey', API_KEY);
    assert.equal(await app.execute(() => document.getElementById('aiApiKey').type), 'password');
    await shot('setup-step2.png');
  });

  test('step 3 saves the agent and the dashboard opens', async () => {
    await app.click('#step2 [data-goto-step="3"]');
    assert.deepEqual(await steps(), { shown: [3], bars: ['done', 'done', 'active'], error: null });
    await app.click('.setup-toggle');
    assert.equal(await app.execute(() => document.getElementById('erpConnected').checked), true);
    await shot('setup-step3.png');
    const context = await app.execute(() => document.getElementById('agentContext').value);

    await app.click('#finishSetup');
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete',
      { message: 'dashboard after the wizard' });

    const listed = await app.invoke('get_all_agent_profiles', {});
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.equal(listed.value.length, 1);
    const agent = listed.value[0];
    assert.deepEqual(
      Object.fromEntries(Object.entries(agent).filter(([k]) => !['created_at', 'updated_at'].includes(k))),
      {
        id: 1, name: 'Ana Paula', role: 'Atendente de vendas', context, ai_engine: 'gemini', ai_model: 'gemini-1.5-flash',
        ai_api_key: API_KEY, greeting_message: '', erp_connected: true, response_delay: 5, context_window_minutes: 60,
        media_recognition: false, name_prefix_enabled: false,
      },
    );
    assert.match(agent.created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    // The key is on disk only in its protected form.
    const db = fs.readFileSync(path.join(app.appData, 'morlane_ai.db'));
    assert.equal(db.indexOf(API_KEY), -1, 'the database file holds the API key in clear');
    const keyFile = fs.statSync(path.join(app.appData, 'data-protection.key'));
    assert.equal(keyFile.mode & 0o777, 0o600);
  });

  test('the next sign-in goes straight to the dashboard', async () => {
    const out = await app.settle(() => window.morlaneAI.logout());
    assert.equal(out.ok, true, JSON.stringify(out));
    await app.execute(() => window.morlaneAI.navigate('login'));
    await app.waitFor(() => location.pathname === '/login.html' && document.readyState === 'complete',
      { message: 'login page' });
    const before = await app.execute(() => history.length);
    await signIn();
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete',
      { message: 'dashboard after the second sign-in' });
    assert.equal(await app.execute(() => history.length), before + 1, 'no page between the login page and the dashboard');
    assert.equal((await app.invoke('get_all_agent_profiles', {})).value.length, 1, 'no second agent');
  });
});
