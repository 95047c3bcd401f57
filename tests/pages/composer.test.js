'use strict';
// Operator composer: the name-prefix decision, text sends and what they store, the
// AI pause, a send that could not be stored, file limits and captions, the preview
// bar, voice notes with the recorder's own format, and a conversation switched
// while a send runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadContactsPage } = require('./contacts-harness');

const CONNECTIONS = [
  { id: 1, instance_name: 'loja', status: 'connected', agent_id: 7 },
  { id: 2, instance_name: 'filial', status: 'connected', agent_id: null },
];

async function openPage(contacts = [{ connection_id: 1, name: 'Ana', phone: '5511911110000' }]) {
  const page = await loadContactsPage({ connections: CONNECTIONS });
  for (const c of contacts) page.store.addContact(c);
  await page.run('loadContacts()');
  await page.openContact(page.store.contacts[0].id);
  return page;
}

async function sendText(page, text) {
  page.$('chatInput').value = text;
  page.click('chatSendBtn');
  await page.flush();
}

test('getMediaTypeFromMime', async () => {
  const page = await loadContactsPage();
  for (const [mime, type] of [['image/png', 'image'], ['video/mp4', 'video'], ['audio/ogg', 'audio'],
    ['application/pdf', 'document'], ['IMAGE/PNG', 'document'], ['', 'document'], [undefined, 'document'], ['imagex/y', 'document']]) {
    assert.equal(page.w.getMediaTypeFromMime(mime), type, String(mime));
  }
});

test('the name prefix: the connection agent switch or else the pipeline switch, name or else phone', async () => {
  const cases = [
    // agent switch, pipeline switch, contact name, sent
    [true, false, 'Ana', '*Ana*: oi'],
    [false, true, 'Ana', '*Ana*: oi'],
    [undefined, true, 'Ana', '*Ana*: oi'],
    [true, false, null, '*5511911110000*: oi'],
    [false, false, 'Ana', 'oi'],
    [undefined, undefined, 'Ana', 'oi'],
  ];
  for (const [agentSwitch, pipelineSwitch, name, sent] of cases) {
    const page = await openPage([{ connection_id: 1, name, phone: '5511911110000' }]);
    if (agentSwitch !== undefined) page.w._agentProfiles = { 7: { id: 7, name_prefix_enabled: agentSwitch } };
    if (pipelineSwitch !== undefined) page.w.messageHandler = { namePrefixEnabled: pipelineSwitch };
    await sendText(page, '  oi  ');
    const label = JSON.stringify([agentSwitch, pipelineSwitch, name]);
    assert.deepEqual(page.gateway.callsOf('sendMessage'), [['loja', '5511911110000@s.whatsapp.net', sent]], label);
    assert.equal(page.store.callsOf('saveMessage')[0][0].content, sent, label);
  }
});

test('a text send stores the message, pauses the AI once, clears the input and redraws', async () => {
  const page = await openPage();
  const contact = page.store.contacts[0];
  await sendText(page, 'Olá');
  assert.equal(page.$('chatInput').value, '');
  assert.deepEqual(page.store.callsOf('saveMessage'), [[{
    contact_id: contact.id, connection_id: 1, direction: 'outgoing', from_ai: false, content: 'Olá', message_type: 'text',
  }]]);
  assert.deepEqual(page.store.callsOf('toggleContactAi'), [[contact.id, false]]);
  assert.equal(page.$('chatAiBadge').className, 'ai-badge paused');
  assert.equal(page.$('chatAiBadge').textContent, 'IA Pausada');
  assert.equal(page.$('toggleContactAiBtn').textContent, 'Ativar IA');
  assert.deepEqual([...page.$('chatMessages').querySelectorAll('.msg-text')].map((e) => e.textContent), ['Olá']);
  // Already paused: not switched again. Enter sends, Shift+Enter does not, blanks send nothing.
  page.$('chatInput').value = 'segunda';
  assert.equal(page.key('chatInput', 'Enter').defaultPrevented, true);
  await page.flush();
  page.$('chatInput').value = 'nada';
  page.key('chatInput', 'Enter', { shiftKey: true });
  await sendText(page, '   ');
  await page.flush();
  assert.equal(page.gateway.callsOf('sendMessage').length, 2);
  assert.equal(page.store.callsOf('toggleContactAi').length, 1);
  assert.deepEqual(page.alerts, []);
});

test('a failed send alerts "Erro ao enviar mensagem."; a send that could not be stored is told as sent', async () => {
  const page = await openPage();
  page.gateway.fail.sendMessage = new Error('HTTP 500');
  await sendText(page, 'um');
  assert.deepEqual(page.alerts, ['Erro ao enviar mensagem.']);
  assert.equal(page.store.callsOf('saveMessage').length, 0);
  assert.equal(page.$('chatInput').value, '', 'the text is not put back');

  delete page.gateway.fail.sendMessage;
  page.store.fail.saveMessage = 'DB Error: disk full';
  page.alerts.length = 0;
  await sendText(page, 'dois');
  assert.deepEqual(page.alerts, ['Mensagem enviada, mas não foi possível salvá-la no histórico.']);
  assert.deepEqual(page.store.callsOf('toggleContactAi'), [[page.store.contacts[0].id, false]], 'the operator took over anyway');
});

test('file limits: 16 MB is taken, one byte more is refused, the rest of the choice goes on', async () => {
  const page = await openPage();
  const MB16 = 16 * 1024 * 1024;
  await page.run(`handleFileSelection([
    window.__file('grande.mp4', ${MB16 + 1}, 'video/mp4'),
    window.__file('limite.pdf', ${MB16}, 'application/pdf'),
    window.__file('sem-tipo', 10, ''),
  ])`);
  assert.deepEqual(page.alerts, ['Arquivo "grande.mp4" excede o limite de 16MB.']);
  const pending = page.get('pendingMediaFiles').map((e) => [e.fileName, e.mimeType, e.mediaType]);
  assert.deepEqual(pending, [['limite.pdf', 'application/pdf', 'document'], ['sem-tipo', 'application/octet-stream', 'document']]);
  assert.equal(page.isHidden('chatMediaPreview'), false);
  assert.equal(page.isHidden('chatInputBar'), true);
  const thumbs = [...page.w.document.querySelectorAll('.media-thumb')];
  assert.deepEqual(thumbs.map((t) => t.querySelector('.media-thumb-icon').textContent), ['PDF', 'SEM-TIPO']);
  assert.equal(thumbs.filter((t) => t.querySelector('.media-thumb-remove')).length, 2);
  // Removing one leaves a single file, which has no remove button.
  page.click(thumbs[0].querySelector('.media-thumb-remove'));
  assert.deepEqual(page.get('pendingMediaFiles').map((e) => e.fileName), ['sem-tipo']);
  assert.equal(page.w.document.querySelectorAll('.media-thumb-remove').length, 0);
  // Escape closes the bar without sending.
  page.key('mediaCaptionInput', 'Escape');
  assert.equal(page.isHidden('chatMediaPreview'), true);
  assert.equal(page.isHidden('chatInputBar'), false);
  assert.deepEqual(page.get('pendingMediaFiles'), []);
  assert.equal(page.gateway.callsOf('sendMedia').length, 0);
});

test('three files with a caption: only the first carries it, 1000 ms apart; a failure does not stop the rest', async () => {
  const page = await openPage();
  const contact = page.store.contacts[0];
  await page.run(`handleFileSelection([
    window.__file('foto.png', 3, 'image/png'), window.__file('doc.pdf', 3, 'application/pdf'), window.__file('som.mp3', 3, 'audio/mpeg'),
  ])`);
  assert.equal(page.w.document.querySelector('.media-thumb img').getAttribute('src'), 'data:image/png;base64,eA==');
  assert.equal(page.w.document.querySelectorAll('.media-thumb')[2].textContent.startsWith('🎵'), true);
  page.$('mediaCaptionInput').value = '  veja  ';
  page.gateway.fail.sendMedia = (instance, jid, media, type, caption, name) => (name === 'doc.pdf' ? new Error('HTTP 500') : null);
  page.click('mediaSendBtn');
  await page.flush();
  assert.equal(page.isHidden('chatMediaPreview'), true);
  assert.deepEqual(page.get('pendingMediaFiles'), []);
  assert.equal(page.gateway.callsOf('sendMedia').length, 1);
  await page.timers.advance(999);
  assert.equal(page.gateway.callsOf('sendMedia').length, 1);
  await page.timers.advance(1);
  // The failed second file is followed at once by the third.
  assert.equal(page.gateway.callsOf('sendMedia').length, 3);
  assert.deepEqual(page.gateway.callsOf('sendMedia').map((c) => [c[3], c[4], c[5], c[6]]), [
    ['image', 'veja', 'foto.png', 'image/png'],
    ['document', undefined, 'doc.pdf', 'application/pdf'],
    ['audio', undefined, 'som.mp3', 'audio/mpeg'],
  ]);
  assert.equal(page.gateway.callsOf('sendMedia')[0][2], 'data:image/png;base64,eA==');
  assert.deepEqual(page.alerts, ['Erro ao enviar doc.pdf']);
  assert.deepEqual(page.store.callsOf('saveMessage').map(([m]) => [m.content, m.message_type, m.media_base64, m.media_mime, m.media_filename]), [
    ['veja', 'image', 'eA==', 'image/png', 'foto.png'],
    ['📎 som.mp3', 'audio', 'eA==', 'audio/mpeg', 'som.mp3'],
  ]);
  assert.deepEqual(page.store.callsOf('toggleContactAi'), [[contact.id, false]]);
});

test('an empty answer to a media send is a failure; the AI is paused even when every file failed', async () => {
  const page = await openPage();
  page.gateway.sendAnswer = null;
  await page.run("handleFileSelection([window.__file('a.png', 3, 'image/png')])");
  page.key('mediaCaptionInput', 'Enter');
  await page.flush();
  assert.deepEqual(page.alerts, ['Erro ao enviar a.png']);
  assert.equal(page.store.callsOf('saveMessage').length, 0);
  assert.equal(page.store.callsOf('toggleContactAi').length, 1);
});

test('a drop over the conversation takes its files; the drag mark comes and goes', async () => {
  const page = await openPage();
  const view = page.$('chatView');
  const drag = (type, files) => {
    const event = new page.w.Event(type, { bubbles: true, cancelable: true });
    event.dataTransfer = { files };
    view.dispatchEvent(event);
    return event;
  };
  assert.equal(drag('dragover').defaultPrevented, true);
  assert.ok(view.classList.contains('drag-over'));
  drag('dragleave');
  assert.equal(view.classList.contains('drag-over'), false);
  drag('dragover');
  drag('drop', [page.w.__file('solto.txt', 2, 'text/plain')]);
  await page.flush();
  assert.equal(view.classList.contains('drag-over'), false);
  assert.deepEqual(page.get('pendingMediaFiles').map((e) => e.fileName), ['solto.txt']);
});

// A recorder stand-in: which formats it supports and which one it records.
function installRecorder(page, { supported = [], recorded = 'audio/mp4', chunks = [['abc']] } = {}) {
  const made = [];
  const tracks = [];
  const w = page.w;
  w.navigator.mediaDevices = {
    getUserMedia: async (constraints) => {
      const track = { stopped: false, stop() { this.stopped = true; } };
      tracks.push(track);
      made.push({ constraints });
      return { getTracks: () => [track] };
    },
  };
  w.MediaRecorder = class {
    static isTypeSupported(type) { return supported.includes(type); }
    constructor(stream, options) {
      if (options && options.mimeType && !supported.includes(options.mimeType)) throw new Error('NotSupportedError');
      this.options = options;
      this.state = 'inactive';
      this.mimeType = options && options.mimeType ? options.mimeType : recorded;
      made.at(-1).recorder = this;
    }
    start() { this.state = 'recording'; }
    stop() {
      this.state = 'inactive';
      for (const parts of chunks) this.ondataavailable({ data: new w.Blob(parts, { type: this.mimeType }) });
      this.ondataavailable({ data: new w.Blob([], { type: this.mimeType }) });
    }
  };
  return { made, tracks };
}

test('voice notes: the first supported format, else the recorder\'s own; sent and stored as the base type', async () => {
  const cases = [
    [['audio/webm;codecs=opus', 'audio/ogg;codecs=opus'], 'audio/webm;codecs=opus', 'audio/webm', 'webm'],
    [['audio/ogg;codecs=opus'], 'audio/ogg;codecs=opus', 'audio/ogg', 'ogg'],
    [['audio/webm'], 'audio/webm', 'audio/webm', 'webm'],
    [[], undefined, 'audio/mp4', 'm4a'],
  ];
  for (const [supported, asked, mime, ext] of cases) {
    const page = await openPage();
    const contact = page.store.contacts[0];
    const rec = installRecorder(page, { supported, recorded: 'audio/mp4' });
    page.click('chatAudioBtn');
    await page.flush();
    assert.deepEqual(JSON.parse(JSON.stringify(rec.made[0].constraints)), { audio: true });
    assert.equal(rec.made[0].recorder.options && rec.made[0].recorder.options.mimeType, asked, String(supported));
    assert.equal(page.isHidden('chatAudioRecording'), false);
    assert.equal(page.isHidden('chatInputBar'), true);
    await page.timers.advance(65000);
    assert.equal(page.$('audioRecTimer').textContent, '1:05');

    page.click('audioRecSendBtn');
    await page.flush();
    assert.equal(rec.tracks[0].stopped, true);
    assert.equal(page.gateway.callsOf('sendMedia').length, 0, 'waits for the last data');
    await page.timers.advance(300);
    assert.equal(page.isHidden('chatAudioRecording'), true);
    const [[instance, jid, base64, type, caption, fileName, sentMime]] = page.gateway.callsOf('sendMedia');
    assert.deepEqual([instance, jid, base64, type, caption, sentMime], ['loja', contact.remote_jid, 'YWJj', 'audio', undefined, mime]);
    assert.match(fileName, new RegExp(`^audio_\\d+\\.${ext}$`));
    const [[stored]] = page.store.callsOf('saveMessage');
    assert.deepEqual([stored.content, stored.message_type, stored.media_base64, stored.media_mime, stored.media_filename],
      ['🎵 Áudio', 'audio', 'YWJj', mime, fileName]);
    assert.deepEqual(page.store.callsOf('toggleContactAi'), [[contact.id, false]]);
    assert.equal(page.get('audioRecorder'), null);
  }
});

test('voice notes: no data sends nothing; cancel stops the microphone; a refused microphone alerts', async () => {
  const page = await openPage();
  let rec = installRecorder(page, { chunks: [] });
  page.click('chatAudioBtn');
  await page.flush();
  page.click('audioRecSendBtn');
  await page.timers.advance(300);
  assert.equal(page.isHidden('chatAudioRecording'), true);
  assert.equal(page.isHidden('chatInputBar'), false);
  assert.equal(page.gateway.callsOf('sendMedia').length, 0);

  rec = installRecorder(page);
  page.click('chatAudioBtn');
  await page.flush();
  page.click('audioRecCancelBtn');
  await page.timers.advance(1000);
  assert.equal(rec.tracks[0].stopped, true);
  assert.equal(page.isHidden('chatAudioRecording'), true);
  assert.equal(page.gateway.callsOf('sendMedia').length, 0);
  assert.equal(page.get('audioRecorder'), null);

  page.w.navigator.mediaDevices.getUserMedia = async () => { throw new Error('NotAllowedError'); };
  page.click('chatAudioBtn');
  await page.flush();
  assert.deepEqual(page.alerts, ['Não foi possível acessar o microfone. Verifique as permissões.']);
  assert.equal(page.isHidden('chatInputBar'), false);
});

test('switching conversation during a text send stores under the first and leaves the new header alone', async () => {
  const page = await openPage([
    { connection_id: 1, name: 'Ana', phone: '5511911110000' },
    { connection_id: 2, name: 'Bia', phone: '5511922220000' },
  ]);
  const [ana, bia] = page.store.contacts;
  let release;
  page.gateway.api.sendMessage = (...args) => {
    page.gateway.calls.push(['sendMessage', ...args]);
    return new Promise((r) => { release = () => r({ key: { id: 'X' } }); });
  };
  await sendText(page, 'para Ana');
  await page.openContact(bia.id);
  release();
  await page.flush();
  const [[stored]] = page.store.callsOf('saveMessage');
  assert.deepEqual([stored.contact_id, stored.connection_id], [ana.id, 1]);
  assert.deepEqual(page.store.callsOf('toggleContactAi'), [[ana.id, false]]);
  assert.equal(page.$('chatContactName').textContent, 'Bia');
  assert.equal(page.$('chatAiBadge').textContent, 'IA Ativa');
  assert.equal(page.store.callsOf('getMessages').at(-1)[0], bia.id);
});

// The gateway's answer to `name` held until the returned release is called.
function holdGateway(page, name, answer = { key: { id: 'H' } }) {
  const held = [];
  page.gateway.api[name] = (...args) => {
    page.gateway.calls.push([name, ...args]);
    return new Promise((resolve) => held.push(() => resolve(answer)));
  };
  return async () => {
    while (held.length) held.shift()();
    await page.flush();
  };
}

const sendButtonsState = (page) => ['chatSendBtn', 'mediaSendBtn', 'audioRecSendBtn']
  .map((id) => [page.$(id).disabled, page.$(id).classList.contains('sending')]);

test('each send held at the gateway: a second click or Enter sends nothing, the buttons show it under way', async () => {
  const cases = [
    {
      what: 'text',
      gatewayCall: 'sendMessage',
      async start(page) { await sendText(page, 'oi'); },
      async again(page) {
        page.click('chatSendBtn');
        page.$('chatInput').value = 'outra';
        page.key('chatInput', 'Enter');
        await page.flush();
      },
      stored: [['oi', 'text']],
    },
    {
      what: 'files',
      gatewayCall: 'sendMedia',
      async start(page) {
        await page.run("handleFileSelection([window.__file('a.pdf', 3, 'application/pdf')])");
        page.click('mediaSendBtn');
        await page.flush();
      },
      async again(page) {
        page.click('mediaSendBtn');
        page.key('mediaCaptionInput', 'Enter');
        await page.flush();
      },
      stored: [['📎 a.pdf', 'document']],
    },
    {
      what: 'voice note',
      gatewayCall: 'sendMedia',
      async start(page) {
        installRecorder(page, { supported: ['audio/ogg;codecs=opus'] });
        page.click('chatAudioBtn');
        await page.flush();
        page.click('audioRecSendBtn');
        await page.flush();
        // A second click inside the wait for the recorder's last data.
        page.click('audioRecSendBtn');
        await page.timers.advance(300);
      },
      async again(page) {
        page.click('audioRecSendBtn');
        await page.flush();
      },
      stored: [['🎵 Áudio', 'audio']],
    },
  ];
  for (const c of cases) {
    const page = await openPage();
    const release = holdGateway(page, c.gatewayCall);
    await c.start(page);
    assert.equal(page.gateway.callsOf(c.gatewayCall).length, 1, c.what);
    assert.deepEqual(sendButtonsState(page), [[true, true], [true, true], [true, true]], c.what);
    assert.equal(page.$('chatSendBtn').getAttribute('aria-busy'), 'true', c.what);
    await c.again(page);
    assert.equal(page.gateway.calls.filter((x) => x[0] === 'sendMessage' || x[0] === 'sendMedia').length, 1, c.what);
    await release();
    assert.deepEqual(page.store.callsOf('saveMessage').map(([m]) => [m.content, m.message_type]), c.stored, c.what);
    assert.equal(page.store.callsOf('toggleContactAi').length, 1, c.what);
    assert.deepEqual(sendButtonsState(page), [[false, false], [false, false], [false, false]], c.what);
    assert.equal(page.$('chatSendBtn').hasAttribute('aria-busy'), false, c.what);
    assert.deepEqual(page.alerts, [], c.what);
    if (c.what === 'text') assert.equal(page.$('chatInput').value, 'outra', 'the text typed meanwhile waits in the input');
    // Once the send ended the next one goes out.
    await sendText(page, 'depois');
    await release();
    assert.deepEqual(page.gateway.callsOf('sendMessage').at(-1)[2], 'depois', c.what);
  }
});

test('the AI pause failing after a send is told as sent: "Mensagem" for text, "Áudio" for a voice note', async () => {
  for (const [what, send, text] of [
    ['text', (page) => sendText(page, 'oi'), 'Mensagem enviada, mas não foi possível pausar a IA deste contato.'],
    ['voice note', async (page) => {
      installRecorder(page);
      page.click('chatAudioBtn');
      await page.flush();
      page.click('audioRecSendBtn');
      await page.timers.advance(300);
    }, 'Áudio enviado, mas não foi possível pausar a IA deste contato.'],
  ]) {
    const page = await openPage();
    page.store.fail.toggleContactAi = 'DB Error: locked';
    await send(page);
    assert.deepEqual(page.alerts, [text], what);
    assert.equal(page.store.callsOf('saveMessage').length, 1, what);
    assert.equal(page.$('chatAiBadge').textContent, 'IA Ativa', what);
  }
});

test('the microphone asked twice opens one recorder', async () => {
  const page = await openPage();
  const rec = installRecorder(page);
  const ask = page.w.navigator.mediaDevices.getUserMedia;
  const grants = [];
  page.w.navigator.mediaDevices.getUserMedia = (c) => new Promise((r) => grants.push(() => r(ask(c))));
  page.click('chatAudioBtn');
  page.click('chatAudioBtn');
  await page.flush();
  grants.forEach((grant) => grant());
  await page.flush();
  assert.equal(grants.length, 1);
  assert.equal(rec.made.length, 1);
  assert.equal(page.isHidden('chatAudioRecording'), false);
});

test('file choices read late: only the newest choice is shown, and none after the preview was closed', async () => {
  const page = await openPage();
  const reads = [];
  page.w.fileToBase64 = (file) => new Promise((resolve) => reads.push(() => resolve('data:x;base64,' + file.name)));
  const choose = (name) => page.w.handleFileSelection([page.w.__file(name, 3, 'text/plain')]);
  choose('primeiro.txt');
  choose('segundo.txt');
  await page.flush();
  reads[1]();
  await page.flush();
  reads[0]();
  await page.flush();
  assert.deepEqual(page.get('pendingMediaFiles').map((e) => e.fileName), ['segundo.txt']);
  assert.deepEqual([...page.w.document.querySelectorAll('.media-thumb-name')].map((e) => e.textContent), ['segundo.txt']);

  page.click('mediaCancelBtn');
  choose('terceiro.txt');
  await page.flush();
  page.click('mediaCancelBtn');
  reads[2]();
  await page.flush();
  assert.deepEqual(page.get('pendingMediaFiles'), []);
  assert.equal(page.isHidden('chatMediaPreview'), true);
});

test('a send held in one conversation leaves another\'s composer free; each keeps its own send under way', async () => {
  const page = await openPage([
    { connection_id: 1, name: 'Diego', phone: '5511911110000' },
    { connection_id: 2, name: 'Ana', phone: '5511922220000' },
  ]);
  const [diego, ana] = page.store.contacts;
  const release = holdGateway(page, 'sendMessage');
  await sendText(page, 'para Diego');
  await page.openContact(ana.id);
  assert.deepEqual(sendButtonsState(page), [[false, false], [false, false], [false, false]], 'Ana\'s composer is free');
  page.$('chatInput').value = 'para Ana';
  page.key('chatInput', 'Enter');
  await page.flush();
  assert.deepEqual(page.gateway.callsOf('sendMessage').map((c) => c[2]), ['para Diego', 'para Ana']);
  assert.equal(page.$('chatInput').value, '');
  assert.deepEqual(sendButtonsState(page), [[true, true], [true, true], [true, true]], 'Ana\'s own send shows');
  // Back in Diego's conversation: his send still shows, and a second one waits in the input.
  await page.openContact(diego.id);
  assert.deepEqual(sendButtonsState(page), [[true, true], [true, true], [true, true]]);
  page.$('chatInput').value = 'de novo';
  page.key('chatInput', 'Enter');
  await page.flush();
  assert.equal(page.gateway.callsOf('sendMessage').length, 2);
  assert.equal(page.$('chatInput').value, 'de novo');
  await release();
  assert.deepEqual(page.store.callsOf('saveMessage').map(([m]) => [m.contact_id, m.content]).sort(),
    [[diego.id, 'para Diego'], [ana.id, 'para Ana']].sort());
  assert.deepEqual(sendButtonsState(page), [[false, false], [false, false], [false, false]]);
  assert.deepEqual(page.alerts, []);
});
