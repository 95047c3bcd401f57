// Instructions editor: turns a plain text box inside a `.rich-editor` container into
// a visual editor for the WhatsApp-style markdown dialect, with a code mode that shows
// the raw text. The text box always holds the markdown; pages read and write only it.

var DEFAULT_AI_INSTRUCTIONS = [
  '## Sobre o Negócio',
  'Somos uma empresa focada em oferecer os melhores produtos e serviços para nossos clientes.',
  '',
  '## Horário de Atendimento',
  '• Segunda a Sexta: 08:00 às 18:00',
  '• Sábado: 08:00 às 12:00',
  '• Domingos e feriados: Fechado',
  '',
  '## Diretrizes de Atendimento',
  '• Seja sempre cordial, educado e profissional',
  '• Responda de forma clara, objetiva e completa',
  '• Ofereça soluções e alternativas ao cliente',
  '• Tire dúvidas sobre produtos, preços e disponibilidade',
  '• Conduza o cliente a finalizar a compra quando houver interesse',
  '• Encaminhe dúvidas complexas e reclamações para um atendente humano',
  '',
  '## Informações Importantes',
  '• Formas de pagamento: PIX, cartão de crédito ou débito e boleto',
  '• Prazo de entrega: consulte conforme a sua localização',
  '• Trocas em até 7 dias após o recebimento',
  '• Garantia conforme a política de cada produto',
  '',
  '## O que NÃO fazer',
  '• Não forneça informações das quais não tenha certeza',
  '• Não faça promessas que não possa cumprir',
  '• Não discuta assuntos fora do contexto do negócio',
  '• Não envie links externos ou de concorrentes',
  '• Não compartilhe dados sensíveis de outros clientes',
].join('\n');

var EMOJI_DATA = [
  {
    category: '😀 Sorrisos',
    emojis: ['😀', '😃', '😄', '😁', '😆', '😊', '🙂', '😉', '😇', '😍', '🥰', '😎', '🤩', '😅', '😂', '🤗'],
  },
  {
    category: '🤝 Gestos',
    emojis: ['👍', '👎', '👌', '✌️', '🤞', '👏', '🙌', '🙏', '🤝', '👋', '✋', '👊', '💪', '👉', '👈', '☝️'],
  },
  {
    category: '❤️ Símbolos',
    emojis: ['❤️', '🧡', '💛', '💚', '💙', '💜', '✅', '❌', '⚠️', '❗', '❓', '⭐', '🌟', '🔥', '💡', '📌'],
  },
  {
    category: '🛒 Negócios',
    emojis: ['🛒', '💰', '💳', '📦', '🏪', '📈', '📊', '🎯', '🏷️', '💼', '📱', '💻', '📋', '📎', '⏰', '📅'],
  },
  {
    category: '🎉 Diversos',
    emojis: ['🎉', '🎊', '🥳', '🎁', '🔔', '📢', '💬', '📧', '✨', '🌈', '☀️', '🌙', '🍕', '☕', '🚀', '🏆'],
  },
];

var RICH_EDITOR_HINT_VISUAL = 'Formatação WhatsApp';
var RICH_EDITOR_HINT_CODE = '*negrito*  _itálico_  ~tachado~';
var RICH_EDITOR_MIN_HEIGHT = 100;
var RICH_EDITOR_MAX_HEIGHT = 500;

// ---- markdown dialect -------------------------------------------------------------

function escapeMarkdownText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Bold, then italic, then strike, each over the previous result, so different marks
// nest. A mark pair needs non-blank text right inside both marks.
function applyInlineFormat(text) {
  return text
    .replace(/\*([^*\s](?:[^*]*[^*\s])?)\*/g, '<strong>$1</strong>')
    .replace(/_([^_\s](?:[^_]*[^_\s])?)_/g, '<em>$1</em>')
    .replace(/~([^~\s](?:[^~]*[^~\s])?)~/g, '<del>$1</del>');
}

function markdownToHtml(text) {
  if (!text) return '';
  var pieces = text.split('\n').map(function (line) {
    var escaped = escapeMarkdownText(line);
    if (/^\s*-{3,}\s*$/.test(escaped)) return { block: true, html: '<hr>' };
    var heading = /^(#{1,3})\s+(\S.*)$/s.exec(escaped);
    if (heading) {
      var level = heading[1].length;
      return { block: true, html: '<h' + level + '>' + applyInlineFormat(heading[2]) + '</h' + level + '>' };
    }
    var numbered = /^(\d+)\.\s+(\S.*)$/s.exec(escaped);
    if (numbered) {
      return {
        block: true,
        html:
          '<div class="md-ol-item"><span class="md-ol-num">' + numbered[1] + '.</span> ' +
          applyInlineFormat(numbered[2]) + '</div>',
      };
    }
    return { block: false, html: applyInlineFormat(escaped) };
  });
  var html = '';
  for (var i = 0; i < pieces.length; i++) {
    if (i > 0 && !pieces[i - 1].block && !pieces[i].block) html += '<br>';
    html += pieces[i].html;
  }
  return html;
}

var MARKDOWN_BLOCK_TAGS = { div: true, p: true, h1: true, h2: true, h3: true, hr: true };

function markdownOfChildren(node) {
  var out = '';
  var kids = node.childNodes;
  for (var i = 0; i < kids.length; i++) out += markdownOfNode(kids[i], i === 0, kids[i + 1] || null);
  return out;
}

function markdownOfNode(node, first, next) {
  if (node.nodeType === 3) return node.nodeValue;
  if (node.nodeType !== 1) return '';
  var tag = node.nodeName.toLowerCase();
  var lead = first ? '' : '\n';
  switch (tag) {
    case 'strong':
    case 'b':
      return '*' + markdownOfChildren(node) + '*';
    case 'em':
    case 'i':
      return '_' + markdownOfChildren(node) + '_';
    case 'del':
    case 's':
    case 'strike':
      return '~' + markdownOfChildren(node) + '~';
    case 'h1':
    case 'h2':
    case 'h3':
      return lead + '#'.repeat(Number(tag[1])) + ' ' + markdownOfChildren(node) + '\n';
    case 'hr':
      return lead + '---\n';
    case 'br':
      return '\n';
    case 'div':
    case 'p': {
      var out = lead + markdownOfChildren(node);
      // The view starts a new line after any block, so text that follows one (as after the
      // division the web view adds on Enter at a heading's end) keeps a line of its own.
      if (next && (next.nodeType === 3 || (next.nodeType === 1 && !MARKDOWN_BLOCK_TAGS[next.nodeName.toLowerCase()]))) {
        out += '\n';
      }
      return out;
    }
    default:
      return markdownOfChildren(node);
  }
}

function htmlToMarkdown(html) {
  // An inert document: parsing there loads nothing and runs no handler of the markup.
  var root = document.implementation.createHTMLDocument('').body;
  root.innerHTML = html || '';
  return markdownOfChildren(root).replace(/\n{3,}/g, '\n\n').replace(/^[ \n]+|[ \n]+$/g, '');
}

// ---- the two views ----------------------------------------------------------------

function richEditorParts(editor) {
  return {
    textarea: editor.querySelector('textarea'),
    wysiwyg: editor.querySelector('.rich-editor-wysiwyg'),
    hint: editor.querySelector('.toolbar-hint'),
    codeBtn: editor.querySelector('[data-format="code"]'),
    help:
      editor.nextElementSibling && editor.nextElementSibling.classList.contains('format-help')
        ? editor.nextElementSibling
        : null,
  };
}

function syncWysiwygToTextarea(editor) {
  var p = richEditorParts(editor);
  if (p.textarea && p.wysiwyg) p.textarea.value = htmlToMarkdown(p.wysiwyg.innerHTML);
}

function syncTextareaToWysiwyg(editor) {
  var p = richEditorParts(editor);
  if (p.textarea && p.wysiwyg) p.wysiwyg.innerHTML = markdownToHtml(p.textarea.value) || '<br>';
}

function activateWysiwygMode(editor) {
  var p = richEditorParts(editor);
  editor.classList.remove('code-mode');
  syncTextareaToWysiwyg(editor);
  p.textarea.style.display = 'none';
  p.wysiwyg.style.display = '';
  if (p.codeBtn) {
    p.codeBtn.classList.remove('active');
    p.codeBtn.title = 'Editar código markdown';
  }
  if (p.hint) p.hint.textContent = RICH_EDITOR_HINT_VISUAL;
  if (p.help) p.help.style.display = 'none';
}

function activateCodeMode(editor) {
  var p = richEditorParts(editor);
  syncWysiwygToTextarea(editor);
  editor.classList.add('code-mode');
  p.wysiwyg.style.display = 'none';
  p.textarea.style.display = '';
  resizeRichTextarea(p.textarea);
  p.textarea.focus();
  if (p.codeBtn) {
    p.codeBtn.classList.add('active');
    p.codeBtn.title = 'Voltar ao modo visual';
  }
  if (p.hint) p.hint.textContent = RICH_EDITOR_HINT_CODE;
  if (p.help) p.help.style.display = '';
}

function toggleCodeMode(editor) {
  if (editor.classList.contains('code-mode')) activateWysiwygMode(editor);
  else activateCodeMode(editor);
}

// ---- text box height --------------------------------------------------------------

function resizeRichTextarea(textarea) {
  if (textarea._richResize) textarea._richResize();
}

function autoResizeTextarea(textarea) {
  if (textarea._richResize) return;
  var resize = function () {
    // The box is collapsed so the measure is the content's own height, not the rows
    // attribute's. Its container keeps its height meanwhile: otherwise the page around
    // shrinks for a moment and a scrolling panel clamps its position, jumping away from
    // the line being typed.
    var holder = textarea.parentElement;
    var heldHeight = holder ? holder.style.height : '';
    if (holder) holder.style.height = holder.getBoundingClientRect().height + 'px';
    textarea.style.height = '0px';
    var content = textarea.scrollHeight;
    var height = Math.min(Math.max(content, RICH_EDITOR_MIN_HEIGHT), RICH_EDITOR_MAX_HEIGHT);
    textarea.style.height = height + 'px';
    textarea.style.overflowY = content > RICH_EDITOR_MAX_HEIGHT ? 'auto' : 'hidden';
    if (holder) holder.style.height = heldHeight;
  };
  textarea._richResize = resize;
  textarea.addEventListener('input', resize);
  textarea.addEventListener('change', resize);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(resize);
  setTimeout(resize, 100);
  resize();
}

function triggerResize(textarea) {
  if (!textarea) return;
  if (textarea._richResize) textarea._richResize();
  else textarea.dispatchEvent(new Event('input', { bubbles: true }));
  var editor = textarea.closest('.rich-editor');
  if (editor && !editor.classList.contains('code-mode')) syncTextareaToWysiwyg(editor);
}

// ---- formats ----------------------------------------------------------------------

function runEditingCommand(name, value) {
  if (typeof document.execCommand !== 'function') return false;
  try {
    return document.execCommand(name, false, value);
  } catch (e) {
    return false;
  }
}

// Inserts text at the caret of the visual view, or at its end when the caret is elsewhere.
function insertTextInWysiwyg(wysiwyg, text) {
  if (runEditingCommand('insertText', text)) return;
  var sel = window.getSelection ? window.getSelection() : null;
  var node = document.createTextNode(text);
  if (sel && sel.rangeCount && wysiwyg.contains(sel.getRangeAt(0).startContainer)) {
    var range = sel.getRangeAt(0);
    range.deleteContents();
    range.insertNode(node);
    range.setStartAfter(node);
    range.collapse(true);
    sel.removeAllRanges();
    sel.addRange(range);
  } else {
    wysiwyg.appendChild(node);
  }
}

// Focuses the visual view without losing a caret that is already inside it.
function focusWysiwyg(wysiwyg) {
  var sel = window.getSelection ? window.getSelection() : null;
  var saved = sel && sel.rangeCount && wysiwyg.contains(sel.getRangeAt(0).startContainer)
    ? sel.getRangeAt(0).cloneRange()
    : null;
  wysiwyg.focus();
  if (saved) {
    sel.removeAllRanges();
    sel.addRange(saved);
  }
}

// A node's text as the view shows it in lines: line breaks and blocks end lines.
function viewLinesOf(node) {
  if (node.nodeType === 3) return node.nodeValue;
  if (node.nodeType !== 1) return '';
  var tag = node.nodeName.toLowerCase();
  if (tag === 'br' || tag === 'hr') return '\n';
  var out = '';
  for (var c = node.firstChild; c; c = c.nextSibling) out += viewLinesOf(c);
  return MARKDOWN_BLOCK_TAGS[tag] ? '\n' + out + '\n' : out;
}

// The part of the caret's line before the caret, when the caret sits in text of the
// view. The line may run back over formatted text, so earlier nodes are read until a
// line break or the start of the line's block.
function textBeforeCaret(wysiwyg) {
  var sel = window.getSelection ? window.getSelection() : null;
  if (!sel || !sel.rangeCount) return null;
  var range = sel.getRangeAt(0);
  var node = range.startContainer;
  if (node.nodeType !== 3 || !wysiwyg.contains(node)) return null;
  var before = node.nodeValue.slice(0, range.startOffset);
  var cur = node;
  while (before.indexOf('\n') < 0 && cur !== wysiwyg) {
    if (cur.previousSibling) {
      cur = cur.previousSibling;
      before = viewLinesOf(cur) + before;
    } else {
      cur = cur.parentNode;
      if (cur.nodeType === 1 && MARKDOWN_BLOCK_TAGS[cur.nodeName.toLowerCase()]) break;
    }
  }
  return before.slice(before.lastIndexOf('\n') + 1);
}

function applyWysiwygFormat(editor, format) {
  var wysiwyg = richEditorParts(editor).wysiwyg;
  focusWysiwyg(wysiwyg);
  switch (format) {
    case 'bold':
      runEditingCommand('bold');
      break;
    case 'italic':
      runEditingCommand('italic');
      break;
    case 'strike':
      runEditingCommand('strikeThrough');
      break;
    case 'h1':
    case 'h2':
    case 'h3':
      runEditingCommand('formatBlock', '<' + format + '>');
      break;
    case 'paragraph':
      runEditingCommand('formatBlock', '<div>');
      break;
    case 'hr':
      runEditingCommand('insertHorizontalRule');
      break;
    case 'ol':
      insertTextInWysiwyg(wysiwyg, '\n1. ');
      break;
    case 'bullet': {
      var before = textBeforeCaret(wysiwyg);
      var needsBreak = before !== null && before.trim() !== '' && before.trim() !== '•';
      insertTextInWysiwyg(wysiwyg, (needsBreak ? '\n' : '') + '• ');
      break;
    }
    default:
      return;
  }
  syncWysiwygToTextarea(editor);
}

function applyCodeFormat(textarea, format) {
  var value = textarea.value;
  var start = textarea.selectionStart;
  var end = textarea.selectionEnd;
  var selected = value.slice(start, end);
  var lineStart = start === 0 ? 0 : value.lastIndexOf('\n', start - 1) + 1;
  var lineEnd = value.indexOf('\n', start);
  if (lineEnd < 0) lineEnd = value.length;
  var blankBefore = value.slice(lineStart, start).trim() === '';
  var marks = { bold: '*', italic: '_', strike: '~' };
  var replace = function (from, to, text, selFrom, selTo) {
    textarea.value = value.slice(0, from) + text + value.slice(to);
    textarea.setSelectionRange(selFrom, selTo);
  };

  if (marks[format]) {
    var m = marks[format];
    if (selected) replace(start, end, m + selected + m, start, start + selected.length + 2);
    else replace(start, end, m + 'texto' + m, start + 1, start + 6);
  } else if (format === 'h1' || format === 'h2' || format === 'h3' || format === 'paragraph') {
    var text = value.slice(lineStart, lineEnd).replace(/^#{1,3}[ \t]*/, '');
    if (format !== 'paragraph') text = '#'.repeat(Number(format[1])) + ' ' + text;
    replace(lineStart, lineEnd, text, lineStart + text.length, lineStart + text.length);
  } else if (format === 'hr' || format === 'ol') {
    var insert = (blankBefore ? '' : '\n') + (format === 'hr' ? '---\n' : '1. ');
    replace(start, end, insert, start + insert.length, start + insert.length);
  } else if (format === 'bullet') {
    if (selected) {
      var bulleted = selected
        .split('\n')
        .map(function (line) {
          var t = line.trim();
          return t && t.charAt(0) !== '•' ? '• ' + t : t;
        })
        .join('\n');
      replace(start, end, bulleted, start, start + bulleted.length);
    } else {
      var bullet = (blankBefore ? '' : '\n') + '• ';
      replace(start, end, bullet, start + bullet.length, start + bullet.length);
    }
  } else {
    return;
  }
  textarea.focus();
  textarea.dispatchEvent(new Event('input', { bubbles: true }));
}

function insertEmoji(editor, emoji) {
  var p = richEditorParts(editor);
  if (editor.classList.contains('code-mode')) {
    var ta = p.textarea;
    var start = ta.selectionStart;
    ta.value = ta.value.slice(0, start) + emoji + ta.value.slice(ta.selectionEnd);
    ta.setSelectionRange(start + emoji.length, start + emoji.length);
    ta.focus();
    ta.dispatchEvent(new Event('input', { bubbles: true }));
    return;
  }
  focusWysiwyg(p.wysiwyg);
  insertTextInWysiwyg(p.wysiwyg, emoji);
  syncWysiwygToTextarea(editor);
}

// ---- drop-downs -------------------------------------------------------------------

function closeRichDropdowns(except) {
  document.querySelectorAll('.emoji-picker-dropdown.open, .heading-picker-dropdown.open').forEach(function (d) {
    if (d !== except) d.classList.remove('open');
  });
}

function toggleDropdownOf(btn, containerClass, dropdownClass) {
  var container = btn.closest('.' + containerClass);
  var dropdown = container && container.querySelector('.' + dropdownClass);
  if (!dropdown) return;
  closeRichDropdowns(dropdown);
  dropdown.classList.toggle('open');
}

function toggleEmojiPicker(btn) {
  toggleDropdownOf(btn, 'emoji-picker-container', 'emoji-picker-dropdown');
}

function toggleHeadingPicker(btn) {
  toggleDropdownOf(btn, 'heading-picker-container', 'heading-picker-dropdown');
}

function buildEmojiPicker(container, editor) {
  var dropdown = container.querySelector('.emoji-picker-dropdown');
  if (!dropdown) return;
  dropdown.innerHTML = '';
  EMOJI_DATA.forEach(function (group) {
    var title = document.createElement('div');
    title.className = 'emoji-category';
    title.textContent = group.category;
    dropdown.appendChild(title);
    var grid = document.createElement('div');
    grid.className = 'emoji-grid';
    group.emojis.forEach(function (emoji) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'emoji-btn';
      b.textContent = emoji;
      b.addEventListener('mousedown', function (e) {
        e.preventDefault();
      });
      b.addEventListener('click', function (e) {
        e.preventDefault();
        insertEmoji(editor, emoji);
        dropdown.classList.remove('open');
      });
      grid.appendChild(b);
    });
    dropdown.appendChild(grid);
  });
}

function makeToolbarButton(format, title, label, className) {
  var b = document.createElement('button');
  b.type = 'button';
  b.setAttribute('data-format', format);
  b.title = title;
  b.textContent = label;
  if (className) b.className = className;
  return b;
}

function makeSeparator() {
  var s = document.createElement('span');
  s.className = 'toolbar-separator';
  return s;
}

function makeHeadingPicker() {
  var container = document.createElement('div');
  container.className = 'heading-picker-container';
  container.appendChild(makeToolbarButton('heading-menu', 'Títulos', 'H', 'heading-toggle-btn'));
  var dropdown = document.createElement('div');
  dropdown.className = 'heading-picker-dropdown';
  [
    ['h1', 'H1', 'Título 1'],
    ['h2', 'H2', 'Título 2'],
    ['h3', 'H3', 'Título 3'],
    ['paragraph', '¶', 'Parágrafo'],
  ].forEach(function (entry) {
    var b = makeToolbarButton(entry[0], entry[2], '', 'heading-option');
    var badge = document.createElement('span');
    badge.className = 'heading-badge';
    badge.textContent = entry[1];
    b.appendChild(badge);
    b.appendChild(document.createTextNode(' ' + entry[2]));
    dropdown.appendChild(b);
  });
  container.appendChild(dropdown);
  return container;
}

function completeToolbar(toolbar) {
  toolbar.insertBefore(makeSeparator(), toolbar.firstChild);
  toolbar.insertBefore(makeHeadingPicker(), toolbar.firstChild);
  var hint = toolbar.querySelector('.toolbar-hint');
  [
    makeToolbarButton('ol', 'Lista numerada', '1.'),
    makeToolbarButton('hr', 'Linha horizontal (---)', '―'),
    makeSeparator(),
    makeToolbarButton('code', 'Editar código markdown', '</>', 'code-toggle-btn'),
  ].forEach(function (el) {
    toolbar.insertBefore(el, hint);
  });
}

function wireToolbar(editor, toolbar) {
  toolbar.querySelectorAll('[data-format]').forEach(function (btn) {
    btn.addEventListener('mousedown', function (e) {
      e.preventDefault();
    });
    btn.addEventListener('click', function (e) {
      e.preventDefault();
      var format = btn.getAttribute('data-format');
      if (format === 'code') {
        toggleCodeMode(editor);
      } else if (format === 'heading-menu') {
        toggleHeadingPicker(btn);
      } else if (format === 'emoji') {
        toggleEmojiPicker(btn);
      } else {
        var open = editor.querySelector('.heading-picker-dropdown.open');
        if (open) open.classList.remove('open');
        if (editor.classList.contains('code-mode')) applyCodeFormat(richEditorParts(editor).textarea, format);
        else applyWysiwygFormat(editor, format);
      }
    });
  });
}

var richEditorDocumentWired = false;

function initRichEditors() {
  document.querySelectorAll('.rich-editor').forEach(function (editor) {
    var textarea = editor.querySelector('textarea');
    if (!textarea || textarea.dataset.richEditor === 'ready') return;
    textarea.dataset.richEditor = 'ready';

    var wysiwyg = document.createElement('div');
    wysiwyg.className = 'rich-editor-wysiwyg';
    wysiwyg.setAttribute('contenteditable', 'true');
    wysiwyg.setAttribute('role', 'textbox');
    wysiwyg.setAttribute('aria-multiline', 'true');
    textarea.insertAdjacentElement('afterend', wysiwyg);
    wysiwyg.addEventListener('input', function () {
      syncWysiwygToTextarea(editor);
    });

    autoResizeTextarea(textarea);

    var toolbar = editor.querySelector('.rich-editor-toolbar');
    if (toolbar) {
      completeToolbar(toolbar);
      wireToolbar(editor, toolbar);
      var emojiContainer = toolbar.querySelector('.emoji-picker-container');
      if (emojiContainer) buildEmojiPicker(emojiContainer, editor);
    }

    activateWysiwygMode(editor);
  });

  if (!richEditorDocumentWired) {
    richEditorDocumentWired = true;
    document.addEventListener('click', function (e) {
      var target = e.target instanceof Element ? e.target : null;
      if (!target || !target.closest('.emoji-picker-container')) {
        document.querySelectorAll('.emoji-picker-dropdown.open').forEach(function (d) {
          d.classList.remove('open');
        });
      }
      if (!target || !target.closest('.heading-picker-container')) {
        document.querySelectorAll('.heading-picker-dropdown.open').forEach(function (d) {
          d.classList.remove('open');
        });
      }
    });
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initRichEditors);
else initRichEditors();
