#pragma once
// GTK backend, private: what the web view offers the pages beyond the page API
// (downloads, permissions, links to other windows, navigation, the pages' dialogs),
// and what it keeps from them: it is an application window, not a browser (no
// browser context menu; WebKitGTK has no reload keys and no status bar).
#include <webkit2/webkit2.h>

#include <string>

namespace zelvo::host {

struct FacilityOptions {
  std::string origin_prefix;  // our own pages, e.g. "app://localhost/"
  std::string title;          // of the pages' alert, confirm and prompt dialogs
  // No save dialogs, and the pages' dialogs are WebKit's own, which WebDriver answers:
  // nobody can answer ours.
  bool automation = false;
};

void install_page_facilities(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window,
                             FacilityOptions options);

}  // namespace zelvo::host
