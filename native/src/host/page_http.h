#pragma once
// The page-side HTTP client: requests that pages make outside their own origin.
// Blocking: the host runs it on a worker thread and hands the outcome back to the
// page on the main thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::host {

// The largest answer body handed to a page; a larger one fails the request. Room
// for a 16 MB file as base64 inside JSON, and more.
inline constexpr size_t kMaxPageHttpAnswerBytes = 64u << 20;

struct PageHttpOutcome {
  bool resolved = false;  // false: the page's promise rejects with an Error without message
  long status = 0;
  // The body as UTF-8 text. The page reads it as JSON unless as_text (see page_api.h);
  // a JSON body is known to nest within kMaxJsonDepth.
  std::string body;
  bool as_text = false;
  std::string error;  // rejected: a diagnostic for logs only
  // Rejected as expected: nothing listens on a loopback port (a local service such as the
  // WhatsApp gateway not started yet, found by its readiness check); not worth a log line.
  bool quiet = false;
};

// request: {url, method, headers, timeout, responseType} as the page passed them;
// body: the request body's JSON text, empty for none.
PageHttpOutcome page_http_fetch(const nlohmann::json& request, std::string_view body = {});

// Called once at start, before any request: initialises libcurl and, with dev_mode,
// reads ZELVO_ORIGIN_MAP (outside origin -> loopback origin).
void configure_page_http(bool dev_mode);

// Bytes as UTF-8 text: a leading byte-order mark dropped, invalid sequences replaced
// by U+FFFD (one per maximal invalid prefix, as web pages decode).
std::string decode_utf8_text(std::string bytes);

}  // namespace zelvo::host
