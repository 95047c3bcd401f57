/*
 * Finds the folder of the running executable, retrying GetModuleFileNameW with a doubled buffer
 * whenever the path fills it: 260, then 520 characters.
 */
#include <windows.h>

#include <string>

#include "executable_dir.h"

namespace zelvo::host {

std::optional<std::filesystem::path> executable_dir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path).parent_path();
    }
    path.resize(path.size() * 2);  // cut off: try with more room
  }
}

}  // namespace zelvo::host
