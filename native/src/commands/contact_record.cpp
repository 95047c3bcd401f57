/*
 * Converts Contact records between JSON and the struct. Reading goes through the shared record
 * reader with a field table. Writing has two paths: a JSON object built key by key, and text
 * appended directly. The field table, serialize_contact, write_contact_json and kContactJsonKeys
 * all list the twelve fields in the struct's declaration order, and both the array form of a
 * record and the text output depend on that order.
 */
#include "contact_record.h"

#include <array>

#include "contact_message_fields.h"

namespace zelvo {

namespace {

using record_fields::Field;
using record_fields::read_into;
using J = const nlohmann::json&;

// Required fields must be present in the object form, while optional slots accept null or absence.
// The array form needs all twelve fields in exactly this order, so reordering entries changes what
// an array record means.
const std::array<Field<Contact>, 12> kContactFields = {{
    {"id", false, [](Contact& c, J v) { return read_into(c.id, v); }},
    {"connection_id", true, [](Contact& c, J v) { return read_into(c.connection_id, v); }},
    {"remote_jid", true, [](Contact& c, J v) { return read_into(c.remote_jid, v); }},
    {"name", false, [](Contact& c, J v) { return read_into(c.name, v); }},
    {"phone", true, [](Contact& c, J v) { return read_into(c.phone, v); }},
    {"profile_pic", false, [](Contact& c, J v) { return read_into(c.profile_pic, v); }},
    {"ai_enabled", true, [](Contact& c, J v) { return read_into(c.ai_enabled, v); }},
    {"is_chatting", true, [](Contact& c, J v) { return read_into(c.is_chatting, v); }},
    {"waiting_human", true, [](Contact& c, J v) { return read_into(c.waiting_human, v); }},
    {"last_message", false, [](Contact& c, J v) { return read_into(c.last_message, v); }},
    {"last_message_at", false, [](Contact& c, J v) { return read_into(c.last_message_at, v); }},
    {"created_at", false, [](Contact& c, J v) { return read_into(c.created_at, v); }},
}};

}  // namespace

nlohmann::ordered_json serialize_contact(const Contact& c) {
  using record_fields::optional_json;
  // ordered_json keeps insertion order, so the keys come out in the same order as in
  // write_contact_json's text.
  nlohmann::ordered_json j;
  j["id"] = optional_json(c.id);
  j["connection_id"] = c.connection_id;
  j["remote_jid"] = c.remote_jid;
  j["name"] = optional_json(c.name);
  j["phone"] = c.phone;
  j["profile_pic"] = optional_json(c.profile_pic);
  j["ai_enabled"] = c.ai_enabled;
  j["is_chatting"] = c.is_chatting;
  j["waiting_human"] = c.waiting_human;
  j["last_message"] = optional_json(c.last_message);
  j["last_message_at"] = optional_json(c.last_message_at);
  j["created_at"] = optional_json(c.created_at);
  return j;
}

// The first prefix opens the object and every later one starts with a comma, so appending them in
// index order with one value after each yields a complete object once the closing brace is pushed.
const std::array<std::string_view, 12> kContactJsonKeys = {
    "{\"id\":",          ",\"connection_id\":", ",\"remote_jid\":",      ",\"name\":",
    ",\"phone\":",       ",\"profile_pic\":",   ",\"ai_enabled\":",      ",\"is_chatting\":",
    ",\"waiting_human\":", ",\"last_message\":",  ",\"last_message_at\":", ",\"created_at\":"};

void write_contact_json(std::string& out, const Contact& c) {
  const auto& k = kContactJsonKeys;
  // Appends to whatever out already holds, so several records can be written into one buffer, as
  // long as the caller adds the separating commas.
  out.append(k[0]);
  append_json_optional(out, c.id);
  out.append(k[1]);
  append_json_number(out, c.connection_id);
  out.append(k[2]);
  append_json_string(out, c.remote_jid);
  out.append(k[3]);
  append_json_optional(out, c.name);
  out.append(k[4]);
  append_json_string(out, c.phone);
  out.append(k[5]);
  append_json_optional(out, c.profile_pic);
  out.append(k[6]);
  append_json_bool(out, c.ai_enabled);
  out.append(k[7]);
  append_json_bool(out, c.is_chatting);
  out.append(k[8]);
  append_json_bool(out, c.waiting_human);
  out.append(k[9]);
  append_json_optional(out, c.last_message);
  out.append(k[10]);
  append_json_optional(out, c.last_message_at);
  out.append(k[11]);
  append_json_optional(out, c.created_at);
  out.push_back('}');
}

Result<Contact> deserialize_contact(const nlohmann::json& v) {
  return record_fields::read_record(v, kContactFields, "Contact");
}

Result<Contact> extract_contact_arg(const Args& args, std::string_view command, std::string_view key) {
  return extract_record_arg(args, command, key, deserialize_contact);
}

}  // namespace zelvo
