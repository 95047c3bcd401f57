#pragma once
// Shared helpers for the native test programs.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "main/app_state.h"
#include "main/dispatch.h"

namespace zelvo::testing {

// A fresh temporary folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An AppState registered as the managed state, with an initialised database in a
// temporary folder (or none, when with_database is false).
class StateFixture {
 public:
  explicit StateFixture(bool with_database = true);
  ~StateFixture();
  AppState& state() { return state_; }
  const std::filesystem::path& db_file() const { return db_file_; }

 private:
  TempDir dir_;
  AppState state_;
  std::filesystem::path db_file_;
};

// Runs one command through the dispatch synchronously (async rows wait for their task).
Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

// The rejection text, or "<resolved: json>" when the call succeeded.
std::string rejection(const Answer& a);

}  // namespace zelvo::testing
