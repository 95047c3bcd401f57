#pragma once
// The WhatsApp gateway key: a per-installation secret, never built in. Kept in the
// file "gateway.key" (mode 0600) in the app-data folder, where the gateway program
// reads it too; generated on first start. Never log it.
#include <filesystem>
#include <string>

#include "../main/result.h"

namespace zelvo::host {

inline constexpr const char* kGatewayKeyFile = "gateway.key";

// Reads the key from dir/gateway.key, or creates the file with 32 random upper-case
// hexadecimal digits when it is missing or empty.
Result<std::string> load_or_create_gateway_key(const std::filesystem::path& dir);

}  // namespace zelvo::host
