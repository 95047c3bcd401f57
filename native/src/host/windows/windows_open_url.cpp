// Open-in-browser through the shell's default handler for the URL's scheme.
#include <windows.h>
#include <shellapi.h>

#include "host/open_url.h"
#include "windows_text.h"

namespace zelvo::host {

Status open_in_browser(const std::string& url) {
  if (!url_may_open(url)) return err("URL not allowed to open: " + url);
  std::wstring wide = win::widen(url);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return err("Could not open " + url + ": " + win::error_text(GetLastError()));
  return ok_status();
}

}  // namespace zelvo::host
