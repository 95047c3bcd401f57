#pragma once
// One WhatsApp number the system serves, as stored in `whatsapp_connections`.
// Only ever written to the pages; no command reads one from its arguments.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo {

struct WhatsAppConnection {
  std::optional<std::int64_t> id;
  std::string instance_name;
  std::optional<std::int64_t> agent_id;
  std::string status;
  std::optional<std::string> phone_number;
  std::optional<std::string> qr_code;
  bool ai_active = true;
  bool test_mode = false;
  std::optional<std::string> test_number;
  std::optional<std::string> created_at;
};

// All ten keys in declaration order; absent optionals as null.
nlohmann::ordered_json serialize_connection(const WhatsAppConnection& c);

}  // namespace zelvo
