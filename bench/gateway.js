'use strict';
// The WhatsApp gateway program on its simulated network: time from a customer's message
// to its appearance in a poll answer, and the program's memory idle with 10 paired
// instances and with every instance's message buffer full.
//   node bench/gateway.js [messages for the latency figure]
const fs = require('node:fs');
const { startSimulatedGateway } = require('../tests/fakes/gateway');
const { MAX_COUNT } = require('../gateway/src/recent-messages');

const INSTANCES = 10;
const BUFFER = MAX_COUNT; // per instance, the gateway's bound
const WRITES_AT_ONCE = 200; // below the gateway's bound on open connections
const enc = encodeURIComponent;

const rssMiB = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return (Number(m[1]) / 1024).toFixed(1);
};
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function main() {
  const rounds = Number(process.argv[2]) || 300;
  const g = await startSimulatedGateway();
  try {
    const { sim } = g;
    const ok = async (method, route, body) => {
      const r = await sim.call(method, route, body);
      if (r.status >= 300) throw new Error(`${method} ${route}: ${r.status} ${r.text}`);
      return r.json;
    };
    for (let i = 0; i < INSTANCES; i++) {
      await ok('POST', '/instance/create', { instanceName: `Loja ${i}` });
      await sim.scan({ instance: `Loja ${i}` });
    }
    await new Promise((r) => setTimeout(r, 500));
    console.log(`idle, ${INSTANCES} paired instances: RSS ${rssMiB(g.child.pid)} MiB`);

    const times = [];
    let since = new Date().toISOString();
    for (let n = 0; n < rounds; n++) {
      const t0 = process.hrtime.bigint();
      await sim.write({ instance: 'Loja 0', from: '5511988887777', text: `mensagem ${n}` });
      for (;;) {
        const batch = await ok('GET', `/messages/recent/${enc('Loja 0')}?since=${enc(since)}`);
        if (batch.length) {
          since = batch.at(-1).receivedAt;
          break;
        }
      }
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`message to poll answer (write + polls until it shows), ${rounds} messages: ` +
      `median ${pct(times, 0.5).toFixed(2)} ms, p95 ${pct(times, 0.95).toFixed(2)} ms, max ${times.at(-1).toFixed(2)} ms`);

    const text = 'Olá, gostaria de saber o preço do produto e se vocês entregam no meu bairro. Obrigado!';
    for (let i = 0; i < INSTANCES; i++) {
      for (let n = 0; n < BUFFER; n += WRITES_AT_ONCE) {
        const writes = [];
        for (let k = n; k < Math.min(BUFFER, n + WRITES_AT_ONCE); k++) {
          writes.push(sim.write({ instance: `Loja ${i}`, from: `55119${String(k).padStart(8, '0')}`, text, pushName: 'Cliente' }));
        }
        await Promise.all(writes);
      }
    }
    await new Promise((r) => setTimeout(r, 500));
    const full = await ok('GET', `/messages/recent/${enc('Loja 3')}?since=${enc('2000-01-01T00:00:00.000Z')}`);
    console.log(`full buffers (${INSTANCES} x ${BUFFER} messages): RSS ${rssMiB(g.child.pid)} MiB; ` +
      `one poll from the start answers ${full.length} messages, ${(Buffer.byteLength(JSON.stringify(full)) / 1048576).toFixed(2)} MiB`);
    const t0 = process.hrtime.bigint();
    for (let n = 0; n < 50; n++) await ok('GET', `/messages/recent/${enc('Loja 3')}?since=${enc(new Date().toISOString())}`);
    console.log(`empty poll against a full buffer: ${(Number(process.hrtime.bigint() - t0) / 1e6 / 50).toFixed(2)} ms each`);
  } finally {
    await g.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
