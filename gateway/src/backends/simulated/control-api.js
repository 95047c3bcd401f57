'use strict';
// The control API of the simulated network, under /sim/ (the same key as every other
// call). Documented in gateway/README.md.
const { Router } = require('../../router');
const { HttpError } = require('../../errors');
const { optionalMs } = require('./fields');

const body = (b) => {
  if (b === undefined) return {};
  if (b === null || typeof b !== 'object' || Array.isArray(b)) throw new HttpError(400, 'The body must be a JSON object');
  return b;
};

function controlRouter(network, faults) {
  const router = new Router();
  router.add('GET /sim', () => ({ json: network.overview() }));
  router.add('POST /sim/scan', async ({ body: b }) => ({ json: await network.scan(body(b)) }));
  router.add('POST /sim/messages', async ({ body: b }) => ({ status: 201, json: await network.write(body(b)) }));
  router.add('GET /sim/customers/:phone/inbox', async ({ params }) => ({ json: await network.inbox(params.phone) }));
  router.add('PUT /sim/numbers/:phone', ({ params, body: b }) => ({ json: network.setNumber(params.phone, body(b)) }));
  router.add('POST /sim/instances/:instance/drop', ({ params, body: b }) => {
    const reconnectMs = optionalMs(body(b), 'reconnectMs', 1000);
    network.session(params.instance).drop(reconnectMs);
    return { json: network.session(params.instance).describe() };
  });
  router.add('POST /sim/instances/:instance/unlink', async ({ params }) => {
    const session = network.session(params.instance);
    await session.unlink();
    return { json: session.describe() };
  });
  router.add('POST /sim/instances/:instance/receipts', ({ params, body: b }) => {
    const { id, status } = body(b);
    if (typeof id !== 'string' || id === '' || id.length > 256 || !Number.isInteger(status) || status < 0 || status > 5) {
      throw new HttpError(400, 'id (a message id of at most 256 characters) and status (0 to 5) are required');
    }
    network.session(params.instance).receipt(id, status);
    return { json: { id, status } };
  });
  router.add('PUT /sim/settings', ({ body: b }) => {
    const receiptStepMs = optionalMs(body(b), 'receiptStepMs', undefined);
    if (receiptStepMs !== undefined) network.receiptStepMs = receiptStepMs;
    return { json: { receiptStepMs: network.receiptStepMs } };
  });
  router.add('POST /sim/faults', ({ body: b }) => ({ status: 201, json: faults.add(body(b)) }));
  router.add('DELETE /sim/faults', () => { faults.clear(); return { json: { cleared: true } }; });
  return router;
}

module.exports = { controlRouter };
