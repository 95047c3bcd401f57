/*
 * Parses an API answer into ApiResponse. The answer may be an object keyed by the four field
 * names, or an array of exactly four values in that same order. Error texts and positions come
 * from JsonReader. Both forms use set_field for type checks, and the field index is the array
 * position. Unknown object keys are parsed and then dropped. write_api_response always writes the
 * object form and leaves out fields that are absent.
 */
#include "api_response.h"

#include <array>

#include "json_reader.h"
#include "../main/json_text.h"

namespace zelvo::account {

using nlohmann::ordered_json;

namespace {

// The order matters: an entry's index is both its array position and its case in set_field.
constexpr std::array<std::string_view, 4> kFields = {"success", "message", "error_code", "data"};
constexpr std::string_view kExpecting = "struct ApiResponse";

int field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == key) return static_cast<int>(i);
  return -1;
}

std::string invalid_type_text(const ordered_json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// Stores one field's value; `end` is the index of the value's last byte, where a
// type error points.
Status set_field(JsonReader& r, ApiResponse& out, int field, ordered_json v, std::size_t end) {
  // success must be a boolean. A null message or error_code leaves it unset. data may be of any
  // type, and a null data stays unset, so writing it back leaves it out.
  switch (field) {
    case 0:
      if (!v.is_boolean()) return r.error_at(invalid_type_text(v, "a boolean"), end);
      out.success = v.get<bool>();
      return ok_status();
    case 1:
    case 2: {
      if (v.is_null()) return ok_status();
      if (!v.is_string()) return r.error_at(invalid_type_text(v, "a string"), end);
      (field == 1 ? out.message : out.error_code) = v.get<std::string>();
      return ok_status();
    }
    default:
      if (!v.is_null()) out.data = std::move(v);
      return ok_status();
  }
}

Result<ApiResponse> read_object(JsonReader& r) {
  ApiResponse out;
  std::array<bool, 4> seen{};
  r.advance();  // {
  r.skip_ws();
  // "{}" fails as missing `success`, pointing at the closing brace.
  if (r.peek() == '}') {
    r.advance();
    return r.error_at("missing field `success`", r.pos() - 1);
  }
  for (;;) {
    r.skip_ws();
    if (r.at_end()) return r.error_here("EOF while parsing an object");
    if (r.peek() != '"') return r.error_here("key must be a string");
    auto key = r.string();
    if (!key) return std::move(key).take_error();
    int field = field_index(*key);
    // Only known fields are checked for duplicates; an unknown key may repeat. The error points at
    // the key's closing quote.
    if (field >= 0 && seen[field])
      return r.error_at("duplicate field `" + *key + "`", r.pos() - 1);
    r.skip_ws();
    if (r.at_end()) return r.error_here("EOF while parsing an object");
    if (r.peek() != ':') return r.error_here("expected `:`");
    r.advance();
    // The value is parsed even for unknown keys, so the reader moves past it.
    auto v = r.value();
    if (!v) return std::move(v).take_error();
    if (field >= 0) {
      seen[field] = true;
      if (auto st = set_field(r, out, field, std::move(*v), r.pos() - 1); !st) return std::move(st).take_error();
    }
    r.skip_ws();
    if (r.at_end()) return r.error_here("EOF while parsing an object");
    if (r.peek() == '}') {
      r.advance();
      break;
    }
    if (r.peek() != ',') return r.error_here("expected `,` or `}`");
    r.advance();
    r.skip_ws();
    // Rejects a comma before the closing brace, e.g. {"success":true,}.
    if (r.peek() == '}') return r.error_here("trailing comma");
  }
  // success is the only required field.
  if (!seen[0]) return r.error_at("missing field `success`", r.pos() - 1);
  return out;
}

Result<ApiResponse> read_array(JsonReader& r) {
  ApiResponse out;
  r.advance();  // [
  std::size_t count = 0;
  r.skip_ws();
  // "[]" goes straight to the length check and fails with "invalid length 0".
  if (r.peek() != ']') {
    for (;;) {
      // A fifth element fails before it is parsed.
      if (count == kFields.size()) return r.error_here("trailing characters");
      auto v = r.value();
      if (!v) return std::move(v).take_error();
      if (auto st = set_field(r, out, static_cast<int>(count), std::move(*v), r.pos() - 1); !st)
        return std::move(st).take_error();
      ++count;
      r.skip_ws();
      if (r.at_end()) return r.error_here("EOF while parsing a list");
      if (r.peek() == ']') break;
      if (r.peek() != ',') return r.error_here("expected `,` or `]`");
      r.advance();
      r.skip_ws();
      if (r.peek() == ']') return r.error_here("trailing comma");
    }
  }
  r.advance();  // ]
  if (count < kFields.size())
    return r.error_at("invalid length " + std::to_string(count) + ", expected " + std::string(kExpecting) +
                          " with 4 elements",
                      r.pos() - 1);
  return out;
}

}  // namespace

Result<ApiResponse> read_api_response(std::string_view text) {
  JsonReader r(text);
  r.skip_ws();
  if (r.at_end()) return r.error_here("EOF while parsing a value");
  Result<ApiResponse> out = Error{};
  if (r.peek() == '{') {
    out = read_object(r);
  } else if (r.peek() == '[') {
    out = read_array(r);
  } else {
    // A scalar at the top level, e.g. 42, is parsed so that the error can name its type and point
    // at its last byte.
    auto v = r.value();
    if (!v) return std::move(v).take_error();
    return r.error_at(invalid_type_text(*v, kExpecting), r.pos() - 1);
  }
  if (!out) return out;
  r.skip_ws();
  // Whitespace after the value is allowed; anything else fails.
  if (!r.at_end()) return r.error_here("trailing characters");
  return out;
}

ordered_json write_api_response(const ApiResponse& r) {
  ordered_json o = ordered_json::object();
  o["success"] = r.success;
  if (r.message) o["message"] = *r.message;
  if (r.error_code) o["error_code"] = *r.error_code;
  if (r.data) o["data"] = *r.data;
  return o;
}

}  // namespace zelvo::account
