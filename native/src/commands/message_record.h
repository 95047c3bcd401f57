#pragma once
// One message of a contact's conversation, as stored in `chat_messages`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/args.h"
#include "../main/result.h"

namespace zelvo {

struct ChatMessage {
  std::optional<std::int64_t> id;
  std::int64_t contact_id = 0;
  std::int64_t connection_id = 0;
  std::string direction;
  std::string content;
  std::string message_type;
  bool from_ai = false;
  std::optional<std::string> timestamp;
  std::optional<std::string> media_base64;
  std::optional<std::string> media_mime;
  std::optional<std::string> media_filename;
  std::optional<std::string> media_url;
};

// All twelve keys in declaration order; absent optionals as null.
nlohmann::ordered_json serialize_chat_message(const ChatMessage& m);
// The same object appended as JSON text.
void write_chat_message_json(std::string& out, const ChatMessage& m);
// An object keyed by field name or an array of the twelve fields in order.
Result<ChatMessage> deserialize_chat_message(const nlohmann::json& v);

Result<ChatMessage> extract_chat_message_arg(const Args& args, std::string_view command, std::string_view key);

}  // namespace zelvo
