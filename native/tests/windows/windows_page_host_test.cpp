// The WebView2 window's pages and page API as the window wires them (page_hooks),
// driven through the fake WebView2: our origin's assets, the page API script with
// its posted channel in every document, and a page's call answered under its id
// after the command answered from another thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/page_api.h"
#include "host/served_assets.h"
#include "host/windows/windows_main_thread.h"
#include "host/windows/windows_page_host.h"
#include "windows/fake_webview2.h"

namespace {

using namespace zelvo::host;
using namespace std::chrono_literals;

struct Window {
  zelvo::host::HostOptions options;
  std::vector<zelvo::Invocation> calls;
  ComPtr<fake::Environment> environment = fake::make<fake::Environment>();
  ComPtr<fake::WebView> view = fake::make<fake::WebView>();
  std::unique_ptr<WebViewHost> host;

  Window() {
    init_main_thread();
    options.command_handler = [this](zelvo::Invocation inv) { calls.push_back(std::move(inv)); };
    auto hooks = page_hooks(PageHostSetup{&options, "GATEWAYKEY", [this](const std::string& json) {
                                            if (host) host->post_json(json);
                                          }});
    EXPECT_EQ(WebViewHost::install(environment.get(), view.get(), std::move(hooks), &host), S_OK);
    view->complete_scripts();
  }
  // The page key the page API script holds.
  std::string page_key() const {
    const std::string& script = view->scripts.at(0);
    std::string marker = "const pageKey = \"";
    auto at = script.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return script.substr(at, script.find('"', at) - at);
  }
};

TEST(WindowsPageHost, OurOriginServesTheBuiltInPagesAndTheFirstPageIsTheLoginPage) {
  Window w;
  EXPECT_EQ(w.view->navigations, std::vector<std::string>{"https://app.localhost/login.html"});
  for (const char* path : {"/login.html", "/dashboard.js", "/assets/icon.png"}) {
    auto args = w.view->raise_request(std::string("https://app.localhost") + path);
    ASSERT_TRUE(args->made()) << path;
    auto asset = find_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(args->made()->status, 200) << path;
    EXPECT_EQ(args->made()->body(), asset->body) << path;
    EXPECT_NE(args->made()->headers.find("Content-Type: " + asset->content_type), std::string::npos) << path;
  }
  auto missing = w.view->raise_request("https://app.localhost/secret.db");
  ASSERT_TRUE(missing->made());
  EXPECT_EQ(missing->made()->status, 404);
}

TEST(WindowsPageHost, TheDocumentScriptIsThePageApiOverThePostedChannel) {
  Window w;
  ASSERT_EQ(w.view->scripts.size(), 1u);
  const std::string& script = w.view->scripts[0];
  EXPECT_NE(script.find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_NE(script.find("\"GATEWAYKEY\""), std::string::npos);
  EXPECT_EQ(w.page_key().size(), 32u);
}

TEST(WindowsPageHost, ACallIsAnsweredUnderItsIdOnceTheCommandAnswersFromAnotherThread) {
  Window w;
  std::string text = w.page_key() + R"({"kind":"invoke","cmd":"get_setting"})" "\n" R"({"key":"theme"})";
  w.view->raise_message("https://app.localhost/dashboard.html", nlohmann::json{{"id", 41}, {"text", text}}.dump());
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0].name, "get_setting");
  EXPECT_TRUE(w.view->posted_json.empty());
  std::thread([respond = w.calls[0].respond] { respond(zelvo::Answer{true, "dark"}); }).join();
  // The answer reaches the page only through the main thread.
  ASSERT_TRUE(pump_main_thread_until([&] { return !w.view->posted_json.empty(); }, 10s));
  EXPECT_EQ(nlohmann::json::parse(w.view->posted_json[0]),
            nlohmann::json({{"id", 41}, {"answer", value_answer("dark")}}));

  // Another origin's page gets the refusal, and no command runs.
  w.view->raise_message("https://www.example.com/", nlohmann::json{{"id", 42}, {"text", text}}.dump());
  ASSERT_EQ(w.view->posted_json.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(w.view->posted_json[1]),
            nlohmann::json({{"id", 42}, {"answer", error_answer(kNotOurPage)}}));
  EXPECT_EQ(w.calls.size(), 1u);
}

}  // namespace
