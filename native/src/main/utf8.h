#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

// Appends the code point cp as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace zelvo
