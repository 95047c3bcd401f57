/*
 * Each handler takes the bridge's call, reads its named arguments, and answers JSON or the first
 * argument or database error it meets; all of them work on `whatsapp_connections`.
 */
#pragma once
// The eight connection commands of the bridge.
#include "../main/command.h"

namespace zelvo {

CommandResult cmd_create_connection(const CommandCall& call);
CommandResult cmd_get_connections(const CommandCall& call);
CommandResult cmd_update_connection_status(const CommandCall& call);
CommandResult cmd_toggle_connection_ai(const CommandCall& call);
CommandResult cmd_update_connection_test_mode(const CommandCall& call);
CommandResult cmd_rename_connection(const CommandCall& call);
CommandResult cmd_update_connection_agent(const CommandCall& call);
CommandResult cmd_delete_connection(const CommandCall& call);

}  // namespace zelvo
