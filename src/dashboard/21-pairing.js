// QR pairing: "Conectar", the pairing dialog with its symbol, countdown and state poll.

let qrCountdownTimer = null;
let qrCurrentConnectionId = null;
let qrCurrentInstanceName = null;
// The code the pairing dialog shows now: { connectionId, instanceName, expired, flow }. A new
// code is a new object, so an answer that waited can tell whether its code is still
// the one on show.
let qrPairing = null;
// Numbered by every "Conectar", the latest one owning the dialog; the ones still
// waiting on the gateway, by number.
let connectFlows = 0;
const runningConnectFlows = new Set();

const QR_LIFETIME_S = 30;
const QR_TICK_MS = 1000;
const QR_STATE_CHECK_MS = 3000;
const QR_BOX_PX = 240;
// Modules of white around the symbol, as scanners expect.
const QR_QUIET_MODULES = 4;

function showConnectionProgress(connectionId, text) {
  for (const card of document.querySelectorAll('.connection-card')) {
    if (card.dataset.connId !== String(connectionId)) continue;
    const status = card.querySelector('.connection-status');
    if (status) status.textContent = text;
  }
}

async function connectWhatsApp(connectionId, instanceName) {
  if (!window.evolutionAPI) {
    alert('Módulo da Evolution API não encontrado.');
    return;
  }
  // Deleted meanwhile: nothing is left to pair or to listen on.
  const gone = () => connectionsBeingDeleted.has(connectionId) || !connectionById(connectionId);
  if (gone()) return;
  const flow = ++connectFlows;
  runningConnectFlows.add(flow);
  try {
    await storeConnectionStatus(connectionId, 'connecting');
    await loadConnections();

    const start = await evolutionAPI.ensureRunning((text) => showConnectionProgress(connectionId, text));
    if (gone()) return;
    if (!start || !start.success) {
      await storeConnectionStatus(connectionId, 'disconnected');
      await loadConnections();
      alert((start && start.error) || 'Não foi possível iniciar o servidor WhatsApp.');
      return;
    }

    const qrData = await evolutionAPI.createInstance(instanceName);
    if (gone()) {
      // The delete asked the gateway first: the instance made since must not wait for a scan.
      if (qrData) removeInstanceOfDeleted(instanceName);
      return;
    }
    if (qrData) {
      // A later "Conectar" still under way, or showing its dialog, owns the dialog;
      // this one ends as a closed dialog would.
      const later = [...runningConnectFlows].some((f) => f > flow) ||
        (qrPairing && qrPairing.flow > flow && !qrPairing.expired && !qrDialogHidden());
      if (later) {
        await storeConnectionStatus(connectionId, 'disconnected');
        await loadConnections();
        return;
      }
      showQRCode(qrData, connectionId, instanceName);
      qrPairing.flow = flow;
      return;
    }

    // No code for an instance that is still paired from before.
    const state = await evolutionAPI.getInstanceStatus(instanceName);
    if (gone()) return;
    if (isOpenInstanceState(state)) {
      await storeConnectionStatus(connectionId, 'connected');
      await loadConnections();
      listenOnConnection(instanceName, connectionId);
    } else {
      await storeConnectionStatus(connectionId, 'disconnected');
      await loadConnections();
      alert('Não foi possível obter o QR Code. Tente novamente.');
    }
  } catch (error) {
    console.error('Connect error:', error);
    try {
      await storeConnectionStatus(connectionId, 'disconnected');
      await loadConnections();
    } catch (ignored) {
      // The alert below tells the user; the card shows what was stored last.
    }
    alert('Erro ao conectar: ' + connectionErrorText(error));
  } finally {
    runningConnectFlows.delete(flow);
  }
}

// A text payload becomes a QR symbol drawn on the page; image payloads are shown as
// they come. The payload never leaves the machine.
function drawQRCode(box, payload) {
  box.replaceChildren();
  const image = document.createElement('img');
  image.className = 'qr-image';
  image.width = QR_BOX_PX;
  image.height = QR_BOX_PX;
  image.alt = 'QR Code';
  if (payload.startsWith('data:image') || payload.startsWith('http')) {
    image.src = payload;
  } else {
    try {
      image.src = qrSymbolDataUrl(payload);
    } catch (error) {
      console.error('QR draw error:', error);
      return;
    }
  }
  box.appendChild(image);
}

// Whole pixels per module, the rest of the box as white border (at least the quiet zone).
function qrSymbolDataUrl(text) {
  qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];
  const symbol = qrcode(0, 'M');
  symbol.addData(text, 'Byte');
  symbol.make();
  const count = symbol.getModuleCount();
  const cell = Math.max(1, Math.floor(QR_BOX_PX / (count + 2 * QR_QUIET_MODULES)));
  const margin = Math.floor((QR_BOX_PX - count * cell) / 2);
  return symbol.createDataURL(cell, margin);
}

function stopQRCountdown() {
  if (qrCountdownTimer) clearInterval(qrCountdownTimer);
  qrCountdownTimer = null;
}

function stopQRStatePoll() {
  const modal = document.getElementById('qrModal');
  if (!modal.dataset.checkInterval) return;
  clearInterval(parseInt(modal.dataset.checkInterval, 10));
  delete modal.dataset.checkInterval;
}

function qrDialogHidden() {
  return document.getElementById('qrModal').classList.contains('hidden');
}

// An answer that waited acts only while its dialog, for its connection and its code,
// is still open.
function qrPairingOpen(pairing) {
  return pairing !== null && qrPairing === pairing && !pairing.expired && !qrDialogHidden();
}

function showQRCode(qrData, connectionId, instanceName) {
  const previous = qrPairing;
  // The code of another connection whose dialog was closed by a click beside it is
  // still counting down; stopping its countdown here must not leave that connection
  // "connecting" for good, so it ends now as its expiry would have ended it.
  if (previous && previous.connectionId !== connectionId && !previous.expired && qrCountdownTimer) {
    previous.expired = true;
    storeConnectionStatus(previous.connectionId, 'disconnected')
      .then(loadConnections)
      .catch((error) => console.error('QR expiry error:', error));
  }
  // `flow`: the "Conectar" that made it; a new code keeps it.
  const pairing = { connectionId, instanceName, expired: false, flow: previous && previous.connectionId === connectionId ? previous.flow : 0 };
  qrPairing = pairing;
  qrCurrentConnectionId = connectionId;
  qrCurrentInstanceName = instanceName;
  const modal = document.getElementById('qrModal');
  drawQRCode(document.getElementById('qrCodeImage'), qrData);
  modal.classList.remove('hidden');
  document.getElementById('qrRefreshBtn').classList.add('hidden');
  document.getElementById('qrCountdown').classList.remove('hidden');

  stopQRCountdown();
  let seconds = QR_LIFETIME_S;
  const shown = document.getElementById('qrCountdownValue');
  shown.textContent = String(seconds);
  qrCountdownTimer = setInterval(() => {
    seconds -= 1;
    shown.textContent = String(seconds);
    if (seconds <= 0) {
      stopQRCountdown();
      pairing.expired = true;
      onQRCodeExpired(connectionId);
    }
  }, QR_TICK_MS);

  // Only one poll at a time: a fresh code replaces the poll of the last one.
  stopQRStatePoll();
  const poll = setInterval(async () => {
    if (!window.evolutionAPI) return;
    const state = await evolutionAPI.getInstanceStatus(instanceName);
    if (!isOpenInstanceState(state) || !qrPairingOpen(pairing)) return;
    clearInterval(poll);
    if (modal.dataset.checkInterval === String(poll)) delete modal.dataset.checkInterval;
    stopQRCountdown();
    modal.classList.add('hidden');
    try {
      await storeConnectionStatus(connectionId, 'connected');
      await loadConnections();
      listenOnConnection(instanceName, connectionId);
    } catch (error) {
      console.error('QR state check error:', error);
    }
  }, QR_STATE_CHECK_MS);
  modal.dataset.checkInterval = String(poll);
}

async function onQRCodeExpired(connectionId) {
  stopQRStatePoll();
  const box = document.getElementById('qrCodeImage');
  box.innerHTML = `<div class="qr-expired">${CONNECTION_ICONS.alert}<div>QR Code expirado</div></div>`;
  document.getElementById('qrCountdown').classList.add('hidden');
  document.getElementById('qrRefreshBtn').classList.remove('hidden');
  try {
    await storeConnectionStatus(connectionId, 'disconnected');
    await loadConnections();
  } catch (error) {
    console.error('QR expiry error:', error);
  }
}

async function refreshQRCode() {
  if (qrCurrentConnectionId === null) return;
  const button = document.getElementById('qrRefreshBtn');
  if (button.disabled) return;
  const connectionId = qrCurrentConnectionId;
  const instanceName = qrCurrentInstanceName;
  const pairing = qrPairing;
  // The dialog closed (or showing another code) when the answer comes: it is dropped.
  const stillShown = () => qrPairing === pairing && !qrDialogHidden();
  button.disabled = true;
  button.textContent = 'Gerando...';
  document.getElementById('qrCodeImage').innerHTML = '<span class="qr-generating">Gerando novo QR Code...</span>';
  try {
    // The instance may have gone with the old code: then it is created again.
    const qrData = (await evolutionAPI.getQRCode(instanceName)) ||
      (stillShown() ? await evolutionAPI.createInstance(instanceName) : null);
    if (!stillShown()) {
      if (qrData && connectionsBeingDeleted.has(connectionId)) removeInstanceOfDeleted(instanceName);
      return;
    }
    if (qrData) {
      await storeConnectionStatus(connectionId, 'connecting');
      if (stillShown()) {
        showQRCode(qrData, connectionId, instanceName);
      } else if (qrPairing === pairing) {
        // Closed by a click beside it while storing: no countdown is left to end this
        // code, so it ends here as its expiry would.
        await storeConnectionStatus(connectionId, 'disconnected');
        await loadConnections();
      }
    } else {
      alert('Não foi possível gerar um novo QR Code. Feche e tente novamente.');
    }
  } catch (error) {
    console.error('Refresh QR error:', error);
    if (stillShown()) alert('Erro ao gerar novo QR Code: ' + connectionErrorText(error));
  } finally {
    button.disabled = false;
    button.textContent = 'Gerar Novo QR Code';
  }
}

async function closeQRModal() {
  stopQRCountdown();
  stopQRStatePoll();
  document.getElementById('qrModal').classList.add('hidden');
  const connectionId = qrCurrentConnectionId;
  qrCurrentConnectionId = null;
  qrCurrentInstanceName = null;
  qrPairing = null;
  if (connectionId === null) return;
  try {
    await storeConnectionStatus(connectionId, 'disconnected');
    await loadConnections();
  } catch (error) {
    console.error('Close QR error:', error);
  }
}

function removeInstanceOfDeleted(instanceName) {
  Promise.resolve()
    .then(() => evolutionAPI.deleteInstance(instanceName))
    .catch((error) => console.error('Delete error:', error));
}

// The pairing dialog of a connection being deleted closes, its countdown and its
// state checks stop, and nothing is stored for it.
function endPairingOfDeleted(connectionId) {
  if (qrCurrentConnectionId !== connectionId && !(qrPairing && qrPairing.connectionId === connectionId)) return;
  stopQRCountdown();
  stopQRStatePoll();
  document.getElementById('qrModal').classList.add('hidden');
  qrCurrentConnectionId = null;
  qrCurrentInstanceName = null;
  qrPairing = null;
}
