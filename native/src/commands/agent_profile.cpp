/*
 * Converts AgentProfile between three forms: JSON sent by a page, JSON returned to a page, and a
 * row of agent_profiles. Page input goes through FieldReader, which visits the fields in
 * declaration order and keeps only the first type error and the first missing name. finish then
 * reports the type error ahead of the missing name. write_agent_profile always writes all fifteen
 * keys. read_agent_profile_row maps columns 0–14 by position and fills in defaults for settings it
 * cannot read.
 */
#include "agent_profile.h"

#include <sqlite3.h>

#include <limits>

#include "../main/json_text.h"

namespace zelvo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads the record's fields in declaration order. As the JSON reader does, a value of
// the wrong type is reported before a missing field.
class FieldReader {
 public:
  explicit FieldReader(const json& obj) : obj_(obj) {}

  // A missing required key only records its name and leaves out unchanged, so reading carries on
  // and a later type error can still be the one reported.
  template <class T, class Read>
  void required(std::string_view key, T& out, Read read) {
    const json* v = find(key);
    if (!v) {
      if (missing_.empty()) missing_ = std::string(key);
      return;
    }
    take(read(*v), out);
  }

  // An absent or null optional key leaves out empty; a value of the wrong type records an error
  // and also leaves it empty.
  template <class T, class Read>
  void optional(std::string_view key, std::optional<T>& out, Read read) {
    const json* v = find(key);
    if (!v || v->is_null()) return;
    T value{};
    if (take(read(*v), value)) out = std::move(value);
  }

  Status finish() const {
    if (!type_error_.empty()) return err(type_error_);
    if (!missing_.empty()) return err("missing field `" + missing_ + "`");
    return ok_status();
  }

 private:
  const json* find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  // Keeps only the first failure, so the reported error is the earliest one in declaration order.
  template <class T>
  bool take(Result<T> r, T& out) {
    if (!r) {
      if (type_error_.empty()) type_error_ = r.error();
      return false;
    }
    out = std::move(r).value();
    return true;
  }

  const json& obj_;
  std::string missing_;
  std::string type_error_;
};

}  // namespace

Result<AgentProfile> read_agent_profile(const json& value) {
  // A value that is not an object fails before any field is looked at.
  if (!value.is_object()) return err(invalid_type(value, "struct AgentProfile"));
  AgentProfile p;
  FieldReader f(value);
  // For example, when name is a number and role is absent, the result is name's type error, not
  // missing field `role`.
  f.optional("id", p.id, read_i64);
  f.required("name", p.name, read_string);
  f.required("role", p.role, read_string);
  f.required("context", p.context, read_string);
  f.required("ai_engine", p.ai_engine, read_string);
  f.required("ai_model", p.ai_model, read_string);
  f.required("ai_api_key", p.ai_api_key, read_string);
  f.required("greeting_message", p.greeting_message, read_string);
  f.required("erp_connected", p.erp_connected, read_bool);
  f.optional("response_delay", p.response_delay, read_i32);
  f.optional("context_window_minutes", p.context_window_minutes, read_i32);
  f.optional("media_recognition", p.media_recognition, read_bool);
  f.optional("name_prefix_enabled", p.name_prefix_enabled, read_bool);
  f.optional("created_at", p.created_at, read_string);
  f.optional("updated_at", p.updated_at, read_string);
  // finish yields a single error even when several fields are wrong.
  if (auto s = f.finish(); !s) return std::move(s).take_error();
  return p;
}

ordered_json write_agent_profile(const AgentProfile& p) {
  ordered_json j = ordered_json::object();
  j["id"] = optional_json(p.id);
  j["name"] = p.name;
  j["role"] = p.role;
  j["context"] = p.context;
  j["ai_engine"] = p.ai_engine;
  j["ai_model"] = p.ai_model;
  j["ai_api_key"] = p.ai_api_key;
  j["greeting_message"] = p.greeting_message;
  j["erp_connected"] = p.erp_connected;
  j["response_delay"] = optional_json(p.response_delay);
  j["context_window_minutes"] = optional_json(p.context_window_minutes);
  j["media_recognition"] = optional_json(p.media_recognition);
  j["name_prefix_enabled"] = optional_json(p.name_prefix_enabled);
  j["created_at"] = optional_json(p.created_at);
  j["updated_at"] = optional_json(p.updated_at);
  return j;
}

Result<AgentProfile> extract_agent_profile_arg(const Args& args, std::string_view command, std::string_view key) {
  return extract_record_arg(args, command, key, read_agent_profile);
}

namespace {

// The column as a 32-bit integer, or nothing when it holds anything else.
std::optional<std::int32_t> lenient_i32(const db::Statement& row, int col) {
  // Only an integer column counts. NULL, real or text values, and integers outside 32 bits, give
  // nothing and so the caller's default: a response_delay of 5000000000 reads as 5.
  if (sqlite3_column_type(row.raw(), col) != SQLITE_INTEGER) return std::nullopt;
  sqlite3_int64 v = sqlite3_column_int64(row.raw(), col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

Result<AgentProfile> read_agent_profile_row(const db::Statement& row) {
  AgentProfile p;
  ZELVO_TRY(row.read_id(0, p.id));
  std::string* texts[] = {&p.name,     &p.role,       &p.context,         &p.ai_engine,
                          &p.ai_model, &p.ai_api_key, &p.greeting_message};
  for (int i = 0; i < 7; ++i) ZELVO_TRY(row.read(1 + i, *texts[i]));
  auto erp = row.i64(8);
  if (!erp) return std::move(erp).take_error();
  // Any nonzero integer in the column reads as connected.
  p.erp_connected = *erp != 0;
  // These are the same defaults bind_columns stores, so a NULL or unreadable setting reads like
  // one never set.
  p.response_delay = lenient_i32(row, 9).value_or(kDefaultResponseDelay);
  p.context_window_minutes = lenient_i32(row, 10).value_or(kDefaultContextWindowMinutes);
  // Flag columns that cannot be read count as false.
  p.media_recognition = lenient_i32(row, 11).value_or(0) != 0;
  p.name_prefix_enabled = lenient_i32(row, 12).value_or(0) != 0;
  ZELVO_TRY(row.read(13, p.created_at));
  ZELVO_TRY(row.read(14, p.updated_at));
  return p;
}

}  // namespace zelvo
