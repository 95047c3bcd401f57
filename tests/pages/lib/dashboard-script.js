'use strict';
// The dashboard script as the build assembles it: the QR encoder, the shared agent
// model lists, then the panels of src/dashboard in file-name order.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');
const SRC = path.join(ROOT, 'src');

function dashboardScript() {
  const dir = path.join(SRC, 'dashboard');
  const panels = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort().map((f) => path.join(dir, f));
  return [path.join(ROOT, 'node_modules', 'qrcode-generator', 'dist', 'qrcode.js'),
    path.join(SRC, 'shared', 'agent-models.js'), ...panels].map((f) => fs.readFileSync(f, 'utf8')).join('\n');
}

module.exports = { dashboardScript };
