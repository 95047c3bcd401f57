'use strict';
// The instructions editor with markup made by the real web view: keystrokes and toolbar
// clicks in the wizard's editor, what the text box saves from them, the inert parse of
// the view's markup, and the code mode's height while the user types.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp, until } = require('./lib/app');

const ENTER = '\uE007';

describe('instructions editor in the real web view', () => {
  let app;

  before(async () => {
    app = await startApp();
    await app.execute(() => { location.href = 'setup.html'; });
    await app.waitFor(() => location.pathname === '/setup.html' && document.readyState === 'complete' &&
      document.querySelectorAll('#contextEditor .rich-editor-wysiwyg h2').length === 5, { message: 'wizard editor ready' });
  });
  after(async () => {
    if (app) await app.close();
  });

  // Real key presses into whatever has the focus.
  const keys = (text) => app.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]) }],
  });

  // A toolbar format as a click; heading entries open their drop-down first, the emoji
  // button is followed by the first emoji.
  async function format(name) {
    if (['h1', 'h2', 'h3', 'paragraph'].includes(name)) await app.click('#contextEditor [data-format="heading-menu"]');
    await app.click(`#contextEditor [data-format="${name}"]`);
    if (name === 'emoji') await app.click('#emojiPickerContext .emoji-btn');
  }

  test('what the visual view shows as separate lines is saved as separate lines', async () => {
    // [what, box value, selection start and end in the view's text (null: a caret), steps
    //  ("@format" or keys), the box afterwards]
    const cases = [
      ['Enter at the end of a heading', '## Sobre o Negócio\nSomos uma empresa.', 15, null,
        [ENTER + 'Atendemos em todo o Brasil.'], '## Sobre o Negócio\n\nAtendemos em todo o Brasil.\nSomos uma empresa.'],
      ['"Parágrafo" on a heading', '## Sobre\nSomos\n## Outro', 2, null, ['@paragraph'], 'Sobre\nSomos\n## Outro'],
      ['Enter inside a line', 'abc def', 3, null, [ENTER], 'abc\n def'],
      ['Enter after a numbered item', '1. um\ndepois', 5, null, [ENTER + 'dois'], '1. um\ndois\ndepois'],
      ['bold, then typing', 'Olá ', 4, null, ['@bold', 'forte'], 'Olá *forte*'],
      ['italic on a selection', 'Olá mundo', 4, 9, ['@italic'], 'Olá _mundo_'],
      ['strike on a selection', 'Olá mundo', 4, 9, ['@strike'], 'Olá ~mundo~'],
      ['h1 on a middle line', 'linha um\nlinha dois\nlinha três', 12, null, ['@h1'], 'linha um\n\n# linha dois\nlinha três'],
      ['h2 on a line before text', 'a\nb', 0, null, ['@h2'], '## a\nb'],
      ['h3 on the last line', 'a\nb', 2, null, ['@h3'], 'a\n\n### b'],
      ['rule, then typing', 'antes', 5, null, ['@hr', 'depois'], 'antes\n---\ndepois'],
      ['numbered item, then Enter', 'texto', 5, null, ['@ol', 'primeiro' + ENTER + 'segundo'], 'texto\n1. primeiro\nsegundo'],
      ['two bullets', 'texto', 5, null, ['@bullet', 'um' + ENTER, '@bullet', 'dois'], 'texto\n• um\n• dois'],
      ['emoji', 'abc', 3, null, ['@emoji'], 'abc😀'],
    ];
    for (const [what, value, start, end, steps, expected] of cases) {
      await app.execute((v, s, e) => {
        const ta = document.getElementById('agentContext');
        ta.value = v;
        triggerResize(ta);
        const view = document.querySelector('#contextEditor .rich-editor-wysiwyg');
        view.focus();
        // An offset in the view's text as a point in its text nodes.
        const point = (offset) => {
          const walker = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
          for (let n = walker.nextNode(); n; n = walker.nextNode()) {
            if (offset <= n.length) return [n, offset];
            offset -= n.length;
          }
          throw new Error('offset past the text');
        };
        const range = document.createRange();
        range.setStart(...point(s));
        if (e !== null) range.setEnd(...point(e));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      }, value, start, end);
      for (const step of steps) {
        if (step.startsWith('@')) await format(step.slice(1));
        else await keys(step);
      }
      const seen = await app.execute(() => {
        const ta = document.getElementById('agentContext');
        const view = document.querySelector('#contextEditor .rich-editor-wysiwyg');
        const lines = () => view.innerText.split('\n').filter((l) => l.trim() !== '');
        const typed = { html: view.innerHTML, lines: lines(), saved: ta.value };
        triggerResize(ta); // the saved text shown again, as on the next visit
        return { ...typed, reloaded: lines() };
      });
      assert.equal(seen.saved, expected, `${what}: ${seen.html}`);
      assert.deepEqual(seen.reloaded, seen.lines, `${what}: the saved text shows the same lines (${seen.html})`);
    }
  });

  test('the view\'s markup is read without running its handlers', async () => {
    const markdown = await app.execute(() => {
      const markup = (alt) => `<img src="nowhere.png" onerror="window.__editorProbe.push(this.alt)" alt="${alt}">texto`;
      window.__editorProbe = [];
      const read = htmlToMarkdown(markup('inert'));
      // The same markup in a detached element of the page runs the handler: the probe
      // works. Its image fails after the first one's would have.
      document.createElement('div').innerHTML = markup('live');
      return read;
    });
    assert.equal(markdown, 'texto');
    const probe = await app.waitFor(() => window.__editorProbe.includes('live') && window.__editorProbe,
      { message: 'the live markup ran its handler' });
    assert.deepEqual(probe, ['live']);
  });

  test('typing in code mode keeps a scrolling panel in place and the typed line in view', async () => {
    // The editor inside a scrolling panel, as the dashboard's pages hold it.
    await app.execute(() => {
      const ta = document.getElementById('agentContext');
      ta.value = DEFAULT_AI_INSTRUCTIONS;
      triggerResize(ta);
      const card = document.querySelector('.setup-container');
      const panel = document.createElement('div');
      panel.id = 'scrollPanel';
      panel.style.cssText = 'height: 600px; width: 700px; overflow: auto';
      card.parentNode.insertBefore(panel, card);
      panel.appendChild(card);
    });
    await app.click('#contextEditor [data-format="code"]');
    const state = () => app.execute(() => {
      const ta = document.getElementById('agentContext');
      const panel = document.getElementById('scrollPanel');
      return {
        panel: panel.scrollTop, box: ta.scrollTop, height: ta.offsetHeight,
        // How far the last text line of the box reaches below the panel's visible part.
        lineBelow: Math.round(ta.getBoundingClientRect().bottom - parseFloat(getComputedStyle(ta).paddingBottom) -
          panel.getBoundingClientRect().bottom),
        unscrolled: ta.scrollHeight - ta.clientHeight - ta.scrollTop,
      };
    });
    // The web view brings the caret into view after the key's own task: the state is
    // waited for, and the last one seen reported.
    const stateWhen = async (cond, what) => {
      let seen;
      try {
        return await until(async () => { seen = await state(); return cond(seen) && seen; }, { message: what });
      } catch (e) {
        return assert.fail(`${what}: ${JSON.stringify(seen)}`);
      }
    };

    // A box at its full height, the panel scrolled part way, the caret on a line in view.
    await app.execute(() => {
      const ta = document.getElementById('agentContext');
      const at = ta.value.split('\n').slice(0, 5).join('\n').length;
      ta.setSelectionRange(at, at);
      ta.scrollTop = 0;
      document.getElementById('scrollPanel').scrollTop = 100;
    });
    const start = await state();
    assert.equal(start.panel, 100);
    assert.equal(start.height, 500);
    for (const k of ['a', 'b', 'c', '\uE003']) {
      await keys(k);
      const now = await state();
      assert.deepEqual([now.panel, now.box, now.height], [100, 0, 500], `after the key ${JSON.stringify(k)}`);
    }

    // A growing box whose bottom sits at the panel's bottom: each new line stays in view.
    await app.execute(() => {
      const ta = document.getElementById('agentContext');
      ta.value = Array.from({ length: 8 }, (_, i) => 'linha ' + i).join('\n');
      ta.dispatchEvent(new Event('input'));
      ta.setSelectionRange(ta.value.length, ta.value.length);
      const panel = document.getElementById('scrollPanel');
      panel.scrollTop += ta.getBoundingClientRect().bottom - panel.getBoundingClientRect().bottom;
    });
    let last = await state();
    for (let i = 0; i < 4; i++) {
      await keys(ENTER + 'nova');
      // The caret is brought into view, so at most the line's leading may stay below.
      const grown = last.height;
      last = await stateWhen((now) => now.height > grown && now.lineBelow <= 5, `line ${i}: the box grows, the typed line in view`);
    }

    // At the greatest height the box scrolls itself to the typed line.
    await app.execute(() => {
      const ta = document.getElementById('agentContext');
      ta.value = Array.from({ length: 40 }, (_, i) => 'linha ' + i).join('\n');
      ta.dispatchEvent(new Event('input'));
      ta.setSelectionRange(ta.value.length, ta.value.length);
    });
    await keys(ENTER + 'fim');
    await stateWhen((full) => full.height === 500 && full.unscrolled < 16, 'the box at 500px, scrolled to the typed line');
  });
});
