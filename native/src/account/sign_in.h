#pragma once
// The sign-in against the ERP account API and the commands that hand the signed-in
// state to the pages. Nothing of it is written to disk.
#include <string>

#include "api_response.h"
#include "../main/app_state.h"
#include "../main/command.h"

namespace zelvo::account {

// The three rejection texts of a sign-in.
std::string connection_error_text(const std::string& client_error);
std::string read_error_text(const std::string& client_error);
std::string parse_error_text(long status, const std::string& reader_error, const std::string& body_text);

// POST /morlane-ai/login. A success replaces the token, user and subscription
// together (what its data lacks is cleared); anything else leaves them as they were.
Result<ApiResponse> login(AppState& state, const std::string& email, const std::string& password);
// POST /morlane-ai/logout when a token is held; ends signed out whatever happens.
ApiResponse logout(AppState& state);
// GET /morlane-ai/verify: true for a 2xx answer; never changes the held values.
bool verify_token(AppState& state);

}  // namespace zelvo::account

namespace zelvo {

CommandResult cmd_login(const CommandCall& call);
CommandResult cmd_logout(const CommandCall& call);
CommandResult cmd_get_user_data(const CommandCall& call);
CommandResult cmd_get_token(const CommandCall& call);
CommandResult cmd_verify_token(const CommandCall& call);

}  // namespace zelvo
