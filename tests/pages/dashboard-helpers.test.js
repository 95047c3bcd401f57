// The dashboard's shared helpers: escapeHtml, renderWhatsAppMarkdown and formatTime
// (with a fixed clock and the São Paulo time zone, UTC-3 all year).
'use strict';
process.env.TZ = 'America/Sao_Paulo';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');
const { dashboardScript } = require('./lib/dashboard-script');

const SRC = path.join(__dirname, '..', '..', 'src');

// The served dashboard script: every panel file in file-name order.

function loadHelpers() {
  const dom = new JSDOM('<!DOCTYPE html><body></body>', { runScripts: 'outside-only' });
  const w = dom.window;
  w.eval(dashboardScript());
  let now = Date.now();
  const RealDate = w.Date;
  class FixedDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(now);
      else super(...args);
    }
    static now() {
      return now;
    }
  }
  w.Date = FixedDate;
  return {
    w,
    setNow(iso) {
      now = new RealDate(iso).getTime();
    },
  };
}

test('escapeHtml', () => {
  const { w } = loadHelpers();
  const cases = [
    ['', ''],
    [null, ''],
    [undefined, ''],
    [0, ''],
    [false, ''],
    ['a < b & "c"', 'a &lt; b &amp; &quot;c&quot;'],
    ["it's <b>", 'it&#39;s &lt;b&gt;'],
    ['&amp;', '&amp;amp;'],
    ['Olá 😀 \n tab\t', 'Olá 😀 \n tab\t'],
    [42, '42'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
  ];
  for (const [input, expected] of cases) assert.equal(w.escapeHtml(input), expected, JSON.stringify(input));
});

test('renderWhatsAppMarkdown', () => {
  const { w } = loadHelpers();
  const cases = [
    ['', ''],
    [null, ''],
    ['*a* e _b_', '<strong>a</strong> e <em>b</em>'],
    ['~riscado~', '<s>riscado</s>'],
    ['preço *sem par', 'preço *sem par'],
    ['*não\nfecha*', '*não<br>fecha*'],
    ['**duplo**', '*<strong>duplo</strong>*'],
    ['linha 1\nlinha 2', 'linha 1<br>linha 2'],
    ['*<script>*', '<strong>&lt;script&gt;</strong>'],
    ['_a_b_', '<em>a</em>b_'],
    ['*negrito _itálico_*', '<strong>negrito <em>itálico</em></strong>'],
  ];
  for (const [input, expected] of cases) {
    assert.equal(w.renderWhatsAppMarkdown(input), expected, JSON.stringify(input));
  }
});

test('formatTime with a fixed clock in UTC-3', () => {
  const { w, setNow } = loadHelpers();
  // [now (UTC), date text, expected label]
  const cases = [
    // The database's own form is UTC: noon UTC is 09:00 here.
    ['2024-05-10T18:00:00Z', '2024-05-10 12:00:00', '09:00'],
    ['2024-05-10T18:00:00Z', '2024-05-10T17:59:30.000Z', 'agora'],
    ['2024-05-10T18:00:00Z', '2024-05-10 17:59:30', 'agora'],
    ['2024-05-10T18:00:00Z', '2024-05-10T18:05:00.000Z', 'agora'],
    ['2024-05-10T18:00:00Z', '2024-05-10T17:01:00.000Z', '59min'],
    ['2024-05-10T18:00:00Z', '2024-05-10T17:59:00.000Z', '1min'],
    ['2024-05-10T18:00:00Z', '2024-05-10T16:59:00.000Z', '13:59'],
    ['2024-05-10T18:00:00Z', '2024-05-09T20:00:00.000Z', 'ontem 17:00'],
    // 00:20 seen at 23:50 the day before: the age wins over the calendar.
    ['2024-05-11T03:20:00Z', '2024-05-11T02:50:00.000Z', '30min'],
    // Same UTC day, but yesterday here.
    ['2024-05-11T04:00:00Z', '2024-05-11T02:00:00.000Z', 'ontem 23:00'],
    ['2024-05-11T04:00:00Z', '2024-05-11 02:00:00', 'ontem 23:00'],
    ['2024-05-10T18:00:00Z', '2024-05-08T18:00:00.000Z', '08/05 15:00'],
    ['2024-05-10T18:00:00Z', '2023-12-25T15:30:00.000Z', '25/12 12:30'],
    ['2024-05-10T18:00:00Z', '2024-05-10T09:00:00+00:00', '06:00'],
    ['2024-05-10T18:00:00Z', 'não é uma data', ''],
    ['2024-05-10T18:00:00Z', 'T', ''],
  ];
  for (const [now, input, expected] of cases) {
    setNow(now);
    assert.equal(w.formatTime(input), expected, `${input} at ${now}`);
  }
});
