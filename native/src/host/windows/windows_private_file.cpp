// Private files on Windows: created with an access list for the current user alone,
// written in full, then moved over the old file in one step.
#include <windows.h>

#include <atomic>

#include "main/utf8_path.h"
#include "host/private_file.h"
#include "windows_text.h"
#include "windows_user_only.h"

namespace zelvo::host {

Status replace_private_file(const std::filesystem::path& file, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = file;
  tmp += "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++) + ".tmp";
  win::UserOnlySecurity security;
  if (!security.valid()) return err("cannot protect " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  win::Handle out(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return err("cannot create " + utf8_path(tmp) + ": " + win::error_text(GetLastError()));
  Status result = ok_status();
  DWORD written = 0;
  if (!WriteFile(out.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size() ||
      !FlushFileBuffers(out.h))
    result = err("cannot write " + utf8_path(tmp) + ": " + win::error_text(GetLastError()));
  out.reset();
  if (result && !MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    result = err("cannot store " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  DeleteFileW(tmp.c_str());
  return result;
}

// The lock is a byte range of a lock file in the folder: the system releases it when
// the process ends, however it ends.
Result<FolderLock> FolderLock::acquire(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / ".lock";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err("cannot open " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return err("cannot lock " + utf8_path(dir) + ": " + win::error_text(e));
  }
  return FolderLock(reinterpret_cast<std::intptr_t>(h));
}

FolderLock::~FolderLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace zelvo::host
