// The updater's Windows side: checks for a release in the background after the window
// is shown and asks in a yes/no message box. The box's own modal loop keeps
// dispatching the main thread's messages, so pages and commands go on meanwhile.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/main_thread.h"
#include "host/sidecar.h"
#include "host/updater.h"
#include "host/updater_install.h"
#include "host/updater_start.h"
#include "main/config.h"
#include "main/utf8_path.h"
#include "windows_text.h"

namespace zelvo::host {

namespace {

namespace fs = std::filesystem;

// Settings shared by the check thread, the main-thread offer and the install thread; it is held
// through a shared_ptr to const, so each thread's copy keeps it alive until the last one finishes.
struct UpdateRun {
  updater::UpdaterConfig config;
  updater::PublicKey key;
  bool dev_mode;
};

void log_line(const std::string& text) {
  std::fprintf(stderr, "[Updater] %s\n", text.c_str());
  std::fflush(stderr);
}

// Downloads and installs on a detached thread, staging the package beside the running executable.
// The outcome is posted back to the main thread, which stops the child processes before calling
// restart_program and then logs the error text it answers.
void install_in_background(std::shared_ptr<const UpdateRun> run, updater::Offer offer) {
  std::thread([run, offer] {
    auto exe = updater::running_executable();
    // The lambda returns at the first failing step, so install_package runs only after the
    // download and its signature check have succeeded.
    Status st = [&]() -> Status {
      if (!exe) return err("cannot find the running program");
      auto staging = updater::StagingDir::create(exe->parent_path());
      if (!staging) return staging.take_error();
      fs::path package = staging->path() / "package.zip";
      if (auto got = updater::download_package(run->config, offer, run->key, package); !got) return got;
      log_line("package " + offer.version + " downloaded and its signature checked");
      return updater::install_package(package, exe->parent_path(), utf8_path(exe->filename()), *staging);
    }();
    post_to_main([st, exe] {
      if (!st) {
        log_line("update not installed: " + st.error());
        return;
      }
      log_line("update installed, restarting");
      end_all_children();
      auto restarted = updater::restart_program(*exe);
      log_line(restarted.error());
    });
  }).detach();
}

// The application's visible top-level window on this thread, as the box's owner.
HWND main_window() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND w, LPARAM out) -> BOOL {
        // Hidden and owned windows are skipped. Returning FALSE stops the enumeration at the first
        // visible unowned window; found stays null when there is none, and the box then has no
        // owner.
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
  // In development the dialog's title and text are logged as JSON. An auto-answer variable set to
  // exactly yes or no replaces the box; any other value still shows it.
  if (run->dev_mode) {
    log_line("dialog " + nlohmann::json{{"title", title}, {"text", text}}.dump());
    const char* preset = std::getenv("ZELVO_UPDATER_AUTO_ANSWER");
    if (preset && std::strcmp(preset, "yes") == 0) answer = IDYES;
    if (preset && std::strcmp(preset, "no") == 0) answer = IDNO;
  }
  if (!answer)
    answer = MessageBoxW(main_window(), win::widen(text).c_str(), win::widen(title).c_str(),
                         MB_YESNO | MB_ICONQUESTION);
  // Any answer but IDYES counts as a decline, including 0 from a MessageBoxW that failed.
  if (answer != IDYES) {
    log_line("update " + offer.version + " declined");
    return;
  }
  log_line("installing " + offer.version);
  install_in_background(run, offer);
}

}  // namespace

void start_updater(bool dev_mode) {
  auto key = updater::parse_public_key_setting(config::kUpdaterPublicKey);
  if (!key) {
    log_line("updates are off: " + key.error());
    return;
  }
  auto run = std::make_shared<UpdateRun>(UpdateRun{updater::default_updater_config(dev_mode), *key, dev_mode});
  // In development the update host is only asked when a fake stands in for it.
  if (dev_mode) {
    auto host = Url::parse("https://" + std::string(config::kUpdateHost) + "/");
    // A host string that does not parse as a URL also stops the check.
    if (!host || !run->config.map.to_target(*host)) {
      log_line("development mode without a mapped update host: no check");
      return;
    }
  }
  // The check runs on a detached thread. Its three outcomes (an error, no offer, an offer) are
  // handled on the main thread, and only an offer opens the box.
  std::thread([run = std::shared_ptr<const UpdateRun>(run)] {
    auto offer = updater::check_for_update(run->config);
    post_to_main([run, offer] {
      if (!offer) log_line("no release information: " + offer.error());
      else if (!*offer) log_line("up to date (" + run->config.current_version + ")");
      else show_offer(run, **offer);
    });
  }).detach();
}

}  // namespace zelvo::host
