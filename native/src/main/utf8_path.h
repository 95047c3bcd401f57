#pragma once
// Paths as UTF-8 text, the form every library (SQLite) and page takes. path::string()
// would use the system's ANSI code page on Windows and mangle a user name with
// accents; on Linux both forms are the same bytes.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo {

inline std::string utf8_path(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace zelvo
