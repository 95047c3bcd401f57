// The window's web view through its life, against the fake WebView2: made from the
// environment to the first page, and kept going when the runtime's processes fail
// (renderer ended, renderer hung, browser process ended), with the user's dialogs and
// the clock in the test's hands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/windows/windows_webview2_loader.h"
#include "host/windows/windows_webview2_session.h"
#include "windows/fake_webview2.h"

namespace {

using namespace zelvo::host;
using namespace std::chrono_literals;
using EnvironmentDone = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

constexpr auto kRendererExited = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
constexpr auto kUnresponsive = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
constexpr auto kBrowserExited = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
const std::string kLogin = "https://app.localhost/login.html";
const std::string kDashboard = "https://app.localhost/dashboard.html?_=17";

struct Life {
  HRESULT create_result = S_OK;
  std::vector<ComPtr<EnvironmentDone>> environments_pending;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> told, asked, failed;
  bool answer = true;
  std::function<void()> while_asking;
  std::function<void()> while_telling;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point() + 1h;
  int hooks_made = 0;
  int first_loaded = 0;
  std::unique_ptr<WebViewSession> session;

  Life() {
    WebViewSessionSetup setup;
    setup.create_environment = [this](EnvironmentDone* done) {
      if (SUCCEEDED(create_result)) environments_pending.push_back(ComPtr<EnvironmentDone>::share(done));
      return create_result;
    };
    setup.make_hooks = [this] {
      ++hooks_made;
      WebViewHooks hooks;
      hooks.origin_prefix = "https://app.localhost/";
      hooks.start_uri = kLogin;
      hooks.document_script = "window.__api = " + std::to_string(hooks_made) + ";";
      hooks.serve = [](std::string_view) { return PageResponse{200, "OK", "text/html", "<p>"}; };
      hooks.on_first_page_loaded = [this] { ++first_loaded; };
      return hooks;
    };
    setup.tell = [this](const std::string& text) {
      told.push_back(text);
      if (while_telling) while_telling();
    };
    setup.ask = [this](const std::string& question) {
      asked.push_back(question);
      if (while_asking) while_asking();
      return answer;
    };
    setup.fail = [this](const std::string& text) { failed.push_back(text); };
    setup.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    setup.now = [this] { return clock; };
    session = std::make_unique<WebViewSession>(std::move(setup));
  }

  // What the window's message loop does with posted work.
  void run_posted() {
    while (!posted.empty()) {
      auto batch = std::move(posted);
      posted.clear();
      for (auto& fn : batch) fn();
    }
  }

  // Completes the pending environment with `result`; the environment when made.
  ComPtr<fake::Environment> complete_environment(HRESULT result = S_OK) {
    EXPECT_FALSE(environments_pending.empty());
    if (environments_pending.empty()) return {};
    auto done = environments_pending.front();
    environments_pending.erase(environments_pending.begin());
    ComPtr<fake::Environment> environment;
    if (SUCCEEDED(result)) environment = fake::make<fake::Environment>();
    done->Invoke(result, environment.get());
    return environment;
  }

  // The runtime makes the environment, the controller and the document script.
  ComPtr<fake::Controller> bring_up() {
    auto environment = complete_environment();
    if (!environment) return {};
    auto controller = environment->complete_controller();
    if (controller) controller->view->complete_scripts();
    return controller;
  }
};

TEST(WebView2Session, TheWebViewIsMadeInTheWindowAndShowsTheFirstPage) {
  Life run;
  ASSERT_EQ(run.session->start(), S_OK);
  auto controller = run.bring_up();
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->visible, TRUE);
  EXPECT_EQ(controller->bounds_set, 1);
  ASSERT_TRUE(run.session->host());
  EXPECT_EQ(controller->view->navigations, std::vector<std::string>{kLogin});
  controller->view->load(kDashboard);
  controller->view->load(kLogin);
  EXPECT_EQ(run.first_loaded, 1);
  run.session->window_moved();
  EXPECT_EQ(controller->moved, 1);
  EXPECT_TRUE(run.failed.empty());

  // Each way the runtime can refuse ends the run once, with the message for its error.
  const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* name;
    HRESULT at_call, environment, controller;
    HRESULT shown;
  };
  const Case cases[] = {
      {"the call", E_ACCESSDENIED, S_OK, S_OK, E_ACCESSDENIED},
      {"no runtime", S_OK, missing, S_OK, missing},
      {"the environment", S_OK, E_FAIL, S_OK, E_FAIL},
      {"the controller", S_OK, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY},
  };
  for (const auto& c : cases) {
    Life failing;
    failing.create_result = c.at_call;
    failing.session->start();
    if (SUCCEEDED(c.at_call)) {
      auto environment = failing.complete_environment(c.environment);
      if (environment) environment->complete_controller(c.controller);
    }
    EXPECT_EQ(failing.failed, std::vector<std::string>{webview2_failure_message(c.shown)}) << c.name;
    EXPECT_FALSE(failing.session->host()) << c.name;
  }
}

TEST(WebView2Session, APageWhoseRendererEndedIsLoadedAgainInTheSameWebView) {
  Life run;
  run.session->start();
  auto controller = run.bring_up();
  auto& view = controller->view;
  view->load(kDashboard);
  view->raise_process_failed(kRendererExited);
  EXPECT_EQ(view->reloads, 0);  // not inside the runtime's callback
  run.run_posted();
  EXPECT_EQ(view->reloads, 1);
  EXPECT_FALSE(view->shows_error_page());
  EXPECT_TRUE(run.environments_pending.empty());
  EXPECT_TRUE(run.told.empty() && run.asked.empty() && run.failed.empty());
  // The pages keep their page API: the document script was added once and stays.
  EXPECT_EQ(view->scripts.size(), 1u);

  // A page that keeps bringing its renderer down is not loaded again for ever: three
  // times within a minute, and the fourth ends the run with a message.
  Life loop;
  loop.session->start();
  auto looping = loop.bring_up();
  const std::pair<std::chrono::seconds, bool> exits[] = {
      {0s, true}, {20s, true}, {20s, true}, {30s, true}, {5s, false},
  };
  int reloads = 0;
  for (const auto& [after, reloaded] : exits) {
    loop.clock += after;
    looping->view->raise_process_failed(kRendererExited);
    loop.run_posted();
    if (reloaded) ++reloads;
    EXPECT_EQ(looping->view->reloads, reloads);
    EXPECT_EQ(loop.failed.empty(), reloaded);
  }
  EXPECT_EQ(loop.failed, std::vector<std::string>{renderer_stopped_message()});
}

TEST(WebView2Session, AHungPageIsLoadedAgainOnlyWhenTheUserSaysSo) {
  Life run;
  run.session->start();
  auto controller = run.bring_up();
  auto& view = controller->view;
  // Raised every few seconds while it hangs: one question, and one only while open.
  run.while_asking = [&] { view->raise_process_failed(kUnresponsive); };
  run.answer = false;
  for (int i = 0; i < 3; ++i) view->raise_process_failed(kUnresponsive);
  run.run_posted();
  EXPECT_EQ(run.asked, std::vector<std::string>{renderer_unresponsive_question()});
  EXPECT_EQ(view->reloads, 0);
  // The user waits: no question for a while.
  run.clock += 20s;
  view->raise_process_failed(kUnresponsive);
  run.run_posted();
  EXPECT_EQ(run.asked.size(), 1u);
  // Still hung after the wait: asked again, and this time it is loaded again.
  run.clock += 15s;
  run.answer = true;
  view->raise_process_failed(kUnresponsive);
  run.run_posted();
  EXPECT_EQ(run.asked.size(), 2u);
  EXPECT_EQ(view->reloads, 1);
  EXPECT_TRUE(run.failed.empty() && run.told.empty());

  // The renderer ends while the user is being asked: it is loaded again at once, and
  // the user's "yes" does not load it a second time.
  Life ended;
  ended.session->start();
  auto other = ended.bring_up();
  ended.while_asking = [&] {
    other->view->raise_process_failed(kRendererExited);
    ended.run_posted();
  };
  other->view->raise_process_failed(kUnresponsive);
  ended.run_posted();
  EXPECT_EQ(ended.asked.size(), 1u);
  EXPECT_EQ(other->view->reloads, 1);
}

TEST(WebView2Session, ABrowserProcessThatEndedIsToldAndTheWebViewIsMadeAnewOnTheUsersPage) {
  Life run;
  run.session->start();
  auto first = run.bring_up();
  first->view->load(kDashboard);
  first->view->raise_process_failed(kBrowserExited);
  EXPECT_TRUE(run.told.empty());
  run.run_posted();
  EXPECT_EQ(run.told, std::vector<std::string>{browser_stopped_message(false)});
  EXPECT_GE(first->closes, 1);
  EXPECT_EQ(first->view->handler_count(), 0u);
  ASSERT_EQ(run.environments_pending.size(), 1u);  // a new environment: a new browser process
  EXPECT_FALSE(run.session->host());

  auto second = run.bring_up();
  ASSERT_TRUE(second);
  ASSERT_TRUE(run.session->host());
  EXPECT_EQ(second->view->navigations, std::vector<std::string>{kDashboard});
  EXPECT_EQ(run.hooks_made, 2);  // the new pages have a page API of their own
  EXPECT_EQ(second->view->scripts, std::vector<std::string>{"window.__api = 2;"});
  second->view->load(kDashboard);
  EXPECT_EQ(run.first_loaded, 1);
  EXPECT_TRUE(run.failed.empty());

  // Ending again within a minute: the run ends with a message instead of a loop.
  run.clock += 59s;
  second->view->raise_process_failed(kBrowserExited);
  run.run_posted();
  EXPECT_EQ(run.failed, std::vector<std::string>{browser_stopped_message(true)});
  EXPECT_TRUE(run.environments_pending.empty());
  EXPECT_EQ(run.told.size(), 1u);

  // Later than that it is made anew again; before any page loaded, on the first page.
  Life later;
  later.session->start();
  auto before = later.bring_up();
  before->view->raise_process_failed(kBrowserExited);
  later.run_posted();
  auto again = later.bring_up();
  later.clock += 61s;
  again->view->raise_process_failed(kBrowserExited);
  later.run_posted();
  auto third = later.bring_up();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->view->navigations, std::vector<std::string>{kLogin});
  EXPECT_EQ(later.told.size(), 2u);
  EXPECT_TRUE(later.failed.empty());

  // The new web view cannot be made: told, and the run ends.
  Life broken;
  broken.session->start();
  broken.bring_up()->view->raise_process_failed(kBrowserExited);
  broken.run_posted();
  broken.complete_environment(E_FAIL);
  EXPECT_EQ(broken.failed, std::vector<std::string>{webview2_failure_message(E_FAIL)});
}

TEST(WebView2Session, NothingIsMadeForAWindowThatClosedAndLateCallbacksAreDropped) {
  // The window closes while the user reads that the web view will be made anew.
  Life reading;
  reading.session->start();
  auto view = reading.bring_up();
  reading.while_telling = [&] { reading.session->close(); };
  view->view->raise_process_failed(kBrowserExited);
  reading.run_posted();
  EXPECT_TRUE(reading.environments_pending.empty());

  // Closed before the environment was made: no controller is asked for.
  Life early;
  early.session->start();
  early.session->close();
  auto environment = early.complete_environment();
  EXPECT_TRUE(environment->controllers_pending.empty());

  // Closed before the controller was made: the late one is closed, no pages load.
  Life late;
  late.session->start();
  auto late_environment = late.complete_environment();
  late.session->close();
  auto controller = late_environment->complete_controller();
  EXPECT_EQ(controller->closes, 1);
  EXPECT_FALSE(late.session->host());
  EXPECT_EQ(controller->view->handler_count(), 0u);

  // A failure reported before the window closed is not acted on after it.
  Life closing;
  closing.session->start();
  auto shown = closing.bring_up();
  shown->view->raise_process_failed(kRendererExited);
  shown->view->raise_process_failed(kUnresponsive);
  closing.session->close();
  EXPECT_EQ(shown->closes, 1);
  closing.run_posted();
  EXPECT_EQ(shown->view->reloads, 0);
  EXPECT_TRUE(closing.asked.empty());

  // The session is gone before the runtime answers: the answer is ignored.
  Life gone;
  gone.session->start();
  auto pending = gone.environments_pending.front();
  gone.session.reset();
  auto orphan = fake::make<fake::Environment>();
  EXPECT_EQ(pending->Invoke(S_OK, orphan.get()), S_OK);
  EXPECT_TRUE(orphan->controllers_pending.empty());
}

}  // namespace
