'use strict';
// A file at the composer's size limit in the real window: the operator drops a 15 MiB
// PDF catalogue into the open conversation and sends it; the gateway program, on its
// simulated WhatsApp network, hands the customer the very same bytes.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startApp } = require('./lib/app');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');
const { startSimulatedGateway } = require('../fakes/gateway');

const PHONE = '5511987650042';
const JID = PHONE + '@s.whatsapp.net';
const SIZE = 15 * 1024 * 1024;

// The same bytes in the page and here: a PDF header, then a xorshift stream.
function catalogueBytes(size) {
  const bytes = new Uint8Array(size);
  const head = '%PDF-1.4\n% catalogo\n';
  for (let i = 0; i < head.length; i++) bytes[i] = head.charCodeAt(i);
  let x = 2463534242;
  for (let i = head.length; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

describe('composer with a file at its size limit', () => {
  let app;
  let erp;
  let gateway;
  let contactId;

  const invokeOk = async (cmd, args) => {
    const r = await app.invoke(cmd, args);
    assert.ok(r.ok, `${cmd}: ${JSON.stringify(r)}`);
    return r.value;
  };

  before(async () => {
    erp = await startErpFake();
    app = await startApp();
    gateway = await startSimulatedGateway({ port: 8080, dataHome: app.dataHome });
    await gateway.sim.call('POST', '/instance/create', { instanceName: 'loja-grande', qrcode: true, integration: 'WHATSAPP-BAILEYS' });
    await gateway.sim.scan({ instance: 'loja-grande', phone: '5511955550042' });

    await invokeOk('save_agent_profile', { profile: {
      name: 'Ana', role: 'Atendente', context: 'Atenda.', ai_engine: 'openai', ai_model: 'gpt-4o', ai_api_key: 'sk-test',
      greeting_message: '', erp_connected: false } });
    const conn = await invokeOk('create_connection', { instanceName: 'loja-grande', agentId: null });
    await invokeOk('update_connection_status', { id: conn.id, status: 'connected', phoneNumber: null });
    contactId = (await invokeOk('upsert_contact', { contact: {
      connection_id: conn.id, remote_jid: JID, name: 'Marina', phone: PHONE, profile_pic: null, ai_enabled: true,
      is_chatting: true, waiting_human: false, last_message: 'Tem catálogo?', last_message_at: new Date().toISOString() } })).id;

    const signedIn = await app.settle((...a) => window.morlaneAI.login(...a), DEMO_ACCOUNT.email, DEMO_ACCOUNT.password);
    assert.equal(signedIn.ok && signedIn.value.success, true, JSON.stringify(signedIn));
    await app.execute(() => window.morlaneAI.navigate('dashboard'));
    await app.waitFor(() => location.pathname === '/dashboard.html' && document.readyState === 'complete' &&
      typeof pollInterval !== 'undefined' && pollInterval !== null, { timeout: 30000, message: 'dashboard started' });
    await app.execute(`return (async () => {
      if (!connections.length) {
        connections = await window.morlaneAI.getConnections();
        window._connections = connections;
      }
      await loadContacts();
    })();`);
  });

  after(async () => {
    if (app) await app.close();
    if (gateway) await gateway.close();
    if (erp) await erp.close();
  });

  test('a 15 MiB PDF dropped into the conversation reaches the customer byte for byte', { timeout: 180000 }, async () => {
    await app.click(`.contact-item[data-contact-id="${contactId}"]`);
    await app.waitFor(() => document.getElementById('chatContactName').textContent === 'Marina', { message: 'conversation open' });
    await app.execute(`
      ${catalogueBytes.toString()}
      const dt = new DataTransfer();
      dt.items.add(new File([catalogueBytes(${SIZE})], 'catalogo-2026.pdf', { type: 'application/pdf' }));
      const view = document.getElementById('chatView');
      view.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
      view.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    `);
    await app.waitFor(() => document.querySelectorAll('#mediaPreviewThumbs .media-thumb').length === 1, { timeout: 30000, message: 'preview' });
    await app.type('#mediaCaptionInput', 'Nosso catálogo');
    await app.click('#mediaSendBtn');

    let received;
    for (let i = 0; !received; i++) {
      [received] = await gateway.sim.inbox(PHONE);
      assert.ok(i < 1200, 'the customer received the catalogue');
      if (!received) await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(received.message, { documentMessage: { mimetype: 'application/pdf', fileName: 'catalogo-2026.pdf', caption: 'Nosso catálogo' } });
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const bytes = Buffer.from(received.media, 'base64');
    assert.equal(bytes.length, SIZE);
    assert.equal(sha(bytes), sha(catalogueBytes(SIZE)));
    await app.waitFor(() => [...document.querySelectorAll('#chatMessages .message.outgoing .msg-caption, #chatMessages .message.outgoing .msg-text')]
      .some((e) => e.textContent === 'Nosso catálogo'), { timeout: 30000, message: 'the sent file in the conversation' });
    assert.equal(await app.execute(() => document.querySelectorAll('.alert, .modal-overlay:not(.hidden)').length), 0);
  });
});
