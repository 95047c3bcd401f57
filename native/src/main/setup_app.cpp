#include "setup_app.h"

#include <system_error>

#include "../host/app_data_dir.h"
#include "../store/schema.h"
#include "config.h"
#include "fatal.h"

namespace zelvo {

std::filesystem::path get_db_path() {
  auto dir = host::app_data_dir();
  if (!dir) fatal("Failed to get app data dir");
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  return *dir / std::string(config::kDatabaseFileName);
}

Status try_setup_app(AppState& state) {
  std::string path = get_db_path().string();
  if (auto st = db::init_database(path); !st) return st;
  state.db_path.set(path);
  return ok_status();
}

void setup_app(AppState& state) {
  auto st = try_setup_app(state);
  if (!st) fatal("Failed to initialize database: " + st.error());
}

}  // namespace zelvo
