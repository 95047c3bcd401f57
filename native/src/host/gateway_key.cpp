#include "gateway_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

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

Status write_private_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::string("cannot create ") + tmp.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);  // an older leftover may have other bits
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(std::string("cannot write ") + tmp.string() + ": " + std::strerror(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(std::string("cannot rename ") + tmp.string() + ": " + std::strerror(e));
  }
  return ok_status();
}

}  // namespace

Result<std::string> load_or_create_gateway_key(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / kGatewayKeyFile;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string key = trimmed(std::string(std::istreambuf_iterator<char>(in), {}));
      if (!key.empty()) return key;
    }
  }
  if (sodium_init() < 0) return err(std::string("libsodium could not start"));
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string key = new_key();
  if (auto st = write_private_file(file, key + "\n"); !st) return err(st.error());
  return key;
}

}  // namespace zelvo::host
