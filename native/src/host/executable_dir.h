#pragma once
#include <filesystem>
#include <optional>

namespace zelvo::host {

// The folder that holds the running executable (programs shipped beside it live
// under it, e.g. binaries/whatsapp-server).
std::optional<std::filesystem::path> executable_dir();

}  // namespace zelvo::host
