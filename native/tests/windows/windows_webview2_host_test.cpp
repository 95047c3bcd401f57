// The WebView2 glue against the fake: what it registers, in which order, and how it
// answers each event. The page logic behind the hooks is tested on its own
// (native/tests/page_window_test.cpp, windows_page_host_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/fake_webview2.h"
#include "host/windows/windows_webview2_host.h"

namespace {

using namespace zelvo::host;

struct Fixture {
  ComPtr<fake::Environment> environment = fake::make<fake::Environment>();
  ComPtr<fake::WebView> view = fake::make<fake::WebView>();
  std::unique_ptr<WebViewHost> host;
  std::vector<std::string> served;  // URIs the hook was asked for
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> opened;
  int first_loaded = 0;

  explicit Fixture(bool dev_tools = false) {
    WebViewHooks hooks;
    hooks.origin_prefix = "https://app.localhost/";
    hooks.start_uri = "https://app.localhost/login.html";
    hooks.document_script = "window.__first = true;";
    hooks.dev_tools = dev_tools;
    hooks.serve = [this](std::string_view uri) {
      served.emplace_back(uri);
      if (uri == "https://app.localhost/login.html")
        return PageResponse{200, "OK", "text/html; charset=utf-8", std::string("<p>\xC3\xA9\0!</p>", 10)};
      return PageResponse{404, "Not Found", "text/plain; charset=utf-8", "Not Found"};
    };
    hooks.on_message = [this](std::string_view source, std::string_view json) {
      messages.emplace_back(source, json);
    };
    hooks.open_outside = [this](const std::string& uri) { opened.push_back(uri); };
    hooks.on_first_page_loaded = [this] { ++first_loaded; };
    HRESULT hr = WebViewHost::install(environment.get(), view.get(), std::move(hooks), &host);
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(host);
  }
};

TEST(WebView2Host, TheFirstPageLoadsOnlyOnceTheDocumentScriptIsInPlace) {
  Fixture f;
  ASSERT_EQ(f.view->scripts, std::vector<std::string>{"window.__first = true;"});
  EXPECT_TRUE(f.view->navigations.empty());  // the script is added asynchronously
  f.view->complete_scripts();
  EXPECT_EQ(f.view->order, (std::vector<std::string>{"script", "script-added", "navigate"}));
  EXPECT_EQ(f.view->navigations, std::vector<std::string>{"https://app.localhost/login.html"});

  // A script that could not be added leaves the window without pages rather than
  // with pages that have no page API.
  Fixture failed;
  failed.view->complete_scripts(E_FAIL);
  EXPECT_TRUE(failed.view->navigations.empty());
}

TEST(WebView2Host, OurOriginIsAnsweredFromTheHookWithItsStatusHeadersAndBytes) {
  Fixture f;
  ASSERT_EQ(f.view->filters.size(), 1u);
  EXPECT_EQ(f.view->filters[0].uri, "https://app.localhost/*");
  EXPECT_EQ(f.view->filters[0].context, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  auto page = f.view->raise_request("https://app.localhost/login.html");
  ASSERT_TRUE(page->made());
  EXPECT_EQ(page->made()->status, 200);
  EXPECT_EQ(page->made()->reason, "OK");
  EXPECT_EQ(page->made()->body, std::string("<p>\xC3\xA9\0!</p>", 10));  // every byte, NUL included
  EXPECT_EQ(page->made()->headers,
            "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-cache, no-store, must-revalidate");

  auto missing = f.view->raise_request("https://app.localhost/other.html");
  ASSERT_TRUE(missing->made());
  EXPECT_EQ(missing->made()->status, 404);
  EXPECT_EQ(missing->made()->reason, "Not Found");
  EXPECT_EQ(missing->made()->body, "Not Found");

  // Other origins never reach the host: they are not filtered.
  auto outside = f.view->raise_request("https://www.example.com/login.html");
  EXPECT_FALSE(outside->made());
  EXPECT_EQ(f.served, (std::vector<std::string>{"https://app.localhost/login.html", "https://app.localhost/other.html"}));
}

TEST(WebView2Host, MessagesReachTheHookWithTheirSourceAndAnswersArePostedAsJson) {
  Fixture f;
  f.view->raise_message("https://app.localhost/dashboard.html", R"({"id":1,"text":"k\u00e9y"})");
  ASSERT_EQ(f.messages.size(), 1u);
  EXPECT_EQ(f.messages[0].first, "https://app.localhost/dashboard.html");
  EXPECT_EQ(f.messages[0].second, R"({"id":1,"text":"k\u00e9y"})");
  f.host->post_json("{\"id\":1,\"answer\":\"\xC3\xA9\"}");
  EXPECT_EQ(f.view->posted_json, std::vector<std::string>{"{\"id\":1,\"answer\":\"\xC3\xA9\"}"});
}

TEST(WebView2Host, NavigationOutsideOurPagesIsCancelledAndOpenedInTheBrowser) {
  Fixture f;
  const std::pair<const char*, bool> cases[] = {
      {"https://app.localhost/dashboard.html", false},
      {"about:blank", false},
      {"data:text/plain,x", false},
      {"https://www.example.com/help", true},
      {"http://app.localhost/login.html", true},
  };
  for (bool frame : {false, true}) {
    for (const auto& [uri, leaves] : cases) {
      f.opened.clear();
      auto args = f.view->raise_navigation(uri, frame);
      EXPECT_EQ(args->cancel, leaves ? TRUE : FALSE) << uri << (frame ? " (frame)" : "");
      EXPECT_EQ(f.opened, leaves ? std::vector<std::string>{uri} : std::vector<std::string>{}) << uri;
    }
  }
}

TEST(WebView2Host, ANewWindowNeverOpensItGoesToTheBrowser) {
  Fixture f;
  auto args = f.view->raise_new_window("https://www.example.com/");
  EXPECT_EQ(args->handled, TRUE);
  EXPECT_FALSE(args->new_window_set);
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://www.example.com/"});
  f.opened.clear();
  args = f.view->raise_new_window("");
  EXPECT_EQ(args->handled, TRUE);
  EXPECT_TRUE(f.opened.empty());
}

TEST(WebView2Host, OnlyTheMicrophoneAndTheClipboardAreGranted) {
  Fixture f;
  const std::pair<COREWEBVIEW2_PERMISSION_KIND, COREWEBVIEW2_PERMISSION_STATE> cases[] = {
      {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, COREWEBVIEW2_PERMISSION_STATE_ALLOW},
      {COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, COREWEBVIEW2_PERMISSION_STATE_ALLOW},
      {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION, COREWEBVIEW2_PERMISSION_STATE_DENY},
  };
  for (const auto& [kind, state] : cases) EXPECT_EQ(f.view->raise_permission(kind)->state, state) << kind;
}

TEST(WebView2Host, SettingsAndTheFirstLoadedPage) {
  Fixture production;
  EXPECT_EQ(production.view->settings->dev_tools, FALSE);
  EXPECT_EQ(production.view->settings->host_objects, FALSE);
  Fixture dev(true);
  EXPECT_EQ(dev.view->settings->dev_tools, TRUE);

  production.view->raise_navigation_completed();
  production.view->raise_navigation_completed();
  EXPECT_EQ(production.first_loaded, 1);
}

TEST(WebView2Host, HandlersAreCountedComObjects) {
  Fixture f;
  EXPECT_EQ(f.view->handler_count(), 8u);
  // The view holds the only reference to each handler once install returned; the
  // script's completion handler is held until it has run.
  EXPECT_EQ(f.view->scripts_pending.size(), 1u);
  f.view->complete_scripts();
  EXPECT_TRUE(f.view->scripts_pending.empty());
  IUnknown* unknown = nullptr;
  auto handler = ComPtr<ICoreWebView2NavigationCompletedEventHandler>::adopt(NavigationCompletedHandler::make({}));
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(unknown->Release(), 1u);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2WebMessageReceivedEventHandler, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
