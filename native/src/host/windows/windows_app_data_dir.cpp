// Windows: the roaming application-data folder (RoamingAppData) joined with the bundle id.
#include <windows.h>
#include <shlobj.h>

#include "main/config.h"
#include "main/utf8_path.h"
#include "host/app_data_dir.h"
#include "windows_text.h"
#include "windows_user_only.h"

namespace zelvo::host {

std::optional<std::filesystem::path> app_data_dir() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw))) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path base(raw);
  CoTaskMemFree(raw);
  return base / std::string(config::kBundleId);
}

// The roaming folder is private to the user by its inherited access list.
Status create_app_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("cannot create " + utf8_path(dir) + ": " + ec.message());
  return ok_status();
}

// The file keeps an access list of its own, for the user alone, so a folder shared
// by mistake does not share it.
Status make_private_file(const std::filesystem::path& file) {
  win::UserOnlySecurity security;
  if (!security.valid()) return err("cannot protect " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err("cannot open " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  CloseHandle(h);
  if (!security.apply_to(file.wstring()))
    return err("cannot protect " + utf8_path(file) + ": " + win::error_text(GetLastError()));
  return ok_status();
}

}  // namespace zelvo::host
