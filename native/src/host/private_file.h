#pragma once
// Small files that only the current user may read (the gateway key), and a lock of
// their folder for two first starts at once.
#include <cstdint>
#include <filesystem>
#include <string>

#include "../main/result.h"

namespace zelvo::host {

// Writes the text to a private temporary file of its own and renames it into place,
// so a reader sees either the old file or the whole new text.
Status replace_private_file(const std::filesystem::path& file, const std::string& text);

// An exclusive lock of a folder, held while the object lives.
class FolderLock {
 public:
  static Result<FolderLock> acquire(const std::filesystem::path& dir);
  FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a file descriptor or a Windows handle
};

}  // namespace zelvo::host
