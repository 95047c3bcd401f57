#pragma once
// Opening a URL in the system browser, for mail, telephone and web addresses only.
#include <string>
#include <string_view>

#include "../main/result.h"

namespace zelvo::host {

// True when the URL matches the built-in open-in-browser rule.
bool url_may_open(std::string_view url);

// Checks the rule, then hands the URL to the system's default handler.
// Main thread only.
Status open_in_browser(const std::string& url);

}  // namespace zelvo::host
