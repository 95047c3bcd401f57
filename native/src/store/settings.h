/*
 * Declares the settings lookups and the two commands that serve them.
 */
#pragma once
#include <optional>
#include <string>

#include "../main/app_state.h"
#include "../main/command.h"
#include "../main/result.h"

namespace zelvo {

Result<std::optional<std::string>> get_setting(AppState& state, const std::string& key);
Status save_setting(AppState& state, const std::string& key, const std::string& value);

CommandResult cmd_get_setting(const CommandCall& call);
CommandResult cmd_save_setting(const CommandCall& call);

}  // namespace zelvo
