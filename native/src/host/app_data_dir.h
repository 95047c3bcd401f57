#pragma once
// The per-user application-data folder: RoamingAppData on Windows,
// $XDG_DATA_HOME (default ~/.local/share) on Linux, joined with the bundle id. It
// holds every conversation, so it and the database file are private to the user.
#include <filesystem>
#include <optional>

#include "../main/result.h"

namespace zelvo::host {

// nullopt when the system cannot name the folder.
std::optional<std::filesystem::path> app_data_dir();

// Creates the folder and any missing parents; the folder itself is made private to
// the user (0700 on Linux, also when it already existed), whatever the umask.
Status create_app_data_dir(const std::filesystem::path& dir);

// Creates the file when missing and makes it private to the user (0600 on Linux,
// also when it already existed), whatever the umask. The database library gives its
// journal the database file's mode.
Status make_private_file(const std::filesystem::path& file);

}  // namespace zelvo::host
