/*
 * Turns a command's JSON arguments into typed values or into the dispatch's rejection texts. The
 * read_ functions check one value's type and range. required and optional look the key up with
 * find_arg, run a reader, and wrap its detail in invalid_args_text; the public extract_ functions
 * apply them per kind.
 */
#include "args.h"

#include <limits>

#include "json_text.h"

namespace zelvo {

using nlohmann::json;

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return s;
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" missing required key ").append(key);
  return s;
}

const json* find_arg(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::int64_t> read_i64(const json& v) {
  // Signed integers pass straight through, while unsigned ones fit only up to the int64 maximum,
  // so 9223372036854775808 is rejected as a value rather than as a type. Floats, strings and the
  // rest get the type-mismatch detail.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return err("invalid value: " + describe_json_value(v) + ", expected i64");
  }
  return err(invalid_type(v, "i64"));
}

Result<std::int32_t> read_i32(const json& v) {
  bool integral = v.is_number_integer();
  if (!integral) return err(invalid_type(v, "i32"));
  // The range is checked on both sides, so 2147483648 and -2147483649 report an invalid value,
  // while 1.5 fails the integral check as a type mismatch.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return static_cast<std::int32_t>(u);
  } else {
    auto i = v.get<std::int64_t>();
    if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(i);
  }
  return err("invalid value: " + describe_json_value(v) + ", expected i32");
}

Result<bool> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return err(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return err(invalid_type(v, "a string"));
}

namespace {

template <class T, class Read>
Result<T> required(const Args& args, std::string_view command, std::string_view key, Read read) {
  const json* v = find_arg(args, key);
  // A missing key and a bad value both come back as the full text, for example: invalid args `k`
  // for command `c`: command c missing required key k.
  if (!v) return err(invalid_args_text(key, command, missing_key_detail(command, key)));
  auto r = read(*v);
  if (!r) return err(invalid_args_text(key, command, r.error()));
  return std::move(r).value();
}

template <class T, class Read>
Result<std::optional<T>> optional(const Args& args, std::string_view command, std::string_view key, Read read) {
  const json* v = find_arg(args, key);
  // Unlike required, both an absent key and an explicit null give an empty optional without
  // running the reader.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return err(invalid_args_text(key, command, r.error()));
  return std::optional<T>(std::move(r).value());
}

}  // namespace

Result<std::int64_t> extract_integer_arg(const Args& args, std::string_view command, std::string_view key) {
  return required<std::int64_t>(args, command, key, read_i64);
}

Result<bool> extract_bool_arg(const Args& args, std::string_view command, std::string_view key) {
  return required<bool>(args, command, key, read_bool);
}

Result<std::string> extract_string_arg(const Args& args, std::string_view command, std::string_view key) {
  return required<std::string>(args, command, key, read_string);
}

Result<std::optional<std::int64_t>> extract_optional_integer_arg(const Args& args, std::string_view command,
                                                                 std::string_view key) {
  return optional<std::int64_t>(args, command, key, read_i64);
}

Result<std::optional<std::string>> extract_optional_string_arg(const Args& args, std::string_view command,
                                                               std::string_view key) {
  return optional<std::string>(args, command, key, read_string);
}

}  // namespace zelvo
