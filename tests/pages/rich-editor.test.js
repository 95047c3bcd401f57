// The instructions editor: the markdown dialect both ways, the toolbar, the two modes,
// the code-mode formats, the emoji picker and the default template.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SRC = path.join(__dirname, '..', '..', 'src');
const EDITOR_JS = fs.readFileSync(path.join(SRC, 'rich-editor.js'), 'utf8');

// The editor markup a page provides (the setup page's, trimmed to the editor).
const EDITOR_MARKUP = `
  <div class="rich-editor" id="contextEditor">
    <div class="rich-editor-toolbar">
      <button type="button" data-format="bold" title="Negrito"><b>B</b></button>
      <button type="button" data-format="italic" title="Itálico"><i>I</i></button>
      <button type="button" data-format="strike" title="Tachado"><s>S</s></button>
      <span class="toolbar-separator"></span>
      <button type="button" data-format="bullet" title="Lista com marcadores">•</button>
      <span class="toolbar-separator"></span>
      <div class="emoji-picker-container">
        <button type="button" data-format="emoji" title="Emojis" class="emoji-toggle-btn">☺</button>
        <div class="emoji-picker-dropdown" id="emojiPickerContext"></div>
      </div>
      <span class="toolbar-hint">Formatação WhatsApp</span>
    </div>
    <textarea id="agentContext"></textarea>
  </div>
  <div class="format-help"><code>*texto*</code> negrito</div>`;

// A page with the editor script, once its document has loaded (the editor sets itself up then).
async function page(body = EDITOR_MARKUP, value = '') {
  const html = `<!DOCTYPE html><html><body>${body}<script>${EDITOR_JS}</script></body></html>`;
  const dom = new JSDOM(html, { runScripts: 'dangerously', pretendToBeVisual: true });
  const w = dom.window;
  if (w.document.readyState === 'loading') await new Promise((r) => w.document.addEventListener('DOMContentLoaded', r));
  const editor = w.document.querySelector('.rich-editor');
  const ta = w.document.querySelector('textarea');
  if (value) {
    ta.value = value;
    w.triggerResize(ta);
  }
  return { w, doc: w.document, editor, ta, view: w.document.querySelector('.rich-editor-wysiwyg') };
}

// One window serves the pure conversions.
let w;
test.before(async () => {
  ({ w } = await page());
});

// Values built in the page's realm, as plain values of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('markdownToHtml follows the dialect line by line', async () => {
  const cases = [
    ['', ''],
    ['texto simples', 'texto simples'],
    ['*negrito* _itálico_ ~tachado~', '<strong>negrito</strong> <em>itálico</em> <del>tachado</del>'],
    ['* não é negrito *', '* não é negrito *'],
    ['*a *b', '*a *b'],
    ['*x*', '<strong>x</strong>'],
    ['**', '**'],
    ['*_ambos_*', '<strong><em>ambos</em></strong>'],
    ['_*ambos*_', '<em><strong>ambos</strong></em>'],
    ['~_*três*_~', '<del><em><strong>três</strong></em></del>'],
    ['# Título', '<h1>Título</h1>'],
    ['## *Seção* forte', '<h2><strong>Seção</strong> forte</h2>'],
    ['### Três', '<h3>Três</h3>'],
    ['#### Quatro', '#### Quatro'],
    ['#Colado', '#Colado'],
    ['## ', '## '],
    ['texto # não', 'texto # não'],
    ['---', '<hr>'],
    ['  ----  ', '<hr>'],
    ['--', '--'],
    ['--- x', '--- x'],
    ['1. Primeiro', '<div class="md-ol-item"><span class="md-ol-num">1.</span> Primeiro</div>'],
    ['12.  _doze_', '<div class="md-ol-item"><span class="md-ol-num">12.</span> <em>doze</em></div>'],
    ['1.5 litros', '1.5 litros'],
    ['• item com marcador', '• item com marcador'],
    ['a\nb', 'a<br>b'],
    ['a\n\nb', 'a<br><br>b'],
    ['# T\ntexto', '<h1>T</h1>texto'],
    ['texto\n---\nmais', 'texto<hr>mais'],
    ['1. um\ndepois', '<div class="md-ol-item"><span class="md-ol-num">1.</span> um</div>depois'],
    ['a < b & c > d', 'a &lt; b &amp; c &gt; d'],
    ['<b>não</b> é &amp;', '&lt;b&gt;não&lt;/b&gt; é &amp;amp;'],
    ['# <script>', '<h1>&lt;script&gt;</h1>'],
  ];
  for (const [md, html] of cases) assert.equal(w.markdownToHtml(md), html, JSON.stringify(md));
});

test('htmlToMarkdown reads the visual markup back', async () => {
  const cases = [
    ['', ''],
    ['texto', 'texto'],
    ['<strong>a</strong> <b>b</b> <em>c</em> <i>d</i> <del>e</del> <s>f</s> <strike>g</strike>', '*a* *b* _c_ _d_ ~e~ ~f~ ~g~'],
    ['<h1>T</h1><h2>S</h2>', '# T\n\n## S'],
    ['antes<h3>T</h3>depois', 'antes\n### T\ndepois'],
    ['<hr>texto', '---\ntexto'],
    ['a<br>b', 'a\nb'],
    ['a<br><br><br><br>b', 'a\n\nb'],
    // What the web view builds when the user presses Enter.
    ['linha<div>outra</div><div><br></div><div>fim</div>', 'linha\noutra\n\nfim'],
    ['<p>um</p><p>dois</p>', 'um\ndois'],
    // Enter at a heading's end, and "Parágrafo" on a heading: text after the division is its own line.
    ['<h2>Sobre</h2><div>Atendemos em todo o Brasil.</div>Somos uma empresa.', '## Sobre\n\nAtendemos em todo o Brasil.\nSomos uma empresa.'],
    ['<div>Sobre</div>Somos<h2>Outro</h2>', 'Sobre\nSomos\n## Outro'],
    ['<p>um</p>dois', 'um\ndois'],
    ['<div>um</div><b>dois</b> três', 'um\n*dois* três'],
    ['<div>um</div><br>dois', 'um\n\ndois'],
    ['<div><div>dentro</div></div>fora', 'dentro\nfora'],
    ['<div class="md-ol-item"><span class="md-ol-num">1.</span> um</div>texto', '1. um\ntexto'],
    ['<div class="md-ol-item"><span class="md-ol-num">1.</span> um</div><br>x', '1. um\n\nx'],
    ['<div class="md-ol-item"><span class="md-ol-num">1.</span> um</div><strong>x</strong>', '1. um\n*x*'],
    ['<div class="md-ol-item"><span class="md-ol-num">1.</span> a</div><div class="md-ol-item"><span class="md-ol-num">2.</span> b</div>', '1. a\n2. b'],
    ['<span style="color:red">cor</span> <u>sub</u>', 'cor sub'],
    ['a &lt; b &amp;&amp; c &gt; d', 'a < b && c > d'],
    ['  <br> meio <br>  ', 'meio'],
  ];
  for (const [html, md] of cases) assert.equal(w.htmlToMarkdown(html), md, JSON.stringify(html));
});

test('htmlToMarkdown parses in an inert document', async () => {
  // A custom element defined in the page is built when markup is parsed into the page's
  // own document, even detached: the same way markup there could run code.
  const { w: win } = await page();
  let built = 0;
  win.customElements.define('x-probe', class extends win.HTMLElement {
    constructor() {
      super();
      built++;
    }
  });
  assert.equal(win.htmlToMarkdown('<x-probe>a<b>b</b></x-probe><img src="x" onerror="alert(1)">'), 'a*b*');
  assert.equal(built, 0);
});

test('markdown shown in the visual view converts back as the round trip promises', async () => {
  const cases = [
    ['*negrito* _itálico_ ~tachado~', null],
    ['* com blanks * ficam', null],
    ['# Um\n## Dois', '# Um\n\n## Dois'],
    ['# Um\n---\n1. item', '# Um\n\n---\n\n1. item'],
    ['texto\n\n\n\nmais', 'texto\n\nmais'],
    ['\n\n  início e fim  \n\n', 'início e fim'],
    ['1. um\ndepois', null],
    ['1. um\n2. dois\n3. três', null],
    ['## Seção\n• a\n• b\n\n## Outra\ntexto', null],
    ['texto\n---\nmais', null],
    ['a < b > c & d', null],
    ['<script>alert(1)</script> &amp;', null],
    ['#### quatro\n#colado\n--', null],
  ];
  for (const [md, expected] of cases) {
    assert.equal(w.htmlToMarkdown(w.markdownToHtml(md)), expected === null ? md : expected, JSON.stringify(md));
  }
});

test('the default template has five level-2 sections of the stated sizes', async () => {
  const t = w.DEFAULT_AI_INSTRUCTIONS;
  const lines = t.split('\n');
  assert.equal(lines.length, 28);
  const sections = t.split('\n\n').map((s) => s.split('\n'));
  assert.deepEqual(
    sections.map((s) => s[0]),
    ['## Sobre o Negócio', '## Horário de Atendimento', '## Diretrizes de Atendimento', '## Informações Importantes', '## O que NÃO fazer'],
  );
  assert.deepEqual(sections.map((s) => s.length - 1), [1, 3, 6, 4, 5]);
  for (const s of sections.slice(1)) for (const line of s.slice(1)) assert.match(line, /^• \S/);
  assert.equal((w.markdownToHtml(t).match(/<h2>/g) || []).length, 5);
  assert.equal(w.htmlToMarkdown(w.markdownToHtml(t)), t, 'the template survives the visual view unchanged');
});

test('the emoji table has five titled groups of sixteen', async () => {
  assert.deepEqual(
    plain(w.EMOJI_DATA.map((g) => g.category)),
    ['😀 Sorrisos', '🤝 Gestos', '❤️ Símbolos', '🛒 Negócios', '🎉 Diversos'],
  );
  for (const g of w.EMOJI_DATA) assert.equal(g.emojis.length, 16, g.category);
  assert.equal(new Set(w.EMOJI_DATA.flatMap((g) => g.emojis)).size, 80);
});

test('set-up completes the toolbar once and starts in the visual mode', async () => {
  const { w: win, doc, editor, ta, view } = await page(EDITOR_MARKUP, '# Olá\n*forte*');
  const toolbar = editor.querySelector('.rich-editor-toolbar');
  const sequence = [...toolbar.children].map((el) =>
    el.classList.contains('toolbar-separator') ? '|' : el.classList.contains('toolbar-hint') ? 'hint'
      : el.querySelector('[data-format]') ? el.querySelector('[data-format]').getAttribute('data-format')
        : el.getAttribute('data-format'));
  assert.deepEqual(sequence, ['heading-menu', '|', 'bold', 'italic', 'strike', '|', 'bullet', '|', 'emoji', 'ol', 'hr', '|', 'code', 'hint']);
  const titles = Object.fromEntries([...toolbar.querySelectorAll('[data-format]')].map((b) => [b.getAttribute('data-format'), b.title]));
  assert.equal(titles['heading-menu'], 'Títulos');
  assert.equal(titles.ol, 'Lista numerada');
  assert.equal(titles.hr, 'Linha horizontal (---)');
  assert.equal(titles.code, 'Editar código markdown');
  assert.deepEqual(
    [...toolbar.querySelectorAll('.heading-picker-dropdown [data-format]')].map((b) => [b.getAttribute('data-format'), b.textContent.trim()]),
    [['h1', 'H1 Título 1'], ['h2', 'H2 Título 2'], ['h3', 'H3 Título 3'], ['paragraph', '¶ Parágrafo']],
  );

  assert.equal(ta.style.display, 'none');
  assert.equal(view.getAttribute('role'), 'textbox');
  assert.equal(view.getAttribute('contenteditable'), 'true');
  assert.equal(view.previousElementSibling, ta);
  assert.equal(view.innerHTML, '<h1>Olá</h1><strong>forte</strong>');
  assert.equal(doc.querySelector('.format-help').style.display, 'none');

  win.initRichEditors();
  assert.equal(doc.querySelectorAll('.rich-editor-wysiwyg').length, 1, 'a second run leaves the box alone');
  assert.equal(toolbar.querySelectorAll('[data-format="code"]').length, 1);
});

test('an empty box shows a single line break and typing in the view rewrites the box', async () => {
  const { w: win, ta, view } = await page();
  assert.equal(view.innerHTML, '<br>');
  view.innerHTML = 'Oi <b>mundo</b><div>1 &lt; 2</div>';
  view.dispatchEvent(new win.Event('input', { bubbles: true }));
  assert.equal(ta.value, 'Oi *mundo*\n1 < 2');
});

test('the code button switches modes, hint, title and help line', async () => {
  const { w: win, doc, editor, ta, view } = await page(EDITOR_MARKUP, 'a < b');
  const codeBtn = editor.querySelector('[data-format="code"]');
  const hint = editor.querySelector('.toolbar-hint');
  view.innerHTML = '<strong>novo</strong> &amp; texto';
  codeBtn.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(editor.classList.contains('code-mode'));
  assert.equal(ta.value, '*novo* & texto', 'entering code mode takes the visual view first');
  assert.equal(ta.style.display, '');
  assert.equal(view.style.display, 'none');
  assert.equal(doc.activeElement, ta);
  assert.ok(codeBtn.classList.contains('active'));
  assert.equal(codeBtn.title, 'Voltar ao modo visual');
  assert.equal(hint.textContent, '*negrito*  _itálico_  ~tachado~');
  assert.equal(doc.querySelector('.format-help').style.display, '');

  ta.value = '## Código <tag> & fim';
  codeBtn.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(!editor.classList.contains('code-mode'));
  assert.equal(view.innerHTML, '<h2>Código &lt;tag&gt; &amp; fim</h2>');
  assert.equal(view.textContent, 'Código <tag> & fim');
  assert.equal(codeBtn.title, 'Editar código markdown');
  assert.ok(!codeBtn.classList.contains('active'));
  assert.equal(hint.textContent, 'Formatação WhatsApp');
  assert.equal(doc.querySelector('.format-help').style.display, 'none');
});

test('code-mode formats edit the box as the table says', async () => {
  // [what, value, selection start, selection end, format, value after, selection after]
  const cases = [
    ['bold without selection', 'ab', 1, 1, 'bold', 'a*texto*b', [2, 7]],
    ['italic wraps the selection', 'um dois', 3, 7, 'italic', 'um _dois_', [3, 9]],
    ['strike wraps the selection', 'x', 0, 1, 'strike', '~x~', [0, 3]],
    ['h2 on a level-1 heading', 'a\n# Título\nb', 4, 4, 'h2', 'a\n## Título\nb', [11, 11]],
    ['h1 on plain text', 'texto', 2, 2, 'h1', '# texto', [7, 7]],
    ['h3 on the first line', '##   x\ny', 0, 0, 'h3', '### x\ny', [5, 5]],
    ['paragraph removes the marker', 'a\n### T', 5, 5, 'paragraph', 'a\nT', [3, 3]],
    ['hr after text breaks the line', 'abc', 3, 3, 'hr', 'abc\n---\n', [8, 8]],
    ['hr on a blank line', 'abc\n', 4, 4, 'hr', 'abc\n---\n', [8, 8]],
    ['hr replaces the selection', 'a XX b', 2, 4, 'hr', 'a \n---\n b', [7, 7]],
    ['ol after text', 'abc', 3, 3, 'ol', 'abc\n1. ', [7, 7]],
    ['ol on an empty box', '', 0, 0, 'ol', '1. ', [3, 3]],
    ['bullet on a blank line', 'a\n', 2, 2, 'bullet', 'a\n• ', [4, 4]],
    ['bullet after text', 'a', 1, 1, 'bullet', 'a\n• ', [4, 4]],
    ['bullet over three lines', ' um \n\n• dois', 0, 12, 'bullet', '• um\n\n• dois', [0, 12]],
    ['unknown format does nothing', 'abc', 1, 2, 'underline', 'abc', [1, 2]],
  ];
  const { w: win, editor, ta } = await page();
  win.activateCodeMode(editor);
  for (const [what, value, s, e, format, after, sel] of cases) {
    ta.value = value;
    ta.setSelectionRange(s, e);
    let inputs = 0;
    const count = () => inputs++;
    ta.addEventListener('input', count);
    win.applyCodeFormat(ta, format);
    ta.removeEventListener('input', count);
    assert.equal(ta.value, after, what);
    assert.deepEqual([ta.selectionStart, ta.selectionEnd], sel, what);
    assert.equal(inputs, format === 'underline' ? 0 : 1, what + ': one input event');
  }
});

test('toolbar clicks apply formats in code mode and keep the focus on mouse-down', async () => {
  const { w: win, editor, ta } = await page(EDITOR_MARKUP, 'palavra');
  win.activateCodeMode(editor);
  ta.setSelectionRange(0, 7);
  const bold = editor.querySelector('[data-format="bold"]');
  const down = new win.MouseEvent('mousedown', { bubbles: true, cancelable: true });
  bold.dispatchEvent(down);
  assert.ok(down.defaultPrevented);
  bold.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.equal(ta.value, '*palavra*');
  // A heading entry applies its format and closes the heading drop-down.
  const menu = editor.querySelector('.heading-picker-dropdown');
  editor.querySelector('[data-format="heading-menu"]').dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(menu.classList.contains('open'));
  ta.setSelectionRange(3, 3);
  menu.querySelector('[data-format="h3"]').dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.equal(ta.value, '### *palavra*');
  assert.ok(!menu.classList.contains('open'));
});

test('the emoji picker inserts at the caret and drop-downs close one another', async () => {
  const { w: win, doc, editor, ta, view } = await page(EDITOR_MARKUP, 'olá mundo');
  const dropdown = doc.getElementById('emojiPickerContext');
  assert.deepEqual([...dropdown.querySelectorAll('.emoji-category')].map((c) => c.textContent), plain(w.EMOJI_DATA.map((g) => g.category)));
  assert.equal(dropdown.querySelectorAll('.emoji-grid').length, 5);
  assert.equal(dropdown.querySelectorAll('.emoji-btn').length, 80);

  const emojiBtn = editor.querySelector('[data-format="emoji"]');
  const headingBtn = editor.querySelector('[data-format="heading-menu"]');
  const headings = editor.querySelector('.heading-picker-dropdown');
  emojiBtn.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(dropdown.classList.contains('open'));
  headingBtn.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(headings.classList.contains('open'));
  assert.ok(!dropdown.classList.contains('open'), 'opening one closes the other');
  doc.body.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.ok(!headings.classList.contains('open'), 'a click outside closes it');

  win.activateCodeMode(editor);
  ta.setSelectionRange(4, 9);
  emojiBtn.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  const rocket = [...dropdown.querySelectorAll('.emoji-btn')].find((b) => b.textContent === '🚀');
  rocket.dispatchEvent(new win.MouseEvent('click', { bubbles: true }));
  assert.equal(ta.value, 'olá 🚀');
  assert.equal(ta.selectionStart, 4 + '🚀'.length);
  assert.ok(!dropdown.classList.contains('open'));

  // In the visual view the emoji lands in the view and reaches the box.
  win.activateWysiwygMode(editor);
  const text = view.firstChild;
  win.getSelection().collapse(text, 'olá'.length);
  win.insertEmoji(editor, '✅');
  assert.equal(ta.value, 'olá✅ 🚀');
  assert.ok(view.textContent.includes('✅'));
});

test('the box height follows its content between 100 and 500 px', async () => {
  const { w: win, editor, ta } = await page();
  win.activateCodeMode(editor);
  let content = 0;
  Object.defineProperty(ta, 'scrollHeight', { get: () => content });
  const heights = [[0, '100px', 'hidden'], [240, '240px', 'hidden'], [40 * 22, '500px', 'auto']];
  for (const [h, height, overflow] of heights) {
    content = h;
    ta.dispatchEvent(new win.Event('input'));
    assert.equal(ta.style.height, height);
    assert.equal(ta.style.overflowY, overflow);
  }
});

test('triggerResize shows a value set from code, but not over the code mode', async () => {
  const { w: win, editor, ta, view } = await page();
  ta.value = '## Nova seção';
  win.triggerResize(ta);
  assert.equal(view.innerHTML, '<h2>Nova seção</h2>');
  win.activateCodeMode(editor);
  ta.value = 'em código';
  win.triggerResize(ta);
  assert.equal(view.innerHTML, '<h2>Nova seção</h2>');
  assert.equal(ta.value, 'em código');
});

test('bullet in the visual view breaks the line only after text', async () => {
  // [what, box value, text node of the caret (index among the view's text nodes), offset, box after]
  const cases = [
    ['after text', 'abc', 0, 3, 'abc\n•'],
    ['after a lone bullet', '• ', 0, 2, '• •'],
    ['after formatted text on the same line', 'x *b* c', 2, 0, 'x *b*\n•  c'],
    ['at the start of the line after a break', 'a *b*\nc', 2, 0, 'a *b*\n• c'],
    ['at the start of the line after a heading', '# T\nc', 1, 0, '# T\n• c'],
  ];
  for (const [what, value, index, offset, after] of cases) {
    const { w: win, doc, editor, ta, view } = await page(EDITOR_MARKUP, value);
    const walker = doc.createTreeWalker(view, win.NodeFilter.SHOW_TEXT);
    const texts = [];
    while (walker.nextNode()) texts.push(walker.currentNode);
    win.getSelection().collapse(texts[index], offset);
    win.applyWysiwygFormat(editor, 'bullet');
    assert.equal(ta.value, after, what);
  }
});
