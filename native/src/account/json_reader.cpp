/*
 * A recursive-descent JSON reader over a string_view with a single cursor, pos_, that every method
 * only moves forward. value looks at the next byte and hands off to literal, string or number, or
 * runs the array and object loops, which call value again one level deeper. Each failure comes
 * back as an Error from error_at, which turns a byte offset into a line and a character column.
 * Callers that read member by member through string, peek and advance can therefore report
 * positions the same way. Integers keep full 64-bit precision when they fit.
 */
#include "json_reader.h"

#include "../main/utf8.h"

#include <charconv>
#include <cstdint>

namespace zelvo::account {

using nlohmann::ordered_json;

namespace {

// Nesting limit for arrays and objects. The top value is at depth 0, so the 129th nested opening
// bracket fails instead of recursing further.
constexpr int kMaxDepth = 128;

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonReader::skip_ws() {
  while (!at_end() && is_ws(peek())) ++pos_;
}

Error JsonReader::error_at(std::string_view what, std::size_t at) const {
  std::size_t end = at < text_.size() ? at : text_.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {  // count characters, not continuation bytes
      ++column;
    }
  }
  // At or past the end no byte is pointed at, so the column is that of the last character read.
  if (at < text_.size()) ++column;  // the byte pointed at, a line break included
  return err(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

Result<ordered_json> JsonReader::value() { return value(0); }

Result<ordered_json> JsonReader::value(int depth) {
  skip_ws();
  if (at_end()) return error_here("EOF while parsing a value");
  int c = peek();
  switch (c) {
    case 'n':
      return literal("null", nullptr);
    case 't':
      return literal("true", true);
    case 'f':
      return literal("false", false);
    case '"': {
      auto s = string();
      if (!s) return std::move(s).take_error();
      return ordered_json(std::move(*s));
    }
    case '[': {
      if (depth >= kMaxDepth) return error_here("recursion limit exceeded");
      ++pos_;
      ordered_json arr = ordered_json::array();
      skip_ws();
      // peek gives -1 at the end, so an empty remainder falls through to value and fails there
      // with the EOF error.
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      for (;;) {
        auto v = value(depth + 1);
        if (!v) return std::move(v).take_error();
        arr.push_back(std::move(*v));
        skip_ws();
        if (at_end()) return error_here("EOF while parsing a list");
        if (peek() == ']') {
          ++pos_;
          return arr;
        }
        if (peek() != ',') return error_here("expected `,` or `]`");
        ++pos_;
        skip_ws();
        // After a comma the next value must follow; a ']' here is rejected.
        if (peek() == ']') return error_here("trailing comma");
      }
    }
    case '{': {
      if (depth >= kMaxDepth) return error_here("recursion limit exceeded");
      ++pos_;
      ordered_json obj = ordered_json::object();
      skip_ws();
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      for (;;) {
        // This skip also covers the blanks after a comma on later turns of the loop.
        skip_ws();
        if (at_end()) return error_here("EOF while parsing an object");
        if (peek() != '"') return error_here("key must be a string");
        auto key = string();
        if (!key) return std::move(key).take_error();
        skip_ws();
        if (at_end()) return error_here("EOF while parsing an object");
        if (peek() != ':') return error_here("expected `:`");
        ++pos_;
        auto v = value(depth + 1);
        if (!v) return std::move(v).take_error();
        obj[*key] = std::move(*v);  // a repeated key keeps its last value
        skip_ws();
        if (at_end()) return error_here("EOF while parsing an object");
        if (peek() == '}') {
          ++pos_;
          return obj;
        }
        if (peek() != ',') return error_here("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (peek() == '}') return error_here("trailing comma");
      }
    }
    default:
      // Anything else that does not start a value is rejected here, including a '+' or a '.'.
      if (c == '-' || is_digit(c)) return number();
      return error_here("expected value");
  }
}

Result<ordered_json> JsonReader::literal(std::string_view word, ordered_json v) {
  for (char expected : word) {
    if (at_end()) return error_here("EOF while parsing a value");
    if (text_[pos_] != expected) return error_here("expected ident");
    ++pos_;
  }
  return v;
}

Result<ordered_json> JsonReader::number() {
  std::size_t start = pos_;
  bool integral = true;
  if (peek() == '-') ++pos_;
  if (at_end()) return error_here("EOF while parsing a value");
  // A leading zero may not be followed by another digit, so "01" fails while "0" and "0.5" pass.
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return error_here("invalid number");
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return error_here("invalid number");
  }
  if (peek() == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return error_here("EOF while parsing a value");
    if (!is_digit(peek())) return error_here("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return error_here("EOF while parsing a value");
    if (!is_digit(peek())) return error_here("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // A number without fraction or exponent goes to int64 when negative and to uint64 otherwise, so
  // 18446744073709551615 stays exact. One that overflows both falls through and is read as a
  // double.
  if (integral) {
    if (*first == '-') {
      std::int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return ordered_json(i);
    } else {
      std::uint64_t u = 0;
      auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) return ordered_json(u);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars reports out of range for both overflow and underflow. A minus sign after the
  // exponent marks underflow: 1e-400 becomes 0.0 and -1e-400 becomes -0.0, while 1e400 fails.
  if (r.ec == std::errc::result_out_of_range) {
    // A tiny magnitude reads as zero; only a huge one is out of range.
    bool negative_exponent = false;
    for (const char* p = first; p < last; ++p)
      if ((*p == 'e' || *p == 'E') && p + 1 < last && p[1] == '-') negative_exponent = true;
    // pos_ - 1 points the error at the number's last digit.
    if (!negative_exponent) return error_at("number out of range", pos_ - 1);
    return ordered_json(*first == '-' ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != last) return error_at("invalid number", start);
  return ordered_json(d);
}

// Reads exactly four hex digits of either case and leaves pos_ after them. A non-hex byte or the
// end of the text stops it with an error at that spot.
Result<unsigned> JsonReader::hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return error_here("EOF while parsing a string");
    int c = peek();
    unsigned h;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    else return error_here("invalid escape");
    v = v * 16 + h;
    ++pos_;
  }
  return v;
}

Result<std::string> JsonReader::string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (at_end()) return error_here("EOF while parsing a string");
    int c = peek();
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped. Bytes from 0x80 up are copied as they are, without
    // checking them as UTF-8.
    if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return error_here("EOF while parsing a string");
    char e = text_[pos_];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++pos_;
        auto hi = hex4();
        if (!hi) return std::move(hi).take_error();
        std::uint32_t cp = *hi;
        // A trailing surrogate cannot start a pair, so it fails here, pointing at the escape's
        // last hex digit.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at("lone leading surrogate in hex escape", pos_ - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) return error_here("EOF while parsing a string");
          if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u')
            return error_here("unexpected end of hex escape");
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return std::move(lo).take_error();
          if (*lo < 0xDC00 || *lo > 0xDFFF) return error_at("lone leading surrogate in hex escape", pos_ - 1);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        append_utf8(out, cp);
        continue;  // hex4 already moved past the escape
      }
      default:
        return error_here("invalid escape");
    }
    // Moves past the one-letter escape just handled.
    ++pos_;
  }
}

}  // namespace zelvo::account
