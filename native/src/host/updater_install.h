#pragma once
// Installing a checked package and restarting into it.
#include <filesystem>
#include <optional>
#include <string>

#include "main/result.h"

namespace zelvo::host::updater {

// The running program's file.
std::optional<std::filesystem::path> running_executable();

// A private folder beside `install_dir` (same file system, so files move by rename),
// removed with everything in it when the object goes away.
class StagingDir {
 public:
  static Result<StagingDir> create(const std::filesystem::path& install_dir);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Unpacks the package (the install tree: a tar.gz on Linux, a zip on Windows) inside
// `staging` and moves its files over those in `install_dir`. The tree may hold only
// folders and regular files and must hold `executable_name` at its top. When a move
// fails, the files already moved are put back.
Status install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                       const std::string& executable_name, const StagingDir& staging);

// Unpacks the package into `into` with the system's own tool (install_package's
// first step; a platform file provides it).
Status unpack_package(const std::filesystem::path& package, const std::filesystem::path& into);

// The downloaded package's file name, in the format unpack_package reads.
const char* package_file_name();

// Replaces the process with `executable`, with the same arguments. Returns only on failure.
Status restart_program(const std::filesystem::path& executable);

}  // namespace zelvo::host::updater
