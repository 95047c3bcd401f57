#pragma once
// The reading rules shared by the Contact and ChatMessage records: a record arrives
// from a page either as an object keyed by field name or as an array holding every
// field in declaration order. The rejection texts follow the JSON reader's wording
// ("missing field `phone`", "invalid length 3, expected struct Contact with 12
// elements", "invalid type: integer `1`, expected a boolean").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/args.h"
#include "../main/json_text.h"
#include "../main/result.h"

namespace zelvo::record_fields {

// One slot of a record, read from one JSON value. Optional slots take null.
inline Status read_into(std::int64_t& slot, const nlohmann::json& v) {
  auto r = read_i64(v);
  if (!r) return std::move(r).take_error();
  slot = *r;
  return ok_status();
}

inline Status read_into(std::optional<std::int64_t>& slot, const nlohmann::json& v) {
  if (v.is_null()) {
    slot.reset();
    return ok_status();
  }
  auto r = read_i64(v);
  if (!r) return std::move(r).take_error();
  slot = *r;
  return ok_status();
}

inline Status read_into(std::string& slot, const nlohmann::json& v) {
  auto r = read_string(v);
  if (!r) return std::move(r).take_error();
  slot = std::move(r).value();
  return ok_status();
}

inline Status read_into(std::optional<std::string>& slot, const nlohmann::json& v) {
  if (v.is_null()) {
    slot.reset();
    return ok_status();
  }
  auto r = read_string(v);
  if (!r) return std::move(r).take_error();
  slot = std::move(r).value();
  return ok_status();
}

inline Status read_into(bool& slot, const nlohmann::json& v) {
  auto r = read_bool(v);
  if (!r) return std::move(r).take_error();
  slot = *r;
  return ok_status();
}

template <class R>
struct Field {
  std::string_view name;
  bool required;
  Status (*read)(R&, const nlohmann::json&);
};

// Reads a record of N fields; `struct_name` is "Contact" or "ChatMessage".
// Object members are visited in key order (the parsed object keeps its keys sorted),
// so a wrong value is reported before a missing field; unknown members are ignored.
// A member named twice cannot reach this reader: the bridge's JSON parser keeps one
// value per key.
template <class R, std::size_t N>
Result<R> read_record(const nlohmann::json& v, const std::array<Field<R>, N>& fields,
                      std::string_view struct_name) {
  R rec{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != it.key()) continue;
        if (auto s = fields[i].read(rec, it.value()); !s) return std::move(s).take_error();
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return err("missing field `" + std::string(fields[i].name) + "`");
    }
    return rec;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n) {
        return err("invalid length " + std::to_string(n) + ", expected struct " + std::string(struct_name) +
                   " with " + std::to_string(N) + " elements");
      }
      if (auto s = fields[i].read(rec, v[i]); !s) return std::move(s).take_error();
    }
    if (n > N) return err("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    return rec;
  }
  return err(invalid_type(v, "struct " + std::string(struct_name)));
}

using zelvo::optional_json;

}  // namespace zelvo::record_fields
