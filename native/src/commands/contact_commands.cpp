#include "contact_commands.h"

#include <array>
#include <cstdint>
#include <vector>

#include "../main/json_text.h"
#include "../store/db.h"
#include "contact_record.h"

namespace zelvo {

namespace {

// The pair decides which row is written; an update leaves ai_enabled, waiting_human,
// created_at and id as stored.
constexpr const char* kUpsertSql =
    "INSERT INTO contacts (connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, "
    "waiting_human, last_message, last_message_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(connection_id, remote_jid) DO UPDATE SET\n"
    "name = excluded.name,\n"
    "phone = excluded.phone,\n"
    "profile_pic = excluded.profile_pic,\n"
    "last_message = excluded.last_message,\n"
    "last_message_at = excluded.last_message_at,\n"
    "is_chatting = excluded.is_chatting";

Result<std::int64_t> upsert(db::Connection& c, const Contact& k) {
  {
    auto st = c.prepare(kUpsertSql);
    if (!st) return std::move(st).take_error();
    ZELVO_TRY(st->bind(1, k.connection_id));
    ZELVO_TRY(st->bind(2, std::string_view(k.remote_jid)));
    ZELVO_TRY(st->bind(3, k.name));
    ZELVO_TRY(st->bind(4, std::string_view(k.phone)));
    ZELVO_TRY(st->bind(5, k.profile_pic));
    ZELVO_TRY(st->bind_bool(6, k.ai_enabled));
    ZELVO_TRY(st->bind_bool(7, k.is_chatting));
    ZELVO_TRY(st->bind_bool(8, k.waiting_human));
    ZELVO_TRY(st->bind(9, k.last_message));
    ZELVO_TRY(st->bind(10, k.last_message_at));
    ZELVO_TRY(st->run());
  }
  auto st = c.prepare("SELECT id FROM contacts WHERE connection_id = ?1 AND remote_jid = ?2");
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, k.connection_id));
  ZELVO_TRY(st->bind(2, std::string_view(k.remote_jid)));
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return err(db::db_error("Query returned no rows"));
  return st->i64(0);
}

Result<Contact> read_contact_row(const db::Statement& st) {
  Contact k;
  ZELVO_TRY(st.read_id(0, k.id));
  ZELVO_TRY(st.read(1, k.connection_id));
  ZELVO_TRY(st.read(2, k.remote_jid));
  ZELVO_TRY(st.read(3, k.name));
  ZELVO_TRY(st.read(4, k.phone));
  ZELVO_TRY(st.read(5, k.profile_pic));
  ZELVO_TRY(st.read(6, k.ai_enabled));
  ZELVO_TRY(st.read(7, k.is_chatting));
  // Lenient: an unreadable wait flag reads as not waiting.
  auto waiting = st.i32(8);
  k.waiting_human = waiting && *waiting != 0;
  ZELVO_TRY(st.read(9, k.last_message));
  ZELVO_TRY(st.read(10, k.last_message_at));
  ZELVO_TRY(st.read(11, k.created_at));
  return k;
}

// How a list's rows are written: as Contact objects, or as compact rows for the
// page's own list (`compact`), about half the text for the bridge to carry and
// the page to read.
enum class RowForm { objects, compact };

constexpr std::string_view kPersonalChatSuffix = "@s.whatsapp.net";

// A compact row's texts keep to ASCII, other characters written as \u escapes: one
// such character anywhere (a name with an accent) makes WebKit carry the whole
// answer, and the page hold its text, at two bytes per character.
void append_ascii_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  append_json_string(out, text);
  size_t at = start;
  while (at < out.size() && static_cast<unsigned char>(out[at]) < 0x80) ++at;
  if (at == out.size()) return;
  // What append_json_string wrote is valid UTF-8 (bad bytes are replaced).
  const std::string rest = out.substr(at);
  out.resize(at);
  auto unit = [&](std::uint32_t u) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 15]);
  };
  for (size_t i = 0; i < rest.size();) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x80) {
      out.push_back(rest[i++]);
      continue;
    }
    const int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::uint32_t cp = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(rest[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
}

template <class T>
void append_ascii_json_optional(std::string& out, const std::optional<T>& value) {
  if (!value) out.append("null");
  else append_ascii_json_string(out, *value);
}

// A compact row: [id, remote_jid, name, phone, profile_pic, flags, last_message,
// last_message_at, created_at]. The connection is the one asked for; remote_jid is 0
// when it is the phone's personal chat; flags add 1 ai_enabled, 2 is_chatting and
// 4 waiting_human.
template <class Text>
void write_compact_row(std::string& out, std::int64_t id, std::string_view jid, std::string_view phone,
                       bool ai_enabled, bool is_chatting, bool waiting_human, Text&& text) {
  out.push_back('[');
  append_json_number(out, id);
  out.push_back(',');
  if (jid.size() == phone.size() + kPersonalChatSuffix.size() && jid.substr(0, phone.size()) == phone &&
      jid.substr(phone.size()) == kPersonalChatSuffix)
    out.push_back('0');
  else
    append_ascii_json_string(out, jid);
  out.push_back(',');
  text(3);
  out.push_back(',');
  append_ascii_json_string(out, phone);
  out.push_back(',');
  text(5);
  out.push_back(',');
  out.push_back(static_cast<char>('0' + (ai_enabled ? 1 : 0) + (is_chatting ? 2 : 0) + (waiting_human ? 4 : 0)));
  for (int col = 9; col < 12; ++col) {
    out.push_back(',');
    text(col);
  }
  out.push_back(']');
}

void write_compact_contact(std::string& out, const Contact& k) {
  auto text = [&](int col) {
    const std::optional<std::string>* field = col == 3 ? &k.name : col == 5 ? &k.profile_pic : col == 9 ? &k.last_message
                                              : col == 10 ? &k.last_message_at : &k.created_at;
    append_ascii_json_optional(out, *field);
  };
  write_compact_row(out, k.id.value_or(0), k.remote_jid, k.phone, k.ai_enabled, k.is_chatting, k.waiting_human, text);
}

// One row written straight from the statement's columns when each holds its stored
// form; any other row is read as a record, which gives the same text or the same
// error as before.
Status write_contact_row(const db::Statement& st, std::string& out, RowForm form) {
  sqlite3_stmt* s = st.raw();
  auto is = [&](int col, int type) { return sqlite3_column_type(s, col) == type; };
  auto text_or_null = [&](int col) { return is(col, SQLITE_TEXT) || is(col, SQLITE_NULL); };
  auto flag = [&](int col) {
    if (!is(col, SQLITE_INTEGER)) return false;
    std::int64_t v = sqlite3_column_int64(s, col);
    return v >= INT32_MIN && v <= INT32_MAX;
  };
  bool stored_form = is(0, SQLITE_INTEGER) && is(1, SQLITE_INTEGER) && is(2, SQLITE_TEXT) && text_or_null(3) &&
                     is(4, SQLITE_TEXT) && text_or_null(5) && flag(6) && flag(7) && flag(8) && text_or_null(9) &&
                     text_or_null(10) && text_or_null(11);
  if (!stored_form) {
    auto k = read_contact_row(st);
    if (!k) return std::move(k).take_error();
    if (form == RowForm::compact) write_compact_contact(out, *k);
    else write_contact_json(out, *k);
    return ok_status();
  }
  auto view = [&](int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
  };
  auto text = [&](int col) {
    if (is(col, SQLITE_NULL)) return out.append("null"), void();
    append_json_string(out, view(col));
  };
  auto on = [&](int col) { return sqlite3_column_int64(s, col) != 0; };
  if (form == RowForm::compact) {
    auto ascii_text = [&](int col) {
      if (is(col, SQLITE_NULL)) return out.append("null"), void();
      append_ascii_json_string(out, view(col));
    };
    write_compact_row(out, sqlite3_column_int64(s, 0), view(2), view(4), on(6), on(7), on(8), ascii_text);
    return ok_status();
  }
  for (int col = 0; col < 12; ++col) {
    out.append(kContactJsonKeys[col]);
    if (col <= 1) append_json_number(out, sqlite3_column_int64(s, col));
    else if (col >= 6 && col <= 8) append_json_bool(out, on(col));
    else text(col);
  }
  out.push_back('}');
  return ok_status();
}

// The list's sort key of a row as SQLite holds it (waiting_human, is_chatting,
// last_message_at, id), handed to the page as a page's `next` and bound back as its
// `after`: the next page starts right after that row whatever the columns hold.
struct KeyValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
using ListKey = std::array<KeyValue, 4>;
constexpr int kListKeyColumns[4] = {8, 7, 10, 0};

KeyValue read_key_value(sqlite3_stmt* s, int col) {
  KeyValue v;
  v.type = sqlite3_column_type(s, col);
  if (v.type == SQLITE_INTEGER) v.integer = sqlite3_column_int64(s, col);
  else if (v.type == SQLITE_FLOAT) v.real = sqlite3_column_double(s, col);
  else if (v.type != SQLITE_NULL) v.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                                                static_cast<size_t>(sqlite3_column_bytes(s, col)));
  return v;
}

void append_key_value(std::string& out, const KeyValue& v) {
  if (v.type == SQLITE_INTEGER) append_json_number(out, v.integer);
  else if (v.type == SQLITE_FLOAT) out.append(nlohmann::json(v.real).dump());
  else if (v.type == SQLITE_NULL) out.append("null");
  else append_ascii_json_string(out, v.text);
}

Status bind_key_value(sqlite3_stmt* s, int index, const KeyValue& v) {
  int rc = v.type == SQLITE_INTEGER ? sqlite3_bind_int64(s, index, v.integer)
           : v.type == SQLITE_FLOAT ? sqlite3_bind_double(s, index, v.real)
           : v.type == SQLITE_NULL  ? sqlite3_bind_null(s, index)
                                    : sqlite3_bind_text(s, index, v.text.data(), static_cast<int>(v.text.size()),
                                                        SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return err(db::db_error(sqlite3_errstr(rc)));
  return ok_status();
}

Result<ListKey> read_list_key(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 4) return err(invalid_type(v, "a list page's `next`"));
  ListKey key;
  for (size_t i = 0; i < 4; ++i) {
    const auto& item = v[i];
    KeyValue& k = key[i];
    if (item.is_null()) {
      k.type = SQLITE_NULL;
    } else if (item.is_number_integer()) {
      auto n = read_i64(item);
      if (!n) return std::move(n).take_error();
      k.type = SQLITE_INTEGER;
      k.integer = *n;
    } else if (item.is_number_float()) {
      k.type = SQLITE_FLOAT;
      k.real = item.get<double>();
    } else if (item.is_string()) {
      k.type = SQLITE_TEXT;
      k.text = item.get<std::string>();
    } else {
      return err(invalid_type(v, "a list page's `next`"));
    }
  }
  if (key[3].type != SQLITE_INTEGER) return err(invalid_type(v, "a list page's `next`"));
  return key;
}

// The rows as a JSON array written straight from the statement, one row at a time:
// a 100,000-contact list never exists as records or as a JSON value. With `last`,
// the sort key of row number `limit` is kept, read from that row alone.
struct LastRow {
  std::int64_t limit;
  std::optional<ListKey> key;
};

Status write_rows(db::Statement& st, std::string& out, RowForm form = RowForm::objects, LastRow* last = nullptr) {
  out.push_back('[');
  bool first = true;
  std::int64_t rows = 0;
  for (;;) {
    auto row = st.step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    if (!first) out.push_back(',');
    first = false;
    ZELVO_TRY(write_contact_row(st, out, form));
    if (last && ++rows == last->limit) {
      ListKey key;
      for (int i = 0; i < 4; ++i) key[i] = read_key_value(st.raw(), kListKeyColumns[i]);
      last->key = std::move(key);
    }
  }
  out.push_back(']');
  return ok_status();
}

constexpr const char* kContactColumns =
    "SELECT contacts.id, connection_id, remote_jid, name, phone, profile_pic, ai_enabled, is_chatting, waiting_human, "
    "last_message, last_message_at, created_at\n";

// The list's order; ties in row order, which the index keeps too.
constexpr const char* kListOrder = "ORDER BY waiting_human DESC, is_chatting DESC, last_message_at DESC, contacts.id";

Status write_contacts(db::Connection& c, std::int64_t connection_id, std::string& out,
                      RowForm form = RowForm::objects) {
  auto st = c.prepare(std::string(kContactColumns) + "FROM contacts WHERE connection_id = ?1\n" + kListOrder);
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, connection_id));
  return write_rows(*st, out, form);
}

// A page of the list: at most `limit` rows after the row whose key is `after` (from
// the first row without it), followed by `,"next":` and the key to ask the next page
// after, or null at the end. Rows sort descending with NULL last on the three columns,
// then by id. Asked by key rather than by position, a write between two pages that
// moves a contact shifts no other contact past the page's edge.
struct ListPage {
  std::int64_t limit;
  std::optional<ListKey> after;
};

Status write_contacts_page(db::Connection& c, std::int64_t connection_id, const ListPage& page, std::string& out,
                           RowForm form) {
  std::string sql = std::string(kContactColumns) + "FROM contacts WHERE connection_id = ?1\n";
  if (page.after) {
    // Later on a column: less, or NULL after a value; the same: IS.
    auto later = [](const char* col, const char* p) {
      return std::string("(") + p + " IS NOT NULL AND (" + col + " < " + p + " OR " + col + " IS NULL))";
    };
    sql += "AND (" + later("waiting_human", "?2") + " OR waiting_human IS ?2 AND (" + later("is_chatting", "?3") +
           " OR is_chatting IS ?3 AND (" + later("last_message_at", "?4") +
           " OR last_message_at IS ?4 AND contacts.id > ?5)))\n";
  }
  sql += std::string(kListOrder) + "\nLIMIT ?6";
  auto st = c.prepare(sql);
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, connection_id));
  if (page.after)
    for (int i = 0; i < 4; ++i) ZELVO_TRY(bind_key_value(st->raw(), 2 + i, (*page.after)[i]));
  ZELVO_TRY(st->bind(6, page.limit));
  LastRow last{page.limit, std::nullopt};
  ZELVO_TRY(write_rows(*st, out, form, &last));
  // A page shorter than asked ends the list.
  out.append(",\"next\":");
  if (!last.key) {
    out.append("null");
    return ok_status();
  }
  out.push_back('[');
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back(',');
    append_key_value(out, (*last.key)[i]);
  }
  out.push_back(']');
  return ok_status();
}

// One contact of the connection, without reading the others: what the pipeline
// needs for every incoming message.
Status write_one_contact(db::Connection& c, std::int64_t connection_id, std::int64_t id, std::string& out) {
  auto st = c.prepare(std::string(kContactColumns) + "FROM contacts WHERE connection_id = ?1 AND id = ?2");
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, connection_id));
  ZELVO_TRY(st->bind(2, id));
  return write_rows(*st, out);
}

// The listed ids, each looked up by its row id: CROSS JOIN keeps the list as the outer
// loop, so the connection's other contacts are never scanned.
Status write_listed_contacts(db::Connection& c, std::int64_t connection_id, const std::vector<std::int64_t>& ids,
                             std::string& out, RowForm form) {
  if (ids.empty()) {
    out.append("[]");
    return ok_status();
  }
  auto st = c.prepare(std::string(kContactColumns) +
                      "FROM json_each(?2) AS listed CROSS JOIN contacts ON contacts.id = listed.value\n"
                      "WHERE contacts.connection_id = ?1");
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, connection_id));
  ZELVO_TRY(st->bind(2, std::string_view(nlohmann::json(ids).dump())));
  return write_rows(*st, out, form);
}

// The contact list's refresh: {version, complete, contacts}, the connection's
// contacts written since the version the page holds, or all of them when the store
// cannot tell (the page's first load, a write by another program, a new connection
// to the file).
Status write_changed_contacts(db::Connection& c, std::int64_t connection_id, std::int64_t since, std::string& out,
                              RowForm form, const std::optional<ListPage>& page) {
  auto others = c.others_wrote();
  if (!others) return std::move(others).take_error();
  if (*others) c.contact_changes().reset();
  std::uint64_t version = c.contact_changes().version();
  auto ids = since < 0 ? std::nullopt : c.contact_changes().changed_since(static_cast<std::uint64_t>(since));
  out.append("{\"version\":");
  out.append(std::to_string(version));
  out.append(",\"complete\":");
  append_json_bool(out, !ids);
  out.append(",\"contacts\":");
  if (ids) ZELVO_TRY(write_listed_contacts(c, connection_id, *ids, out, form));
  else if (page) ZELVO_TRY(write_contacts_page(c, connection_id, *page, out, form));
  else ZELVO_TRY(write_contacts(c, connection_id, out, form));
  out.push_back('}');
  return ok_status();
}

}  // namespace

CommandResult cmd_upsert_contact(const CommandCall& call) {
  auto contact = extract_contact_arg(call.args(), call.name(), "contact");
  if (!contact) return std::move(contact).take_error();
  auto id = db::with_database(call.state(), [&](db::Connection& c) {
    auto id = upsert(c, *contact);
    if (id) c.contact_changes().record(*id);
    return id;
  });
  if (!id) return std::move(id).take_error();
  // The caller's record with the row's id: flags and texts are the caller's own.
  contact->id = *id;
  return serialize_contact(*contact);
}

TextCommandResult cmd_get_contacts(const CommandCall& call) {
  auto connection_id = extract_integer_arg(call.args(), call.name(), "connectionId");
  if (!connection_id) return std::move(connection_id).take_error();
  auto contact_id = extract_optional_integer_arg(call.args(), call.name(), "contactId");
  if (!contact_id) return std::move(contact_id).take_error();
  auto since = extract_optional_integer_arg(call.args(), call.name(), "changedSince");
  if (!since) return std::move(since).take_error();
  RowForm form = RowForm::objects;
  if (const auto* compact = find_arg(call.args(), "compact"); compact && !compact->is_null()) {
    auto on = extract_bool_arg(call.args(), call.name(), "compact");
    if (!on) return std::move(on).take_error();
    if (*on) form = RowForm::compact;
  }
  auto limit = extract_optional_integer_arg(call.args(), call.name(), "limit");
  if (!limit) return std::move(limit).take_error();
  if (*limit && **limit < 1)
    return err(invalid_args_text("limit", call.name(), "invalid value: " + std::to_string(**limit) + ", expected a positive integer"));
  std::optional<ListKey> after;
  if (const auto* v = find_arg(call.args(), "after"); v && !v->is_null()) {
    auto key = read_list_key(*v);
    if (!key) return err(invalid_args_text("after", call.name(), key.error()));
    after = std::move(*key);
  }
  std::optional<ListPage> page;
  if (*limit) page = ListPage{**limit, std::move(after)};
  JsonText out;
  auto st = db::with_database(call.state(), [&](db::Connection& c) -> Status {
    if (*contact_id) return write_one_contact(c, *connection_id, **contact_id, out.text);
    if (*since) return write_changed_contacts(c, *connection_id, **since, out.text, form, page);
    return write_contacts(c, *connection_id, out.text, form);
  });
  if (!st) return std::move(st).take_error();
  return out;
}

CommandResult cmd_toggle_contact_ai(const CommandCall& call) {
  auto contact_id = extract_integer_arg(call.args(), call.name(), "contactId");
  if (!contact_id) return std::move(contact_id).take_error();
  auto enabled = extract_bool_arg(call.args(), call.name(), "enabled");
  if (!enabled) return std::move(enabled).take_error();
  auto st = db::with_database(call.state(), [&](db::Connection& c) -> Status {
    c.contact_changes().record(*contact_id);
    auto stmt = c.prepare("UPDATE contacts SET ai_enabled = ?1 WHERE id = ?2");
    if (!stmt) return std::move(stmt).take_error();
    ZELVO_TRY(stmt->bind_bool(1, *enabled));
    ZELVO_TRY(stmt->bind(2, *contact_id));
    return stmt->run();
  });
  if (!st) return std::move(st).take_error();
  return nlohmann::ordered_json(true);
}

CommandResult cmd_set_contact_waiting_human(const CommandCall& call) {
  auto contact_id = extract_integer_arg(call.args(), call.name(), "contactId");
  if (!contact_id) return std::move(contact_id).take_error();
  auto waiting = extract_bool_arg(call.args(), call.name(), "waiting");
  if (!waiting) return std::move(waiting).take_error();
  auto st = db::with_database(call.state(), [&](db::Connection& c) -> Status {
    c.contact_changes().record(*contact_id);
    {
      auto stmt = c.prepare("UPDATE contacts SET waiting_human = ?1 WHERE id = ?2");
      if (!stmt) return std::move(stmt).take_error();
      ZELVO_TRY(stmt->bind_bool(1, *waiting));
      ZELVO_TRY(stmt->bind(2, *contact_id));
      ZELVO_TRY(stmt->run());
    }
    if (*waiting) return ok_status();
    // Clearing the wait always hands the chat back to the AI.
    auto stmt = c.prepare("UPDATE contacts SET ai_enabled = 1 WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    ZELVO_TRY(stmt->bind(1, *contact_id));
    return stmt->run();
  });
  if (!st) return std::move(st).take_error();
  return nlohmann::ordered_json(true);
}

}  // namespace zelvo
