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

// One message as read, and, when its body was left out of the answer, the body's length.
struct ReadMessage {
  ChatMessage message;
  std::optional<std::int64_t> media_length;
};

// What a read asks for: the newest `limit` messages of the contact, or only the one
// with `message_id`; bodies longer than `media_up_to` characters left out.
struct MessageRead {
  std::int64_t contact_id = 0;
  std::int64_t limit = 0;
  std::optional<std::int64_t> message_id;
  std::optional<std::int64_t> media_up_to;
};

Result<std::vector<ReadMessage>> read_messages(db::Connection& c, const MessageRead& read) {
  // Newest first so that LIMIT keeps the latest; the id breaks ties within one
  // second, which is the timestamp's resolution. A body left out is never read
  // out of the file: the database hands over its length only.
  // The columns of a read that leaves bodies longer than ?3 out and hands over their length.
#define ZELVO_MESSAGE_COLUMNS_UP_TO                                                                \
  "SELECT id, contact_id, connection_id, direction, content, message_type, from_ai, timestamp,\n" \
  "CASE WHEN ?3 IS NOT NULL AND typeof(media_base64) = 'text' AND length(media_base64) > ?3 THEN NULL " \
  "ELSE media_base64 END,\n"                                                                      \
  "media_mime, media_filename, media_url,\n"                                                      \
  "CASE WHEN ?3 IS NOT NULL AND typeof(media_base64) = 'text' AND length(media_base64) > ?3 "      \
  "THEN length(media_base64) END\n"
  static constexpr const char* kNewest = ZELVO_MESSAGE_COLUMNS_UP_TO
      "FROM chat_messages WHERE contact_id = ?1 AND ?4 IS NULL\n"
      "ORDER BY timestamp DESC, id DESC LIMIT ?2";
  static constexpr const char* kOne = ZELVO_MESSAGE_COLUMNS_UP_TO
      "FROM chat_messages WHERE id = ?4 AND contact_id = ?1 LIMIT ?2";
#undef ZELVO_MESSAGE_COLUMNS_UP_TO
  // The whole read, as the page asked for it before it could leave bodies out.
  static constexpr const char* kWhole =
      "SELECT id, contact_id, connection_id, direction, content, message_type, from_ai, timestamp, "
      "media_base64, media_mime, media_filename, media_url\n"
      "FROM chat_messages WHERE contact_id = ?1\n"
      "ORDER BY timestamp DESC, id DESC LIMIT ?2";
  const bool whole = !read.message_id && !read.media_up_to;
  auto st = c.prepare(whole ? kWhole : read.message_id ? kOne : kNewest);
  if (!st) return std::move(st).take_error();
  ZELVO_TRY(st->bind(1, read.contact_id));
  ZELVO_TRY(st->bind(2, read.limit));
  if (!whole) {
    ZELVO_TRY(st->bind(3, read.media_up_to));
    ZELVO_TRY(st->bind(4, read.message_id));
  }
  std::vector<ReadMessage> list;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto m = read_message_row(*st);
    if (!m) return std::move(m).take_error();
    std::optional<std::int64_t> length;
    if (!whole && sqlite3_column_type(st->raw(), 12) == SQLITE_INTEGER) length = sqlite3_column_int64(st->raw(), 12);
    list.push_back({std::move(m).value(), length});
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
  auto message_id = extract_optional_integer_arg(call.args(), call.name(), "messageId");
  if (!message_id) return std::move(message_id).take_error();
  auto media_up_to = extract_optional_integer_arg(call.args(), call.name(), "mediaUpTo");
  if (!media_up_to) return std::move(media_up_to).take_error();
  MessageRead read;
  read.contact_id = *contact_id;
  read.limit = limit->value_or(kDefaultMessageLimit);
  read.message_id = *message_id;
  read.media_up_to = *media_up_to;
  auto list = db::with_database(call.state(), [&](db::Connection& c) { return read_messages(c, read); });
  if (!list) return std::move(list).take_error();
  JsonText out;
  out.text.push_back('[');
  for (const auto& m : *list) {
    if (out.text.size() > 1) out.text.push_back(',');
    write_chat_message_json(out.text, m.message);
    if (m.media_length) {
      // The record's last key: the length of the body left out.
      out.text.pop_back();
      out.text.append(",\"media_length\":");
      out.text.append(std::to_string(*m.media_length));
      out.text.push_back('}');
    }
  }
  out.text.push_back(']');
  return out;
}

}  // namespace zelvo
