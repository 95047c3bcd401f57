/*
 * Converts ChatMessage records between JSON and the struct in the same way as contacts. It uses a
 * field table for the shared record reader, an ordered JSON object for cmd_save_message's answer,
 * and directly appended text for cmd_get_messages. All three list the twelve fields in declaration
 * order.
 */
#include "message_record.h"

#include <array>

#include "contact_message_fields.h"

namespace zelvo {

namespace {

using record_fields::Field;
using record_fields::read_into;
using J = const nlohmann::json&;

// contact_id, connection_id, direction, content, message_type and from_ai are required. The id,
// the timestamp and the four media fields may be missing or null, so a message handed to
// cmd_save_message can arrive without the id and the time the database assigns.
const std::array<Field<ChatMessage>, 12> kMessageFields = {{
    {"id", false, [](ChatMessage& m, J v) { return read_into(m.id, v); }},
    {"contact_id", true, [](ChatMessage& m, J v) { return read_into(m.contact_id, v); }},
    {"connection_id", true, [](ChatMessage& m, J v) { return read_into(m.connection_id, v); }},
    {"direction", true, [](ChatMessage& m, J v) { return read_into(m.direction, v); }},
    {"content", true, [](ChatMessage& m, J v) { return read_into(m.content, v); }},
    {"message_type", true, [](ChatMessage& m, J v) { return read_into(m.message_type, v); }},
    {"from_ai", true, [](ChatMessage& m, J v) { return read_into(m.from_ai, v); }},
    {"timestamp", false, [](ChatMessage& m, J v) { return read_into(m.timestamp, v); }},
    {"media_base64", false, [](ChatMessage& m, J v) { return read_into(m.media_base64, v); }},
    {"media_mime", false, [](ChatMessage& m, J v) { return read_into(m.media_mime, v); }},
    {"media_filename", false, [](ChatMessage& m, J v) { return read_into(m.media_filename, v); }},
    {"media_url", false, [](ChatMessage& m, J v) { return read_into(m.media_url, v); }},
}};

}  // namespace

nlohmann::ordered_json serialize_chat_message(const ChatMessage& m) {
  using record_fields::optional_json;
  nlohmann::ordered_json j;
  j["id"] = optional_json(m.id);
  j["contact_id"] = m.contact_id;
  j["connection_id"] = m.connection_id;
  j["direction"] = m.direction;
  j["content"] = m.content;
  j["message_type"] = m.message_type;
  j["from_ai"] = m.from_ai;
  j["timestamp"] = optional_json(m.timestamp);
  j["media_base64"] = optional_json(m.media_base64);
  j["media_mime"] = optional_json(m.media_mime);
  j["media_filename"] = optional_json(m.media_filename);
  j["media_url"] = optional_json(m.media_url);
  return j;
}

void write_chat_message_json(std::string& out, const ChatMessage& m) {
  // The closing brace must stay the last character written: cmd_get_messages pops it to add
  // media_length as the record's final key.
  out.append("{\"id\":");
  append_json_optional(out, m.id);
  out.append(",\"contact_id\":");
  append_json_number(out, m.contact_id);
  out.append(",\"connection_id\":");
  append_json_number(out, m.connection_id);
  out.append(",\"direction\":");
  append_json_string(out, m.direction);
  out.append(",\"content\":");
  append_json_string(out, m.content);
  out.append(",\"message_type\":");
  append_json_string(out, m.message_type);
  out.append(",\"from_ai\":");
  append_json_bool(out, m.from_ai);
  out.append(",\"timestamp\":");
  append_json_optional(out, m.timestamp);
  // This is null both when the row holds no text body and when cmd_get_messages left a long body
  // out; only the added media_length tells the two cases apart.
  out.append(",\"media_base64\":");
  append_json_optional(out, m.media_base64);
  out.append(",\"media_mime\":");
  append_json_optional(out, m.media_mime);
  out.append(",\"media_filename\":");
  append_json_optional(out, m.media_filename);
  out.append(",\"media_url\":");
  append_json_optional(out, m.media_url);
  out.push_back('}');
}

Result<ChatMessage> deserialize_chat_message(const nlohmann::json& v) {
  return record_fields::read_record(v, kMessageFields, "ChatMessage");
}

Result<ChatMessage> extract_chat_message_arg(const Args& args, std::string_view command, std::string_view key) {
  return extract_record_arg(args, command, key, deserialize_chat_message);
}

}  // namespace zelvo
