#pragma once
// GTK backend, private: what the web view offers the pages beyond the page API
// (downloads, permissions, links to other windows, navigation).
#include <webkit2/webkit2.h>

#include <string>

namespace zelvo::host {

struct FacilityOptions {
  std::string origin_prefix;  // our own pages, e.g. "app://localhost/"
  bool automation = false;    // no save dialogs: nobody can answer them
};

void install_page_facilities(WebKitWebContext* context, WebKitWebView* view, GtkWindow* window,
                             FacilityOptions options);

}  // namespace zelvo::host
