/*
 * Decides whether a URL may be fetched: it must parse, carry no user information, and match a
 * built-in origin pattern on scheme, host and port.
 */
#include "allow_list.h"

namespace zelvo::host {

bool matches_pattern(const Url& url, const config::OriginPattern& pattern) {
  // A pattern port of 0 stands for the scheme's default port.
  int port = pattern.port != 0 ? pattern.port : default_port(pattern.scheme);
  return !url.has_userinfo() && url.scheme() == pattern.scheme && url.host() == pattern.host &&
         url.port() == port;
}

bool url_allowed(const Url& url) {
  for (const auto& pattern : config::kHttpAllowList)
    if (matches_pattern(url, pattern)) return true;
  return false;
}

bool url_allowed(std::string_view text) {
  auto url = Url::parse(text);
  return url && url_allowed(*url);
}

}  // namespace zelvo::host
