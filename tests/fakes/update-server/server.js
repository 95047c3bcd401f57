'use strict';
// The fake update server as a program: port ZELVO_UPDATE_PORT (default 9200),
// signature mode ZELVO_UPDATE_SIGNATURE (default good), version ZELVO_UPDATE_VERSION.
const { startUpdateServer } = require('./index');

(async () => {
  const fake = await startUpdateServer({
    port: Number(process.env.ZELVO_UPDATE_PORT || 9200),
    signature: process.env.ZELVO_UPDATE_SIGNATURE || 'good',
    version: process.env.ZELVO_UPDATE_VERSION || '1.3.0',
  });
  console.log(`update server fake on ${fake.url}; ZELVO_ORIGIN_MAP entry: ${fake.originMapEntry}`);
})().catch((e) => { console.error(e.message); process.exit(1); });
