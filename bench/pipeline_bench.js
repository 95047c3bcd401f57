#!/usr/bin/env node
'use strict';
// The message pipeline's own work, without its waits: per incoming message (filters,
// contact, save, stored-switch read, debounce) and per answer (tags, cleaning, send,
// save, last message); then a burst of 1,000 messages across 50 chats from one poll
// answer, with every bridge call taking a turn of the event loop as the host's does,
// and the longest stretch the page's thread was kept busy.
//   node bench/pipeline_bench.js [messages]
const { loadHandler, customer, PAGE_START } = require('../tests/pages/message-handler-harness');

const MESSAGES = Number(process.argv[2]) || 5000;
const CHATS = 50;
const BURST = 1000;

const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const phoneOf = (i) => '55119' + String(i % CHATS).padStart(8, '0');
const ANSWER = 'Maria: Claro! Temos pizza de calabresa por R$ 48,50. [INTENT:Nada] Quer pedir? "notes": "x"';

async function perMessage() {
  const h = loadHandler();
  const times = [];
  for (let i = 0; i < MESSAGES; i++) {
    const msg = customer(phoneOf(i), 'Mensagem ' + i + ' com um texto de tamanho comum para um cliente');
    const start = process.hrtime.bigint();
    await h.handle(msg);
    times.push(ms(start));
  }
  return times;
}

async function perAnswer() {
  const h = loadHandler();
  h.engine.answer = ANSWER;
  const times = [];
  for (let i = 0; i < 2000; i++) {
    const jid = phoneOf(i) + '@s.whatsapp.net';
    await h.handle(customer(phoneOf(i), 'Quero uma pizza'));
    const pending = h.handler._pendingTimers[jid];
    h.w.clearTimeout(pending.timer);
    const start = process.hrtime.bigint();
    await h.handler._sendDelayedResponse(jid, 1 + (i % CHATS), 10, 'loja', 'Maria', { id: 1 + (i % CHATS) });
    times.push(ms(start));
  }
  return times;
}

async function burst() {
  const h = loadHandler();
  const hop = () => new Promise((r) => setImmediate(r));
  for (const name of Object.keys(h.bridge.api)) {
    const call = h.bridge.api[name];
    h.bridge.api[name] = async (...args) => { await hop(); return call(...args); };
  }
  const data = Array.from({ length: BURST }, (_, i) => ({
    ...customer(phoneOf(i), 'Mensagem ' + i),
    receivedAt: new Date(PAGE_START + 1 + i).toISOString(),
  }));
  h.gateway.scripted.push({ ok: true, status: 200, data });

  let longest = 0;
  let last = process.hrtime.bigint();
  let watching = true;
  const watch = () => {
    const now = process.hrtime.bigint();
    longest = Math.max(longest, Number(now - last) / 1e6);
    last = now;
    if (watching) setImmediate(watch);
  };
  setImmediate(watch);

  const start = process.hrtime.bigint();
  h.handler.startListening('loja', 10);
  while (h.bridge.messages.length < BURST) await hop();
  const stored = ms(start);
  const handled = longest;
  await h.clock.advance(3000);
  watching = false;
  h.handler.stopAll();
  return { stored, handled, withReplies: longest, replies: h.gateway.sent.length };
}

(async () => {
  await perMessage();
  const msg = await perMessage();
  const ans = await perAnswer();
  const b = await burst();
  console.log(`own work per incoming message: median ${median(msg).toFixed(3)} ms (${MESSAGES} messages, ${CHATS} chats)`);
  console.log(`own work per answer:           median ${median(ans).toFixed(3)} ms (${ans.length} answers)`);
  console.log(`burst of ${BURST} messages across ${CHATS} chats: stored in ${b.stored.toFixed(0)} ms, ` +
    `longest busy stretch ${b.handled.toFixed(2)} ms; with the ${b.replies} replies ${b.withReplies.toFixed(2)} ms`);
})();
