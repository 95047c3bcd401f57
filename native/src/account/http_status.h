#pragma once
#include <string>

namespace zelvo::account {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string reason_phrase(long status);

// "<code> <reason>", as the parse-error text names a status.
std::string status_text(long status);

}  // namespace zelvo::account
