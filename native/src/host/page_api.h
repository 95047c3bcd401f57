#pragma once
// The host's page API, window.__HOST__ (see docs/page-api.md): the script injected
// at document start into every page, and the names it shares with the native side.
#include <string>
#include <string_view>

namespace zelvo::host {

// The script message channel the page API posts to. Every message is one JSON text
// {kind, ...}; every answer is one JSON text {ok: true, value} or {ok: false, error}
// (or {ok: false, bare: true}: reject with an Error that has no message).
inline constexpr std::string_view kMessageChannel = "zelvoHost";

// The page-side function the host calls with a child process's events:
// __HOST_EVENT__(token, kind, payload), kind one of stdout, stderr, error, close.
inline constexpr std::string_view kEventFunction = "__HOST_EVENT__";

std::string page_api_script(std::string_view gateway_key);

}  // namespace zelvo::host
