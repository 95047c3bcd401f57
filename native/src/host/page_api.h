#pragma once
// The host's page API, window.__HOST__ (see docs/page-api.md): the script injected
// at document start into our own top-level pages, and the message and answer texts
// it shares with the native side.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/dispatch.h"
#include "main/result.h"

namespace zelvo::host {

// The script message channel the page API posts to. A message is one text: the
// page key, a JSON head {kind, ...} without line breaks, "\n", then the payload
// (a command's arguments or a request body as JSON text; empty for the others).
inline constexpr std::string_view kMessageChannel = "zelvoHost";

// The page-side function the host calls with a child process's events:
// __HOST_EVENT__(token, kind, payload), kind one of stdout, stderr, error, close.
inline constexpr std::string_view kEventFunction = "__HOST_EVENT__";

// A per-run secret known only to the script injected into our own top-level
// pages: frames of other origins (data: or sandboxed frames) cannot prove it.
std::string new_page_key();

// The channel: a JavaScript expression evaluated once at document start, giving an
// object whose postMessage(text) returns a promise that rejects with {message: answer}
// (WebKit's reply handler does; other web views get an adapter of the same shape),
// or a falsy value on pages that get no page API.
inline constexpr std::string_view kWebKitChannel =
    "window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvoHost";
std::string page_api_script(std::string_view gateway_key, std::string_view page_key,
                            std::string_view channel = kWebKitChannel);

// A message of our own page, split.
struct PageMessage {
  nlohmann::json head;       // an object with a string `kind`
  std::string_view payload;  // a view into the message text
};
// Errors: kNotOurPage when the key is missing, else a "malformed page API message" text.
inline constexpr std::string_view kNotOurPage = "page API not available on this page";
Result<PageMessage> read_page_message(std::string_view text, std::string_view page_key);

// Reads a command's arguments text into inv: the value, or the member nested too
// deep to read (arguments that are not an object hold no keys, whatever they
// contain). An error when the text is not JSON at all.
Status read_invocation_args(std::string_view payload, Invocation& inv);

// Answers travel as plain text (see gtk_page_api.cpp): a mark, a tag, the rest.
std::string value_answer(const nlohmann::ordered_json& value);  // resolve with the value
std::string value_text_answer(std::string json);                 // the same, the value written already
std::string error_answer(std::string_view text);                 // reject with the plain text
std::string bare_failure_answer();                               // reject with an Error without message
// The page-side HTTP client's answer: the body is handed over as it came, once;
// the page parses it (as_text: it is the data itself).
std::string http_answer(bool ok, long status, bool as_text, std::string body);

}  // namespace zelvo::host
