// Process entry: choose the API base, build and register AppState, register the
// setup step and the command dispatch, then run the window host until it ends.
#include <cstdlib>
#include <string>
#include <vector>

#include "../host/fatal_notice.h"
#include "../host/page_http.h"
#include "../host/updater_start.h"
#include "../host/window_shell.h"
#include "app_state.h"
#include "dispatch.h"
#include "fatal.h"
#include "setup_app.h"

int main(int argc, char** argv) {
  zelvo::set_fatal_notice(zelvo::host::show_fatal_notice);
  std::vector<std::string> args(argv, argv + argc);
  static zelvo::AppState state(zelvo::choose_api_url(args));
  zelvo::register_app_state(&state);

  zelvo::host::HostOptions options;
  options.dev_mode = zelvo::has_dev_flag(args);
  for (const auto& a : args)
    if (a == "--automation") options.automation = true;
  if (options.dev_mode) {
    if (const char* dir = std::getenv("ZELVO_PAGES_DIR"); dir && *dir) options.pages_dir = dir;
  }
  options.setup = [] { zelvo::setup_app(state); };
  options.command_handler = [](zelvo::Invocation inv) { zelvo::invoke_handler(std::move(inv)); };
  options.on_window_shown = [dev = options.dev_mode] { zelvo::host::start_updater(dev); };

  zelvo::host::configure_page_http(options.dev_mode);
  auto st = zelvo::host::run_host(options);
  if (!st) zelvo::fatal("Failed to run the host: " + st.error());
  // The window is gone: end now, whatever account call still waits on the network.
  zelvo::end_process(0);
}
