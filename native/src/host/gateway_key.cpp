#include "gateway_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app_data_dir.h"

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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The key as the file holds it; empty when the file is missing or empty.
std::string read_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  return trimmed(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Writes the text to a private temporary file of its own and renames it into place,
// so a reader sees either no key or the whole key.
Status replace_private_file(const std::filesystem::path& file, const std::string& text) {
  std::string tmp = file.string() + "." + std::to_string(::getpid()) + "." + std::to_string(randombytes_random()) + ".tmp";
  Status result = ok_status();
  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return err("cannot create " + tmp + ": " + errno_text(errno));
    const char* p = text.data();
    size_t left = text.size();
    while (result && left > 0) {
      ssize_t n = ::write(out.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) result = err("cannot write " + tmp + ": " + errno_text(errno));
      else {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    if (result && ::fsync(out.fd) != 0) result = err("cannot write " + tmp + ": " + errno_text(errno));
  }
  if (result && ::rename(tmp.c_str(), file.c_str()) != 0)
    result = err("cannot store " + file.string() + ": " + errno_text(errno));
  ::unlink(tmp.c_str());
  return result;
}

}  // namespace

Result<std::string> load_or_create_gateway_key(const std::filesystem::path& dir) {
  std::filesystem::path file = dir / kGatewayKeyFile;
  if (std::string key = read_key(file); !key.empty()) return key;
  if (sodium_init() < 0) return err(std::string("libsodium could not start"));
  if (auto st = create_app_data_dir(dir); !st) return err(st.error());

  // Two first starts at once: the folder's lock lets exactly one of them write the
  // key; the other finds it when it gets the lock.
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return err("cannot open " + dir.string() + ": " + errno_text(errno));
  while (::flock(folder.fd, LOCK_EX) != 0)
    if (errno != EINTR) return err("cannot lock " + dir.string() + ": " + errno_text(errno));
  if (std::string key = read_key(file); !key.empty()) return key;
  std::string key = new_key();
  if (auto st = replace_private_file(file, key + "\n"); !st) return err(st.error());
  return key;
}

}  // namespace zelvo::host
