'use strict';
// Puts the gateway together: back end, instances, HTTP layer, listening socket.
const { Gateway } = require('./gateway');
const { apiRouter } = require('./api');
const { createHttpServer, listen } = require('./http-server');
const path = require('node:path');
const { ReceiptClock } = require('./receipt-clock');
const { ReceivedJournals } = require('./received-journal');
const { version } = require('../package.json');

async function makeBackend(config, log) {
  if (config.backend === 'simulated') {
    const { SimulatedNetwork } = require('./backends/simulated/network');
    const { Faults } = require('./backends/simulated/faults');
    const { controlRouter } = require('./backends/simulated/control-api');
    const network = new SimulatedNetwork({ pairingsDir: config.pairingsDir, phone: config.simulatedPhone, log });
    const faults = new Faults();
    return { backend: network, faults, routers: [controlRouter(network, faults)], close: () => network.close() };
  }
  const { BaileysBackend } = require('./backends/baileys/backend');
  const backend = await BaileysBackend.load({ pairingsDir: config.pairingsDir, log });
  return { backend, faults: null, routers: [], close: () => {} };
}

// config: see config.js; overrides (tests): a back end, gateway options (a `clock` is
// the receipt clock's too), the body limit, the connection limits.
async function startGateway(config, { log = () => {}, backend: given, gatewayOptions = {}, bodyLimit, limits } = {}) {
  const made = given ? { backend: given, faults: null, routers: [], close: () => {} } : await makeBackend(config, log);
  const receivedDir = config.receivedDir || (config.receiptClockFile ? path.join(path.dirname(config.receiptClockFile), 'received') : null);
  const journals = receivedDir ? new ReceivedJournals({ dir: receivedDir, log }) : null;
  const receipts = new ReceiptClock({
    file: config.receiptClockFile || null,
    clock: gatewayOptions.clock || Date.now,
    log,
    floor: journals ? journals.floor : -Infinity,
  });
  const gateway = new Gateway({ backend: made.backend, log, stamp: () => receipts.next(), journals, ...gatewayOptions });
  const server = createHttpServer({
    routers: [apiRouter(gateway, { version }), ...made.routers],
    keyFile: config.keyFile,
    faults: made.faults,
    log,
    ...(bodyLimit ? { bodyLimit } : {}),
    ...(limits ? { limits } : {}),
  });
  const port = await listen(server, config.port, config.host);
  await gateway.restore();
  return {
    port,
    url: `http://${config.host}:${port}`,
    gateway,
    server,
    backend: made.backend,
    async close() {
      await new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); });
      await gateway.close();
      made.close();
    },
  };
}

module.exports = { startGateway };
