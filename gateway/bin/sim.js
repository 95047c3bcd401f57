'use strict';
// A small command for the simulated WhatsApp network of a running gateway (the demo's):
//   sim status                         instances, their state and QR code
//   sim scan [INSTANCE]                the demo phone scans the QR code shown
//   sim write [-i INSTANCE] [-n NAME] [-w WRAP]... FROM TEXT...
//                                      customer FROM writes TEXT to a paired number; -w
//                                      wraps it as the phone would (ephemeral: disappearing
//                                      messages on, viewOnce, edit, ...; outermost first)
//   sim inbox CUSTOMER                 what the customer received
// It finds the gateway as the app does: port ZELVO_GATEWAY_PORT (8080), key in gateway.key.
const fs = require('node:fs');
const { loadConfig } = require('../src/config');

async function call(config, method, route, body) {
  let key;
  try { key = fs.readFileSync(config.keyFile, 'utf8').trim(); } catch { throw new Error(`no gateway key at ${config.keyFile} (start the app once)`); }
  const headers = { apikey: key };
  if (body !== undefined) headers['content-type'] = 'application/json';
  let res;
  try {
    res = await fetch(`http://${config.host}:${config.port}${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch {
    throw new Error(`no gateway answers on port ${config.port}: the app starts it when you press "Conectar" on the Connections page, or at sign-in when a number is already paired`);
  }
  const json = await res.json().catch(() => undefined);
  if (res.status === 404 && route.startsWith('/sim')) throw new Error('the gateway does not run the simulated network');
  if (!res.ok) throw new Error((json && json.error) || `HTTP ${res.status}`);
  return json;
}

function options(args) {
  const opts = {};
  const rest = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '-i' || args[i] === '--instance') opts.instance = args[++i];
    else if (args[i] === '-n' || args[i] === '--name') opts.pushName = args[++i];
    else if (args[i] === '-w' || args[i] === '--wrap') (opts.wrap = opts.wrap || []).push(args[++i]);
    else rest.push(args[i]);
  }
  return { opts, rest };
}

async function main([command, ...args]) {
  const config = loadConfig();
  switch (command) {
    case 'status': {
      const { instances } = await call(config, 'GET', '/sim');
      if (!instances.length) console.log('no instances yet');
      for (const i of instances) console.log(`${i.instanceName}: ${i.state}${i.phone ? ` (${i.phone})` : ''}${i.qr ? ' - QR code shown' : ''}`);
      return;
    }
    case 'scan': {
      const paired = await call(config, 'POST', '/sim/scan', args[0] ? { instance: args[0] } : {});
      console.log(`${paired.instanceName} paired with ${paired.phone}`);
      return;
    }
    case 'write': {
      const { opts, rest } = options(args);
      const [from, ...words] = rest;
      if (!from || !words.length) throw new Error('usage: sim write [-i INSTANCE] [-n NAME] [-w WRAP]... FROM TEXT...');
      let { instance } = opts;
      if (!instance) {
        const open = (await call(config, 'GET', '/sim')).instances.filter((i) => i.state === 'open');
        if (open.length !== 1) throw new Error(open.length ? 'several numbers are paired: name one with -i' : 'no number is paired yet');
        instance = open[0].instanceName;
      }
      await call(config, 'POST', '/sim/messages', { instance, from, text: words.join(' '), ...(opts.pushName ? { pushName: opts.pushName } : {}), ...(opts.wrap ? { wrap: opts.wrap } : {}) });
      console.log(`${from} wrote to ${instance}`);
      return;
    }
    case 'inbox': {
      if (!args[0]) throw new Error('usage: sim inbox CUSTOMER');
      const inbox = await call(config, 'GET', `/sim/customers/${encodeURIComponent(args[0])}/inbox`);
      if (!inbox.length) console.log(`nothing has arrived for ${args[0]} yet (the agent answers after its reply delay)`);
      for (const m of inbox) {
        const c = m.message;
        const text = c.conversation || Object.keys(c).map((k) => `[${k.replace(/Message$/, '')}] ${c[k].caption || c[k].fileName || ''}`.trim()).join(' ');
        console.log(`${m.sentAt} ${m.instance}: ${text}`);
      }
      return;
    }
    default:
      throw new Error('usage: sim status | scan [INSTANCE] | write [-i INSTANCE] [-n NAME] [-w WRAP]... FROM TEXT... | inbox CUSTOMER');
  }
}

main(process.argv.slice(2)).catch((e) => {
  console.error(`sim: ${e.message}`);
  process.exit(1);
});
