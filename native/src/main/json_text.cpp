#include "json_text.h"

#include <cstdio>

namespace zelvo {

using nlohmann::json;
using nlohmann::ordered_json;

std::string to_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at text[i] (i points at the backslash); -1 if it is not one.
long read_u_escape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hex_value(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string repair_surrogate_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    long u = read_u_escape(text, i);
    if (u < 0) {  // another escape: copy it whole so an escaped quote stays escaped
      out.push_back(c);
      out.push_back(text[++i]);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      long low = read_u_escape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    out.append(text.substr(i, 6));
    i += 5;
  }
  return out;
}

std::optional<json> parse_json_text(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    value = json::parse(repair_surrogate_escapes(text), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
  }
  return value;
}

namespace {

template <class J>
std::string describe_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
      return "null";
    case nlohmann::detail::value_t::boolean:
      return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::detail::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case nlohmann::detail::value_t::array:
      return "sequence";
    case nlohmann::detail::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

}  // namespace

std::string describe_json_value(const json& value) { return describe_impl(value); }
std::string describe_json_value(const ordered_json& value) { return describe_impl(value); }

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace zelvo
