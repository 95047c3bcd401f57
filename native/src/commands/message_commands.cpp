#include "message_commands.h"

#include <algorithm>
#include <vector>

#include "../store/db.h"
#include "message_record.h"

namespace zelvo {

namespace {

constexpr std::int64_t kDefaultMessageLimit = 100;

Result<std::int64_t> insert_message(db::Connection& c, const ChatMessage& m) {
  auto st = c.prepare(
      "INSERT INTO chat_messages (contact_id, connection_id, direction, content, message_type, from_ai, "
      "media_base64, media_mime, media_filename, media_url)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, m.contact_id));
  ZELVO_TRY(st->bind(2, m.connection_id));
  ZELVO_TRY(st->bind(3, std::string_view(m.direction)));
  ZELVO_TRY(st->bind(4, std::string_view(m.content)));
  ZELVO_TRY(st->bind(5, std::string_view(m.message_type)));
  ZELVO_TRY(st->bind_bool(6, m.from_ai));
  ZELVO_TRY(st->bind(7, m.media_base64));
  ZELVO_TRY(st->bind(8, m.media_mime));
  ZELVO_TRY(st->bind(9, m.media_filename));
  ZELVO_TRY(st->bind(10, m.media_url));
  ZELVO_TRY(st->run());
  return c.last_insert_rowid();
}

// Media columns never fail a read: anything but text reads as none.
std::optional<std::string> lenient_text(const db::Statement& st, int col) {
  if (sqlite3_column_type(st.raw(), col) != SQLITE_TEXT) return std::nullopt;
  auto t = st.text(col);
  return t ? std::optional<std::string>(std::move(t).value()) : std::nullopt;
}

Result<ChatMessage> read_message_row(const db::Statement& st) {
  ChatMessage m;
  ZELVO_TRY(st.read_id(0, m.id));
  ZELVO_TRY(st.read(1, m.contact_id));
  ZELVO_TRY(st.read(2, m.connection_id));
  ZELVO_TRY(st.read(3, m.direction));
  ZELVO_TRY(st.read(4, m.content));
  ZELVO_TRY(st.read(5, m.message_type));
  ZELVO_TRY(st.read(6, m.from_ai));
  ZELVO_TRY(st.read(7, m.timestamp));
  m.media_base64 = lenient_text(st, 8);
  m.media_mime = lenient_text(st, 9);
  m.media_filename = lenient_text(st, 10);
  m.media_url = lenient_text(st, 11);
  return m;
}

Result<std::vector<ChatMessage>> read_messages(db::Connection& c, std::int64_t contact_id, std::int64_t limit) {
  // Newest first so that LIMIT keeps the latest; the id breaks ties within one
  // second, which is the timestamp's resolution.
  auto st = c.prepare(
      "SELECT id, contact_id, connection_id, direction, content, message_type, from_ai, timestamp, "
      "media_base64, media_mime, media_filename, media_url\n"
      "FROM chat_messages WHERE contact_id = ?1\n"
      "ORDER BY timestamp DESC, id DESC LIMIT ?2");
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, contact_id));
  ZELVO_TRY(st->bind(2, limit));
  std::vector<ChatMessage> list;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto m = read_message_row(*st);
    if (!m) return std::move(m).take_error();
    list.push_back(std::move(m).value());
  }
  std::reverse(list.begin(), list.end());
  return list;
}

}  // namespace

CommandResult cmd_save_message(const CommandCall& call) {
  auto message = extract_chat_message_arg(call.args(), call.name(), "message");
  if (!message) return std::move(message).take_error();
  auto id = db::with_database(call.state(), [&](db::Connection& c) { return insert_message(c, *message); });
  if (!id) return std::move(id).take_error();
  // The caller's record with the new row's id; the stored time is not read back.
  message->id = *id;
  return serialize_chat_message(*message);
}

TextCommandResult cmd_get_messages(const CommandCall& call) {
  auto contact_id = extract_integer_arg(call.args(), call.name(), "contactId");
  if (!contact_id) return std::move(contact_id).take_error();
  auto limit = extract_optional_integer_arg(call.args(), call.name(), "limit");
  if (!limit) return std::move(limit).take_error();
  const std::int64_t rows = limit->value_or(kDefaultMessageLimit);
  auto list = db::with_database(call.state(), [&](db::Connection& c) { return read_messages(c, *contact_id, rows); });
  if (!list) return std::move(list).take_error();
  JsonText out;
  out.text.push_back('[');
  for (const auto& m : *list) {
    if (out.text.size() > 1) out.text.push_back(',');
    write_chat_message_json(out.text, m);
  }
  out.text.push_back(']');
  return out;
}

}  // namespace zelvo
