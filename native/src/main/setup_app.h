#pragma once
#include <filesystem>
#include <string>

#include "app_state.h"
#include "result.h"

namespace zelvo {

// The database file's path inside the app-data folder, creating the folder (an
// error there is ignored: it shows up as a database that cannot be opened).
// Stops the process with "Failed to get app data dir" when the folder cannot be named.
std::filesystem::path get_db_path();

// The one-time setup step: database file initialised and its path stored.
// Stops the process with "Failed to initialize database" and the error on failure.
void setup_app(AppState& state);

// The same step without stopping, for callers that report the failure themselves.
Status try_setup_app(AppState& state);

}  // namespace zelvo
