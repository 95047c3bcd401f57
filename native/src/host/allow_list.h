#pragma once
// The page-side HTTP client's allow-list: scheme, host and port of one of the
// built-in origin patterns, any path.
#include <string_view>

#include "host/http_url.h"
#include "main/config.h"

namespace zelvo::host {

// True when the URL matches a pattern. A URL with user information never does:
// "https://api.openai.com@elsewhere/" names another host and must not pass for it.
bool url_allowed(const Url& url);
bool url_allowed(std::string_view url);

bool matches_pattern(const Url& url, const config::OriginPattern& pattern);

}  // namespace zelvo::host
