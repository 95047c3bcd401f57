#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

// Appends the code point cp as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// What a UTF-8 lead byte (0x80 or above) asks of the bytes after it: `need` continuation
// bytes (1 to 3; 0 when the byte cannot start a character), the first of them in
// [lo, hi], the others in [0x80, 0xBF]. Overlong forms and surrogates fall outside.
struct Utf8Lead {
  int need;
  unsigned char lo, hi;
};
Utf8Lead utf8_lead(unsigned char c);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace zelvo
