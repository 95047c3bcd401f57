// Windows: the text with which the program stops, in a message box titled with the
// product name (the program has no console).
#include "windows_fatal_notice.h"

#include <thread>

#include "host/fatal_notice.h"
#include "main/config.h"
#include "windows_text.h"

namespace zelvo::host {

namespace win {

void FatalNotices::note_shown(std::string text) {
  std::lock_guard lock(mutex_);
  shown_.push_back(std::move(text));
}

void FatalNotices::show(std::string_view text) {
  std::unique_lock lock(mutex_);
  for (const auto& shown : shown_)
    if (!shown.empty() && text.ends_with(shown)) return;
  if (started_) {
    closed_changed_.wait(lock, [&] { return closed_; });
    return;
  }
  started_ = true;
  lock.unlock();

  std::wstring body = widen(text);
  std::wstring title = widen(config::kProductName);
  std::thread box([&] { message_box_(nullptr, body.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND); });
  box.join();

  lock.lock();
  closed_ = true;
  closed_changed_.notify_all();
}

FatalNotices& fatal_notices() {
  // Never destroyed: other threads may still wait on it while the process ends.
  static FatalNotices* notices = new FatalNotices(MessageBoxW);
  return *notices;
}

}  // namespace win

void show_fatal_notice(std::string_view text) { win::fatal_notices().show(text); }

}  // namespace zelvo::host
