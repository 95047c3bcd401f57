'use strict';
// Delivery codes of the messages an instance sent (0 error, 1 pending, 2 server
// acknowledgement, 3 delivered, 4 read, 5 played), newest kept when the map is full.
// On the real back end a 2 comes only when the number's own phone reports the message.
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
