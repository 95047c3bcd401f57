/*
 * Decodes a fetched body into UTF-8 in the order a browser uses. A byte-order mark at the start
 * picks the decoder and is dropped. Otherwise the charset parameter from charset_of chooses among
 * UTF-8, UTF-16 in either byte order, windows-1252 and the host's charset decoder, with UTF-8 as
 * the last resort. Each decoder writes a replacement character for bad input instead of failing,
 * so decode_body_text always returns text. utf8_prefix then shortens that text for quoting without
 * splitting a character.
 */
#include "body_text.h"

#include <array>
#include <cstdint>
#include <vector>

#include "../host/charset.h"
#include "../main/utf8.h"

namespace zelvo::account {

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Reads two-byte units in the given byte order. A high unit (D800–DBFF) followed by a low one
// (DC00–DFFF) joins into one code point: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A high unit without a low partner gives one replacement, and so does a lone low unit.
std::string decode_utf16(std::string_view in, bool little_endian) {
  std::string out;
  out.reserve(in.size());
  auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(in[k]), b = static_cast<unsigned char>(in[k + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // When the high unit is last, or its partner is not a low unit, i stays on the partner so
      // that unit is decoded on its own in the next turn.
      if (i + 1 < in.size()) {
        std::uint32_t l = unit(i);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
          continue;
        }
      }
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  if (i < in.size()) out += kReplacement;  // an odd byte at the end
  return out;
}

// windows-1252, which is also what the web reads for latin1 and us-ascii labels.
std::string decode_windows1252(std::string_view in) {
  static constexpr std::array<std::uint16_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size() * 2);
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    // Only bytes 0x80–0x9F go through the table; every other byte maps to the code point of the
    // same value.
    append_utf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool one_of(const std::string& label, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (label == n) return true;
  return false;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
  // Walks the parameters after each ';'. The first one whose trimmed, lower-cased name is charset
  // wins, and its value loses its quotes only when both ends are a double quote. For example,
  // text/html; Charset="UTF-8" gives utf-8.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      std::string name;
      for (char c : trim(param.substr(0, eq))) name.push_back(lower(c));
      if (name == "charset") {
        std::string_view v = trim(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        std::string out;
        for (char c : trim(v)) out.push_back(lower(c));
        return out;
      }
    }
    // Moves semi to the next ';' of the whole value, or ends the loop when this was the last
    // parameter.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // A byte-order mark overrides the header's charset and is not kept in the text.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return sanitize_utf8(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), false);

  std::string charset = charset_of(content_type);
  if (charset.empty() || one_of(charset, {"utf-8", "utf8", "unicode-1-1-utf-8"})) return sanitize_utf8(bytes);
  if (one_of(charset, {"utf-16le", "utf-16"})) return decode_utf16(bytes, true);
  if (charset == "utf-16be") return decode_utf16(bytes, false);
  if (one_of(charset, {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                       "l1", "iso-ir-100", "cp819", "ibm819", "us-ascii", "ascii", "ansi_x3.4-1968"}))
    return decode_windows1252(bytes);
  std::string out;
  // Labels not listed above go to the host decoder; when it cannot read them, the bytes are taken
  // as UTF-8.
  if (host::decode_charset(bytes, charset, out)) return out;
  return sanitize_utf8(bytes);  // a charset nobody knows reads as UTF-8
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back over continuation bytes (10xxxxxx) so the cut falls at the start of a character.
  // For example, with a two-byte character at offsets 9–10 and max_bytes 10, text[10] is a
  // continuation byte, so the cut moves to 9.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace zelvo::account
