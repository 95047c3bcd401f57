#pragma once
// Windows backend, private: the message box with which the program stops.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::host::win {

using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

class FatalNotices {
 public:
  explicit FatalNotices(MessageBoxFunction message_box) : message_box_(message_box) {}

  // A failure the host has already shown the user: a stop that ends with it shows
  // nothing more.
  void note_shown(std::string text);

  // The first stop shows its box and returns once it is closed; a later one waits for
  // that. The box runs on a thread of its own, so the window's messages (page commands
  // that may stop the program again) are not run inside its loop.
  void show(std::string_view text);

 private:
  MessageBoxFunction message_box_;
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  std::vector<std::string> shown_;
  bool started_ = false;
  bool closed_ = false;
};

// The program's own, with the system's MessageBoxW.
FatalNotices& fatal_notices();

}  // namespace zelvo::host::win
