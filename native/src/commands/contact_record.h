#pragma once
// A customer chat of one WhatsApp connection, as stored in `contacts`.
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/args.h"
#include "../main/result.h"

namespace zelvo {

struct Contact {
  std::optional<std::int64_t> id;
  std::int64_t connection_id = 0;
  std::string remote_jid;
  std::optional<std::string> name;
  std::string phone;
  std::optional<std::string> profile_pic;
  bool ai_enabled = false;
  bool is_chatting = false;
  bool waiting_human = false;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_at;
  std::optional<std::string> created_at;
};

// All twelve keys in declaration order; absent optionals as null.
nlohmann::ordered_json serialize_contact(const Contact& c);
// The same object appended as JSON text.
void write_contact_json(std::string& out, const Contact& c);
// What comes before each of the twelve values in that text: "{\"id\":", ",\"connection_id\":", ...
extern const std::array<std::string_view, 12> kContactJsonKeys;
// An object keyed by field name or an array of the twelve fields in order.
Result<Contact> deserialize_contact(const nlohmann::json& v);

Result<Contact> extract_contact_arg(const Args& args, std::string_view command, std::string_view key);

}  // namespace zelvo
