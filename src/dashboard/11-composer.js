// Operator composer: text, files with one caption, drag and drop and voice notes
// for the open conversation. Whatever the operator sends pauses the contact's AI.

const MAX_MEDIA_FILE_BYTES = 16 * 1024 * 1024;
const MEDIA_SEND_GAP_MS = 1000;
const AUDIO_CLOCK_MS = 500;
const AUDIO_LAST_DATA_MS = 300;
const AUDIO_FORMATS = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm'];
const AUDIO_EXTENSIONS = { 'audio/ogg': 'ogg', 'audio/webm': 'webm', 'audio/mp4': 'm4a', 'audio/mpeg': 'mp3', 'audio/wav': 'wav' };

let pendingMediaFiles = [];
let audioRecorder = null;
let audioRecordingStream = null;
let audioChunks = [];
let audioRecStartTime = null;
let audioRecInterval = null;
// One operator send at a time in each conversation (text, files or voice note): while
// it runs that conversation's send buttons show it under way and refuse, so a quick
// second click or Enter sends nothing; another conversation's composer stays free.
const composerSendingContacts = new Set();
// The microphone is being asked for: a second click must not open a second recorder.
let audioStarting = false;
// Each file choice (and each close of the preview) gets a number: a choice whose files
// finish reading after a newer one, or after the preview was closed, is dropped.
let mediaSelectionSeq = 0;
const COMPOSER_SEND_BUTTONS = ['chatSendBtn', 'mediaSendBtn', 'audioRecSendBtn'];

function getMediaTypeFromMime(mimeType) {
  const mime = String(mimeType || '');
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('video/')) return 'video';
  if (mime.startsWith('audio/')) return 'audio';
  return 'document';
}

function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error || new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

function bareBase64(dataUrl) {
  const text = String(dataUrl || '');
  const comma = text.indexOf(',');
  return comma >= 0 ? text.slice(comma + 1) : text;
}

const sleepMs = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The open conversation's contact and connection, or null when either is missing.
function openConversation() {
  if (selectedContactId === null || selectedContactId === undefined) return null;
  const contact = allContacts.find((c) => c.id === selectedContactId);
  if (!contact) return null;
  const conn = connections.find((c) => c.id === contact.connection_id);
  if (!conn) return null;
  return { contact, conn };
}

function namePrefixOn(conn) {
  const profiles = window._agentProfiles || {};
  const agent = conn.agent_id !== null && conn.agent_id !== undefined ? profiles[conn.agent_id] : null;
  if (agent && agent.name_prefix_enabled) return true;
  return Boolean(window.messageHandler && window.messageHandler.namePrefixEnabled);
}

function operatorText(contact, conn, text) {
  const displayName = contact.name || contact.phone;
  return namePrefixOn(conn) && displayName ? `*${displayName}*: ${text}` : text;
}

function outgoingRecord(contact, conn, fields) {
  return {
    contact_id: contact.id,
    connection_id: conn.id,
    direction: 'outgoing',
    from_ai: false,
    ...fields,
  };
}

// The operator takes the conversation over: the contact's AI stops answering it.
async function pauseContactAi(contact) {
  if (!contact.ai_enabled) return;
  await morlaneAI.toggleContactAi(contact.id, false);
  contact.ai_enabled = false;
  // A refresh during the send may have replaced the contact's object in the list.
  const current = allContacts.find((c) => c.id === contact.id);
  if (current) current.ai_enabled = false;
  if (contact.id === selectedContactId) showContactHeaderState(current || contact);
}

function composerSendingFor(contactId) {
  return composerSendingContacts.has(contactId);
}

// The send buttons show the open conversation's own send, never another's.
function showComposerSending() {
  const busy = selectedContactId !== null && selectedContactId !== undefined && composerSendingFor(selectedContactId);
  for (const id of COMPOSER_SEND_BUTTONS) {
    const button = document.getElementById(id);
    if (!button) continue;
    button.disabled = busy;
    button.classList.toggle('sending', busy);
    if (busy) button.setAttribute('aria-busy', 'true');
    else button.removeAttribute('aria-busy');
  }
}

async function whileConversationSending(contactId, work) {
  composerSendingContacts.add(contactId);
  showComposerSending();
  try {
    return await work();
  } finally {
    composerSendingContacts.delete(contactId);
    showComposerSending();
  }
}

async function redrawAfterSend() {
  if (selectedContactId !== null) await loadMessages(selectedContactId);
  renderContacts();
}

// ---- Text ----

async function sendOperatorMessage() {
  const input = document.getElementById('chatInput');
  const typed = input.value.trim();
  if (!typed) return;
  const open = openConversation();
  if (!open) return;
  const { contact, conn } = open;
  // The text stays in the input while this conversation's send button shows its send.
  if (composerSendingFor(contact.id)) return;
  input.value = '';
  await whileConversationSending(contact.id, () => sendOperatorText(contact, conn, typed));
}

async function sendOperatorText(contact, conn, typed) {
  const text = operatorText(contact, conn, typed);
  try {
    await evolutionAPI.sendMessage(conn.instance_name, contact.remote_jid, text);
  } catch (error) {
    console.error('Error sending operator message:', error);
    alert('Erro ao enviar mensagem.');
    return;
  }
  // From here on the customer has the message: never report it as a failed send.
  try {
    await morlaneAI.saveMessage(outgoingRecord(contact, conn, { content: text, message_type: 'text' }));
  } catch (error) {
    console.error('Error sending operator message:', error);
    alert('Mensagem enviada, mas não foi possível salvá-la no histórico.');
  }
  await afterOperatorSend(contact, 'Mensagem enviada, mas não foi possível pausar a IA deste contato.');
}

async function afterOperatorSend(contact, pauseFailedText) {
  try {
    await pauseContactAi(contact);
  } catch (error) {
    console.error('Error pausing contact AI:', error);
    alert(pauseFailedText);
  }
  await redrawAfterSend();
}

// ---- Files ----

async function handleFileSelection(files) {
  const list = Array.from(files || []);
  if (!list.length) return;
  const selection = ++mediaSelectionSeq;
  pendingMediaFiles = [];
  const taken = [];
  for (const file of list) {
    if (file.size > MAX_MEDIA_FILE_BYTES) {
      alert(`Arquivo "${file.name}" excede o limite de 16MB.`);
      continue;
    }
    try {
      const base64 = await fileToBase64(file);
      const mimeType = file.type || 'application/octet-stream';
      taken.push({ file, base64, mediaType: getMediaTypeFromMime(mimeType), mimeType, fileName: file.name });
    } catch (error) {
      console.error('Error reading file:', error);
      alert(`Erro ao ler o arquivo "${file.name}".`);
    }
  }
  if (selection !== mediaSelectionSeq) return;
  pendingMediaFiles = taken;
  if (taken.length) showMediaPreview();
  else if (!document.getElementById('chatMediaPreview').classList.contains('hidden')) cancelMediaPreview();
}

function fileExtensionLabel(name) {
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1) : name).toUpperCase();
}

function mediaThumbnail(entry, index, removable) {
  const thumb = document.createElement('div');
  thumb.className = 'media-thumb';
  if (entry.mediaType === 'image') {
    const img = document.createElement('img');
    img.src = entry.base64;
    img.alt = '';
    thumb.appendChild(img);
  } else if (entry.mediaType === 'video') {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'metadata';
    video.src = entry.base64;
    thumb.appendChild(video);
  } else {
    const icon = document.createElement('div');
    icon.className = 'media-thumb-icon';
    icon.textContent = entry.mediaType === 'audio' ? '🎵' : fileExtensionLabel(entry.fileName);
    thumb.appendChild(icon);
  }
  const name = document.createElement('div');
  name.className = 'media-thumb-name';
  name.dir = 'auto';
  name.textContent = withoutBidiControls(entry.fileName);
  thumb.appendChild(name);
  if (removable) {
    const remove = document.createElement('button');
    remove.className = 'media-thumb-remove';
    remove.textContent = '×';
    remove.addEventListener('click', () => {
      pendingMediaFiles.splice(index, 1);
      showMediaPreview();
    });
    thumb.appendChild(remove);
  }
  return thumb;
}

function showMediaPreview() {
  const thumbs = document.getElementById('mediaPreviewThumbs');
  const removable = pendingMediaFiles.length > 1;
  thumbs.replaceChildren(...pendingMediaFiles.map((entry, i) => mediaThumbnail(entry, i, removable)));
  document.getElementById('chatInputBar').classList.add('hidden');
  document.getElementById('chatMediaPreview').classList.remove('hidden');
  const caption = document.getElementById('mediaCaptionInput');
  caption.value = '';
  caption.focus();
}

function cancelMediaPreview() {
  mediaSelectionSeq++;
  pendingMediaFiles = [];
  document.getElementById('chatMediaPreview').classList.add('hidden');
  document.getElementById('chatInputBar').classList.remove('hidden');
  document.getElementById('chatFileInput').value = '';
}

async function sendPendingMedia() {
  const open = openConversation();
  if (!open || !pendingMediaFiles.length) return;
  const { contact, conn } = open;
  if (composerSendingFor(contact.id)) return;
  const files = pendingMediaFiles;
  pendingMediaFiles = [];
  const caption = document.getElementById('mediaCaptionInput').value.trim();

  document.getElementById('chatMediaPreview').classList.add('hidden');
  document.getElementById('chatInputBar').classList.remove('hidden');
  await whileConversationSending(contact.id, () => sendMediaFiles(contact, conn, files, caption));
}

async function sendMediaFiles(contact, conn, files, caption) {

  for (let i = 0; i < files.length; i++) {
    const entry = files[i];
    const fileCaption = i === 0 && caption ? caption : undefined;
    let answer;
    try {
      answer = await evolutionAPI.sendMedia(conn.instance_name, contact.remote_jid, entry.base64, entry.mediaType,
        fileCaption, entry.fileName, entry.mimeType);
    } catch (error) {
      console.error('Error sending media:', error);
      alert(`Erro ao enviar ${entry.fileName}`);
      continue;
    }
    if (!answer) {
      alert(`Erro ao enviar ${entry.fileName}`);
    } else {
      try {
        await morlaneAI.saveMessage(outgoingRecord(contact, conn, {
          content: fileCaption || '📎 ' + entry.fileName,
          message_type: entry.mediaType,
          media_base64: bareBase64(entry.base64),
          media_mime: entry.mimeType,
          media_filename: entry.fileName,
        }));
      } catch (error) {
        console.error('Error sending media:', error);
        alert(`Arquivo ${entry.fileName} enviado, mas não foi possível salvá-lo no histórico.`);
      }
    }
    if (i < files.length - 1) await sleepMs(MEDIA_SEND_GAP_MS);
  }

  try {
    await pauseContactAi(contact);
  } catch (error) {
    console.error('Error pausing contact AI:', error);
  }
  document.getElementById('chatFileInput').value = '';
  await redrawAfterSend();
}

// ---- Voice notes ----

function audioClockText(ms) {
  const seconds = Math.floor(ms / 1000);
  return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
}

// This web view may record none of the listed formats; then the recorder's own
// format is used rather than a recorder that cannot start.
function chooseAudioFormat() {
  if (typeof MediaRecorder.isTypeSupported !== 'function') return '';
  return AUDIO_FORMATS.find((format) => MediaRecorder.isTypeSupported(format)) || '';
}

function showRecordingBar(recording) {
  document.getElementById('chatInputBar').classList.toggle('hidden', recording);
  document.getElementById('chatAudioRecording').classList.toggle('hidden', !recording);
}

function stopAudioCapture() {
  if (audioRecorder && audioRecorder.state !== 'inactive') audioRecorder.stop();
  if (audioRecordingStream) audioRecordingStream.getTracks().forEach((track) => track.stop());
  audioRecordingStream = null;
  clearInterval(audioRecInterval);
  audioRecInterval = null;
}

async function startAudioRecording() {
  if (audioRecorder || audioStarting) return;
  audioStarting = true;
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const format = chooseAudioFormat();
    const recorder = format ? new MediaRecorder(stream, { mimeType: format }) : new MediaRecorder(stream);
    const chunks = [];
    recorder.ondataavailable = (event) => {
      if (event.data && event.data.size > 0) chunks.push(event.data);
    };
    recorder.start();
    audioRecordingStream = stream;
    audioRecorder = recorder;
    audioChunks = chunks;
  } catch (error) {
    if (stream) stream.getTracks().forEach((track) => track.stop());
    console.error('Error starting audio recording:', error);
    alert('Não foi possível acessar o microfone. Verifique as permissões.');
    return;
  } finally {
    audioStarting = false;
  }
  audioRecStartTime = Date.now();
  const clock = document.getElementById('audioRecTimer');
  clock.textContent = '0:00';
  showRecordingBar(true);
  audioRecInterval = setInterval(() => {
    clock.textContent = audioClockText(Date.now() - audioRecStartTime);
  }, AUDIO_CLOCK_MS);
}

function cancelAudioRecording() {
  stopAudioCapture();
  audioRecorder = null;
  audioChunks = [];
  showRecordingBar(false);
}

// The base type actually recorded (codec parameters dropped) and its file extension.
function recordedAudioType(format) {
  const base = String(format || '').split(';')[0].trim().toLowerCase() || 'audio/webm';
  if (base.includes('ogg')) return { mime: 'audio/ogg', ext: 'ogg' };
  if (base.includes('webm')) return { mime: 'audio/webm', ext: 'webm' };
  return { mime: base, ext: AUDIO_EXTENSIONS[base] || base.split('/')[1] || 'audio' };
}

async function sendAudioRecording() {
  if (!audioRecorder) return;
  const open = openConversation();
  if (!open) return;
  const { contact, conn } = open;
  if (composerSendingFor(contact.id)) return;
  const recorder = audioRecorder;
  const chunks = audioChunks;

  // Taken over at once: a second click during the wait below finds no recorder.
  stopAudioCapture();
  audioRecorder = null;
  audioChunks = [];
  await whileConversationSending(contact.id, () => sendVoiceNote(contact, conn, recorder, chunks));
}

async function sendVoiceNote(contact, conn, recorder, chunks) {
  await sleepMs(AUDIO_LAST_DATA_MS);
  showRecordingBar(false);
  if (!chunks.length) return;

  const format = recorder.mimeType || chunks[0].type || '';
  const { mime, ext } = recordedAudioType(format);
  const fileName = 'audio_' + Date.now() + '.' + ext;
  let base64;
  try {
    base64 = bareBase64(await fileToBase64(new Blob(chunks, { type: format || mime })));
  } catch (error) {
    console.error('Error sending audio:', error);
    alert('Erro ao enviar áudio.');
    return;
  }

  let answer;
  try {
    answer = await evolutionAPI.sendMedia(conn.instance_name, contact.remote_jid, base64, 'audio', undefined, fileName, mime);
  } catch (error) {
    console.error('Error sending audio:', error);
    alert('Erro ao enviar áudio.');
    return;
  }
  if (!answer) {
    alert('Erro ao enviar áudio.');
    return;
  }
  try {
    await morlaneAI.saveMessage(outgoingRecord(contact, conn, {
      content: '🎵 Áudio',
      message_type: 'audio',
      media_base64: base64,
      media_mime: mime,
      media_filename: fileName,
    }));
  } catch (error) {
    console.error('Error sending audio:', error);
    alert('Áudio enviado, mas não foi possível salvá-lo no histórico.');
  }
  await afterOperatorSend(contact, 'Áudio enviado, mas não foi possível pausar a IA deste contato.');
}

// ---- Wiring ----

function setupComposerEvents() {
  const on = (id, type, handler) => {
    const element = document.getElementById(id);
    if (element) element.addEventListener(type, handler);
  };
  on('chatSendBtn', 'click', sendOperatorMessage);
  on('chatInput', 'keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      sendOperatorMessage();
    }
  });
  on('chatAttachBtn', 'click', () => document.getElementById('chatFileInput').click());
  on('chatFileInput', 'change', (event) => handleFileSelection(event.target.files));
  on('mediaSendBtn', 'click', sendPendingMedia);
  on('mediaCancelBtn', 'click', cancelMediaPreview);
  on('mediaCaptionInput', 'keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      sendPendingMedia();
    } else if (event.key === 'Escape') {
      cancelMediaPreview();
    }
  });
  on('chatAudioBtn', 'click', startAudioRecording);
  on('audioRecCancelBtn', 'click', cancelAudioRecording);
  on('audioRecSendBtn', 'click', sendAudioRecording);

  const view = document.getElementById('chatView');
  if (!view) return;
  view.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.stopPropagation();
    view.classList.add('drag-over');
  });
  view.addEventListener('dragleave', (event) => {
    event.preventDefault();
    view.classList.remove('drag-over');
  });
  view.addEventListener('drop', (event) => {
    event.preventDefault();
    event.stopPropagation();
    view.classList.remove('drag-over');
    handleFileSelection(event.dataTransfer && event.dataTransfer.files);
  });
}
