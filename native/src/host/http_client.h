#pragma once
// Native HTTP exchanges over libcurl, one easy handle per exchange. Redirects are
// followed here, not by libcurl, so every hop is checked before a byte goes to it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http_url.h"
#include "host/origin_map.h"
#include "main/result.h"

namespace zelvo::host {

// curl_global_init, once per process. Call it at start before any thread makes a
// request; later calls do nothing.
void http_global_init();

struct HttpRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  std::chrono::steady_clock::time_point deadline;  // for the whole exchange, all hops
  size_t max_body_bytes = 0;                       // 0: no limit
  // When set, receives the final answer's body in pieces instead of collecting it;
  // returning false aborts the exchange.
  std::function<bool(std::string_view)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  Url url;  // where the answer came from, as checked (before any origin map)
};

// A single exchange with `target`; 3xx answers come back as they are.
struct HttpHop {
  long status = 0;
  std::string body;
  std::optional<std::string> redirect_url;  // absolute, resolved against target
};
Result<HttpHop> http_send_once(const Url& target, const HttpRequest& request);

// Sends `request` to `url`, following up to `max_redirects` redirects. Every URL
// (the first and each redirect target, translated back through `map`) must pass
// `allowed` before anything is sent to it; `map` chooses where it is sent.
// Errors: "refused: <url>", "timed out", or the transport's own text.
Result<HttpResponse> http_send(const Url& url, HttpRequest request, const OriginMap& map,
                               const std::function<bool(const Url&)>& allowed, int max_redirects = 10);

bool is_redirect_status(long status);

// Hands back a buffer whose text has been passed on (an answer delivered). One of a
// medium size is kept for the next body of about that size, whose pages are then
// already in memory; any other is freed.
void recycle_body_buffer(std::string buffer);

// Whether a failure of http_send is a connection that nothing accepted (no server on the port).
bool is_not_listening(std::string_view error);

}  // namespace zelvo::host
