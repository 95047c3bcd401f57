#pragma once
// GTK backend, private: wires the page API into a web view.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "main/dispatch.h"

namespace zelvo::host {

struct PageApiSetup {
  std::function<void(Invocation)> command_handler;
  std::string gateway_key;
  // Only pages of this origin prefix may use the page API.
  std::string origin_prefix;
};

// Adds the document-start script and the reply channel to the content manager, and
// answers the view's messages.
void install_page_api(WebKitWebView* view, WebKitUserContentManager* manager, PageApiSetup setup);

}  // namespace zelvo::host
