#pragma once
// Decoding text in a named legacy charset (windows-1252, iso-8859-2, shift_jis...)
// to UTF-8, with the system's converter: iconv on Linux, the Windows code pages there.
#include <string>
#include <string_view>

namespace zelvo::host {

// False when the charset is unknown here. Each byte that cannot be converted becomes
// U+FFFD; the result is valid UTF-8.
bool decode_charset(std::string_view in, const std::string& charset, std::string& out);

}  // namespace zelvo::host
