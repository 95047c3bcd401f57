/*
 * Builds the AppState, picks the API base from the dev flag, and keeps the one registered AppState
 * in an atomic pointer that commands read back through find_app_state.
 */
#include "app_state.h"

#include <atomic>

#include "config.h"

namespace zelvo {

AppState::AppState(std::string api_url) : api_url_(std::move(api_url)) {}

bool has_dev_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--dev") return true;
  return false;
}

std::string choose_api_url(const std::vector<std::string>& args) {
  return has_dev_flag(args) ? std::string(config::kDevApiBase) : config::production_api_base();
}

namespace {
std::atomic<AppState*> g_state{nullptr};
}

void register_app_state(AppState* state) { g_state.store(state); }
AppState* find_app_state() { return g_state.load(); }

}  // namespace zelvo
