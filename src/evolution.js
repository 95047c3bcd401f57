// Client of the local WhatsApp gateway (window.evolutionAPI): starts and stops the
// gateway process beside the application and wraps its HTTP API.
(function () {
  const GATEWAY_PROGRAM = 'binaries/whatsapp-server';
  const START_CHECKS = 20;
  const START_CHECK_PAUSE_MS = 1000;

  function host() {
    return window.__HOST__ || {};
  }

  function errorText(error) {
    return (error && error.message) || String(error);
  }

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
        console.error('[WA _fetch] Error:', error, url);
        throw error;
      }
    },

    async startSidecar() {
      if (this._sidecarProcess) {
        console.log('[WA] Sidecar already started');
        return true;
      }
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
        const response = await this._fetch(this.baseUrl + '/', { headers: { apikey: this.apiKey }, timeout: 3 });
        console.log('[WA] isRunning =', response.ok);
        return response.ok;
      } catch (error) {
        console.log('[WA] isRunning = false (' + errorText(error) + ')');
        return false;
      }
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
  };
})();
