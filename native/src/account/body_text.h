#pragma once
// Turns a response body into UTF-8 text the way a browser would: a byte-order mark
// wins, then the charset of the Content-Type header, then UTF-8. Malformed input
// becomes U+FFFD instead of failing.
#include <string>
#include <string_view>

namespace zelvo::account {

std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty
// when there is none.
std::string charset_of(std::string_view content_type);

// The first `max_bytes` bytes of UTF-8 text, moved back so no character is split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace zelvo::account
