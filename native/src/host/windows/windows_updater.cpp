// The updater's Windows side: checks for a release in the background after the window
// is shown and asks in a yes/no message box. The box's own modal loop keeps
// dispatching the main thread's messages, so pages and commands go on meanwhile.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/updater_run.h"
#include "host/updater_start.h"
#include "windows_text.h"

namespace zelvo::host {

namespace {

using updater::install_in_background;
using updater::log_line;
using updater::UpdateRun;

// The application's visible top-level window on this thread, as the box's owner.
HWND main_window() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM out) -> BOOL {
        if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER)) return TRUE;
        *reinterpret_cast<HWND*>(out) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

void show_offer(std::shared_ptr<const UpdateRun> run, updater::Offer offer) {
  std::string title = updater::dialog_title();
  std::string text = updater::dialog_text(offer.version, offer.notes);
  int answer = 0;
  if (run->dev_mode) {
    log_line("dialog " + nlohmann::json{{"title", title}, {"text", text}}.dump());
    const char* preset = std::getenv("ZELVO_UPDATER_AUTO_ANSWER");
    if (preset && std::strcmp(preset, "yes") == 0) answer = IDYES;
    if (preset && std::strcmp(preset, "no") == 0) answer = IDNO;
  }
  if (!answer)
    answer = MessageBoxW(main_window(), win::widen(text).c_str(), win::widen(title).c_str(),
                         MB_YESNO | MB_ICONQUESTION);
  if (answer != IDYES) {
    log_line("update " + offer.version + " declined");
    return;
  }
  log_line("installing " + offer.version);
  install_in_background(run, offer);
}

}  // namespace

void start_updater(bool dev_mode) {
  if (auto run = updater::prepare_run(dev_mode)) updater::check_in_background(run, show_offer);
}

}  // namespace zelvo::host
