#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zelvo {

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(1);
}

}  // namespace zelvo
