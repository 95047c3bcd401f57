#pragma once
// Protects short secrets (the agents' AI API keys) for the current user of the
// machine, so that the database file alone never reveals them.
//
// The stored form is text: a scheme marker followed by the encoded protected bytes.
// Each backend has its own marker (this build: libsodium under a per-user key file;
// a Windows build would put DPAPI's CryptProtectData beside it under another marker),
// so a reader can tell a protected value from an older plain one.
#include <string>
#include <string_view>

#include "../main/result.h"

namespace zelvo::host {

// The stored form of `plain`. Fails when the per-user key cannot be had.
Result<std::string> protect_secret(std::string_view plain);

// True when `stored` carries this build's scheme marker.
bool is_protected_secret(std::string_view stored);

// The plain text of a stored form made by protect_secret. Fails (never with the
// secret in the text) when the value is damaged or was protected under another key.
Result<std::string> unprotect_secret(std::string_view stored);

}  // namespace zelvo::host
