'use strict';
// Delivery codes of the messages an instance sent (0 error, 1 pending, 2 server
// acknowledgement, 3 delivered, 4 read, 5 played), newest kept when the map is full.
// WhatsApp Web reports no server acknowledgement: on the real back end a send goes
// 1, 3, 4; only the simulated network gives 2.
const MAX_TRACKED = 5000;
const STATUS_NAMES = ['ERROR', 'PENDING', 'SERVER_ACK', 'DELIVERY_ACK', 'READ', 'PLAYED'];

class DeliveryStatuses {
  constructor({ max = MAX_TRACKED, clock = Date.now } = {}) {
    this.max = max;
    this.clock = clock;
    this.byId = new Map();
  }

  set(id, status) {
    if (typeof id !== 'string' || !Number.isInteger(status) || status < 0 || status > 5) return;
    const known = this.byId.get(id);
    // Receipts can arrive out of order; an error always counts, otherwise only forward.
    if (known && status !== 0 && known.status !== 0 && status <= known.status) return;
    this.byId.delete(id);
    this.byId.set(id, { status, updatedAt: this.clock() });
    if (this.byId.size > this.max) this.byId.delete(this.byId.keys().next().value);
  }

  get(id) {
    const known = this.byId.get(id);
    return { messageId: id, status: known ? known.status : null, updatedAt: known ? known.updatedAt : null };
  }
}

module.exports = { DeliveryStatuses, STATUS_NAMES };
