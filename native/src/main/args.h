#pragma once
// Argument readers of the command dispatch: one per kind, each taking the value
// from its key in the call's arguments. Failures come back as the full rejection
// text "invalid args `<key>` for command `<command>`: <detail>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace zelvo {

using Args = nlohmann::json;

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);

// The value under key, or null when the key is absent (a non-object counts every key
// as absent).
const nlohmann::json* find_arg(const Args& args, std::string_view key);

// Plain readers of one JSON value, answering the mismatch detail on failure.
Result<std::int64_t> read_i64(const nlohmann::json& v);
Result<std::int32_t> read_i32(const nlohmann::json& v);
Result<bool> read_bool(const nlohmann::json& v);
Result<std::string> read_string(const nlohmann::json& v);

Result<std::int64_t> extract_integer_arg(const Args& args, std::string_view command, std::string_view key);
Result<bool> extract_bool_arg(const Args& args, std::string_view command, std::string_view key);
Result<std::string> extract_string_arg(const Args& args, std::string_view command, std::string_view key);
Result<std::optional<std::int64_t>> extract_optional_integer_arg(const Args& args, std::string_view command,
                                                                 std::string_view key);
Result<std::optional<std::string>> extract_optional_string_arg(const Args& args, std::string_view command,
                                                               std::string_view key);

// The record-reader hook: reader(value) answers the record or its own detail text
// (a value that is not a record, null included, is the reader's type mismatch).
template <class Reader>
auto extract_record_arg(const Args& args, std::string_view command, std::string_view key, Reader&& reader)
    -> decltype(reader(args)) {
  const nlohmann::json* v = find_arg(args, key);
  if (!v) return err(invalid_args_text(key, command, missing_key_detail(command, key)));
  auto r = reader(*v);
  if (!r) return err(invalid_args_text(key, command, r.error()));
  return r;
}

}  // namespace zelvo
