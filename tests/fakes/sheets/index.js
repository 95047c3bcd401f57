'use strict';
// Fakes of Google Sheets as bulk sending reaches it: the CSV export of a shared sheet
// (Google Docs' host) and a user's spreadsheet web app (Apps Script's host, which
// answers every call with a redirect to the script user-content host, where the
// answer waits). Both work on the same in-memory sheets, so what the web app writes
// shows in the next export.
const crypto = require('node:crypto');
const { startFake } = require('../lib');

const USER_CONTENT_ORIGIN = 'https://script.googleusercontent.com';

// The export's quoting: a value with a comma, a quote or a line break is quoted.
function csvExport(rows) {
  const field = (v) => {
    const s = String(v ?? '');
    return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
  };
  return rows.map((r) => r.map(field).join(',')).join('\r\n');
}

// What the script the page shows does with a sheet: read every row as text (empty for
// an empty cell, 0 or false), write one cell of the column named like `column`.
function readSheet(rows) {
  const headers = (rows[0] || []).map(String);
  const data = rows.slice(1).map((cells) => {
    const row = {};
    headers.forEach((h, i) => { row[h] = cells[i] ? String(cells[i]) : ''; });
    return row;
  });
  return { headers, rows: data };
}

function writeSheet(rows, body) {
  const headers = rows[0] || [];
  const column = String(body.column || 'enviado').toLowerCase();
  const index = headers.findIndex((h) => String(h).trim().toLowerCase() === column);
  if (index < 0) return { success: false, error: 'Coluna não encontrada' };
  const sheetRow = body.row + 1; // 1-based, the header being row 1
  while (rows.length < sheetRow) rows.push([]);
  const cells = rows[sheetRow - 1];
  while (cells.length <= index) cells.push('');
  cells[index] = body.value;
  return { success: true };
}

// `sheets`: { [spreadsheetId]: { [gid]: rows as arrays of cells } };
// `deployments`: { [deploymentId]: { sheet: spreadsheetId, gid } }.
async function startSheetsFakes({ sheets = {}, deployments = {} } = {}) {
  const docs = await startFake({ port: 0, name: 'sheets-export' });
  const script = await startFake({ port: 0, name: 'sheets-script' });
  const content = await startFake({ port: 0, name: 'sheets-user-content' });
  const answers = new Map();

  docs.route('GET /spreadsheets/d/:id/export', (req) => {
    const tabs = sheets[req.params.id];
    const rows = tabs && tabs[req.query.gid || '0'];
    if (req.query.format !== 'csv' || !rows) return { status: 404, html: '<html><body>Not Found</body></html>' };
    return { headers: { 'Content-Type': 'text/csv; charset=utf-8' }, text: csvExport(rows) };
  });

  const run = (req, handler) => {
    const deployment = deployments[req.params.deployment];
    const rows = deployment && sheets[deployment.sheet] && sheets[deployment.sheet][deployment.gid || '0'];
    if (!rows) return { status: 404, html: '<html><body>Sorry, unable to open the file at this time.</body></html>' };
    const key = crypto.randomBytes(12).toString('hex');
    answers.set(key, handler(rows));
    return { status: 302, headers: { Location: `${USER_CONTENT_ORIGIN}/macros/echo?user_content_key=${key}&lib=M${req.params.deployment}` }, html: '<html>Moved</html>' };
  };
  script.route('GET /macros/s/:deployment/exec', (req) => run(req, readSheet));
  script.route('POST /macros/s/:deployment/exec', (req) => {
    let body;
    try { body = JSON.parse(req.body); } catch { return { status: 400, html: '<html>Bad request</html>' }; }
    return run(req, (rows) => writeSheet(rows, body));
  });

  content.route('GET /macros/echo', (req) => {
    const key = req.query.user_content_key;
    if (!answers.has(key)) return { status: 404, html: '<html>Not Found</html>' };
    const answer = answers.get(key);
    answers.delete(key);
    return { json: answer };
  });

  return {
    docs, script, content, sheets,
    originMap: [
      `https://docs.google.com=${docs.url}`,
      `https://script.google.com=${script.url}`,
      `${USER_CONTENT_ORIGIN}=${content.url}`,
    ].join(','),
    async close() {
      await Promise.all([docs.close(), script.close(), content.close()]);
    },
  };
}

module.exports = { startSheetsFakes, csvExport };
