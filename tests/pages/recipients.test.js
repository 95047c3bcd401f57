// Recipient lists on the bulk-sending page: the CSV reader, the number column, loading
// files and spreadsheets (CSV export and web app) through a fake host HTTP client, the
// list table, write-back, and the two downloads read back by a standard CSV reader.
'use strict';
process.env.TZ = 'America/Sao_Paulo';

const test = require('node:test');
const assert = require('node:assert/strict');
const { parse } = require('csv-parse/sync');
const { loadBroadcastPage } = require('./broadcast-harness');

const plain = (value) => JSON.parse(JSON.stringify(value));

test('parseCSV', async () => {
  const page = await loadBroadcastPage();
  const parseCSV = (text) => {
    const { headers, rows } = plain(page.w.eval('parseCSV')(text));
    return { headers, rows };
  };
  const cases = [
    ['semicolon file keeps commas inside values', 'numero;nome\n5511;Silva, Ana\n',
      { headers: ['numero', 'nome'], rows: [{ numero: '5511', nome: 'Silva, Ana' }] }],
    ['comma file splits a quoted comma and drops the last value', 'numero,nome,cidade\n5511,"Silva, Ana",Recife\n',
      { headers: ['numero', 'nome', 'cidade'], rows: [{ numero: '5511', nome: 'Silva', cidade: 'Ana' }] }],
    ['BOM, CRLF and blank lines anywhere', '\uFEFF\r\n numero ;nome\r\n\r\n  \t\n5511;Ana\r\n\n5522;Bia\r\n\r\n',
      { headers: ['numero', 'nome'], rows: [{ numero: '5511', nome: 'Ana' }, { numero: '5522', nome: 'Bia' }] }],
    ['a lone carriage return is not a line break', 'numero;nome\r5511;Ana\n5522;Bia',
      { headers: ['numero', 'nome\r5511', 'Ana'], rows: [] }],
    ['a header only reads as nothing', '\n\nnumero;nome\n\n', { headers: [], rows: [] }],
    ['empty text', '', { headers: [], rows: [] }],
    ['quotes: both kinds, one side only, mixed; white space inside stays',
      'a;b;c;d;e\n"x";\'y\';"z; w\';" inner "\n',
      { headers: ['a', 'b', 'c', 'd', 'e'], rows: [{ a: 'x', b: 'y', c: 'z', d: 'w', e: ' inner ' }] }],
    ['a double quote at the start and a single one at the end', 'a;b\n"q\';x\n', { headers: ['a', 'b'], rows: [{ a: 'q', b: 'x' }] }],
    ['doubled quotes are not unescaped', 'a;b\n"say ""hi""";x\n', { headers: ['a', 'b'], rows: [{ a: 'say ""hi""', b: 'x' }] }],
    ['short lines dropped, extra values ignored', 'a;b\n1\n1;2;3\n',
      { headers: ['a', 'b'], rows: [{ a: '1', b: '2' }] }],
    ['same column name twice: the later value', 'nome;nome\nA;B\n', { headers: ['nome', 'nome'], rows: [{ nome: 'B' }] }],
    ['quoted header names', '"numero";\'nome\'\n1;2\n', { headers: ['numero', 'nome'], rows: [{ numero: '1', nome: '2' }] }],
  ];
  for (const [name, text, expected] of cases) assert.deepEqual(parseCSV(text), expected, name);
  assert.deepEqual(page.consoleLines.log.at(-1), ['[Broadcast CSV] Parsed 1 rows with headers: numero, nome']);
});

test('the number column and whether a list has a phone column', async () => {
  const page = await loadBroadcastPage();
  const column = page.w.eval('(h) => getNumberColumn(h)');
  const accepted = page.w.eval('(h) => hasPhoneColumn(h)');
  const cases = [
    // headers, number column, accepted
    [['WhatsApp', 'Telefone'], 'WhatsApp', true],
    [['nome', 'Celular principal', 'fone'], 'fone', true],
    [['nome', 'Celular principal'], 'Celular principal', true],
    [['Número do cliente', 'nome'], 'Número do cliente', false],
    [['nome', ' Número '], ' Número ', true],
    [['id', 'phone_number'], 'phone_number', true],
    [['Telefone fixo', 'numero'], 'numero', true],
    [['nome', 'cidade'], 'nome', false],
    [['N\u00c3\u00bamero'], 'N\u00c3\u00bamero', false], // "Número" read from a Windows code page
  ];
  for (const [headers, expected, ok] of cases) {
    assert.equal(column(headers), expected, headers.join('|'));
    assert.equal(accepted(headers), ok, headers.join('|'));
  }
  assert.ok(page.consoleLines.warn.some((l) => l[0] === '[Broadcast] Coluna de número não encontrada nos headers:'));
});

test('loading a CSV file: refusals, the result column, the status line as text', async () => {
  const page = await loadBroadcastPage();
  await page.loadCsv('nome;cidade\nAna;Recife\n');
  await page.loadCsv('numero;nome\n');
  assert.deepEqual(page.dialogs.alerts, Array(2).fill(
    'O CSV precisa ter uma coluna "numero" (ou "telefone" / "phone" / "celular" / "whatsapp") com os números dos contatos.'));
  assert.equal(page.rows().length, 0);

  await page.loadCsv('telefone;nome;Enviado\n5511988887777;<img src=x>;\n123;Bia;sim\n', '<b>lista</b>.csv');
  assert.deepEqual(plain(page.state('broadcastCsvHeaders')), ['telefone', 'nome', 'Enviado', 'enviado']);
  assert.deepEqual(plain(page.rows()), [
    { telefone: '5511988887777', nome: '<img src=x>', Enviado: '', enviado: '' },
    { telefone: '123', nome: 'Bia', Enviado: 'sim', enviado: '' },
  ]);
  assert.equal(page.$('broadcastFileName').textContent, '📄 <b>lista</b>.csv — 1 números válidos do CSV (1 inválidos)');
  assert.equal(page.$('broadcastFileName').querySelector('b'), null);
  assert.equal(page.$('broadcastCsvTable').querySelector('img'), null);
  assert.equal(page.$('broadcastCsvInput').value, '');
  assert.ok(page.consoleLines.log.some((l) => l[0] === '[Broadcast] CSV carregado:' && l.at(-1) === 'telefone'));

  // A header and no acceptable row: an empty list.
  await page.loadCsv('numero;nome\n1\n');
  assert.equal(page.rows().length, 0);
  assert.equal(page.$('broadcastFileName').textContent, '📄 lista.csv — 0 números válidos do CSV');
});

test('dropping a file: only names ending in .csv', async () => {
  const page = await loadBroadcastPage();
  await page.drop('broadcastUploadArea', page.file('LISTA.CSV', 'numero\n5511988887777\n'));
  assert.deepEqual(page.dialogs.alerts, ['Por favor, envie um arquivo .csv']);
  assert.equal(page.rows().length, 0);
  await page.chooseFile('broadcastCsvInput', page.file('LISTA.CSV', 'numero\n5511988887777\n'));
  assert.equal(page.rows().length, 1);
  await page.drop('broadcastUploadArea', page.file('b.csv', 'numero\n5511911112222\n5511911113333\n'));
  assert.equal(page.rows().length, 2);
  assert.equal(page.$('broadcastUploadArea').classList.contains('drag-over'), false);
});

test('the list table: ten rows, marks in the result column, the closing row', async () => {
  const page = await loadBroadcastPage();
  const lines = ['numero;nome;enviado', '5511900000000;A;ERRO: falhou', '5511900000001;B;10/03/2026 [LIDO]'];
  for (let i = 2; i < 15; i++) lines.push(`55119000000${String(i).padStart(2, '0')};N${i};`);
  await page.loadCsv(lines.join('\n'));
  assert.equal(page.$('broadcastCsvPreviewTitle').textContent, 'Pré-visualização (15 contatos)');
  const body = page.$('broadcastCsvTable').tBodies[0];
  assert.equal(body.rows.length, 11);
  assert.equal(body.rows[0].cells[2].textContent, '✗ ERRO: falhou');
  assert.ok(body.rows[0].cells[2].classList.contains('broadcast-cell-error'));
  assert.equal(body.rows[1].cells[2].textContent, '✓ 10/03/2026 [LIDO]');
  assert.ok(body.rows[1].classList.contains('broadcast-row-done'));
  assert.equal(body.rows[2].cells[2].textContent, '');
  assert.equal(body.rows[10].cells[0].colSpan, 3);
  assert.equal(body.rows[10].textContent, '... e mais 5 contatos');
});

test('switching the source empties the list and swaps the empty tag', async () => {
  const page = await loadBroadcastPage();
  await page.loadCsv('numero\n5511988887777\n');
  page.click(page.w.document.querySelector('[data-source="sheets"]'));
  assert.equal(page.state('broadcastSource'), 'sheets');
  assert.equal(page.rows().length, 0);
  assert.equal(page.$('broadcastSourceCsv').classList.contains('hidden'), true);
  assert.equal(page.$('broadcastSourceSheets').classList.contains('hidden'), false);
  assert.equal(page.$('broadcastCsvPreview').classList.contains('hidden'), true);
  assert.equal(page.$('broadcastVariables').textContent, 'Carregue uma planilha para ver as variáveis');
  assert.equal(page.$('broadcastFileName').textContent, '📄 lista.csv — 1 números válidos do CSV');
  assert.deepEqual([...page.w.document.querySelectorAll('.broadcast-source-tab.active')].map((t) => t.dataset.source), ['sheets']);
});

test('spreadsheet links', async () => {
  const page = await loadBroadcastPage();
  const id = page.w.eval('extractSheetId');
  const gid = page.w.eval('extractGid');
  const cases = [
    ['https://docs.google.com/spreadsheets/d/1AbC_d-9/edit#gid=123', '1AbC_d-9', '123'],
    ['https://docs.google.com/spreadsheets/d/XYZ/edit?usp=sharing', 'XYZ', '0'],
    ['https://docs.google.com/spreadsheets/d/XYZ/edit?a=1&gid=77#x', 'XYZ', '77'],
    ['https://docs.google.com/spreadsheets/d/XYZ/edit#foo=1gid=5', 'XYZ', '0'],
    ['https://docs.google.com/document/d/XYZ/edit', null, '0'],
  ];
  for (const [url, eId, eGid] of cases) {
    assert.equal(id(url), eId, url);
    assert.equal(gid(url), eGid, url);
  }
});

// A host HTTP client answering from a table keyed by method and URL.
function fakeHost(routes) {
  const requests = [];
  return {
    requests,
    http: {
      async fetch(url, options) {
        requests.push({ url, ...JSON.parse(JSON.stringify(options)) });
        const answer = routes(url, options);
        if (answer instanceof Error) throw answer;
        return { ok: answer.status >= 200 && answer.status <= 299, ...answer };
      },
    },
  };
}

const SHEET = 'https://docs.google.com/spreadsheets/d/SHEET1/edit#gid=42';

test('loading a spreadsheet through its CSV export: status lines and errors', async () => {
  let answer = { status: 200, data: 'Nome,WhatsApp\nAna,5511988887777\nBia,123\n' };
  const host = fakeHost(() => answer);
  const page = await loadBroadcastPage({ host });
  page.click(page.w.document.querySelector('[data-source="sheets"]'));
  const status = () => [page.$('broadcastSheetsStatus').textContent, page.$('broadcastSheetsStatus').style.color];

  page.input('broadcastSheetsUrl', '  ');
  page.click('broadcastLoadSheetBtn');
  await page.flush();
  assert.deepEqual(status(), ['Cole o link da planilha acima.', 'var(--color-text-muted)']);
  page.input('broadcastSheetsUrl', 'https://example.com/x');
  page.click('broadcastLoadSheetBtn');
  await page.flush();
  assert.deepEqual(status(), ['❌ URL inválida. Use o link do editor do Google Sheets.', 'rgb(255, 107, 107)']);
  assert.equal(host.requests.length, 0);

  page.input('broadcastSheetsUrl', SHEET);
  page.$('broadcastSheetsUrl').dispatchEvent(new page.w.KeyboardEvent('keydown', { key: 'Enter' }));
  await page.flush();
  assert.deepEqual(host.requests[0], {
    url: 'https://docs.google.com/spreadsheets/d/SHEET1/export?format=csv&gid=42',
    method: 'GET', headers: {}, timeout: 30, responseType: 'text',
  });
  assert.deepEqual(status(), ['✅ Carregado! 1 números válidos de 2 linhas.', 'rgb(34, 197, 94)']);
  assert.deepEqual(plain(page.state('broadcastCsvHeaders')), ['Nome', 'WhatsApp', 'enviado']);
  assert.ok(page.consoleLines.log.some((l) => l[0] === '[Broadcast Sheets] Loaded sheet SHEET1: 2 rows, 3 cols'));
  page.ready('oi');
  assert.equal(page.$('broadcastSourceText').textContent, '1 números válidos do Google Sheets serão enviados.');

  const failures = [
    [{ status: 200, data: 'WhatsApp\n' }, '❌ Planilha vazia ou sem acesso. Verifique se está compartilhada.'],
    [{ status: 200, data: 'Nome;Cidade\nAna;Recife\n' }, '❌ A planilha precisa ter uma coluna "numero" (ou "telefone" / "phone").'],
    [{ status: 403, data: '<html>' },
      '❌ Erro ao carregar: HTTP 403. Verifique se a planilha está compartilhada como "Qualquer pessoa com o link".'],
    [new Error('refused: https://docs.google.com'),
      '❌ Erro ao carregar: refused: https://docs.google.com. Verifique se a planilha está compartilhada como "Qualquer pessoa com o link".'],
  ];
  for (const [failure, text] of failures) {
    answer = failure;
    page.click('broadcastLoadSheetBtn');
    await page.flush();
    assert.equal(status()[0], text);
    assert.equal(page.rows().length, 2, 'the previous list stays');
  }
});

test('loading through the web app keeps blank rows and writes results back where they came from', async () => {
  const SCRIPT = 'https://script.google.com/macros/s/ABC/exec';
  const host = fakeHost((url, options) => {
    if (options.method === 'POST') return { status: 200, data: { success: true } };
    return { status: 200, data: { headers: ['nome', 'telefone', 7], rows: [
      { nome: 'Ana', telefone: '5511988887777', 7: '' },
      { nome: '', telefone: '', 7: '' },
      { nome: 'Bia', telefone: '5511977776666', 7: '' },
    ] } };
  });
  const page = await loadBroadcastPage({ host });
  page.click(page.w.document.querySelector('[data-source="sheets"]'));
  page.input('broadcastSheetsUrl', SHEET);
  page.input('broadcastAppsScriptUrl', `  ${SCRIPT} `);
  page.click('broadcastLoadSheetBtn');
  await page.flush();
  assert.equal(host.requests[0].url, SCRIPT);
  assert.equal(host.requests[0].responseType, 'json');
  assert.deepEqual(plain(page.state('broadcastCsvHeaders')), ['nome', 'telefone', '7', 'enviado']);
  assert.equal(page.rows().length, 3);
  page.ready('oi {{nome}}');
  assert.equal(page.$('broadcastSourceText').textContent,
    '2 números válidos do Google Sheets serão enviados. A coluna "enviado" será atualizada na planilha em tempo real.');
  page.$('broadcastDelayMin').value = '10';
  page.$('broadcastDelayMax').value = '10';
  const run = page.w.eval('startBroadcast()');
  await page.time.advance(1000);
  // Editing the field during the run does not move its write-backs.
  page.input('broadcastAppsScriptUrl', 'https://script.google.com/macros/s/OTHER/exec');
  await page.time.advance(60000);
  await run;
  assert.match(page.dialogs.confirms[0], /\n✅ Planilha será atualizada em tempo real\n/);
  const posts = host.requests.filter((r) => r.method === 'POST');
  assert.deepEqual(posts.map((p) => [p.url, p.body.row, p.body.column, p.body.value.replace(/^.*(\[.*\])$/, '$1')]), [
    [SCRIPT, 1, 'enviado', '[ENTREGUE]'],
    [SCRIPT, 3, 'enviado', '[ENTREGUE]'],
  ]);
  assert.deepEqual(posts[0].headers, { 'Content-Type': 'application/json' });
  assert.equal(posts[0].timeout, 15);
  const log = page.log();
  assert.match(log[0], / \[Google Sheets — atualização em tempo real\]$/);
  assert.ok(log.some((l) => /^✓ Enviado para Ana .* \[ENTREGUE\] \[planilha atualizada\]$/.test(l)));
  assert.ok(log.includes('⚠ Pulado: número inválido ou vazio na linha 3 do CSV ("")'));
  assert.ok(log.includes('A planilha do Google Sheets foi atualizada em tempo real com o status de cada envio.'));
  assert.equal(page.$('broadcastDownloadCsvBtn').classList.contains('hidden'), true);
});

test('write-back after a CSV-export load goes to the sheet row the value came from', async () => {
  const SCRIPT = 'https://script.google.com/macros/s/ABC/exec';
  const csv = 'numero,nome\n\n5511988887777,Ana\n\n\n5511977776666,Bia\n';
  const host = fakeHost((url, options) => (options.method === 'POST' ? { status: 200, data: {} } : { status: 200, data: csv }));
  const page = await loadBroadcastPage({ host });
  page.click(page.w.document.querySelector('[data-source="sheets"]'));
  page.input('broadcastSheetsUrl', SHEET);
  page.click('broadcastLoadSheetBtn');
  await page.flush();
  page.input('broadcastAppsScriptUrl', SCRIPT);
  page.ready('oi');
  page.$('broadcastDelayMin').value = '10';
  page.$('broadcastDelayMax').value = '10';
  assert.equal(await page.run(), true);
  // Ana is sheet row 3 (body row 2), Bia sheet row 6 (body row 5).
  assert.deepEqual(host.requests.filter((r) => r.method === 'POST').map((r) => r.body.row), [2, 5]);
});

test('updateGoogleSheetCell answers true or false and never throws', async () => {
  let answer;
  const host = fakeHost(() => answer);
  const page = await loadBroadcastPage({ host });
  const update = page.w.eval('(...a) => updateGoogleSheetCell(...a)');
  assert.equal(await update(0, 'enviado', 'x'), false);
  assert.equal(host.requests.length, 0);
  page.input('broadcastAppsScriptUrl', 'https://script.google.com/macros/s/A/exec');
  for (const [given, expected] of [[{ status: 200, data: {} }, true], [{ status: 302, data: '' }, false],
    [{ status: 500, data: 'x' }, false], [new Error(''), false]]) {
    answer = given;
    assert.equal(await update(4, 'enviado', 'v'), expected);
  }
  assert.deepEqual(host.requests[0].body, { row: 5, column: 'enviado', value: 'v' });
  assert.ok(page.consoleLines.warn.some((l) => l[0] === '[Broadcast Sheets] Failed to update cell:'));
});

// Captures what a download hands to the browser.
function captureDownloads(page) {
  const saved = [];
  const blobs = new Map();
  page.w.URL.createObjectURL = (blob) => {
    const url = `blob:${blobs.size}`;
    blobs.set(url, blob);
    return url;
  };
  page.w.URL.revokeObjectURL = (url) => blobs.delete(url);
  page.w.HTMLAnchorElement.prototype.click = function () {
    saved.push({ name: this.download, blob: blobs.get(this.href), connected: this.isConnected });
  };
  const text = async (blob) => Buffer.from(await new Promise((resolve) => {
    const r = new page.w.FileReader();
    r.onload = () => resolve(r.result);
    r.readAsArrayBuffer(blob);
  })).toString('utf8');
  return { saved, blobs, text };
}

test('the template download', async () => {
  const page = await loadBroadcastPage();
  const d = captureDownloads(page);
  page.click('broadcastDownloadTemplate');
  assert.equal(d.saved.length, 1);
  assert.equal(d.saved[0].name, 'modelo-disparos.csv');
  assert.equal(d.saved[0].blob.type, 'text/csv;charset=utf-8;');
  assert.equal(await d.text(d.saved[0].blob),
    '\uFEFFnumero;nome;variavel1;variavel2;enviado\n5500900000001;Cliente Exemplo;Oferta A;5%;\n5500900000002;Cliente Teste;Oferta B;10%;');
  await page.time.advance(10);
  assert.equal(d.blobs.size, 0);
  assert.equal(page.w.document.querySelectorAll('a[download]').length, 0);
});

test('the updated list reads back the same rows and columns', async () => {
  const page = await loadBroadcastPage({ start: '2026-03-05T09:07:00' });
  const d = captureDownloads(page);
  page.click('broadcastDownloadCsvBtn');
  assert.equal(d.saved.length, 0, 'nothing while the list is empty');
  page.w.eval(`broadcastCsvHeaders = ['numero', 'nome;apelido', 'obs', 'enviado'];
    broadcastCsvData = [
      { numero: '5511988887777', 'nome;apelido': 'Ana; "Aninha"', obs: 'linha 1\\nlinha 2', enviado: 'ERRO: a "b"' },
      { numero: '5511977776666', 'nome;apelido': 'Bia', obs: 'x\\r\\ny', enviado: '' },
      { numero: '123' },
    ];`);
  page.click('broadcastDownloadCsvBtn');
  assert.equal(d.saved[0].name, 'disparos-atualizado-20260305_0907.csv');
  const text = await d.text(d.saved[0].blob);
  assert.ok(text.startsWith('\uFEFF'));
  const back = parse(text.slice(1), { delimiter: ';', relax_column_count: false });
  assert.deepEqual(back, [
    ['numero', 'nome;apelido', 'obs', 'enviado'],
    ['5511988887777', 'Ana; "Aninha"', 'linha 1\nlinha 2', 'ERRO: a "b"'],
    ['5511977776666', 'Bia', 'x\r\ny', ''],
    ['123', '', '', ''],
  ]);
  assert.ok(!text.endsWith('\n'));
});

test('the set-up help toggles; the copy button copies the script and changes its label for 2 s', async () => {
  const page = await loadBroadcastPage();
  page.click('broadcastSheetsHelpBtn');
  assert.equal(page.$('broadcastSheetsHelp').classList.contains('hidden'), false);
  page.click('broadcastSheetsHelpBtn');
  assert.equal(page.$('broadcastSheetsHelp').classList.contains('hidden'), true);
  const script = page.$('broadcastScriptCode').textContent;
  assert.match(script, /function doGet\(\)/);
  assert.match(script, /function doPost\(e\)/);
  assert.match(script, /Coluna não encontrada/);

  for (const clipboard of ['works', 'refuses']) {
    const copied = [];
    Object.defineProperty(page.w.navigator, 'clipboard', { configurable: true, value: {
      writeText: async (t) => {
        if (clipboard === 'refuses') throw new Error('denied');
        copied.push(t);
      },
    } });
    page.w.document.execCommand = (cmd) => {
      copied.push([cmd, page.w.document.activeElement.value]);
      return true;
    };
    page.click('broadcastCopyScriptBtn');
    await page.flush();
    assert.equal(page.$('broadcastCopyScriptBtn').textContent, '✅ Copiado!');
    assert.deepEqual(copied, clipboard === 'works' ? [script] : [['copy', script]]);
    await page.time.advance(1999);
    assert.equal(page.$('broadcastCopyScriptBtn').textContent, '✅ Copiado!');
    await page.time.advance(1);
    assert.equal(page.$('broadcastCopyScriptBtn').textContent, '📋 Copiar');
  }
});

test('a list of 30,000 rows is read a slice at a time: the page runs meanwhile, and a later choice wins', async () => {
  const page = await loadBroadcastPage();
  const lines = ['nome;telefone'];
  for (let i = 0; i < 30000; i++) lines.push(`Cliente ${i};${i % 3 === 0 ? '123' : 5511900000000 + i}`);
  const big = lines.join('\r\n');
  // Chosen, the file is read but not all of it at once: other timers get their turn.
  await page.loadCsv(big, 'grande.csv');
  assert.equal(page.rows().length, 0);
  let ranBetween = 0;
  page.w.setTimeout(() => { ranBetween += 1; }, 0);
  await page.time.advance(0);
  assert.equal(ranBetween, 1);
  assert.equal(page.rows().length, 30000);
  assert.equal(page.$('broadcastFileName').textContent, '📄 grande.csv — 20000 números válidos do CSV (10000 inválidos)');
  assert.deepEqual(plain(page.rows()[29999]), { nome: 'Cliente 29999', telefone: '5511900029999', enviado: '' });
  assert.equal(page.$('broadcastCsvPreviewTitle').textContent, 'Pré-visualização (30000 contatos)');
  assert.equal(page.$('broadcastCsvTable').querySelectorAll('tbody tr').length, 11);
  assert.equal(page.$('broadcastSourceText').textContent,
    '20000 números válidos do CSV serão enviados. Os contatos da sua lista NÃO são incluídos automaticamente.');

  // A small file chosen while a long one is still being read is the list that stays.
  await page.loadCsv(big, 'outra.csv');
  await page.loadCsv('numero\n5511988887777\n', 'pequena.csv');
  await page.time.advance(0);
  assert.equal(page.rows().length, 1);
  assert.equal(page.$('broadcastFileName').textContent, '📄 pequena.csv — 1 números válidos do CSV');
});

test('a long list is counted a slice per task: each slice counts its own rows, none left for the end', async () => {
  const page = await loadBroadcastPage();
  const headers = ['nome', 'telefone', 'enviado'];
  const rows = Array.from({ length: 2500 }, (_, i) => ({ nome: 'C' + i, telefone: i % 5 === 0 ? '12' : String(5511900000000 + i), enviado: '' }));
  let checked = 0;
  const check = page.w.isValidBroadcastNumber;
  page.w.isValidBroadcastNumber = (...args) => { checked += 1; return check(...args); };
  // The rows checked before each yield to the page's other work, and at the end.
  const atYields = [];
  const setTimer = page.w.setTimeout;
  page.w.setTimeout = (...args) => { atYields.push(checked); return setTimer(...args); };
  let finished = false;
  page.w.countValidBroadcastNumbersInSlices(rows, headers, () => true).then(() => { finished = true; });
  while (!finished) await page.time.advance(0);
  page.w.setTimeout = setTimer;
  atYields.push(checked);
  const perTask = atYields.map((n, i) => n - (i ? atYields[i - 1] : 0));
  assert.deepEqual(perTask, [1000, 1000, 500]);
  // The whole list is counted once the slices are done: reading the count checks no row again.
  assert.equal(page.w.countValidBroadcastNumbers(rows, headers), 2000);
  assert.equal(checked, 2500);
});
