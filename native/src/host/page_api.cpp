#include "page_api.h"

#include "../main/config.h"
#include "../main/json_text.h"

namespace zelvo::host {

namespace {

// @GATEWAY_KEY@ is replaced by the key as a JSON string, @CONFIG@ by the build
// settings the pages need.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__HOST__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvoHost;
  if (!channel) return;

  // One round trip to the native side; a native error answer becomes a rejection
  // with the plain text itself, never an Error object.
  const send = (message) => channel.postMessage(JSON.stringify(message)).then((text) => {
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    if (answer.bare) throw new Error('');
    throw answer.error;
  });

  const invoke = (cmd, args) => send({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });

  const children = new Map();
  let nextToken = 1;
  const tokenPrefix = Math.random().toString(36).slice(2) + ':';

  Object.defineProperty(window, '__HOST_EVENT__', {
    value: (token, kind, payload) => {
      const handlers = children.get(token);
      if (!handlers) return;
      if (kind === 'close') children.delete(token);
      const name = { stdout: 'onStdout', stderr: 'onStderr', error: 'onError', close: 'onClose' }[kind];
      const fn = name && handlers[name];
      if (typeof fn !== 'function') return;
      try { fn(payload); } catch (e) { console.error('[host] sidecar handler failed:', e); }
    },
  });

  const spawn = (program, handlers) => {
    const token = tokenPrefix + nextToken++;
    children.set(token, handlers || {});
    return send({ kind: 'spawn', program: String(program), token }).then(
      (child) => Object.freeze({ pid: child.pid, kill: () => send({ kind: 'kill', id: child.id }).then(() => undefined) }),
      (e) => { children.delete(token); throw e; });
  };

  const fetch = (url, options) => {
    const o = options || {};
    return send({ kind: 'http', request: {
      url: String(url), method: o.method, headers: o.headers, body: o.body, timeout: o.timeout, responseType: o.responseType,
    } });
  };

  const core = Object.freeze({ invoke });
  const host = Object.freeze({
    invoke,
    core,
    shell: Object.freeze({ open: (url) => send({ kind: 'open', url: String(url) }).then(() => undefined) }),
    http: Object.freeze({ fetch }),
    sidecar: Object.freeze({ spawn }),
    gateway: Object.freeze({ apiKey: @GATEWAY_KEY@ }),
    config: Object.freeze(@CONFIG@),
  });
  Object.defineProperty(window, '__HOST__', { value: host, enumerable: true });

  // The raw message channel: {cmd, callback, error, ...args}; answered by calling
  // window["_" + callback](result) or window["_" + error](text).
  Object.defineProperty(window, '__HOST_IPC__', {
    enumerable: true,
    value: (message) => {
      const { cmd, callback, error, ...args } = message || {};
      invoke(cmd, args).then(
        (value) => { const f = window['_' + callback]; if (typeof f === 'function') f(value); },
        (text) => { const f = window['_' + error]; if (typeof f === 'function') f(text); });
    },
  });
})();
)JS";

}  // namespace

std::string page_api_script(std::string_view gateway_key) {
  std::string script(kScript);
  auto fill = [&](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  fill("@GATEWAY_KEY@", to_json_text(nlohmann::json(std::string(gateway_key))));
  nlohmann::ordered_json config{{"erpWebUrl", "https://" + std::string(config::kErpWebHost)},
                                {"makerSiteUrl", std::string(config::kMakerSite)}};
  fill("@CONFIG@", to_json_text(config));
  return script;
}

}  // namespace zelvo::host
