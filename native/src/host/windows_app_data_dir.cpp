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

}  // namespace zelvo::host
