// Process entry: choose the API base, build and register AppState, then run setup.
#include <cstdio>
#include <string>
#include <vector>

#include "app_state.h"
#include "dispatch.h"
#include "setup_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  static zelvo::AppState state(zelvo::choose_api_url(args));
  zelvo::register_app_state(&state);
  zelvo::setup_app(state);
  std::printf("core ready: api %s, database %s\n", state.api_url().c_str(), state.db_path.get()->c_str());
  return 0;
}
