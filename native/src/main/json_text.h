#pragma once
// JSON text in and out of the bridge. Writing never throws on bad UTF-8 (it is
// replaced); reading repairs lone UTF-16 surrogate escapes, which JavaScript can
// produce, instead of refusing the whole message.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo {

std::string to_json_text(const nlohmann::ordered_json& value);
std::string to_json_text(const nlohmann::json& value);

// Parses one JSON text; lone surrogate escapes become U+FFFD. nullopt when it is
// not JSON at all.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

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
