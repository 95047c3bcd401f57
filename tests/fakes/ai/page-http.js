'use strict';
// A stand-in of the host's page-side HTTP client (window.__HOST__.http.fetch) for page
// tests that talk to the loopback fakes: outside origins are sent to the fakes through
// an origin map, as the host does with ZELVO_ORIGIN_MAP, and answers follow the host's
// rules (JSON parsed, empty 2xx body {}, non-JSON 2xx rejected, non-JSON error body as
// text, transport failure or time-out rejected with an empty message). Time-outs are
// multiplied by `timeScale` so a 60 s time-out can be seen in a test.

function pageHttp({ originMap = {}, timeScale = 1 } = {}) {
  const calls = [];
  async function fetchLike(url, options = {}) {
    const call = { url, options };
    calls.push(call);
    const parsed = new URL(url);
    const target = originMap[parsed.origin];
    const sent = target ? target + parsed.pathname + parsed.search : url;
    const seconds = options.timeout || 30;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), seconds * 1000 * timeScale);
    const headers = { ...(options.headers || {}) };
    let body;
    if (options.body !== undefined) {
      body = JSON.stringify(options.body);
      if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json';
    }
    let response;
    let text;
    try {
      response = await fetch(sent, { method: options.method || 'GET', headers, body, signal: controller.signal });
      text = await response.text();
    } catch {
      throw new Error('');
    } finally {
      clearTimeout(timer);
    }
    const ok = response.status >= 200 && response.status <= 299;
    let data;
    if (options.responseType === 'text') data = text;
    else if (text === '') data = ok ? {} : '';
    else {
      try {
        data = JSON.parse(text);
      } catch {
        if (ok) throw new Error('answer is not JSON');
        data = text;
      }
    }
    call.status = response.status;
    return { ok, status: response.status, data };
  }
  return { fetch: fetchLike, calls };
}

module.exports = { pageHttp };
