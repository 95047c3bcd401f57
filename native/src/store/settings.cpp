/*
 * Reads and writes the key-value settings table inside the database frame, and exposes both as
 * commands that take their string arguments from the call. A missing key reads as absent, which
 * the command answers as JSON null; saving a key that exists replaces its value through the
 * upsert.
 */
#include "settings.h"

#include "db.h"

namespace zelvo {

Result<std::optional<std::string>> get_setting(AppState& state, const std::string& key) {
  return db::with_database(state, [&](db::Connection& c) -> Result<std::optional<std::string>> {
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind(1, std::string_view(key)); !b) return std::move(b).take_error();
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    // No row is an absent setting, not an error.
    if (!*row) return std::optional<std::string>{};
    auto v = st->text(0);
    if (!v) return std::move(v).take_error();
    return std::optional<std::string>(std::move(v).value());
  });
}

Status save_setting(AppState& state, const std::string& key, const std::string& value) {
  return db::with_database(state, [&](db::Connection& c) -> Status {
    // key is the primary key, so a second save of the same key updates the row in place.
    auto st = c.prepare(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value");
    if (!st) return std::move(st).take_error();
    if (auto b = st->bind(1, std::string_view(key)); !b) return b;
    if (auto b = st->bind(2, std::string_view(value)); !b) return b;
    return st->run();
  });
}

CommandResult cmd_get_setting(const CommandCall& call) {
  auto key = extract_string_arg(call.args(), call.name(), "key");
  if (!key) return std::move(key).take_error();
  auto v = get_setting(call.state(), *key);
  if (!v) return std::move(v).take_error();
  // An absent setting becomes JSON null; a stored one, a JSON string.
  return *v ? nlohmann::ordered_json(**v) : nlohmann::ordered_json(nullptr);
}

CommandResult cmd_save_setting(const CommandCall& call) {
  auto key = extract_string_arg(call.args(), call.name(), "key");
  if (!key) return std::move(key).take_error();
  auto value = extract_string_arg(call.args(), call.name(), "value");
  if (!value) return std::move(value).take_error();
  auto st = save_setting(call.state(), *key, *value);
  if (!st) return std::move(st).take_error();
  // The page gets true once the save has run to completion.
  return nlohmann::ordered_json(true);
}

}  // namespace zelvo
