#include "posted_channel.h"

#include <cstdio>

#include "../main/json_text.h"
#include "page_api.h"

namespace zelvo::host {

namespace {

// @ORIGIN@: the origin as a JSON string. Answers are matched to calls by id, so
// calls answered out of order each get their own; an answer for no pending call is
// dropped. Ids start at a random point in each document: an answer still on its way
// to the page before (a call made just before a navigation) must not meet a call of
// the next page under the same id.
constexpr std::string_view kAdapter = R"JS((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window || window.location.origin !== @ORIGIN@) return null;
  const pending = new Map();
  let nextId = Math.floor(Math.random() * 0x100000000) * 0x100000 + 1;
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.id === 'number') {
      const reject = pending.get(m.id);
      if (!reject) return;
      pending.delete(m.id);
      reject({ message: String(m.answer) });
    } else if (Array.isArray(m.event) && typeof window.@EVENT@ === 'function') {
      window.@EVENT@(m.event[0], m.event[1], m.event[2]);
    }
  });
  return Object.freeze({
    postMessage: (text) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, reject);
      try {
        webview.postMessage({ id, text: String(text) });
      } catch (e) {
        pending.delete(id);
        throw e;
      }
    }),
  });
})())JS";

std::string json_string(std::string_view text) { return to_json_text(nlohmann::json(std::string(text))); }

void fill(std::string& script, std::string_view marker, std::string_view value) {
  for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at + value.size()))
    script.replace(at, marker.size(), value);
}

}  // namespace

std::string posted_channel_script(std::string_view origin) {
  std::string script(kAdapter);
  fill(script, "@ORIGIN@", json_string(origin));
  fill(script, "@EVENT@", kEventFunction);
  return script;
}

PostedCall read_posted_call(std::string_view json) {
  PostedCall call;
  auto value = parse_json_text(json);
  if (!value || !value->is_object()) return call;
  auto id = value->find("id");
  if (id != value->end() && id->is_number_integer()) call.id = id->get<std::int64_t>();
  auto text = value->find("text");
  if (text != value->end() && text->is_string()) call.text = text->get<std::string>();
  return call;
}

std::string posted_answer(std::int64_t id, std::string_view answer) {
  return "{\"id\":" + std::to_string(id) + ",\"answer\":" + json_string(answer) + "}";
}

std::string posted_event(const std::string& token, const char* kind, const nlohmann::ordered_json& payload) {
  return to_json_text(nlohmann::ordered_json{{"event", {token, kind, payload}}});
}

namespace {

class PostedReply : public PageReply {
 public:
  PostedReply(std::int64_t id, std::function<void(const std::string&)> post) : id_(id), post_(std::move(post)) {}

 protected:
  void deliver(const std::string& answer) override { post_(posted_answer(id_, answer)); }

 private:
  std::int64_t id_;
  std::function<void(const std::string&)> post_;
};

}  // namespace

void handle_posted_message(const PageBridge& bridge, std::string_view source_uri, std::string_view json,
                           const std::function<void(const std::string&)>& post) {
  PostedCall call = read_posted_call(json);
  if (!call.id) {
    std::fprintf(stderr, "[host] a page message without a call id was dropped\n");
    return;
  }
  PageReplyPtr reply = std::make_shared<PostedReply>(*call.id, post);
  if (!call.text) return reply->reject("malformed page API message");
  handle_page_message(bridge, source_uri, *call.text, reply);
}

void post_child_events(PageBridge& bridge, std::function<void(const std::string&)> post) {
  bridge.send_event = [post = std::move(post)](const std::string& token, const char* kind,
                                               const nlohmann::ordered_json& payload) {
    post(posted_event(token, kind, payload));
  };
}

}  // namespace zelvo::host
