#!/usr/bin/env node
'use strict';
// Runs the ERP fake as a program for development: `node tests/fakes/erp/server.js`
// (port ZELVO_ERP_PORT, default 8000). The app started with --dev signs in against it.
const { startErpFake, DEMO_ACCOUNT } = require('./index');

const port = Number(process.env.ZELVO_ERP_PORT || 8000);
startErpFake({ port }).then((erp) => {
  console.log(`ERP fake on ${erp.url}/api; demo account ${DEMO_ACCOUNT.email} / ${DEMO_ACCOUNT.password}`);
  const stop = () => erp.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}, (e) => {
  console.error(`ERP fake: cannot listen on 127.0.0.1:${port}: ${e.message}`);
  process.exit(1);
});
