#pragma once
// The page-side HTTP client: requests that pages make outside their own origin.
// Blocking: the host runs it on a worker thread and hands the outcome back to the
// page on the main thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::host {

struct PageHttpOutcome {
  bool resolved;               // false: the page's promise rejects
  nlohmann::ordered_json value;  // resolved: {ok, status, data}
  std::string error;           // rejected: a diagnostic for logs only; the page gets an Error without message
};

// request: {url, method, headers, body, timeout, responseType} as the page passed them.
PageHttpOutcome page_http_fetch(const nlohmann::json& request);

// Called once at start, before any request: initialises libcurl and, with dev_mode,
// reads ZELVO_ORIGIN_MAP (outside origin -> loopback origin).
void configure_page_http(bool dev_mode);

// Bytes as UTF-8 text: a leading byte-order mark dropped, invalid sequences replaced
// by U+FFFD (one per maximal invalid prefix, as web pages decode).
std::string decode_utf8_text(std::string_view bytes);

}  // namespace zelvo::host
