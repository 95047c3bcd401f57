// Windows: the roaming application-data folder (RoamingAppData) joined with the bundle id.
#include <windows.h>
#include <shlobj.h>

#include "../main/config.h"
#include "app_data_dir.h"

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
  if (ec) return err("cannot create " + dir.string() + ": " + ec.message());
  return ok_status();
}

Status make_private_file(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err("cannot open " + file.string());
  CloseHandle(h);
  return ok_status();
}

}  // namespace zelvo::host
