#pragma once
// The page API's native half, whatever the web view: one page message in, one answer
// out. Commands go to the dispatch; HTTP requests run on workers; sidecar, kill and
// open are the host's own facilities. Every answer is handed to the reply on the main
// thread. The web view's backend supplies the reply and the child-event channel.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/dispatch.h"
#include "../main/result.h"
#include "sidecar.h"

namespace zelvo::host {

// One pending answer. Main thread only; the first answer counts.
class PageReply {
 public:
  virtual ~PageReply() = default;
  void send(const std::string& answer);
  void resolve(const nlohmann::ordered_json& value);
  void reject(const std::string& text);

 protected:
  // Hands the answer text (see page_api.h) to the web view.
  virtual void deliver(const std::string& answer) = 0;

 private:
  bool sent_ = false;
};

using PageReplyPtr = std::shared_ptr<PageReply>;

// Command answers on their way to the main thread, delivered in the order they were
// given: an answer given on the main thread itself (a light command) never overtakes
// one that a worker gave before it.
class OrderedAnswers {
 public:
  void push(PageReplyPtr reply, std::string answer);
  // Main thread: sends every answer given so far.
  void deliver();

 private:
  std::mutex mutex_;
  std::deque<std::pair<PageReplyPtr, std::string>> queue_;
};

struct PageBridge {
  std::function<void(Invocation)> command_handler;
  std::shared_ptr<OrderedAnswers> answers = std::make_shared<OrderedAnswers>();
  std::string page_key;
  // Only pages of this origin prefix may use the page API.
  std::string origin_prefix;
  // Sends a child process's event to the page (__HOST_EVENT__). Main thread.
  std::function<void(const std::string& token, const char* kind, const nlohmann::ordered_json& payload)> send_event;
  // The platform's facilities (main_thread.h, sidecar.h, open_url.h), handed in so
  // that this code links without a platform; page_bridge_platform.h sets them.
  std::function<void(std::function<void()>)> post_to_main;
  std::function<void(std::function<void()>)> run_on_worker;
  std::function<Result<SpawnedChild>(const std::filesystem::path&, ChildEvents)> spawn_child;
  std::function<Status(std::uint64_t)> kill_child;
  std::function<Status(const std::string&)> open_in_browser;
};


// Answers one message of a page whose top-level document is at top_uri. Never throws:
// whatever a page posts, it gets an answer.
void handle_page_message(const PageBridge& bridge, std::string_view top_uri, std::string_view text,
                         const PageReplyPtr& reply);

// The script that hands a child event to the page's __HOST_EVENT__.
std::string child_event_script(const std::string& token, const char* kind, const nlohmann::ordered_json& payload);

}  // namespace zelvo::host
