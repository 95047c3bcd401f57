#pragma once
// The AgentProfile record: how it is taken from a page, written back to one, and
// read from a row of agent_profiles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../main/args.h"
#include "../main/result.h"
#include "../store/db.h"

namespace zelvo {

struct AgentProfile {
  std::optional<std::int64_t> id;
  std::string name;
  std::string role;
  std::string context;
  std::string ai_engine;
  std::string ai_model;
  std::string ai_api_key;
  std::string greeting_message;
  bool erp_connected = false;
  std::optional<std::int32_t> response_delay;
  std::optional<std::int32_t> context_window_minutes;
  std::optional<bool> media_recognition;
  std::optional<bool> name_prefix_enabled;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// Stored when a page leaves the optional reply settings out.
inline constexpr std::int32_t kDefaultResponseDelay = 5;
inline constexpr std::int32_t kDefaultContextWindowMinutes = 60;

// Reads a profile sent by a page. The error is the detail of the argument error:
// "missing field `<key>`" or the JSON reader's type-mismatch description.
Result<AgentProfile> read_agent_profile(const nlohmann::json& value);

// The record as the pages get it: all fifteen keys, in declaration order.
nlohmann::ordered_json write_agent_profile(const AgentProfile& profile);

// The `profile` argument reader of the dispatch.
Result<AgentProfile> extract_agent_profile_arg(const Args& args, std::string_view command, std::string_view key);

// Reads the current row of a SELECT of the fifteen columns in declaration order.
// ai_api_key is the column's text as stored (protected or not).
Result<AgentProfile> read_agent_profile_row(const db::Statement& row);

}  // namespace zelvo
