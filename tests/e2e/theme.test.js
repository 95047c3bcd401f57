'use strict';
// The theme rules that page scripts rely on, as the real web view computes them: the
// `hidden` switch, the setup indicator's bar states and the primary button's hover.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp } = require('./lib/app');

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const PRIMARY = 'rgb(0, 76, 255)';
const SUCCESS = 'rgb(16, 185, 129)';
const BORDER = 'rgb(228, 228, 231)';
const SHADOW_LG = 'rgba(0, 0, 0, 0.1) 0px 10px 15px 0px, rgba(0, 0, 0, 0.05) 0px 4px 6px 0px';

describe('theme rules in the real web view', () => {
  let app;

  before(async () => {
    app = await startApp();
    // Samples on the login page, which loads the one style sheet.
    await app.execute(() => {
      document.body.insertAdjacentHTML('beforeend', `
        <div id="samples" style="position: fixed; left: 0; top: 0; width: 400px; z-index: 1000; background: #fff">
          <div class="hidden" id="inlineFlex" style="display: flex">a</div>
          <span class="hidden" id="inlineBlock" style="display: inline-block">b</span>
          <div class="step-content active hidden" id="activeStep">c</div>
          <button class="btn-primary hidden" id="hiddenButton">d</button>
          <div class="flex hidden" id="flexUtility">e</div>
          <div class="setup-steps">
            <div class="setup-step" id="barPlain"></div>
            <div class="setup-step active" id="barActive"></div>
            <div class="setup-step done" id="barDone"></div>
            <div class="setup-step active done" id="barBoth"></div>
            <div class="setup-step done active" id="barBothOtherOrder"></div>
          </div>
          <button class="btn-primary" id="enabledButton">Entrar</button>
          <button class="btn-primary" id="disabledButton" disabled>Entrar</button>
        </div>`);
    });
  });
  after(async () => {
    if (app) await app.close();
  });

  test('hidden wins over every display and removing it restores the own one', async () => {
    const ids = ['inlineFlex', 'inlineBlock', 'activeStep', 'hiddenButton', 'flexUtility'];
    const shown = await app.execute((ids) => ids.map((id) => getComputedStyle(document.getElementById(id)).display), ids);
    assert.deepEqual(shown, ids.map(() => 'none'));
    const restored = await app.execute((ids) => ids.map((id) => {
      const el = document.getElementById(id);
      el.classList.remove('hidden');
      const display = getComputedStyle(el).display;
      el.classList.add('hidden');
      return display;
    }), ids);
    assert.deepEqual(restored, ['flex', 'inline-block', 'block', 'flex', 'flex']);
  });

  test('a setup bar that is both active and done shows the success colour', async () => {
    const colours = await app.execute(() => Object.fromEntries(
      ['barPlain', 'barActive', 'barDone', 'barBoth', 'barBothOtherOrder']
        .map((id) => [id, getComputedStyle(document.getElementById(id)).backgroundColor])));
    assert.deepEqual(colours, {
      barPlain: BORDER, barActive: PRIMARY, barDone: SUCCESS, barBoth: SUCCESS, barBothOtherOrder: SUCCESS,
    });
  });

  test('a primary button lifts on hover, a disabled one only takes the shadow', async () => {
    const expected = {
      enabledButton: { hover: true, transform: 'matrix(1, 0, 0, 1, 0, -1)', shadow: SHADOW_LG, opacity: '1', cursor: 'pointer' },
      disabledButton: { hover: true, transform: 'none', shadow: SHADOW_LG, opacity: '0.6', cursor: 'not-allowed' },
    };
    const look = (id) => {
      const el = document.getElementById(id);
      const cs = getComputedStyle(el);
      return { hover: el.matches(':hover'), transform: cs.transform, shadow: cs.boxShadow, opacity: cs.opacity, cursor: cs.cursor };
    };
    const hovered = {};
    for (const id of ['enabledButton', 'disabledButton']) {
      await app.wd('POST', '/actions', {
        actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: await app.find('#' + id) }, x: 0, y: 0 }] }],
      });
      // Past the 0.2 s transition, which a loaded machine may begin late: waited for by
      // the look it ends in; what it shows when that does not come is what is checked.
      hovered[id] = await app.waitFor((id, want, look) => {
        const now = (0, eval)(look)(id);
        return JSON.stringify(now) === JSON.stringify(want) ? now : null;
      }, { message: `${id} hovered, its transition ended` }, id, expected[id], `(${look})`)
        .catch(() => app.execute((id, look) => (0, eval)(look)(id), id, `(${look})`));
    }
    assert.deepEqual(hovered, expected);
  });
});
