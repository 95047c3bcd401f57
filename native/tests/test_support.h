#pragma once
// Shared helpers for the native test programs.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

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

// Raw SQLite access for setting up rows and looking at what the commands stored,
// from outside the code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path, bool foreign_keys = false);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Runs a batch; a failure is a test failure naming the SQL.
  void exec(const std::string& sql);
  // Every row of the first column as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql);
  // The first row's first column, or "<no row>".
  std::string one(const std::string& sql);

 private:
  ::sqlite3* db_ = nullptr;
};

// The environment, the same on every system.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Points the per-user data folder's base at `base` (Linux: XDG_DATA_HOME; Windows: the
// user's RoamingAppData), and back to the system's own with clear_data_home().
void use_data_home(const std::filesystem::path& base);
void clear_data_home();

// Runs one command through the dispatch synchronously (async rows wait for their task).
Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
// The same, with a text answer left as the text the page receives.
Answer call_text(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

// The rejection text, or "<resolved: json>" when the call succeeded.
std::string rejection(const Answer& a);

}  // namespace zelvo::testing
