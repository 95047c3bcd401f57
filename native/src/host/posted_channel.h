#pragma once
// The page API's channel over a web view whose page messages get no reply of their
// own (WebView2's chrome.webview): the page posts {id, text}; the host posts back
// {id, answer} for that call, and {event: [token, kind, payload]} for a child
// process's events. An adapter script gives the page API the reply-promise shape it
// uses with WebKit (page_api.h), so the page API behaves the same on both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/page_bridge.h"

namespace zelvo::host {

// The channel expression handed to page_api_script: the adapter, or null on a
// document that is not a top-level page of origin (e.g. "https://app.localhost").
std::string posted_channel_script(std::string_view origin);

struct PostedCall {
  std::optional<std::int64_t> id;  // none: nobody to answer
  std::optional<std::string> text;  // the page message (page_api.h); none: malformed
};

// A posted message as JSON text, {id: integer, text: string}.
PostedCall read_posted_call(std::string_view json);

// The answer to call `id`, as JSON text.
std::string posted_answer(std::int64_t id, std::string_view answer);

// A child process's event, as JSON text.
std::string posted_event(const std::string& token, const char* kind, const nlohmann::ordered_json& payload);

// Answers one message that a page at source_uri posted: the page API's routing
// (page_bridge.h), its answer posted back with the call's id. post is the web view's
// JSON post (main thread); the bridge's child events go the same way.
void handle_posted_message(const PageBridge& bridge, std::string_view source_uri, std::string_view json,
                           const std::function<void(const std::string&)>& post);

// The bridge's send_event over post.
void post_child_events(PageBridge& bridge, std::function<void(const std::string&)> post);

}  // namespace zelvo::host
