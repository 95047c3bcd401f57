#pragma once
// For the platform's own host only (it links the platform's facilities): the page
// bridge's facilities set to the platform's.
#include "main_thread.h"
#include "open_url.h"
#include "page_bridge.h"
#include "sidecar.h"

namespace zelvo::host {

inline void with_platform_facilities(PageBridge& bridge) {
  bridge.post_to_main = post_to_main;
  bridge.run_on_worker = run_on_worker;
  bridge.spawn_child = spawn_child;
  bridge.kill_child = kill_child;
  bridge.open_in_browser = open_in_browser;
}

}  // namespace zelvo::host
