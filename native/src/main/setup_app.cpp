#include "setup_app.h"

#include "../host/app_data_dir.h"
#include "../store/schema.h"
#include "config.h"
#include "fatal.h"
#include "utf8_path.h"

namespace zelvo {

std::filesystem::path get_db_path() {
  auto dir = host::app_data_dir();
  if (!dir) fatal("Failed to get app data dir");
  // An error here shows up as a database that cannot be opened.
  (void)host::create_app_data_dir(*dir);
  return *dir / std::string(config::kDatabaseFileName);
}

Status try_setup_app(AppState& state) {
  std::filesystem::path file = get_db_path();
  // The database library takes UTF-8 file names.
  std::string path = utf8_path(file);
  // Made before the library opens it, so the file and its journal are private.
  (void)host::make_private_file(file);
  if (auto st = db::init_database(path); !st) return st;
  state.db_path.set(path);
  return ok_status();
}

void setup_app(AppState& state) {
  auto st = try_setup_app(state);
  if (!st) fatal("Failed to initialize database: " + st.error());
}

}  // namespace zelvo
