// The page API's WebKit side: one script message channel with replies, routed by the
// portable bridge (page_bridge.cpp).
#include "gtk_page_api.h"

#include <cstdio>
#include <memory>

#include "host/main_thread.h"
#include "host/page_api.h"
#include "host/page_bridge.h"
#include "host/page_bridge_platform.h"

namespace zelvo::host {

namespace {

struct Api {
  WebKitWebView* view;
  PageApiSetup setup;
  PageBridge bridge;
};

// One pending answer. It holds the reply alone, never the message's JavaScript
// context: the web view frees that context on its own schedule (about 10 s after
// its last use), and a reply sent or released after that brought the process down.
// The answer therefore travels as plain text, the reply's error message, which
// needs no context; the page API script reads it (page_api.cpp).
class Reply : public PageReply {
 public:
  explicit Reply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  // The last owner may be a worker thread; WebKit objects are released on the main thread.
  ~Reply() override {
    auto release = [reply = reply_] { webkit_script_message_reply_unref(reply); };
    if (g_main_context_is_owner(g_main_context_default())) release();
    else post_to_main(release);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

 protected:
  void deliver(const std::string& answer) override {
    webkit_script_message_reply_return_error_message(reply_, answer.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto& api = *static_cast<Api*>(data);
  PageReplyPtr reply = std::make_shared<Reply>(raw_reply);
  // Whatever a page posts, the app stays up: every message is answered.
  try {
    if (!jsc_value_is_string(value)) {
      reply->reject("malformed page API message");
      return TRUE;
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    const char* uri = webkit_web_view_get_uri(api.view);
    handle_page_message(api.bridge, uri ? std::string_view(uri) : std::string_view(),
                        text ? std::string_view(text.get()) : std::string_view(), reply);
  } catch (const std::exception& e) {
    reply->reject(std::string("malformed page API message: ") + e.what());
  }
  return TRUE;
}

}  // namespace

void install_page_api(WebKitWebView* view, WebKitUserContentManager* manager, PageApiSetup setup) {
  auto* api = new Api{view, std::move(setup), {}};  // lives as long as the view
  api->bridge.command_handler = api->setup.command_handler;
  api->bridge.page_key = new_page_key();
  api->bridge.origin_prefix = api->setup.origin_prefix;
  with_platform_facilities(api->bridge);
  api->bridge.send_event = [view](const std::string& token, const char* kind, const nlohmann::ordered_json& payload) {
    std::string script = child_event_script(token, kind, payload);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  std::string script = page_api_script(api->setup.gateway_key, api->bridge.page_key);
  std::string allow = api->setup.origin_prefix + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  std::string signal = "script-message-with-reply-received::" + std::string(kMessageChannel);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), api);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kMessageChannel).c_str(),
                                                                         nullptr);
}

}  // namespace zelvo::host
