// Client of the local WhatsApp gateway (window.evolutionAPI): starts and stops the
// gateway process beside the application and wraps its HTTP API.
(function () {
  const GATEWAY_PROGRAM = 'binaries/whatsapp-server';
  const START_CHECKS = 20;
  const START_CHECK_PAUSE_MS = 1000;
  let sidecarLaunch = null;

  function host() {
    return window.__HOST__ || {};
  }

  function errorText(error) {
    return (error && error.message) || String(error);
  }

  // Instance names, chat ids and message ids each travel as one path segment.
  const segment = (value) => encodeURIComponent(String(value));

  const text = (value) => (typeof value === 'string' && value !== '' ? value : null);

  // The refusal text of a send: the gateway's own words when it gave any.
  function refusal(response, withMessage) {
    const data = response.data && typeof response.data === 'object' ? response.data : {};
    return new Error(text(data.error) || (withMessage && text(data.message)) || 'HTTP ' + response.status);
  }

  // One gateway request with the key; POSTs carry a JSON body.
  function request(api, method, path, { body, timeout = 10 } = {}) {
    const headers = { apikey: api.apiKey };
    if (method === 'POST') headers['Content-Type'] = 'application/json';
    return api._fetch(api.baseUrl + path, { method, headers, body, timeout });
  }

  // A data URL's MIME type ("audio/webm;codecs=opus" gives audio/webm) and its bare
  // base64; anything else is taken as bare base64 already.
  function splitMedia(media, mimeType) {
    const value = String(media || '');
    if (!value.startsWith('data:')) return { base64: value, mime: mimeType || null };
    const head = value.slice(5).split(/[;,]/, 1)[0];
    const comma = value.indexOf(',');
    return { base64: comma < 0 ? value : value.slice(comma + 1), mime: mimeType || head || null };
  }

  // Settled once a readiness check found the gateway answering (see whenAnswering).
  let answered;
  const answeredOnce = new Promise((resolve) => { answered = resolve; });

  window.evolutionAPI = {
    baseUrl: 'http://127.0.0.1:8080',
    // The installation's gateway key; it must never reach the console.
    apiKey: (host().gateway && host().gateway.apiKey) || '',
    _sidecarProcess: null,

    async _fetch(url, options = {}) {
      const method = options.method || 'GET';
      console.log('[WA _fetch]', method, url);
      const http = host().http;
      if (!http || typeof http.fetch !== 'function') {
        throw new Error('Cliente HTTP do aplicativo indisponível');
      }
      const request = {
        method,
        headers: options.headers || {},
        responseType: 'json',
        timeout: options.timeout || 10,
      };
      if (options.body) request.body = options.body;
      try {
        const response = await http.fetch(url, request);
        console.log('[WA _fetch] Response:', response.status, url);
        return {
          ok: response.status >= 200 && response.status <= 299,
          status: response.status,
          data: response.data,
        };
      } catch (error) {
        // quiet: the caller reports the failure itself (a readiness check that finds no
        // gateway yet is an answer, not an error).
        if (!options.quiet) console.error('[WA _fetch] Error:', error, url);
        throw error;
      }
    },

    async startSidecar() {
      if (this._sidecarProcess) {
        console.log('[WA] Sidecar already started');
        return true;
      }
      // Two starts at once (the dashboard's own and a click on "Conectar") share one
      // launch: a second process could not take the port and would take the handle.
      if (!sidecarLaunch) sidecarLaunch = this._launchSidecar().finally(() => { sidecarLaunch = null; });
      return sidecarLaunch;
    },

    async _launchSidecar() {
      console.log('[WA] Starting sidecar...');
      let child = null;
      let ended = false;
      // Only the process this call launched may drop the handle when it ends.
      const drop = () => {
        ended = true;
        if (child && this._sidecarProcess === child) this._sidecarProcess = null;
      };
      try {
        const sidecar = host().sidecar;
        if (!sidecar || typeof sidecar.spawn !== 'function') throw new Error('sidecar indisponível');
        child = await sidecar.spawn(GATEWAY_PROGRAM, {
          onStdout: (line) => console.log('[WA Sidecar]', line),
          onStderr: (line) => console.warn('[WA Sidecar ERR]', line),
          onError: (error) => {
            console.error('[WA Sidecar] Process error:', error);
            drop();
          },
          onClose: (exit) => {
            console.log('[WA Sidecar] Process exited with code:', exit && exit.code);
            drop();
          },
        });
        if (!ended) this._sidecarProcess = child;
        console.log('[WA] Sidecar PID:', child.pid);
        return true;
      } catch (error) {
        console.error('[WA] Failed to start sidecar:', error);
        this._sidecarProcess = null;
        return false;
      }
    },

    async stopSidecar() {
      const child = this._sidecarProcess;
      if (!child) return;
      this._sidecarProcess = null;
      try {
        await child.kill();
        console.log('[WA] Sidecar stopped');
      } catch (error) {
        console.warn('[WA] Error stopping sidecar:', error);
      }
    },

    async isRunning() {
      try {
        const response = await this._fetch(this.baseUrl + '/', { headers: { apikey: this.apiKey }, timeout: 3, quiet: true });
        console.log('[WA] isRunning =', response.ok);
        if (response.ok) answered();
        return response.ok;
      } catch (error) {
        console.log('[WA] isRunning = false (' + errorText(error) + ')');
        return false;
      }
    },

    // Resolves once the gateway has answered a readiness check; work that can wait for
    // it (the start-up picture fetch) asks the gateway nothing before that.
    whenAnswering() {
      return answeredOnce;
    },

    async ensureRunning(onProgress) {
      const progress = (text) => {
        if (typeof onProgress !== 'function') return;
        try {
          onProgress(text);
        } catch (error) {
          console.warn('[WA] Progress handler error:', error);
        }
      };
      console.log('[WA] ensureRunning() started');
      if (await this.isRunning()) {
        progress('Servidor WhatsApp online ✓');
        return { success: true };
      }

      progress('Iniciando servidor WhatsApp...');
      if (!(await this.startSidecar())) {
        return { success: false, error: 'Erro ao iniciar o servidor WhatsApp. Tente reiniciar o aplicativo.' };
      }

      progress('Aguardando servidor iniciar...');
      for (let i = 0; i < START_CHECKS; i++) {
        await new Promise((resolve) => setTimeout(resolve, START_CHECK_PAUSE_MS));
        if (await this.isRunning()) {
          progress('Servidor WhatsApp online ✓');
          return { success: true };
        }
      }
      return { success: false, error: 'Servidor WhatsApp não respondeu a tempo. Tente novamente.' };
    },

    async createInstance(instanceName) {
      try {
        const response = await request(this, 'POST', '/instance/create', {
          body: { instanceName, qrcode: true, integration: 'WHATSAPP-BAILEYS' },
        });
        const qr = response.data && response.data.qrcode;
        // An instance that exists already answers without a code: ask for a fresh one.
        return text(qr && qr.base64) || text(qr && qr.pairingCode) || (await this.getQRCode(instanceName));
      } catch (error) {
        console.error('Create instance error:', error);
        return null;
      }
    },

    async getQRCode(instanceName) {
      try {
        const response = await request(this, 'GET', '/instance/connect/' + segment(instanceName));
        const data = response.data || {};
        return text(data.base64) || text(data.qrcode);
      } catch (error) {
        console.error('Get QR code error:', error);
        return null;
      }
    },

    async getInstanceStatus(instanceName) {
      try {
        const response = await request(this, 'GET', '/instance/connectionState/' + segment(instanceName));
        const instance = response.data && response.data.instance;
        return text(instance && instance.state) || 'close';
      } catch (error) {
        return 'close';
      }
    },

    async disconnectInstance(instanceName) {
      try {
        await request(this, 'DELETE', '/instance/logout/' + segment(instanceName));
        return true;
      } catch (error) {
        console.error('Disconnect error:', error);
        return false;
      }
    },

    async deleteInstance(instanceName) {
      try {
        await request(this, 'DELETE', '/instance/delete/' + segment(instanceName));
        return true;
      } catch (error) {
        console.error('Delete instance error:', error);
        return false;
      }
    },

    async sendMessage(instanceName, remoteJid, messageText) {
      const response = await request(this, 'POST', '/message/sendText/' + segment(instanceName), {
        body: { number: remoteJid, text: messageText },
      });
      if (!response.ok) {
        console.error('[WA sendMessage] API error:', response.status, JSON.stringify(response.data));
        throw refusal(response, true);
      }
      return response.data;
    },

    async sendMedia(instanceName, remoteJid, mediaBase64, mediaType, caption, fileName, mimeType) {
      try {
        const { base64, mime } = splitMedia(mediaBase64, mimeType);
        const body = { number: remoteJid, mediatype: mediaType, media: base64 };
        if (fileName) body.fileName = fileName;
        if (caption) body.caption = caption;
        if (mime) body.mimetype = mime;
        console.log(`[WA sendMedia] type=${mediaType}, mime=${mime || ''}, file=${fileName || ''}, base64len=${base64.length}`);
        const response = await request(this, 'POST', '/message/sendMedia/' + segment(instanceName), { body, timeout: 30 });
        if (!response.ok) {
          console.error('[WA sendMedia] API error:', response.status, JSON.stringify(response.data));
          throw refusal(response, true);
        }
        return response.data;
      } catch (error) {
        console.error('Send media error:', error);
        throw error;
      }
    },

    async checkNumbers(instanceName, numbers) {
      const response = await request(this, 'POST', '/chat/checkNumber/' + segment(instanceName), {
        body: { numbers },
        timeout: 30,
      });
      if (!response.ok) throw refusal(response, false);
      return response.data;
    },

    async getMessageStatus(instanceName, messageId) {
      const response = await request(this, 'GET', '/message/status/' + segment(instanceName) + '/' + segment(messageId));
      if (!response.ok) throw refusal(response, false);
      return response.data;
    },

    async getProfilePic(instanceName, remoteJid) {
      try {
        const path = '/chat/profilePic/' + segment(instanceName) + '?jid=' + segment(remoteJid);
        const response = await request(this, 'GET', path, { timeout: 5 });
        return text(response.data && response.data.profilePicUrl);
      } catch (error) {
        return null;
      }
    },
  };
})();
