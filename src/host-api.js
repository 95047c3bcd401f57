// The page bridge: waits for the host's page API, then publishes window.morlaneAI
// (one method per native command, page navigation, opening links in the system
// browser) and fires "morlaneAI:ready". Every other page script goes through it.
(function () {
  'use strict';

  var MAX_WAIT = 5000;
  var POLL_INTERVAL = 30;
  var HOST_API_NAME = 'host';
  var FATAL_TEXT = 'Erro: API do ' + HOST_API_NAME + ' não encontrada. Reinicie o aplicativo.';

  var startTime = Date.now();
  var invoke = null;
  var shellOpen = null;

  function showFatalError(message) {
    var banner = document.createElement('div');
    banner.style.cssText =
      'position: fixed; top: 0; left: 0; right: 0; padding: 16px; background: #ef4444; color: #fff; ' +
      'text-align: center; z-index: 99999; font-family: sans-serif; font-size: 14px;';
    banner.textContent = message;
    if (document.body) {
      document.body.appendChild(banner);
    } else {
      document.addEventListener('DOMContentLoaded', function () {
        document.body.appendChild(banner);
      });
    }
  }

  // The command call over the host's raw message channel, for a host whose page
  // API offers no command call of its own.
  function channelInvoke(channel) {
    return function (cmd, args) {
      var payload = args || {};
      return new Promise(function (resolve, reject) {
        var callback = Math.floor(Math.random() * 2147483647);
        var error = Math.floor(Math.random() * 2147483647);
        function forget() {
          delete window['_' + callback];
          delete window['_' + error];
        }
        Object.defineProperty(window, '_' + callback, {
          value: function (result) {
            forget();
            resolve(result);
          },
          writable: false,
          configurable: true
        });
        Object.defineProperty(window, '_' + error, {
          value: function (e) {
            forget();
            reject(e);
          },
          writable: false,
          configurable: true
        });
        var message = { cmd: cmd, callback: callback, error: error };
        Object.keys(payload).forEach(function (key) {
          message[key] = payload[key];
        });
        channel(message);
      });
    };
  }

  function chooseInvoke(api) {
    if (typeof api.invoke === 'function') {
      return function (cmd, args) { return api.invoke(cmd, args); };
    }
    if (api.core && typeof api.core.invoke === 'function') {
      return function (cmd, args) { return api.core.invoke(cmd, args); };
    }
    if (typeof window.__HOST_IPC__ === 'function') {
      return channelInvoke(window.__HOST_IPC__);
    }
    return null;
  }

  // Arguments travel as JSON: a parameter the caller left out is not sent at all.
  function args(obj) {
    var out = {};
    Object.keys(obj).forEach(function (key) {
      if (obj[key] !== undefined) out[key] = obj[key];
    });
    return out;
  }

  function call(cmd, obj) {
    return invoke(cmd, args(obj || {}));
  }

  // A false-like agent id (none, 0, NaN, '') means no agent.
  function agentOrNull(agentId) {
    return agentId || null;
  }

  function buildBridge() {
    return {
      login: function (email, password) { return call('login', { email: email, password: password }); },
      logout: function () { return call('logout'); },
      getUserData: function () { return call('get_user_data'); },
      getToken: function () { return call('get_token'); },
      getApiUrl: function () { return call('get_api_url'); },
      verifyToken: function () { return call('verify_token'); },
      saveAgentProfile: function (profile) { return call('save_agent_profile', { profile: profile }); },
      getAgentProfile: function () { return call('get_agent_profile'); },
      getAllAgentProfiles: function () { return call('get_all_agent_profiles'); },
      deleteAgentProfile: function (id) { return call('delete_agent_profile', { id: id }); },
      createConnection: function (instanceName, agentId) {
        return call('create_connection', { instanceName: instanceName, agentId: agentOrNull(agentId) });
      },
      getConnections: function () { return call('get_connections'); },
      updateConnectionStatus: function (id, status, phoneNumber) {
        return call('update_connection_status', { id: id, status: status, phoneNumber: phoneNumber });
      },
      toggleConnectionAi: function (id, active) { return call('toggle_connection_ai', { id: id, active: active }); },
      updateConnectionTestMode: function (id, testMode, testNumber) {
        return call('update_connection_test_mode', { id: id, testMode: testMode, testNumber: testNumber });
      },
      renameConnection: function (id, newName) { return call('rename_connection', { id: id, newName: newName }); },
      updateConnectionAgent: function (id, agentId) {
        return call('update_connection_agent', { id: id, agentId: agentOrNull(agentId) });
      },
      deleteConnection: function (id) { return call('delete_connection', { id: id }); },
      upsertContact: function (contact) { return call('upsert_contact', { contact: contact }); },
      // options (optional): { contactId } reads that one contact; { changedSince } the
      // contacts written since a version; { compact } the list's contacts as compact
      // rows; { limit, after } a whole list a page at a time (docs/page-api.md, "Contacts").
      getContacts: function (connectionId, options) {
        const args = { connectionId: connectionId };
        if (options && options.contactId !== undefined) args.contactId = options.contactId;
        if (options && options.changedSince !== undefined) args.changedSince = options.changedSince;
        if (options && options.compact !== undefined) args.compact = options.compact;
        if (options && options.limit !== undefined) args.limit = options.limit;
        if (options && options.after !== undefined) args.after = options.after;
        return call('get_contacts', args);
      },
      toggleContactAi: function (contactId, enabled) {
        return call('toggle_contact_ai', { contactId: contactId, enabled: enabled });
      },
      setContactWaitingHuman: function (contactId, waiting) {
        return call('set_contact_waiting_human', { contactId: contactId, waiting: waiting });
      },
      saveMessage: function (message) { return call('save_message', { message: message }); },
      // options (optional): { mediaUpTo } leaves out bodies longer than that many
      // characters, { messageId } reads that one message (docs/page-api.md, "Messages").
      getMessages: function (contactId, limit, options) {
        var args = { contactId: contactId, limit: limit };
        if (options && options.mediaUpTo !== undefined) args.mediaUpTo = options.mediaUpTo;
        if (options && options.messageId !== undefined) args.messageId = options.messageId;
        return call('get_messages', args);
      },
      saveSetting: function (key, value) { return call('save_setting', { key: key, value: value }); },
      getSetting: function (key) { return call('get_setting', { key: key }); },
      navigate: function (page) {
        console.log('[host-api] navigate to ' + page);
        window.location.href = page + '.html?_=' + Date.now();
      },
      openExternal: function (url) {
        if (shellOpen) return shellOpen(url);
        window.open(url, '_blank');
      },
      platform: navigator.platform
    };
  }

  function tryInit() {
    var api = window.__HOST__;
    if (!api) {
      if (Date.now() - startTime < MAX_WAIT) {
        setTimeout(tryInit, POLL_INTERVAL);
        return;
      }
      console.error('[host-api] page API not found after ' + MAX_WAIT + ' ms');
      showFatalError(FATAL_TEXT);
      return;
    }
    invoke = chooseInvoke(api);
    if (!invoke) {
      console.error('[host-api] page API offers no command call and no message channel');
      showFatalError(FATAL_TEXT);
      return;
    }
    if (api.shell && typeof api.shell.open === 'function') {
      shellOpen = function (url) { return api.shell.open(url); };
    }
    window.morlaneAI = buildBridge();
    window.dispatchEvent(new CustomEvent('morlaneAI:ready'));
  }

  tryInit();
})();
