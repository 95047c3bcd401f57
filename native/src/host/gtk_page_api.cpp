// The page API's native half: one script message channel with replies. Commands go
// to the dispatch on the main thread; HTTP requests run on workers; every answer is
// handed back to the main thread before it reaches the web view.
#include "gtk_page_api.h"

#include <cstdio>
#include <memory>

#include "../main/json_text.h"
#include "main_thread.h"
#include "open_url.h"
#include "page_api.h"
#include "page_http.h"
#include "sidecar.h"

namespace zelvo::host {

namespace {

struct Api {
  WebKitWebView* view;
  PageApiSetup setup;
};

// One pending answer: keeps the reply and its JavaScript context alive until used.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last owner may be a worker thread; WebKit objects are released on the main thread.
  ~Reply() {
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (g_main_context_is_owner(g_main_context_default())) release();
    else post_to_main(release);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Main thread only.
  void send(const nlohmann::ordered_json& answer) {
    JSCValue* value = jsc_value_new_string(context_, to_json_text(answer).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void resolve(nlohmann::ordered_json value) { send({{"ok", true}, {"value", std::move(value)}}); }
  void reject(const std::string& text) { send({{"ok", false}, {"error", text}}); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using ReplyPtr = std::shared_ptr<Reply>;

void answer_on_main(ReplyPtr reply, nlohmann::ordered_json answer) {
  post_to_main([reply = std::move(reply), answer = std::move(answer)] { reply->send(answer); });
}

void handle_invoke(Api& api, const nlohmann::json& msg, ReplyPtr reply) {
  Invocation inv;
  inv.name = msg.value("cmd", std::string());
  inv.args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
  inv.respond = [reply](Answer a) mutable {
    nlohmann::ordered_json answer = a.ok ? nlohmann::ordered_json{{"ok", true}, {"value", std::move(a.value)}}
                                         : nlohmann::ordered_json{{"ok", false}, {"error", std::move(a.value)}};
    answer_on_main(std::move(reply), std::move(answer));
  };
  api.setup.command_handler(std::move(inv));
}

void handle_http(const nlohmann::json& msg, ReplyPtr reply) {
  nlohmann::json request = msg.contains("request") ? msg["request"] : nlohmann::json::object();
  run_on_worker([request = std::move(request), reply = std::move(reply)]() mutable {
    PageHttpOutcome outcome = page_http_fetch(request);
    nlohmann::ordered_json answer;
    if (outcome.resolved) {
      answer = {{"ok", true}, {"value", std::move(outcome.value)}};
    } else {
      if (!outcome.error.empty()) std::fprintf(stderr, "[host http] %s\n", outcome.error.c_str());
      answer = {{"ok", false}, {"bare", true}};
    }
    answer_on_main(std::move(reply), std::move(answer));
  });
}

void send_child_event(WebKitWebView* view, const std::string& token, const char* kind,
                      const nlohmann::ordered_json& payload) {
  std::string script = "window." + std::string(kEventFunction) + "&&window." + std::string(kEventFunction) + "(" +
                       to_json_text(nlohmann::ordered_json(token)) + ",\"" + kind + "\"," + to_json_text(payload) +
                       ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void handle_spawn(Api& api, const nlohmann::json& msg, ReplyPtr reply) {
  std::string program = msg.value("program", std::string());
  std::string token = msg.value("token", std::string());
  auto path = sidecar_program_path(program);
  if (!path) return reply->reject(path.error());

  // The view outlives every child: children end with the application.
  WebKitWebView* view = api.view;
  ChildEvents events;
  events.on_stdout = [view, token](const std::string& line) { send_child_event(view, token, "stdout", line); };
  events.on_stderr = [view, token](const std::string& line) { send_child_event(view, token, "stderr", line); };
  events.on_error = [view, token](const std::string& text) { send_child_event(view, token, "error", text); };
  events.on_close = [view, token](std::optional<int> code, std::optional<int> signal) {
    nlohmann::ordered_json payload{{"code", nullptr}, {"signal", nullptr}};
    if (code) payload["code"] = *code;
    if (signal) payload["signal"] = *signal;
    send_child_event(view, token, "close", payload);
  };
  auto child = spawn_child(*path, std::move(events));
  if (!child) return reply->reject("failed to start " + program + ": " + child.error());
  reply->resolve({{"id", child->id}, {"pid", child->pid}});
}

void handle_kill(const nlohmann::json& msg, ReplyPtr reply) {
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) return reply->reject("kill: no such child process");
  auto st = kill_child(id->get<std::uint64_t>());
  if (!st) return reply->reject(st.error());
  reply->resolve(nullptr);
}

void handle_open(const nlohmann::json& msg, ReplyPtr reply) {
  auto st = open_in_browser(msg.value("url", std::string()));
  if (!st) return reply->reject(st.error());
  reply->resolve(nullptr);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto& api = *static_cast<Api*>(data);
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));

  // Only our own pages may reach the native side.
  const char* uri = webkit_web_view_get_uri(api.view);
  if (!uri || std::string_view(uri).substr(0, api.setup.origin_prefix.size()) != api.setup.origin_prefix) {
    reply->reject("page API not available on this page");
    return TRUE;
  }

  std::optional<nlohmann::json> msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = parse_json_text(text);
    g_free(text);
  }
  if (!msg || !msg->is_object()) {
    reply->reject("malformed page API message");
    return TRUE;
  }
  std::string kind = msg->value("kind", std::string());
  try {
    if (kind == "invoke") handle_invoke(api, *msg, reply);
    else if (kind == "http") handle_http(*msg, reply);
    else if (kind == "spawn") handle_spawn(api, *msg, reply);
    else if (kind == "kill") handle_kill(*msg, reply);
    else if (kind == "open") handle_open(*msg, reply);
    else reply->reject("unknown page API message: " + kind);
  } catch (const std::exception& e) {
    // A malformed field (e.g. a number where text belongs): answer instead of leaving the promise hanging.
    reply->reject(std::string("malformed page API message: ") + e.what());
  }
  return TRUE;
}

}  // namespace

void install_page_api(WebKitWebView* view, WebKitUserContentManager* manager, PageApiSetup setup) {
  auto* api = new Api{view, std::move(setup)};  // lives as long as the view
  std::string script = page_api_script(api->setup.gateway_key);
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
