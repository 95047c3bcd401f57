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
  std::string page_key;
};

// One pending answer. It holds the reply alone, never the message's JavaScript
// context: the web view frees that context on its own schedule (about 10 s after
// its last use), and a reply sent or released after that brought the process down.
// The answer therefore travels as plain text, the reply's error message, which
// needs no context; the page API script reads it (page_api.cpp).
class Reply {
 public:
  explicit Reply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  // The last owner may be a worker thread; WebKit objects are released on the main thread.
  ~Reply() {
    auto release = [reply = reply_] { webkit_script_message_reply_unref(reply); };
    if (g_main_context_is_owner(g_main_context_default())) release();
    else post_to_main(release);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Main thread only; the first answer counts.
  void send(const std::string& answer) {
    if (sent_) return;
    sent_ = true;
    webkit_script_message_reply_return_error_message(reply_, answer.c_str());
  }
  void resolve(const nlohmann::ordered_json& value) { send(value_answer(value)); }
  void reject(const std::string& text) { send(error_answer(text)); }

 private:
  WebKitScriptMessageReply* reply_;
  bool sent_ = false;
};

using ReplyPtr = std::shared_ptr<Reply>;

void answer_on_main(ReplyPtr reply, std::string answer) {
  post_to_main([reply = std::move(reply), answer = std::move(answer)] { reply->send(answer); });
}

std::string answer_text(const Answer& a) {
  return a.ok ? value_answer(a.value) : error_answer(a.value.is_string() ? a.value.get<std::string>() : to_json_text(a.value));
}

void handle_invoke(Api& api, const PageMessage& msg, ReplyPtr reply) {
  auto cmd = msg.head.find("cmd");
  if (cmd == msg.head.end() || !cmd->is_string()) return reply->reject("malformed page API message: no command");
  Invocation inv;
  inv.name = cmd->get<std::string>();
  if (auto st = read_invocation_args(msg.payload, inv); !st) return reply->reject(st.error());
  inv.respond = [reply](Answer a) mutable { answer_on_main(std::move(reply), answer_text(a)); };
  api.setup.command_handler(std::move(inv));
}

void handle_http(const PageMessage& msg, ReplyPtr reply) {
  auto found = msg.head.find("request");
  nlohmann::json request = found != msg.head.end() ? *found : nlohmann::json::object();
  std::string body(msg.payload);
  run_on_worker([request = std::move(request), body = std::move(body), reply = std::move(reply)]() mutable {
    std::string answer;
    try {
      PageHttpOutcome outcome = page_http_fetch(request, body);
      if (outcome.resolved) {
        answer = http_answer(outcome.status >= 200 && outcome.status <= 299, outcome.status, outcome.as_text,
                             std::move(outcome.body));
      } else {
        if (!outcome.error.empty() && !outcome.quiet) std::fprintf(stderr, "[host http] %s\n", outcome.error.c_str());
        answer = bare_failure_answer();
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[host http] %s\n", e.what());
      answer = bare_failure_answer();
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

std::string text_field(const nlohmann::json& head, const char* name) {
  auto it = head.find(name);
  return it != head.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void handle_spawn(Api& api, const nlohmann::json& msg, ReplyPtr reply) {
  std::string program = text_field(msg, "program");
  std::string token = text_field(msg, "token");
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
  auto st = open_in_browser(text_field(msg, "url"));
  if (!st) return reply->reject(st.error());
  reply->resolve(nullptr);
}

void handle_message(Api& api, std::string_view text, const ReplyPtr& reply) {
  // Only our own pages may reach the native side: the top-level page must be ours,
  // and the message must carry the key that only our injected script holds.
  const char* uri = webkit_web_view_get_uri(api.view);
  if (!uri || std::string_view(uri).substr(0, api.setup.origin_prefix.size()) != api.setup.origin_prefix)
    return reply->reject(std::string(kNotOurPage));
  auto msg = read_page_message(text, api.page_key);
  if (!msg) return reply->reject(msg.error());
  const std::string& kind = msg->head["kind"].get_ref<const std::string&>();
  if (kind == "invoke") handle_invoke(api, *msg, reply);
  else if (kind == "http") handle_http(*msg, reply);
  else if (kind == "spawn") handle_spawn(api, msg->head, reply);
  else if (kind == "kill") handle_kill(msg->head, reply);
  else if (kind == "open") handle_open(msg->head, reply);
  else reply->reject("unknown page API message: " + kind);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer data) {
  auto& api = *static_cast<Api*>(data);
  auto reply = std::make_shared<Reply>(raw_reply);
  // Whatever a page posts, the app stays up: every message is answered.
  try {
    if (!jsc_value_is_string(value)) {
      reply->reject("malformed page API message");
      return TRUE;
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
    handle_message(api, text ? std::string_view(text.get()) : std::string_view(), reply);
  } catch (const std::exception& e) {
    reply->reject(std::string("malformed page API message: ") + e.what());
  }
  return TRUE;
}

}  // namespace

void install_page_api(WebKitWebView* view, WebKitUserContentManager* manager, PageApiSetup setup) {
  auto* api = new Api{view, std::move(setup), new_page_key()};  // lives as long as the view
  std::string script = page_api_script(api->setup.gateway_key, api->page_key);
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
