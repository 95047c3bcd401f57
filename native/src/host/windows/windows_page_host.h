#pragma once
// WebView2 backend, private: the window's hooks wired to the portable page logic
// (served pages, the page API over posted messages, the navigation rule).
#include <functional>
#include <string>

#include "host/window_shell.h"
#include "windows_webview2_host.h"

namespace zelvo::host {

// Our pages' origin in WebView2: https, so the pages are a secure context (the
// microphone), and answered by the host itself, never by the network.
inline constexpr const char* kWindowsOrigin = "https://app.localhost";

struct PageHostSetup {
  const HostOptions* options;
  std::string gateway_key;
  // Posts JSON to the page (the web view's PostWebMessageAsJson). Main thread.
  std::function<void(const std::string&)> post;
};

WebViewHooks page_hooks(PageHostSetup setup);

}  // namespace zelvo::host
