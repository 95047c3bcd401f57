// The system proxy on Windows: the current user's Internet settings through WinHTTP;
// with automatic configuration (a script address or detection), WinHTTP evaluates it
// for the URL.
#include <windows.h>
#include <winhttp.h>

#include <cwctype>
#include <vector>

#include "host/system_proxy.h"
#include "windows_proxy_setting.h"
#include "windows_text.h"

namespace zelvo::host {

namespace win {

namespace {

std::wstring lower(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

std::vector<std::wstring_view> split(std::wstring_view s) {
  std::vector<std::wstring_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == L';' || s[i] == L' ' || s[i] == L'\t' || s[i] == L'\r' || s[i] == L'\n') {
      if (i > start) parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// '*' matches any run of characters; both sides in lower case.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

bool bypassed(std::wstring_view bypass_list, std::wstring_view host) {
  for (auto entry : split(bypass_list)) {
    std::wstring e = lower(entry);
    if (e == L"<local>") {
      if (host.find(L'.') == std::wstring_view::npos) return true;
      continue;
    }
    for (std::wstring_view prefix : {L"http://", L"https://"})
      if (e.starts_with(prefix)) e.erase(0, prefix.size());
    if (wildcard_match(e, host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> proxy_from_setting(std::wstring_view proxy_list, std::wstring_view bypass_list,
                                              std::string_view scheme, std::string_view host) {
  std::wstring whost = lower(widen(host));
  if (bypassed(bypass_list, whost)) return std::nullopt;
  std::wstring wanted = lower(widen(scheme)) + L"=";
  std::optional<std::wstring> any, chosen;
  for (auto entry : split(proxy_list)) {
    std::wstring e = lower(entry);
    size_t eq = e.find(L'=');
    if (eq == std::wstring::npos) {
      if (!any) any = std::wstring(entry);
    } else if (e.compare(0, eq + 1, wanted) == 0 && !chosen) {
      chosen = std::wstring(entry.substr(eq + 1));
    }
  }
  if (!chosen) chosen = any;
  if (!chosen || chosen->empty()) return std::nullopt;
  std::wstring address = *chosen;
  if (lower(address).starts_with(L"http://")) address.erase(0, 7);
  if (address.find(L"://") != std::wstring::npos) return std::nullopt;  // socks and other kinds: not ours to speak
  return "http://" + narrow(address);
}

}  // namespace win

namespace {

struct IeConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  ~IeConfig() {
    if (c.lpszAutoConfigUrl) GlobalFree(c.lpszAutoConfigUrl);
    if (c.lpszProxy) GlobalFree(c.lpszProxy);
    if (c.lpszProxyBypass) GlobalFree(c.lpszProxyBypass);
  }
};

// What the automatic configuration chooses for the URL: true with the lists filled
// when it named a proxy or a direct connection, false when it could not say.
bool auto_proxy(const IeConfig& ie, std::string_view url, std::wstring& list, std::wstring& bypass) {
  HINTERNET session = WinHttpOpen(L"Zelvo+", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return false;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (ie.c.lpszAutoConfigUrl) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = ie.c.lpszAutoConfigUrl;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::wstring wurl = win::widen(url);
  bool ok = WinHttpGetProxyForUrl(session, wurl.c_str(), &options, &info);
  if (ok) {
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) list = info.lpszProxy;
    if (info.lpszProxyBypass) bypass = info.lpszProxyBypass;
    if (info.lpszProxy) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  }
  WinHttpCloseHandle(session);
  return ok;
}

}  // namespace

std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host, std::string_view url) {
  IeConfig ie;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.c)) return std::nullopt;
  std::wstring list, bypass;
  bool decided = (ie.c.fAutoDetect || ie.c.lpszAutoConfigUrl) && auto_proxy(ie, url, list, bypass);
  if (!decided) {
    if (ie.c.lpszProxy) list = ie.c.lpszProxy;
    if (ie.c.lpszProxyBypass) bypass = ie.c.lpszProxyBypass;
  }
  return win::proxy_from_setting(list, bypass, scheme, host);
}

}  // namespace zelvo::host
