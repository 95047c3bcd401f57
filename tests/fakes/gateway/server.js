#!/usr/bin/env node
'use strict';
// The gateway fake as a program (what binaries/whatsapp-server runs in development
// and tests). Port from ZELVO_GATEWAY_PORT, default 8080.
const { startGatewayFake } = require('./index.js');

const port = Number(process.env.ZELVO_GATEWAY_PORT || 8080);
startGatewayFake({ port }).then((fake) => {
  process.stdout.write(`gateway fake listening on ${fake.url}\n`);
  process.stderr.write(`gateway fake key file: ${fake.keyFile}\n`);
}, (e) => {
  process.stderr.write(`gateway fake could not start: ${e.message}\n`);
  process.exit(1);
});
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
