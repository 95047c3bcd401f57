/*
 * Resolves a command's AppState, ending the process when none is registered.
 */
#include "command.h"

#include <string>

#include "fatal.h"

namespace zelvo {

AppState& CommandCall::state() const {
  AppState* s = find_app_state();
  if (!s) fatal("AppState is not registered (command " + std::string(name_) + ")");
  return *s;
}

}  // namespace zelvo
