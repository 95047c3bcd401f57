#pragma once
// minisign signatures (Ed25519), checked with libsodium: the legacy form ("Ed",
// over the file itself) and the prehashed form ("ED", over its BLAKE2b-512 hash),
// both with the key id and the trusted comment's global signature checked.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "main/result.h"

namespace zelvo::host::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// The build setting's form: base64 of the public key file's two lines. An empty
// setting is "no updater key configured".
Result<PublicKey> parse_public_key_setting(std::string_view base64_of_file);
// The public key file's text ("untrusted comment: ...\n<base64>\n").
Result<PublicKey> parse_public_key_file(std::string_view text);

// Checks a signature file's text (the .minisig file: untrusted comment, signature,
// trusted comment, global signature) for `message`.
Status verify_signature(const PublicKey& key, std::string_view signature_text, std::string_view message);
// The same for a file's contents (prehashed signatures are checked without
// reading the whole file into memory).
Status verify_file_signature(const PublicKey& key, std::string_view signature_text,
                             const std::filesystem::path& file);

}  // namespace zelvo::host::updater
