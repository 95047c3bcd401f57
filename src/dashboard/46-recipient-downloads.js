// Recipient lists: the two CSV downloads (the empty template and the list with its
// results) and the spreadsheet web-app script that the set-up help shows and copies.

const CSV_MIME = 'text/csv;charset=utf-8;';
const CSV_TEMPLATE_LINES = [
  'numero;nome;variavel1;variavel2;enviado',
  '5500900000001;Cliente Exemplo;Oferta A;5%;',
  '5500900000002;Cliente Teste;Oferta B;10%;',
];
const COPY_LABEL = '📋 Copiar';
const COPIED_LABEL = '✅ Copiado!';
const COPIED_MS = 2000;
// A second copy within the 2 s restarts them instead of letting the first one's timer
// cut the second one's label short.
let copiedLabelTimer = null;

const SHEETS_SCRIPT = `function doGet() {
  var sheet = SpreadsheetApp.getActiveSpreadsheet().getActiveSheet();
  var data = sheet.getDataRange().getValues();
  var headers = data[0].map(function (h) { return String(h); });
  var rows = data.slice(1).map(function (cells) {
    var row = {};
    headers.forEach(function (h, i) { row[h] = cells[i] ? String(cells[i]) : ''; });
    return row;
  });
  return answer({ headers: headers, rows: rows });
}

function doPost(e) {
  var body = JSON.parse(e.postData.contents);
  var sheet = SpreadsheetApp.getActiveSpreadsheet().getActiveSheet();
  var headers = sheet.getRange(1, 1, 1, sheet.getLastColumn()).getValues()[0];
  var column = String(body.column || 'enviado').toLowerCase();
  var index = -1;
  for (var i = 0; i < headers.length; i++) {
    if (String(headers[i]).trim().toLowerCase() === column) { index = i; break; }
  }
  if (index < 0) return answer({ success: false, error: 'Coluna não encontrada' });
  sheet.getRange(body.row + 1, index + 1).setValue(body.value);
  SpreadsheetApp.flush();
  return answer({ success: true });
}

function answer(value) {
  return ContentService.createTextOutput(JSON.stringify(value)).setMimeType(ContentService.MimeType.JSON);
}
`;

function offerBroadcastDownload(text, fileName) {
  const url = URL.createObjectURL(new Blob(['\uFEFF' + text], { type: CSV_MIME }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // Released once the click has handed the blob to the download.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function downloadCsvTemplate() {
  offerBroadcastDownload(CSV_TEMPLATE_LINES.join('\n'), 'modelo-disparos.csv');
}

// Quoted when a spreadsheet program would otherwise split or misread it.
function csvField(value) {
  const text = String(value ?? '');
  return /[;"\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

function updatedCsvText() {
  const lines = [broadcastCsvHeaders.map(csvField).join(';')];
  for (const row of broadcastCsvData) lines.push(broadcastCsvHeaders.map((name) => csvField(row[name])).join(';'));
  return lines.join('\n');
}

function updatedCsvFileName() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `disparos-atualizado-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}_${pad(now.getHours())}${pad(now.getMinutes())}.csv`;
}

function downloadUpdatedCsv() {
  if (broadcastCsvData.length === 0) return;
  offerBroadcastDownload(updatedCsvText(), updatedCsvFileName());
}

async function copySheetsScript() {
  const button = broadcastEl('broadcastCopyScriptBtn');
  try {
    await navigator.clipboard.writeText(SHEETS_SCRIPT);
  } catch (error) {
    const area = document.createElement('textarea');
    area.value = SHEETS_SCRIPT;
    document.body.appendChild(area);
    area.focus();
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  button.textContent = COPIED_LABEL;
  clearTimeout(copiedLabelTimer);
  copiedLabelTimer = setTimeout(() => {
    copiedLabelTimer = null;
    button.textContent = COPY_LABEL;
  }, COPIED_MS);
}
