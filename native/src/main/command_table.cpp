// The command table: one row per command whose body exists, in the order of the
// page bridge's members.
#include <array>

#include "../account/sign_in.h"
#include "../commands/agent_profile_store.h"
#include "../commands/connection_commands.h"
#include "../commands/contact_commands.h"
#include "../commands/message_commands.h"
#include "../store/settings.h"
#include "dispatch.h"

namespace zelvo {

namespace {

// Answers the API base fixed at start, which needs no lock, so its row is marked light.
CommandResult cmd_get_api_url(const CommandCall& call) {
  return nlohmann::ordered_json(call.state().api_url());
}

// Row fields are, in order: name, runs, fn, text_fn and light. The two list reads leave fn null
// and give text_fn, so their answers arrive as JSON text already. Only the three rows ending in
// true may answer on the calling thread, and only login, logout and verify_token run async.
const auto kCommands = std::to_array<CommandRow>({
    {"login", Runs::Async, cmd_login},
    {"logout", Runs::Async, cmd_logout},
    {"get_user_data", Runs::Sync, cmd_get_user_data, nullptr, true},
    {"get_token", Runs::Sync, cmd_get_token, nullptr, true},
    {"get_api_url", Runs::Sync, cmd_get_api_url, nullptr, true},
    {"verify_token", Runs::Async, cmd_verify_token},
    {"save_agent_profile", Runs::Sync, cmd_save_agent_profile},
    {"get_agent_profile", Runs::Sync, cmd_get_agent_profile},
    {"get_all_agent_profiles", Runs::Sync, cmd_get_all_agent_profiles},
    {"delete_agent_profile", Runs::Sync, cmd_delete_agent_profile},
    {"create_connection", Runs::Sync, cmd_create_connection},
    {"get_connections", Runs::Sync, cmd_get_connections},
    {"update_connection_status", Runs::Sync, cmd_update_connection_status},
    {"toggle_connection_ai", Runs::Sync, cmd_toggle_connection_ai},
    {"update_connection_test_mode", Runs::Sync, cmd_update_connection_test_mode},
    {"rename_connection", Runs::Sync, cmd_rename_connection},
    {"update_connection_agent", Runs::Sync, cmd_update_connection_agent},
    {"delete_connection", Runs::Sync, cmd_delete_connection},
    {"upsert_contact", Runs::Sync, cmd_upsert_contact},
    {"get_contacts", Runs::Sync, nullptr, cmd_get_contacts},
    {"toggle_contact_ai", Runs::Sync, cmd_toggle_contact_ai},
    {"set_contact_waiting_human", Runs::Sync, cmd_set_contact_waiting_human},
    {"save_message", Runs::Sync, cmd_save_message},
    {"get_messages", Runs::Sync, nullptr, cmd_get_messages},
    {"save_setting", Runs::Sync, cmd_save_setting},
    {"get_setting", Runs::Sync, cmd_get_setting},
});

}  // namespace

// A view over the static array, valid for the whole process.
std::span<const CommandRow> command_table() { return kCommands; }

// Dispatches one invocation against this table through the overload that takes a table.
void invoke_handler(Invocation inv) { invoke_handler(std::move(inv), command_table()); }

}  // namespace zelvo
