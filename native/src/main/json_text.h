#pragma once
// JSON text in and out of the bridge. Writing never throws on bad UTF-8 (it is
// replaced); reading repairs lone UTF-16 surrogate escapes, which JavaScript can
// produce, instead of refusing the whole message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace zelvo {

std::string to_json_text(const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::json& value);

// How deep arrays and objects may nest in any JSON text we read: deeper values
// would exhaust a thread's stack wherever a value is copied, compared or written.
inline constexpr int kMaxJsonDepth = 128;

// One JSON text read within kMaxJsonDepth; lone surrogate escapes become U+FFFD.
struct BoundedJson {
  std::optional<nlohmann::json> value;  // nullopt: not JSON, or too deep
  bool too_deep = false;
  // When too deep inside an object: the top-level member that holds the deep value.
  std::optional<std::string> top_key;
};
BoundedJson parse_json_bounded(std::string_view text);

// parse_json_bounded's value alone.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Checks one JSON text without building it: too_deep only for JSON.
enum class JsonCheck { ok, not_json, too_deep };
JsonCheck check_json_text(std::string_view text);

// Whether brackets outside strings nest deeper than kMaxJsonDepth. The text need
// not be JSON; a fast look before handing a text on to be parsed elsewhere.
bool json_nesting_exceeds_bound(std::string_view text);

// Writing JSON text directly, for the large answers (the same text to_json_text
// writes: non-ASCII as it is, controls escaped, bad UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::int64_t value);
inline void append_json_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }
template <class T>
void append_json_optional(std::string& out, const std::optional<T>& value) {
  if (!value) out.append("null");
  else if constexpr (std::is_same_v<T, std::string>) append_json_string(out, *value);
  else append_json_number(out, *value);
}

// The detail of the argument error for a value nested too deep.
std::string too_deep_detail();

// Rewrites \uD800-\uDFFF escapes that are not part of a valid pair as \uFFFD.
std::string repair_surrogate_escapes(std::string_view text);

// The JSON reader's words for what a value is, used in type-mismatch texts:
// `string "5"`, `integer `7``, `floating point `2.5``, `boolean `true``, `null`,
// `map`, `sequence`.
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_value(const nlohmann::ordered_json& value);

// An optional record field as JSON: its value, or null when absent.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace zelvo
