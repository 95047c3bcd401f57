#pragma once
// The per-user application-data folder: RoamingAppData on Windows,
// $XDG_DATA_HOME (default ~/.local/share) on Linux, joined with the bundle id.
#include <filesystem>
#include <optional>

namespace zelvo::host {

// nullopt when the system cannot name the folder.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace zelvo::host
