#pragma once
// The desktop window shell: one window built from the built-in configuration, the
// pages served from the program's own origin, the page API, and the event loop.
#include <filesystem>
#include <functional>
#include <optional>

#include "../main/dispatch.h"
#include "../main/result.h"

namespace zelvo::host {

struct HostOptions {
  bool dev_mode = false;    // --dev
  bool automation = false;  // --automation: driven by WebKitWebDriver
  // Development only: serve the pages from this folder instead of the built-in table.
  std::optional<std::filesystem::path> pages_dir;
  // Run once, before the window exists and any command is served.
  std::function<void()> setup;
  // Every page command call that is not one of the host's own facilities.
  std::function<void(Invocation)> command_handler;
  // Run once on the main thread after the window is shown (the updater's check).
  std::function<void()> on_window_shown;
  // Run once when the first page has finished loading.
  std::function<void()> on_first_page_loaded;
};

// Runs until the application ends. An error text when the host cannot run.
Status run_host(const HostOptions& options);

// Ends the event loop (run_host then returns). Main thread only.
void quit_host();

}  // namespace zelvo::host
