#include "contact_record.h"

#include <array>

#include "contact_message_fields.h"

namespace zelvo {

namespace {

using record_fields::Field;
using record_fields::read_into;
using J = const nlohmann::json&;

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

void write_contact_json(std::string& out, const Contact& c) {
  out.append("{\"id\":");
  append_json_optional(out, c.id);
  out.append(",\"connection_id\":");
  append_json_number(out, c.connection_id);
  out.append(",\"remote_jid\":");
  append_json_string(out, c.remote_jid);
  out.append(",\"name\":");
  append_json_optional(out, c.name);
  out.append(",\"phone\":");
  append_json_string(out, c.phone);
  out.append(",\"profile_pic\":");
  append_json_optional(out, c.profile_pic);
  out.append(",\"ai_enabled\":");
  append_json_bool(out, c.ai_enabled);
  out.append(",\"is_chatting\":");
  append_json_bool(out, c.is_chatting);
  out.append(",\"waiting_human\":");
  append_json_bool(out, c.waiting_human);
  out.append(",\"last_message\":");
  append_json_optional(out, c.last_message);
  out.append(",\"last_message_at\":");
  append_json_optional(out, c.last_message_at);
  out.append(",\"created_at\":");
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
