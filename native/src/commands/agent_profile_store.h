#pragma once
// The agent-profile commands. The API key is stored protected for the current user
// and handed to the pages in plain.
#include <cstdint>
#include <optional>
#include <vector>

#include "../main/app_state.h"
#include "../main/command.h"
#include "../main/result.h"
#include "agent_profile.h"

namespace zelvo {

// Answers the profile as received, with the new row's id when it had none.
Result<AgentProfile> save_agent_profile(AppState& state, const AgentProfile& profile);
Result<std::optional<AgentProfile>> get_agent_profile(AppState& state);
Result<std::vector<AgentProfile>> get_all_agent_profiles(AppState& state);
Status delete_agent_profile(AppState& state, std::int64_t id);

CommandResult cmd_save_agent_profile(const CommandCall& call);
CommandResult cmd_get_agent_profile(const CommandCall& call);
CommandResult cmd_get_all_agent_profiles(const CommandCall& call);
CommandResult cmd_delete_agent_profile(const CommandCall& call);

}  // namespace zelvo
