/*
 * The same object shape serves a newly created connection and every listed row; flags become JSON
 * booleans, and an id not yet assigned becomes null.
 */
#include "connection_record.h"

#include "../main/json_text.h"

namespace zelvo {

nlohmann::ordered_json serialize_connection(const WhatsAppConnection& c) {
  nlohmann::ordered_json j;
  j["id"] = optional_json(c.id);
  j["instance_name"] = c.instance_name;
  j["agent_id"] = optional_json(c.agent_id);
  j["status"] = c.status;
  j["phone_number"] = optional_json(c.phone_number);
  j["qr_code"] = optional_json(c.qr_code);
  j["ai_active"] = c.ai_active;
  j["test_mode"] = c.test_mode;
  j["test_number"] = optional_json(c.test_number);
  j["created_at"] = optional_json(c.created_at);
  return j;
}

}  // namespace zelvo
