/*
 * Stores agent profiles in agent_profiles through db::with_database, once per call. Saving
 * protects a non-empty API key before binding it. Reading unprotects each row's key after all rows
 * have been stepped, so pages get plain keys back. A profile with an id updates that row; one
 * without an id is inserted and takes the new rowid. Deleting first detaches the agent from
 * whatsapp_connections and then removes its row. The cmd_ functions unpack page arguments and
 * return results as JSON.
 */
#include "agent_profile_store.h"

#include <cstdio>
#include <string>

#include "../host/data_protection.h"
#include "../store/db.h"

namespace zelvo {

namespace {

// Parameters 1–12 follow bind_columns; 13 is the id, bound only for an update.
constexpr std::string_view kUpdateSql =
    "UPDATE agent_profiles SET name=?1, role=?2, context=?3, ai_engine=?4, ai_model=?5, ai_api_key=?6, "
    "greeting_message=?7, erp_connected=?8, response_delay=?9, context_window_minutes=?10, "
    "media_recognition=?11, name_prefix_enabled=?12, updated_at=CURRENT_TIMESTAMP WHERE id=?13";

constexpr std::string_view kInsertSql =
    "INSERT INTO agent_profiles (name, role, context, ai_engine, ai_model, ai_api_key, greeting_message, "
    "erp_connected, response_delay, context_window_minutes, media_recognition, name_prefix_enabled)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The column order must match the positions read_agent_profile_row reads.
constexpr std::string_view kSelectFirstSql =
    "SELECT id, name, role, context, ai_engine, ai_model, ai_api_key, greeting_message, erp_connected, "
    "response_delay, context_window_minutes, media_recognition, name_prefix_enabled, created_at, updated_at "
    "FROM agent_profiles LIMIT 1";

constexpr std::string_view kSelectAllSql =
    "SELECT id, name, role, context, ai_engine, ai_model, ai_api_key, greeting_message, erp_connected, "
    "response_delay, context_window_minutes, media_recognition, name_prefix_enabled, created_at, updated_at "
    "FROM agent_profiles ORDER BY id";

constexpr std::string_view kClearConnectionsSql =
    "UPDATE whatsapp_connections SET agent_id = NULL WHERE agent_id = ?1";
constexpr std::string_view kDeleteSql = "DELETE FROM agent_profiles WHERE id = ?1";

// An empty key stays empty; anything else is stored only in the protected form.
Result<std::string> stored_key(const std::string& plain) {
  if (plain.empty()) return std::string();
  return host::protect_secret(plain);
}

// The plain key of a stored value. A value that cannot be unprotected (say, a database
// file moved to another user account) reads as no key, so the listing still works and
// the user is asked for the key again; the log names the agent, never the value.
std::string plain_key(std::int64_t agent_id, const std::string& stored) {
  // A value not in the protected form is returned as stored, so a plain key already in the table
  // still reads back.
  if (!host::is_protected_secret(stored)) return stored;
  auto plain = host::unprotect_secret(stored);
  if (plain) return std::move(plain).value();
  std::fprintf(stderr, "[AgentProfile] API key of agent %lld reads as empty: %s\n",
               static_cast<long long>(agent_id), plain.error().c_str());
  return std::string();
}

Status bind_columns(db::Statement& st, const AgentProfile& p, const std::string& key) {
  const std::string* texts[] = {&p.name, &p.role, &p.context, &p.ai_engine, &p.ai_model, &key,
                                &p.greeting_message};
  // Binds the seven texts to parameters 1–7, with the stored key in sixth place.
  for (int i = 0; i < 7; ++i)
    if (auto b = st.bind(1 + i, std::string_view(*texts[i])); !b) return b;
  if (auto b = st.bind_bool(8, p.erp_connected); !b) return b;
  // Unset settings are stored as 5 and 60, and unset flags as false, so this path never writes
  // NULL into these columns.
  if (auto b = st.bind(9, std::int64_t{p.response_delay.value_or(kDefaultResponseDelay)}); !b) return b;
  if (auto b = st.bind(10, std::int64_t{p.context_window_minutes.value_or(kDefaultContextWindowMinutes)}); !b)
    return b;
  if (auto b = st.bind_bool(11, p.media_recognition.value_or(false)); !b) return b;
  return st.bind_bool(12, p.name_prefix_enabled.value_or(false));
}

Result<std::vector<AgentProfile>> read_rows(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::move(st).take_error();
  std::vector<AgentProfile> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    auto p = read_agent_profile_row(*st);
    if (!p) return std::move(p).take_error();
    rows.push_back(std::move(p).value());
  }
  // Keys are unprotected only after stepping has finished. A key that cannot be unprotected
  // becomes empty instead of failing the whole listing.
  for (auto& p : rows) p.ai_api_key = plain_key(*p.id, p.ai_api_key);
  return rows;
}

}  // namespace

Result<AgentProfile> save_agent_profile(AppState& state, const AgentProfile& profile) {
  return db::with_database(state, [&](db::Connection& c) -> Result<AgentProfile> {
    auto key = stored_key(profile.ai_api_key);
    if (!key) return std::move(key).take_error();
    // A set id picks UPDATE; an absent one picks INSERT.
    auto st = c.prepare(profile.id ? kUpdateSql : kInsertSql);
    if (!st) return std::move(st).take_error();
    if (auto b = bind_columns(*st, profile, *key); !b) return std::move(b).take_error();
    if (profile.id)
      if (auto b = st->bind(13, *profile.id); !b) return std::move(b).take_error();
    if (auto r = st->run(); !r) return std::move(r).take_error();
    // The returned record is the page's input with its plain key, not a re-read row, so created_at
    // and updated_at are whatever the page sent; only a new id is filled in.
    AgentProfile saved = profile;
    if (!profile.id) saved.id = c.last_insert_rowid();
    return saved;
  });
}

Result<std::optional<AgentProfile>> get_agent_profile(AppState& state) {
  return db::with_database(state, [&](db::Connection& c) -> Result<std::optional<AgentProfile>> {
    auto rows = read_rows(c, kSelectFirstSql);
    if (!rows) return std::move(rows).take_error();
    // An empty table gives an empty optional, which cmd_get_agent_profile turns into null.
    if (rows->empty()) return std::optional<AgentProfile>{};
    return std::optional<AgentProfile>(std::move(rows->front()));
  });
}

Result<std::vector<AgentProfile>> get_all_agent_profiles(AppState& state) {
  return db::with_database(state, [&](db::Connection& c) { return read_rows(c, kSelectAllSql); });
}

Status delete_agent_profile(AppState& state, std::int64_t id) {
  return db::with_database(state, [&](db::Connection& c) -> Status {
    // Connections pointing at the agent are cleared before its row is deleted; if clearing fails,
    // the delete is not tried. Both statements bind the id as parameter 1.
    for (auto sql : {kClearConnectionsSql, kDeleteSql}) {
      auto st = c.prepare(sql);
      if (!st) return std::move(st).take_error();
      if (auto b = st->bind(1, id); !b) return b;
      if (auto r = st->run(); !r) return r;
    }
    return ok_status();
  });
}

CommandResult cmd_save_agent_profile(const CommandCall& call) {
  auto profile = extract_agent_profile_arg(call.args(), call.name(), "profile");
  if (!profile) return std::move(profile).take_error();
  auto saved = save_agent_profile(call.state(), *profile);
  if (!saved) return std::move(saved).take_error();
  return write_agent_profile(*saved);
}

CommandResult cmd_get_agent_profile(const CommandCall& call) {
  auto p = get_agent_profile(call.state());
  if (!p) return std::move(p).take_error();
  // When no profile exists the command returns JSON null, not an error.
  return *p ? write_agent_profile(**p) : nlohmann::ordered_json(nullptr);
}

CommandResult cmd_get_all_agent_profiles(const CommandCall& call) {
  auto rows = get_all_agent_profiles(call.state());
  if (!rows) return std::move(rows).take_error();
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : *rows) list.push_back(write_agent_profile(p));
  return list;
}

CommandResult cmd_delete_agent_profile(const CommandCall& call) {
  auto id = extract_integer_arg(call.args(), call.name(), "id");
  if (!id) return std::move(id).take_error();
  if (auto s = delete_agent_profile(call.state(), *id); !s) return std::move(s).take_error();
  // Returns true once both statements have run.
  return nlohmann::ordered_json(true);
}

}  // namespace zelvo
