#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "guarded.h"

namespace zelvo {

// The one application-state value shared by every command.
class AppState {
 public:
  explicit AppState(std::string api_url);

  // Fixed at start, read without a lock.
  const std::string& api_url() const { return api_url_; }

  Guarded<std::optional<std::string>> token{"token"};
  Guarded<std::optional<nlohmann::ordered_json>> user{"user"};
  Guarded<std::optional<nlohmann::ordered_json>> subscription{"subscription"};
  // Held by every database command for its whole run.
  Guarded<std::optional<std::string>> db_path{"db_path"};
  // The store's connection, kept open between database commands (store/db.cpp);
  // read and replaced only while db_path is held.
  std::shared_ptr<void> kept_database;

 private:
  const std::string api_url_;
};

// The API base for this process: development when any argument, the program's own
// path included, is exactly "--dev".
std::string choose_api_url(const std::vector<std::string>& args);
bool has_dev_flag(const std::vector<std::string>& args);

// The managed-state registry: start-up registers the one AppState; commands find it.
void register_app_state(AppState* state);
AppState* find_app_state();

}  // namespace zelvo
