#include "gateway_key.h"

#include <sodium.h>

#include <fstream>
#include <iterator>

#include "app_data_dir.h"
#include "private_file.h"

namespace zelvo::host {

namespace {

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string new_key() {
  static const char kHex[] = "0123456789ABCDEF";
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  sodium_memzero(bytes, sizeof bytes);
  return key;
}

// The key as the file holds it; empty when the file is missing or empty.
std::string read_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return trimmed(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace

Result<std::string> load_or_create_gateway_key(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / kGatewayKeyFile;
  if (std::string key = read_key(file); !key.empty()) return key;
  if (sodium_init() < 0) return err(std::string("libsodium could not start"));
  if (auto st = create_app_data_dir(dir); !st) return err(st.error());

  // Two first starts at once: the folder's lock lets exactly one of them write the
  // key; the other finds it when it gets the lock.
  auto lock = FolderLock::acquire(dir);
  if (!lock) return lock.take_error();
  if (std::string key = read_key(file); !key.empty()) return key;
  std::string key = new_key();
  if (auto st = replace_private_file(file, key + "\n"); !st) return err(st.error());
  return key;
}

}  // namespace zelvo::host
